// The PCI build, for Prism2.5 Mini-PCI cards: 16-bit registers in a
// 256-byte memory window, register r at byte 2 x r.
#include "core/errno.h"
#include "core/format.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "drivers/legacy/prism2/prism2.h"

namespace nimb {

// Reaches the card's registers through a mapped PCI memory window and registers the driver for its
// PCI id. The probe maps the window and stores it in the static state, and prism2_init and the
// shared data path do the rest through that pointer.
FILE_NUMBER(FILENO_prism2_pci);

constinit prism2_hw prism2_pci_hw = {};

namespace {

constexpr size_t PRISM2_PCI_WINDOW = 256;

constinit const legacy_nic_operations prism2_pci_operations = {
	legacy_nic_connect_stub, prism2_poll, prism2_transmit, prism2_irq,
};

constinit const pci_device_id prism2_pci_ids[] = {
	PCI_ROM(0x1260, 0x3873, "prism2_pci", "prism2_pci", 0),
};

} // namespace

int prism2_pci_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	// The state is static, so whatever an earlier probe left in it is wiped first.
	prism2_pci_hw = prism2_hw{};
	printf("Prism2.5 has registers at %#lx\n", static_cast<unsigned long>(pci->membase));
	pci_enable_device(pci);
	if (!pci->membase)
		return 0;
	void* window = pci_platform_ioremap(pci, pci->membase, PRISM2_PCI_WINDOW);
	if (!window)
		return 0;
	prism2_pci_hw.membase = static_cast<volatile uint8_t*>(window);
	nic->irq = 0;
	nic->io_base = static_cast<uint32_t>(pci->membase);
	if (prism2_init(nic, &prism2_pci_hw, &prism2_pci_operations))
		return 1;
	// Unmapped only when bring-up fails. After success the window must stay mapped, because poll
	// and transmit reach the registers through membase.
	pci_platform_iounmap(window);
	prism2_pci_hw.membase = nullptr;
	return 0;
}

int prism2_pci_attach(pci_device* pci) {
	return legacy_nic_attach(pci, prism2_set_drvdata, &pci->dev, prism2_pci_probe, prism2_disable);
}

void prism2_pci_remove(pci_device* pci) { legacy_nic_detach(pci, prism2_get_drvdata, prism2_disable); }

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver prism2_pci_driver = {
	prism2_pci_ids, sizeof(prism2_pci_ids) / sizeof(prism2_pci_ids[0]), 0, 0, prism2_pci_attach, prism2_pci_remove,
};

} // namespace nimb

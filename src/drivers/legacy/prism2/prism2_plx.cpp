// The PLX build, for PCMCIA Prism2 cards behind a PLX9052 PCI-to-PCMCIA
// bridge: the card's registers are 16-bit I/O ports at the bridge's card
// I/O base + r; the card is found by its card information structure in
// attribute memory and configured through its option register.
#include "core/errno.h"
#include "core/format.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/bus/pci_io.h"
#include "drivers/legacy/prism2/prism2.h"

namespace nimb {

// Finds a PCMCIA card behind the bridge and hands its I/O ports to the shared prism2 code. The
// probe takes the attribute memory and I/O base from PCI configuration space, walks the card's
// information structure, writes the option register and then runs prism2_init. The state's membase
// stays null, which is what makes the shared register helpers use ports.
FILE_NUMBER(FILENO_prism2_plx);

constinit prism2_hw prism2_plx_hw = {};

namespace {

constinit const legacy_nic_operations prism2_plx_operations = {
	legacy_nic_connect_stub, prism2_poll, prism2_transmit, prism2_irq,
};

constinit const pci_device_id prism2_plx_ids[] = {
	PCI_ROM(0x1385, 0x4100, "ma301", "ma301", 0),
	PCI_ROM(0x10b7, 0x7770, "3c-airconnect", "3c-airconnect", 0),
	PCI_ROM(0x111a, 0x1023, "ss1023", "ss1023", 0),
	PCI_ROM(0x15e8, 0x0130, "correga", "correga", 0),
	PCI_ROM(0x1638, 0x1100, "smc2602w", "smc2602w", 0),
	PCI_ROM(0x16ab, 0x1100, "gl24110p", "gl24110p", 0),
	PCI_ROM(0x16ab, 0x1101, "16ab-1101", "16ab-1101", 0),
	PCI_ROM(0x16ab, 0x1102, "wdt11", "wdt11", 0),
	PCI_ROM(0x16ec, 0x3685, "usr2415", "usr2415", 0),
	PCI_ROM(0xec80, 0xec00, "f5d6000", "f5d6000", 0),
	PCI_ROM(0x126c, 0x8030, "emobility", "emobility", 0),
};

} // namespace

int prism2_plx_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	prism2_plx_hw = prism2_hw{};
	uint32_t plx_lcr = 0, attr_mem = 0, iobase = 0;
	pci_read_config_dword(pci, 0x14, &plx_lcr);
	pci_read_config_dword(pci, 0x18, &attr_mem);
	pci_read_config_dword(pci, 0x1c, &iobase);
	// The low two bits of an I/O base register are flags and not part of the address, so 0xe001
	// becomes 0xe000.
	plx_lcr &= ~3u;
	iobase &= ~3u;
	printf("PLX9052 has local config registers at %#x\n", plx_lcr);
	printf("Prism2 has attribute memory at %#x and I/O base at %#x\n", attr_mem, iobase);
	pci_enable_device(pci);
	auto* attr = static_cast<volatile uint8_t*>(pci_platform_ioremap(pci, attr_mem, PRISM2_ATTR_WINDOW));
	if (!attr || iobase > 0xffff)
		return 0;
	printf("Searching for PCMCIA card...\n");
	int found = prism2_cis_walk(attr, PRISM2_ATTR_WINDOW);
	if (!found)
		printf("...nothing found\n");
	// Configuration 1, level interrupts.
	writeb(PRISM2_COR_VALUE, attr + PRISM2_COR);
	// The attribute memory is needed just for the walk and the option register at 0x3e0. It is
	// unmapped before found is tested, so both outcomes release it.
	pci_platform_iounmap(const_cast<uint8_t*>(attr));
	if (!found)
		return 0;
	// The cast loses nothing, as a base above 0xffff was refused above.
	prism2_plx_hw.iobase = static_cast<uint16_t>(iobase);
	nic->irq = 0;
	nic->io_base = iobase;
	return prism2_init(nic, &prism2_plx_hw, &prism2_plx_operations);
}

int prism2_plx_attach(pci_device* pci) {
	return legacy_nic_attach(pci, prism2_set_drvdata, &pci->dev, prism2_plx_probe, prism2_disable);
}

void prism2_plx_remove(pci_device* pci) { legacy_nic_detach(pci, prism2_get_drvdata, prism2_disable); }

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver prism2_plx_driver = {
	prism2_plx_ids, sizeof(prism2_plx_ids) / sizeof(prism2_plx_ids[0]), 0, 0, prism2_plx_attach, prism2_plx_remove,
};

} // namespace nimb

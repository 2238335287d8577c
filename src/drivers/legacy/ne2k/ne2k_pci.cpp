// The PCI NE2000 clones.
#include "core/errno.h"
#include "drivers/bus/pci.h"
#include "drivers/legacy/ne2k/ne2k.h"

namespace nimb {

// Binds the NE2000 core to PCI: the table matches a device, the wrapper attaches it, and the core
// probes the I/O base that PCI reports. A single static state record serves every card, which
// works because the wrapper refuses a second adapter while one is attached.
FILE_NUMBER(FILENO_ne2k_pci);

namespace {

constinit ne2k_state ne2k_pci_state = {};

int ne2k_pci_legacy_probe(legacy_nic* nic, void* hwdev) {
	auto* pci = static_cast<pci_device*>(hwdev);
	// Must be set before the core's probe, which keeps this field when it clears the record and
	// picks the PCI operations by it.
	ne2k_pci_state.pci = true;
	uint64_t base = pci->ioaddr;
	// Port addresses are 16 bits wide, so a larger base is refused before the cast could truncate
	// it.
	if (base > 0xffff)
		return 0;
	pci_enable_device(pci);
	return ne2k_probe_at(nic, &ne2k_pci_state, static_cast<uint16_t>(base));
}

// Runs after a failed registration and on detach, both after a successful probe, so the page
// bounds and station address that reset needs are present.
void ne2k_pci_disable(legacy_nic* nic, void*) { ne2k_reset(nic, &ne2k_pci_state); }

void ne2k_pci_set_drvdata(void* hwdev, void* netdev) { pci_set_drvdata(static_cast<pci_device*>(hwdev), netdev); }
void* ne2k_pci_get_drvdata(void* hwdev) { return pci_get_drvdata(static_cast<pci_device*>(hwdev)); }

int ne2k_pci_probe(pci_device* pci) {
	return legacy_nic_attach(pci, ne2k_pci_set_drvdata, &pci->dev, ne2k_pci_legacy_probe, ne2k_pci_disable);
}

void ne2k_pci_remove(pci_device* pci) { legacy_nic_detach(pci, ne2k_pci_get_drvdata, ne2k_pci_disable); }

constinit const pci_device_id ne2k_pci_ids[] = {
	PCI_ROM(0x10ec, 0x8029, "rtl8029", "Realtek 8029", 0),
	PCI_ROM(0x1186, 0x0300, "dlink-528", "D-Link DE-528", 0),
	PCI_ROM(0x1050, 0x0940, "winbond940", "Winbond NE2000-PCI", 0),
	PCI_ROM(0x1050, 0x5a5a, "winbond940f", "Winbond W89c940F", 0),
	PCI_ROM(0x11f6, 0x1401, "compexrl2000", "Compex ReadyLink 2000", 0),
	PCI_ROM(0x8e2e, 0x3000, "ktiet32p2", "KTI ET32P2", 0),
	PCI_ROM(0x4a14, 0x5000, "nv5000sc", "NetVin NV5000SC", 0),
	PCI_ROM(0x12c3, 0x0058, "holtek80232", "Holtek HT80232", 0),
	PCI_ROM(0x12c3, 0x5598, "holtek80229", "Holtek HT80229", 0),
	PCI_ROM(0x10bd, 0x0e34, "surecom-ne34", "Surecom NE34", 0),
	PCI_ROM(0x1106, 0x0926, "via86c926", "Via 86c926", 0),
};

} // namespace

TABLE_ENTRY(pci_drivers, PCI_DRIVER_KEY_NORMAL) pci_driver ne2k_pci_driver = {
	ne2k_pci_ids, sizeof(ne2k_pci_ids) / sizeof(ne2k_pci_ids[0]), 0, 0, ne2k_pci_probe, ne2k_pci_remove,
};

} // namespace nimb

// Stands in for the firmware's PCI I/O access until the UEFI PCI driver
// provides it: no function answers and no bus memory can be mapped, so
// PCI scans find nothing.
#include "drivers/bus/pci_io.h"

namespace nimb {

int pci_platform_read_config(pci_device*, uint32_t where, uint32_t* value) {
	switch (pci_config_width(where)) {
	case PCI_CONFIG_DWORD:
		*value = 0xffffffff;
		break;
	case PCI_CONFIG_WORD:
		*value = 0xffff;
		break;
	default:
		*value = 0xff;
		break;
	}
	return 0;
}

int pci_platform_write_config(pci_device*, uint32_t, uint32_t) { return 0; }

void* pci_platform_ioremap(pci_device*, uint64_t, size_t) { return nullptr; }

void pci_platform_iounmap(void*) {}

} // namespace nimb

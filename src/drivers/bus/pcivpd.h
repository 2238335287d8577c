// Vital Product Data of a PCI function: byte access through the VPD
// capability, field search and resizing within the read-write resource.
#pragma once

#include "drivers/bus/pci.h"

namespace nimb {

struct pci_vpd {
	pci_device* pci;
	// 0 when the function has no VPD capability.
	uint32_t cap;
	// The last dword read; address -1 when none.
	int32_t cache_address;
	uint32_t cache_value;
};

// Field identifiers: resource tag << 16 | keyword, the keyword's two
// characters read as a little-endian number; keyword 0 is the whole
// resource.
constexpr uint32_t PCI_VPD_FIELD(uint32_t tag, char first, char second) {
	return (tag << 16) | (static_cast<uint32_t>(static_cast<uint8_t>(second)) << 8) |
		static_cast<uint8_t>(first);
}
constexpr uint32_t PCI_VPD_TAG(uint32_t field) { return field >> 16; }
constexpr uint32_t PCI_VPD_KEYWORD(uint32_t field) { return field & 0xffff; }

enum : uint32_t {
	PCI_VPD_TAG_ID = 0x82,
	PCI_VPD_TAG_RO = 0x90,
	PCI_VPD_TAG_RW = 0x91,
	PCI_VPD_TAG_END = 0x0f,
};

// The free space of the read-write resource.
inline constexpr uint32_t PCI_VPD_RW_FIELD = PCI_VPD_FIELD(PCI_VPD_TAG_RW, 'R', 'W');
static_assert(PCI_VPD_RW_FIELD == 0x915752);

// VPD addresses are 15 bits wide.
inline constexpr uint32_t PCI_VPD_MAX_LEN = 0x8000;

int pci_vpd_init(pci_vpd* vpd, pci_device* pci);
int pci_vpd_read(pci_vpd* vpd, uint32_t address, void* buf, size_t len);
int pci_vpd_write(pci_vpd* vpd, uint32_t address, const void* data, size_t len);
int pci_vpd_find(pci_vpd* vpd, uint32_t field, uint32_t* address, size_t* len);
int pci_vpd_resize(pci_vpd* vpd, uint32_t field, size_t len, uint32_t* address);

} // namespace nimb

// PCI configuration space and bus memory as the platform provides them.
// A register address carries the access width in its upper bits.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct pci_device;

enum : uint32_t {
	PCI_CONFIG_BYTE = 0x00000,
	PCI_CONFIG_WORD = 0x10000,
	PCI_CONFIG_DWORD = 0x20000,
};

constexpr uint32_t pci_config_width(uint32_t where) { return where & 0x30000; }
constexpr uint32_t pci_config_offset(uint32_t where) { return where & 0xffff; }

// A read of a function that does not answer gives all ones.
int pci_platform_read_config(pci_device* pci, uint32_t where, uint32_t* value);
int pci_platform_write_config(pci_device* pci, uint32_t where, uint32_t value);
// Maps bus memory for the processor; none when it cannot.
void* pci_platform_ioremap(pci_device* pci, uint64_t bus_addr, size_t len);
void pci_platform_iounmap(void* address);

} // namespace nimb

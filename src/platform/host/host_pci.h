// A fake PCI configuration space for tests: functions registered by
// bus:dev.fn, BARs that size like hardware, capability lists, a VPD
// capability with its own store, and bus memory that maps to host memory.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct host_pci_function {
	uint32_t busdevfn;
	uint8_t config[256];
	// Per byte, the bits that writes change.
	uint8_t writable[256];
	// The capability list's last entry, for appending.
	uint8_t last_cap;
	// Where the next capability goes.
	uint32_t cap_free;
	// VPD emulation: its capability offset (0 for none) and store.
	uint8_t vpd_cap;
	// Set: the VPD flag never changes, as in a hung device.
	bool vpd_stuck;
	// The whole 15-bit VPD address space.
	uint8_t vpd[0x8000];
	// Dwords the device fetched for the VPD data register.
	uint32_t vpd_reads;
	uint32_t config_writes;
	// A device model behind its configuration space (vendor windows): a
	// read it answers (true) takes its value; a write is shown after it
	// is stored.  Offsets and widths as the driver gave them.
	bool (*config_read)(void* context, uint32_t offset, unsigned int width, uint32_t* value);
	void (*config_write)(void* context, uint32_t offset, unsigned int width, uint32_t value);
	void* config_context;
	host_pci_function* next;
};

// Registered functions answer; every other bus:dev.fn reads as all ones.
host_pci_function* host_pci_add(uint32_t busdevfn, uint16_t vendor, uint16_t device, uint32_t class_code,
	uint8_t header_type);
host_pci_function* host_pci_find(uint32_t busdevfn);
// A BAR of the given size (a power of two); a 64-bit memory BAR takes
// index and index + 1.
void host_pci_set_bar(host_pci_function* fn, unsigned int index, uint64_t value, uint64_t size);
// Appends a capability whose body (after the identifier and next-pointer
// bytes) is given; returns its offset.
uint8_t host_pci_add_capability(host_pci_function* fn, uint8_t id, const void* body, size_t len);
// Adds the VPD capability with the given contents.
uint8_t host_pci_add_vpd(host_pci_function* fn, const void* data, size_t len);
// Bus memory at bus_addr reaches host memory at host.
void host_pci_map_memory(uint64_t bus_addr, void* host, size_t len);
uint32_t host_pci_mappings();
// Forgets every function and memory range.
void host_pci_reset();

} // namespace nimb

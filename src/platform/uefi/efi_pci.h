// PCI through the firmware: configuration space and bus-address
// translation by the PCI Root Bridge I/O protocol, DMA by the PCI I/O
// protocol of the function a driver owns, and the UEFI driver "PCI" that
// hands a function carrying PCI I/O to our own PCI drivers.
#pragma once

#include "drivers/bus/pci.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_driver.h"

namespace nimb {

inline constexpr efi_guid EFI_PCI_IO_PROTOCOL_GUID = {
	0x4cf5b200, 0x68b8, 0x4ca5, { 0x9e, 0xec, 0xb2, 0x3e, 0x3f, 0x50, 0x02, 0x9a } };
inline constexpr efi_guid EFI_PCI_ROOT_BRIDGE_IO_PROTOCOL_GUID = {
	0x2f707ebb, 0x4a1a, 0x11d4, { 0x9a, 0x38, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };

enum efi_pci_width : uint32_t { EFI_PCI_WIDTH_UINT8 = 0, EFI_PCI_WIDTH_UINT16 = 1, EFI_PCI_WIDTH_UINT32 = 2 };

// PCI I/O Map operations.
enum efi_pci_io_operation : uint32_t {
	EFI_PCI_IO_BUS_MASTER_READ = 0,
	EFI_PCI_IO_BUS_MASTER_WRITE = 1,
	EFI_PCI_IO_BUS_MASTER_COMMON_BUFFER = 2,
};

// PCI I/O Attributes operations and attribute bits.
enum efi_pci_io_attribute_operation : uint32_t {
	EFI_PCI_IO_ATTRIBUTE_OPERATION_GET = 0,
	EFI_PCI_IO_ATTRIBUTE_OPERATION_SET = 1,
	EFI_PCI_IO_ATTRIBUTE_OPERATION_ENABLE = 2,
	EFI_PCI_IO_ATTRIBUTE_OPERATION_DISABLE = 3,
	EFI_PCI_IO_ATTRIBUTE_OPERATION_SUPPORTED = 4,
};
inline constexpr uint64_t EFI_PCI_IO_ATTRIBUTE_IO = 0x0100;
inline constexpr uint64_t EFI_PCI_IO_ATTRIBUTE_MEMORY = 0x0200;
inline constexpr uint64_t EFI_PCI_IO_ATTRIBUTE_BUS_MASTER = 0x0400;
inline constexpr uint64_t EFI_PCI_IO_ATTRIBUTE_DUAL_ADDRESS_CYCLE = 0x8000;

struct efi_pci_root_bridge_io_protocol;

struct efi_pci_root_bridge_io_access {
	efi_status(EFIAPI* read)(efi_pci_root_bridge_io_protocol* self, efi_pci_width width, uint64_t address,
				 uint64_t count, void* buffer);
	efi_status(EFIAPI* write)(efi_pci_root_bridge_io_protocol* self, efi_pci_width width, uint64_t address,
				  uint64_t count, void* buffer);
};

struct efi_pci_root_bridge_io_protocol {
	efi_handle parent_handle;
	void* poll_mem;
	void* poll_io;
	efi_pci_root_bridge_io_access mem;
	efi_pci_root_bridge_io_access io;
	efi_pci_root_bridge_io_access pci;
	void* copy_mem;
	void* map;
	void* unmap;
	void* allocate_buffer;
	void* free_buffer;
	void* flush;
	void* get_attributes;
	void* set_attributes;
	// ACPI resource descriptors of the bridge's windows and bus ranges.
	efi_status(EFIAPI* configuration)(efi_pci_root_bridge_io_protocol* self, void** resources);
	uint32_t segment_number;
};
static_assert(offsetof(efi_pci_root_bridge_io_protocol, pci) == 56);
static_assert(offsetof(efi_pci_root_bridge_io_protocol, configuration) == 136);
static_assert(offsetof(efi_pci_root_bridge_io_protocol, segment_number) == 144);

struct efi_pci_io_protocol;

struct efi_pci_io_access {
	void* read;
	void* write;
};

struct efi_pci_io_protocol {
	void* poll_mem;
	void* poll_io;
	efi_pci_io_access mem;
	efi_pci_io_access io;
	efi_pci_io_access pci;
	void* copy_mem;
	efi_status(EFIAPI* map)(efi_pci_io_protocol* self, efi_pci_io_operation operation, void* host_address,
				uint64_t* length, efi_physical_address* device_address, void** mapping);
	efi_status(EFIAPI* unmap)(efi_pci_io_protocol* self, void* mapping);
	efi_status(EFIAPI* allocate_buffer)(efi_pci_io_protocol* self, efi_allocate_type type,
					    efi_memory_type memory_type, uint64_t pages, void** host_address,
					    uint64_t attributes);
	efi_status(EFIAPI* free_buffer)(efi_pci_io_protocol* self, uint64_t pages, void* host_address);
	void* flush;
	efi_status(EFIAPI* get_location)(efi_pci_io_protocol* self, uint64_t* segment, uint64_t* bus, uint64_t* device,
					 uint64_t* function);
	efi_status(EFIAPI* attributes)(efi_pci_io_protocol* self, efi_pci_io_attribute_operation operation,
				       uint64_t attributes, uint64_t* result);
	void* get_bar_attributes;
	void* set_bar_attributes;
	uint64_t rom_size;
	void* rom_image;
};
static_assert(offsetof(efi_pci_io_protocol, map) == 72);
static_assert(offsetof(efi_pci_io_protocol, get_location) == 112);
static_assert(offsetof(efi_pci_io_protocol, attributes) == 120);
static_assert(sizeof(efi_pci_io_protocol) == 160);

// ACPI resource descriptors as the root bridge lists them.
inline constexpr uint8_t ACPI_QWORD_ADDRESS_SPACE = 0x8a;
inline constexpr uint8_t ACPI_ADDRESS_SPACE_MEMORY = 0;
inline constexpr uint8_t ACPI_ADDRESS_SPACE_BUS = 2;
inline constexpr uint8_t ACPI_END_TAG_NAME = 0x0f;

struct [[gnu::packed]] acpi_qword_address_space {
	uint8_t tag;
	uint16_t length;
	uint8_t resource_type;
	uint8_t general_flags;
	uint8_t specific_flags;
	uint64_t granularity;
	uint64_t minimum;
	uint64_t maximum;
	uint64_t translation;
	uint64_t range_length;
};
static_assert(sizeof(acpi_qword_address_space) == 46);

// A function reached through its PCI I/O protocol.
struct efi_pci_function {
	pci_device pci;
	efi_pci_io_protocol* pci_io;
};

// The register argument: offset in bits 0-15, width code (0 byte, 1 word,
// 2 dword) from bit 16.  Addresses are 64-bit: the firmware's long is 32.
int efi_pci_config_read(pci_device* pci, uint32_t where, void* value);
int efi_pci_config_write(pci_device* pci, uint32_t where, uint32_t value);
// The host address of bus memory; the bus address itself when no window
// of the bridge covers the whole range.
uint64_t efi_pci_map_bus_address(pci_device* pci, uint64_t bus_addr, size_t length);

// The root bridge serving the function's segment and bus, left open for
// the caller, who closes it with efi_pci_bridge_close.
int efi_pci_bridge_find(pci_device* pci, efi_handle* handle, efi_pci_root_bridge_io_protocol** root);
void efi_pci_bridge_close(efi_handle handle);

// Opens the handle's PCI I/O with the given attributes and loads the
// function; the info form opens with get-protocol and closes at once.
int efi_pci_function_open(efi_handle device, uint32_t attributes, efi_pci_function* func);
void efi_pci_function_close(efi_handle device);
int efi_pci_function_info(efi_handle device, efi_pci_function* func);

// The UEFI driver "PCI".
int efi_pci_driver_supported(efi_handle device);
int efi_pci_driver_start(efi_device* efidev);
void efi_pci_driver_stop(efi_device* efidev);

extern const dma_operations efi_pci_dma_table;

} // namespace nimb

// SAN disks handed to the firmware: each attached SAN device gets a handle
// with Block I/O and a device path, so that the firmware's own partition
// and file-system drivers find its volumes; the SAN boot tables go in
// through the firmware's ACPI Table protocol.
#pragma once

#include "platform/uefi/efi_protocols.h"

namespace nimb {

struct acpi_header;
struct san_device;
struct uri;

// The media record in its revision-3 layout.
struct efi_block_io_media3 {
	efi_block_io_media base;
	uint64_t lowest_aligned_lba;
	uint32_t logical_blocks_per_physical_block;
	uint32_t optimal_transfer_length_granularity;
};
static_assert(offsetof(efi_block_io_media3, lowest_aligned_lba) == 32);
static_assert(sizeof(efi_block_io_media3) == 48);

inline constexpr uint64_t EFI_SANDRIVE_BLOCK_IO_REVISION = 0x00020031;
inline constexpr uint64_t EFI_NULL_BLOCK_IO_REVISION = 0x10000;

struct efi_acpi_table_protocol {
	efi_status(EFIAPI* install_acpi_table)(efi_acpi_table_protocol* self, const void* table, uint64_t size,
					       uint64_t* key);
	efi_status(EFIAPI* uninstall_acpi_table)(efi_acpi_table_protocol* self, uint64_t key);
};

// The private area of a SAN device.
struct efi_sandrive {
	san_device* sandev;
	efi_handle handle;
	efi_block_io_media3 media;
	efi_block_io_protocol block_io;
	efi_device_path_protocol* path;
};

// The firmware's ACPI Table protocol, when it has one.
extern void* efi_acpi_table_interface;

int efi_sandrive_attach(unsigned int drive, uri** uris, unsigned int count, unsigned int flags);
void efi_sandrive_detach(unsigned int drive);
// Replaces the tables of an earlier describe by those of every model.
int efi_sandrive_describe();
int efi_sandrive_boot(unsigned int drive, const char* filename);
int efi_sandrive_install_table(acpi_header* table);
// Tables installed by the last describe.
unsigned int efi_sandrive_tables_installed();

efi_status EFIAPI efi_sandrive_reset(efi_block_io_protocol* self, efi_boolean extended);
efi_status EFIAPI efi_sandrive_read(efi_block_io_protocol* self, uint32_t media_id, uint64_t lba, uint64_t size,
				    void* buffer);
efi_status EFIAPI efi_sandrive_write(efi_block_io_protocol* self, uint32_t media_id, uint64_t lba, uint64_t size,
				     void* buffer);
efi_status EFIAPI efi_sandrive_flush(efi_block_io_protocol* self);

} // namespace nimb

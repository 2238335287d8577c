// SAN disks as firmware Block I/O devices (see the header).
#include "platform/uefi/efi_sandrive.h"

#include "core/acpi.h"
#include "core/device_path.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/list.h"
#include "core/string.h"
#include "net/san.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_snp.h"

namespace nimb {

// Offers SAN devices to the firmware as disks and boots from them. Attach places an efi_sandrive
// in the device's private area, fills in its Block I/O and installs that with a device path;
// firmware calls then arrive with the embedded protocol, from which the drive and its SAN device
// are found again. Boot looks for file systems whose device path begins with the drive's and
// starts an image from one. Describe separately replaces the ACPI tables, whose keys are kept on a
// shared list. Detach withdraws the protocols before it unregisters the device.
FILE_NUMBER(FILENO_efi_sandrive);

constinit void* efi_acpi_table_interface = nullptr;

namespace {

EFI_TABLE_ENTRY(efi_protocol_requests, EFI_REQUEST_KEY_ACPI_TABLE) efi_protocol_request acpi_table_request = {
	EFI_ACPI_TABLE_PROTOCOL_GUID, &efi_acpi_table_interface, 0, 0,
};

// A table installed by the last describe, by the key the firmware gave.
struct installed_table {
	list_head list;
	uint64_t key;
};
constinit list_head installed_tables = LIST_HEAD_INIT(installed_tables);

constexpr char DEFAULT_BOOT_FILE[] = "\\EFI\\BOOT\\BOOTX64.EFI";
// Exactly as long as the header field, without a terminator, since the copy takes the size of the
// field.
constexpr char ACPI_OEM_ID[6] = { 'K', 'O', 'R', 'V', 'A', 'L' };
constexpr char ACPI_OEM_TABLE_ID[8] = { 'N', 'i', 'm', 'b', 0, 0, 0, 0 };

// Works because the protocol is embedded in efi_sandrive, not pointed to; the firmware hands back
// that same address.
efi_sandrive* sandrive_of(efi_block_io_protocol* block_io) {
	return container_of(block_io, efi_sandrive, block_io);
}

// Whole blocks from lba up to at most the last block, into or out of a
// real buffer; anything else is refused before a command goes out.
int sandrive_rw(efi_sandrive* sandrive, uint64_t lba, uint64_t size, void* buffer, bool write) {
	const efi_block_io_media& media = sandrive->media.base;
	// A null buffer is refused even for a size of zero.
	if (!buffer || size % media.block_size)
		return ERR(EINVAL);
	uint64_t count = size / media.block_size;
	// The media holds at least one block, so last + 1 does not wrap.
	uint64_t blocks = media.last_block + 1;
	// Compared by subtraction, as lba + count could wrap. With last_block 999 there are 1000
	// blocks: lba 998 with count 3 fails, as 3 > 2, while lba 1000 passes only with count 0.
	if (lba > blocks || count > blocks - lba)
		return ERR(EINVAL, 1);
	if (count == 0)
		return 0;
	return write ? san_device_write(sandrive->sandev, lba, count, buffer)
		     : san_device_read(sandrive->sandev, lba, count, buffer);
}

// What a caller that kept the Block I/O of a detached drive gets.
efi_status EFIAPI null_reset(efi_block_io_protocol*, efi_boolean) { return EFI_UNSUPPORTED; }
// Serves both reads and writes, whose signatures are the same.
efi_status EFIAPI null_rw(efi_block_io_protocol*, uint32_t, uint64_t, uint64_t, void*) { return EFI_UNSUPPORTED; }
efi_status EFIAPI null_flush(efi_block_io_protocol*) { return EFI_UNSUPPORTED; }
constinit efi_block_io_media null_media = {};

void connect_recursively(efi_handle handle) {
	efi_systab->boot_services->connect_controller(handle, nullptr, nullptr, 1);
}

// Undoes a partial attach: a device whose registration failed only loses its reference, a
// registered one is unregistered first.
void sandrive_drop(san_device* sandev, bool registered) {
	if (registered)
		san_device_unregister(sandev);
	san_device_put(sandev);
}

// Tries one file system for the file: true once an image was started,
// *rc its status; else *rc says why it was not.
bool boot_from(efi_sandrive* sandrive, efi_handle fs, const char* filename, int* rc) {
	efi_boot_services* bs = efi_systab->boot_services;
	void* opened = nullptr;
	efi_status status = bs->open_protocol(fs, &EFI_DEVICE_PATH_PROTOCOL_GUID, &opened, efi_image_handle, fs,
					      EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_failed(status)) {
		*rc = EFIRC(status);
		return false;
	}
	auto* fs_path = static_cast<efi_device_path_protocol*>(opened);
	// A volume on this disk has the disk's path followed by its own nodes, so a matching prefix
	// tells it from volumes on other disks. The length is compared first to keep memcmp inside the
	// shorter path.
	size_t prefix = efi_devpath_size(sandrive->path);
	if (efi_devpath_size(fs_path) < prefix || memcmp(fs_path, sandrive->path, prefix) != 0) {
		*rc = ERR(ENOTTY);
		return false;
	}
	efi_device_path_protocol* path = nullptr;
	*rc = efi_devpath_build_file(fs_path, filename ? filename : DEFAULT_BOOT_FILE, &path);
	if (*rc != 0)
		return false;
	efi_handle image = nullptr;
	status = bs->load_image(0, efi_image_handle, path, nullptr, 0, &image);
	free(path);
	if (efi_failed(status)) {
		// A refused image is still loaded.
		if (status == EFI_SECURITY_VIOLATION && image)
			bs->unload_image(image);
		*rc = EFIRC(status);
		return false;
	}
	status = bs->start_image(image, nullptr, nullptr);
	*rc = efi_failed(status) ? EFIRC(status) : 0;
	bs->unload_image(image);
	return true;
}

} // namespace

efi_status EFIAPI efi_sandrive_reset(efi_block_io_protocol* self, efi_boolean) {
	efi_snp_claim(+1);
	int rc = san_device_reopen(sandrive_of(self)->sandev);
	efi_snp_claim(-1);
	return efi_status_of(rc);
}

efi_status EFIAPI efi_sandrive_read(efi_block_io_protocol* self, uint32_t, uint64_t lba, uint64_t size,
				    void* buffer) {
	efi_snp_claim(+1);
	int rc = sandrive_rw(sandrive_of(self), lba, size, buffer, false);
	efi_snp_claim(-1);
	return efi_status_of(rc);
}

efi_status EFIAPI efi_sandrive_write(efi_block_io_protocol* self, uint32_t, uint64_t lba, uint64_t size,
				     void* buffer) {
	efi_snp_claim(+1);
	int rc = sandrive_rw(sandrive_of(self), lba, size, buffer, true);
	efi_snp_claim(-1);
	return efi_status_of(rc);
}

efi_status EFIAPI efi_sandrive_flush(efi_block_io_protocol*) { return EFI_SUCCESS; }

int efi_sandrive_attach(unsigned int drive, uri** uris, unsigned int count, unsigned int flags) {
	if (count == 0)
		return ERR(ENOTTY);
	if (count > SAN_MAX_PATHS)
		return ERR(ERANGE);
	// The extra size reserves the private area that holds the efi_sandrive, so both share one
	// lifetime.
	san_device* sandev = san_device_alloc(uris, count, sizeof(efi_sandrive));
	if (!sandev)
		return ERR(ENOMEM);
	auto* sandrive = static_cast<efi_sandrive*>(sandev->priv);
	sandrive->sandev = sandev;
	efi_block_io_media& media = sandrive->media.base;
	media.media_present = 1;
	sandrive->media.logical_blocks_per_physical_block = 1;
	sandrive->block_io.revision = EFI_SANDRIVE_BLOCK_IO_REVISION;
	sandrive->block_io.media = &media;
	sandrive->block_io.reset = efi_sandrive_reset;
	sandrive->block_io.read_blocks = efi_sandrive_read;
	sandrive->block_io.write_blocks = efi_sandrive_write;
	sandrive->block_io.flush_blocks = efi_sandrive_flush;

	int rc = san_device_register(sandev, drive, flags);
	if (rc != 0) {
		sandrive_drop(sandev, false);
		return rc;
	}
	// A disk of fewer bytes than one block of the exposed size has no
	// last block.
	uint64_t blocks = san_capacity(sandev);
	if (blocks == 0) {
		sandrive_drop(sandev, true);
		return ERR(ERANGE);
	}
	media.block_size = static_cast<uint32_t>(san_blksize(sandev));
	media.last_block = blocks - 1;

	// The path comes from the active SAN path's block interface; with none active there is nothing
	// to describe the disk by, and attach fails with ENODEV.
	sandrive->path = sandev->active ? device_path_query(&sandev->active->block) : nullptr;
	if (!sandrive->path) {
		sandrive_drop(sandev, true);
		return ERR(ENODEV);
	}
	// A null handle asks the firmware to create a new one.
	efi_handle handle = nullptr;
	efi_status status = efi_systab->boot_services->install_multiple_protocol_interfaces(
		&handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &sandrive->block_io, &EFI_DEVICE_PATH_PROTOCOL_GUID,
		sandrive->path, nullptr);
	if (efi_failed(status)) {
		free(sandrive->path);
		sandrive->path = nullptr;
		sandrive_drop(sandev, true);
		return EFIRC(status);
	}
	sandrive->handle = handle;
	// Comes last because drivers may read from the disk during this call, so the media, methods
	// and handle must be complete. Its status is not looked at: the attach stands even if no
	// driver binds.
	connect_recursively(handle);
	return static_cast<int>(drive);
}

void efi_sandrive_detach(unsigned int drive) {
	san_device* sandev = san_device_find(drive);
	if (!sandev)
		return;
	auto* sandrive = static_cast<efi_sandrive*>(sandev->priv);
	bool exited = efi_shutdown_in_progress != 0;
	bool failed = false;
	// Boot services must not be called once shutdown is under way, so the protocols then stay
	// installed.
	if (!exited) {
		efi_status status = efi_systab->boot_services->uninstall_multiple_protocol_interfaces(
			sandrive->handle, &EFI_BLOCK_IO_PROTOCOL_GUID, &sandrive->block_io,
			&EFI_DEVICE_PATH_PROTOCOL_GUID, sandrive->path, nullptr);
		failed = efi_failed(status);
	}
	// Done whether or not the uninstall worked: a caller still holding the protocol reaches the
	// stubs, not a device that is being unregistered.
	sandrive->block_io.revision = EFI_NULL_BLOCK_IO_REVISION;
	sandrive->block_io.media = &null_media;
	sandrive->block_io.reset = null_reset;
	sandrive->block_io.read_blocks = null_rw;
	sandrive->block_io.write_blocks = null_rw;
	sandrive->block_io.flush_blocks = null_flush;
	bool undone = !exited && !failed;
	if (undone) {
		free(sandrive->path);
		sandrive->path = nullptr;
	}
	san_device_unregister(sandev);
	// Otherwise the firmware may still point at the instance and its path.
	if (undone)
		san_device_put(sandev);
}

int efi_sandrive_install_table(acpi_header* table) {
	auto* acpi = static_cast<efi_acpi_table_protocol*>(efi_acpi_table_interface);
	// Allocated before the install, so that no table goes in without a place to keep the key
	// needed to remove it.
	auto* entry = static_cast<installed_table*>(malloc(sizeof(installed_table)));
	if (!entry)
		return ERR(ENOMEM);
	memcpy(table->oem_id, ACPI_OEM_ID, sizeof(table->oem_id));
	memcpy(table->oem_table_id, ACPI_OEM_TABLE_ID, sizeof(table->oem_table_id));
	// The OEM fields just written are covered by the checksum, so it has to be recomputed before
	// the firmware gets the table.
	acpi_table_fix_checksum(table);
	efi_status status = acpi->install_acpi_table(acpi, table, table->length, &entry->key);
	if (efi_failed(status)) {
		free(entry);
		return EFIRC(status);
	}
	list_push_back(&entry->list, &installed_tables);
	return 0;
}

int efi_sandrive_describe() {
	auto* acpi = static_cast<efi_acpi_table_protocol*>(efi_acpi_table_interface);
	if (!acpi)
		return ERR(ENOTSUP);
	// The safe form of the loop is needed because each entry is freed while walking.
	list_for_each_entry_safe(entry, tmp, &installed_tables, installed_table, list) {
		acpi->uninstall_acpi_table(acpi, entry->key);
		list_del(&entry->list);
		free(entry);
	}
	// If this fails midway, the tables already installed stay listed and the next describe removes
	// them.
	return acpi_install_tables(efi_sandrive_install_table);
}

unsigned int efi_sandrive_tables_installed() {
	unsigned int n = 0;
	list_for_each_entry(entry, &installed_tables, installed_table, list) n++;
	return n;
}

int efi_sandrive_boot(unsigned int drive, const char* filename) {
	san_device* sandev = san_device_find(drive);
	if (!sandev)
		return ERR(ENODEV);
	auto* sandrive = static_cast<efi_sandrive*>(sandev->priv);
	efi_boot_services* bs = efi_systab->boot_services;

	// Lowers the claim while firmware drivers and the started image run; it is raised again on the
	// way out, whether or not the search succeeded.
	efi_snp_claim(-1);
	connect_recursively(sandrive->handle);
	efi_handle* handles = nullptr;
	uint64_t count = 0;
	efi_status status =
		bs->locate_handle_buffer(BY_PROTOCOL, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, nullptr, &count, &handles);
	// Stands if no handle is returned. Otherwise each failed attempt overwrites it, so when
	// nothing starts the caller sees the reason of the last file system tried.
	int rc = ERR(ENOENT);
	if (efi_failed(status)) {
		rc = EFIRC(status);
	} else {
		// The first image started ends the search with its status.
		for (uint64_t i = 0; i < count; i++) {
			if (boot_from(sandrive, handles[i], filename, &rc))
				break;
		}
		bs->free_pool(handles);
	}
	efi_snp_claim(+1);
	return rc;
}

} // namespace nimb

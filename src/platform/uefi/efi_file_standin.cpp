// Stand-in for the simple file system of the loaded images (see the header).
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_file_standin.h"

namespace nimb {

// Puts one shared file system object on the handle it is given and takes it off again. Both calls
// pass the same object address, because the firmware matches an interface by GUID and pointer. No
// state is kept per handle.
FILE_NUMBER(FILENO_efi_file_standin);

namespace {

struct file_system_standin {
	uint64_t revision;
	efi_status(EFIAPI* open_volume)(file_system_standin* self, void** root);
};
static_assert(sizeof(file_system_standin) == 16);

efi_status EFIAPI open_volume(file_system_standin*, void** root) {
	if (root)
		*root = nullptr;
	return EFI_UNSUPPORTED;
}

constinit file_system_standin file_system = { 0x00010000, open_volume };

} // namespace

int efi_file_install(efi_handle handle) {
	// The firmware takes the handle by address, so it gets a local copy.
	efi_handle target = handle;
	efi_status status = efi_systab->boot_services->install_multiple_protocol_interfaces(
		&target, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system, nullptr);
	return efi_failed(status) ? EFIRC(status) : 0;
}

void efi_file_uninstall(efi_handle handle) {
	efi_systab->boot_services->uninstall_multiple_protocol_interfaces(
		handle, &EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID, &file_system, nullptr);
}

} // namespace nimb

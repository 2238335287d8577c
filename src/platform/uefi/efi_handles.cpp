// Handle utilities (see the header).
#include "platform/uefi/efi_handles.h"
#include "platform/uefi/efi.h"

namespace nimb {

FILE_ERRFILE(ERRFILE_efi_handles);

int efi_locate_parent(efi_handle handle, const efi_guid* protocol, efi_handle* parent) {
	if (efi_shutdown_in_progress)
		return ERR(ENODEV);
	efi_boot_services* bs = efi_systab->boot_services;
	void* interface = nullptr;
	efi_status status = bs->open_protocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface, efi_image_handle,
					      handle, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_failed(status))
		return EFIRC(status);
	// LocateDevicePath moves the pointer it is given: use a copy.
	auto* path = static_cast<efi_device_path_protocol*>(interface);
	status = bs->locate_device_path(protocol, &path, parent);
	bs->close_protocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, efi_image_handle, handle);
	return efi_failed(status) ? EFIRC(status) : 0;
}

int efi_child_attach(efi_handle parent, efi_handle child) {
	if (efi_shutdown_in_progress)
		return ERR(ENODEV);
	void* interface = nullptr;
	efi_status status = efi_systab->boot_services->open_protocol(parent, &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface,
								     efi_image_handle, child,
								     EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER);
	return efi_failed(status) ? EFIRC(status) : 0;
}

void efi_child_detach(efi_handle parent, efi_handle child) {
	if (efi_shutdown_in_progress)
		return;
	efi_systab->boot_services->close_protocol(parent, &EFI_DEVICE_PATH_PROTOCOL_GUID, efi_image_handle, child);
}

} // namespace nimb

// Handle utilities (see the header).
#include "platform/uefi/efi_handles.h"
#include "core/device.h"
#include "core/format.h"
#include "core/string.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_pci.h"

namespace nimb {

// Wraps the firmware's handle database for code that works with device handles. Locating a parent
// walks the handle's device path, and describing a device builds on that search to reach a PCI
// function. Attaching and detaching must be paired with the same parent and child. Once shutdown
// has begun, no boot service is called.
FILE_NUMBER(FILENO_efi_handles);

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
	// Closed before the search result is looked at, so both outcomes release the path.
	bs->close_protocol(handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, efi_image_handle, handle);
	return efi_failed(status) ? EFIRC(status) : 0;
}

int efi_child_attach(efi_handle parent, efi_handle child) {
	if (efi_shutdown_in_progress)
		return ERR(ENODEV);
	void* interface = nullptr;
	// The open itself is the record: it stays until efi_child_detach closes it with the same agent
	// and child.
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

void efi_handle_describe(efi_handle handle, const char* prefix, device* dev) {
	efi_handle pci_handle = nullptr;
	efi_pci_function func;
	memset(&func, 0, sizeof(func));
	// During shutdown the parent search fails, so the device gets the plain EFI description below.
	if (efi_locate_parent(handle, &EFI_PCI_IO_PROTOCOL_GUID, &pci_handle) == 0 &&
	    efi_pci_function_info(pci_handle, &func) == 0) {
		memcpy(&dev->desc, &func.pci.dev.desc, sizeof(dev->desc));
		snprintf(dev->name, sizeof(dev->name), "%s-%s", prefix, func.pci.dev.name);
		return;
	}
	dev->desc.bus_type = BUS_TYPE_EFI;
	snprintf(dev->name, sizeof(dev->name), "%s-%p", prefix, handle);
}

} // namespace nimb

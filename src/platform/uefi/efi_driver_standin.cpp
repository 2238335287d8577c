// Stand-in for the UEFI driver model (see the header).
#include "platform/uefi/efi_driver_standin.h"
#include "platform/uefi/efi.h"

namespace nimb {

// Install, uninstall and release do nothing here, while the reconnection asks the firmware for
// every handle and connects each one recursively.
FILE_ERRFILE(ERRFILE_efi_driver_standin);

int efi_binding_install() { return 0; }

void efi_binding_uninstall() {}

int efi_driver_release_all() { return 0; }

int efi_drivers_reconnect() {
	if (efi_shutdown_in_progress)
		return 0;
	efi_boot_services* bs = efi_systab->boot_services;
	efi_handle* handles = nullptr;
	uint64_t count = 0;
	efi_status status = bs->locate_handle_buffer(ALL_HANDLES, nullptr, nullptr, &count, &handles);
	if (efi_failed(status))
		return EFIRC(status);
	// The result of each connect is ignored, so a handle that no driver takes does not stop the
	// rest.
	for (uint64_t i = 0; i < count; i++)
		bs->connect_controller(handles[i], nullptr, nullptr, 1);
	bs->free_pool(handles);
	return 0;
}

} // namespace nimb

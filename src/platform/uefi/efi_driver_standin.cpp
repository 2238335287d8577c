// Stand-in for the UEFI driver model (see the header).
#include "platform/uefi/efi_driver_standin.h"
#include "platform/uefi/efi.h"

namespace nimb {

int efi_binding_install() { return 0; }

void efi_binding_uninstall() {}

void efi_driver_release_all() {}

void efi_drivers_reconnect() {
	if (efi_shutdown_in_progress)
		return;
	efi_boot_services* bs = efi_systab->boot_services;
	efi_handle* handles = nullptr;
	uint64_t count = 0;
	if (efi_failed(bs->locate_handle_buffer(ALL_HANDLES, nullptr, nullptr, &count, &handles)))
		return;
	for (uint64_t i = 0; i < count; i++)
		bs->connect_controller(handles[i], nullptr, nullptr, 1);
	bs->free_pool(handles);
}

} // namespace nimb

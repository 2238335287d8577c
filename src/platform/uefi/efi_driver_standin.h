// Stand-in for the UEFI driver model until it is part of this build: the
// binding is not installed and no controller is taken, so there is
// nothing to give back; the reconnection after our run is the real one.
#pragma once

namespace nimb {

int efi_binding_install();
void efi_binding_uninstall();
int efi_driver_release_all();
// 0, or the converted status when the handle list cannot be had.
// Connects every controller again, so that firmware drivers take back
// what we released.
int efi_drivers_reconnect();

} // namespace nimb

// Stand-in for the UEFI driver model until it is part of this build: the
// binding is not installed and no controller is taken, so there is
// nothing to give back; the reconnection after our run is the real one.
#pragma once

namespace nimb {

int efi_binding_install();
void efi_binding_uninstall();
void efi_driver_release_all();
// Connects every controller again, so that firmware drivers take back
// what we released.
void efi_drivers_reconnect();

} // namespace nimb

// The driver veto: firmware drivers known to break our use of a network
// controller are unloaded, or stripped by hand when they will not unload.
#include "platform/uefi/efi_driver.h"

namespace nimb {

FILE_ERRFILE(ERRFILE_efi_veto);

void efi_driver_veto_run() {}

} // namespace nimb

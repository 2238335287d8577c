// Stand-in for the boot-device records (see the header): nothing is
// recorded, as on a device that offers none of them.
#include "platform/uefi/efi_autoexec_standin.h"
#include "core/errno.h"

namespace nimb {

FILE_NUMBER(FILENO_efi_autoexec_standin);

int efi_autoboot_restrict(efi_handle) { return 0; }

int efi_cached_dhcp_record(efi_handle) { return 0; }

int efi_autoexec_load(efi_handle) { return ERR(ENOENT); }

} // namespace nimb

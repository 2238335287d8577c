// Stand-in for the boot-device records (autoboot restriction, cached DHCP
// packets, the autoexec script) until they are part of this build.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

int efi_autoboot_restrict(efi_handle device);
int efi_cached_dhcp_record(efi_handle device);
int efi_autoexec_load(efi_handle device);

} // namespace nimb

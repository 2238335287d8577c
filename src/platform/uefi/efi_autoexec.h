// What the device we were started from tells: the adapter automatic boot
// is kept to, the DHCP packets the firmware's PXE stack received, and the
// start-up script "autoexec.nimb" from its volume or its TFTP server.
#pragma once

#include "core/compiler.h"
#include "platform/uefi/efi_types.h"

namespace nimb {

inline constexpr const char* EFI_AUTOEXEC_NAME = "autoexec.nimb";

int efi_autoboot_restrict(efi_handle device);
int efi_cached_dhcp_record(efi_handle device);
int efi_autoexec_load(efi_handle device);
// The "efi_autoexec" start-up step: the loaded script becomes an image.
void efi_autoexec_register();

// The loaded script (firmware pool memory) until it is registered.
extern void* efi_autoexec_data;
extern size_t efi_autoexec_len;

} // namespace nimb

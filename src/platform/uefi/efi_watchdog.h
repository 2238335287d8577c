// The firmware watchdog, pushed back while we keep stepping our processes
// and disarmed when an operating system takes over.
#pragma once

#include "core/retry.h"

namespace nimb {

inline constexpr uint64_t EFI_WATCHDOG_TIMEOUT = 300;	// seconds
inline constexpr uint64_t EFI_WATCHDOG_INTERVAL = 10240; // ticks
// "NimbDEAD", most significant byte first.
inline constexpr uint64_t EFI_WATCHDOG_CODE = 0x4e696d6244454144ull;

extern retry_timer efi_watchdog_timer;
void efi_watchdog_refresh(retry_timer* timer, int fail);
void efi_watchdog_boot_disarm(int flags);

} // namespace nimb

// The firmware watchdog: armed for five minutes, re-armed every ten seconds.
#include "platform/uefi/efi_watchdog.h"
#include "core/init.h"
#include "platform/uefi/efi.h"

namespace nimb {

namespace {
constexpr char16_t watchdog_data[] = u"Nimb";
static_assert(sizeof(watchdog_data) == 10);
} // namespace

constinit retry_timer efi_watchdog_timer = {
	{ nullptr, nullptr }, 0, 0, 0, 0, 0, 0, efi_watchdog_refresh, nullptr,
};

void efi_watchdog_refresh(retry_timer* timer, int) {
	retry_timer_start_fixed(timer, EFI_WATCHDOG_INTERVAL);
	if (efi_shutdown_in_progress)
		return;
	efi_systab->boot_services->set_watchdog_timer(EFI_WATCHDOG_TIMEOUT, EFI_WATCHDOG_CODE, sizeof(watchdog_data),
						      watchdog_data);
}

void efi_watchdog_boot_disarm(int flags) {
	// ExitBootServices disables the watchdog itself, and its timer
	// services are gone by the time our notification runs: only an
	// explicit hand-over while boot services are still ours disarms it.
	if (!flags || efi_shutdown_in_progress)
		return;
	efi_systab->boot_services->set_watchdog_timer(0, 0, 0, nullptr);
}

EFI_TABLE_ENTRY(startup_steps, STARTUP_KEY_EFI_WATCHDOG) startup_step efi_watchdog_step = {
	"efi_watchdog", nullptr, efi_watchdog_boot_disarm,
};

} // namespace nimb

// Ticks from a periodic firmware event, delays, the idle halt, the clock
// and resets.
#include "platform/uefi/efi_timer.h"
#include "core/calendar.h"
#include "core/init.h"
#include "core/timer.h"

namespace nimb {

FILE_NUMBER(FILENO_efi_timer);

constinit uint64_t efi_tick_count;

namespace {
constinit efi_event tick_event;
}

void EFIAPI efi_tick_notify(efi_event, void*) { efi_tick_count++; }

void efi_tick_start() {
	if (efi_shutdown_in_progress)
		return;
	efi_boot_services* bs = efi_systab->boot_services;
	// Failures leave the count standing still; nothing else can be done.
	if (efi_failed(bs->create_event(EVT_TIMER | EVT_NOTIFY_SIGNAL, TPL_CALLBACK, efi_tick_notify, nullptr,
					&tick_event))) {
		tick_event = nullptr;
		return;
	}
	bs->set_timer(tick_event, TIMER_PERIODIC, EFI_TICK_PERIOD);
}

void efi_tick_stop(int) {
	// After ExitBootServices the firmware's timers are gone with it.
	if (!tick_event || efi_shutdown_in_progress)
		return;
	efi_boot_services* bs = efi_systab->boot_services;
	// An event that may still fire must not be closed.
	if (efi_failed(bs->set_timer(tick_event, TIMER_CANCEL, 0)))
		return;
	bs->close_event(tick_event);
	tick_event = nullptr;
}

uint64_t efi_timer_ticks() {
	if (efi_shutdown_in_progress) {
		// No events run any more: every read moves time on instead.
		efi_tick_count++;
	} else {
		// Pending events (ours among them) run only below our level.
		efi_tpl_lower_to_external();
		efi_tpl_raise_to_internal();
	}
	return efi_tick_count * EFI_TICKS_PER_EVENT;
}

void efi_timer_delay_us(uint64_t microseconds) {
	if (efi_shutdown_in_progress)
		return;
	efi_systab->boot_services->stall(microseconds);
}

void efi_cpu_halt() {
	// With boot services gone no timer interrupt may come to end a halt.
	if (efi_shutdown_in_progress)
		return;
	__asm__ volatile("hlt");
}

int64_t efi_clock_read() {
	if (efi_shutdown_in_progress)
		return 0;
	efi_time time = {};
	if (efi_failed(efi_systab->runtime_services->get_time(&time, nullptr)))
		return 0;
	// The firmware's zone and daylight fields are not trusted: UTC.
	tm calendar = {};
	calendar.tm_sec = time.second;
	calendar.tm_min = time.minute;
	calendar.tm_hour = time.hour;
	calendar.tm_mday = time.day;
	calendar.tm_mon = time.month - 1;
	calendar.tm_year = time.year - 1900;
	return tm_to_epoch_seconds(&calendar);
}

void efi_system_reset_request(int flags) {
	if (efi_shutdown_in_progress)
		return;
	efi_systab->runtime_services->reset_system(flags ? EFI_RESET_WARM : EFI_RESET_COLD, EFI_SUCCESS, 0, nullptr);
}

void efi_system_restart(int flags) {
	efi_system_reset_request(flags);
	for (;;)
		__asm__ volatile("cli; hlt");
}

int efi_system_power_off() {
	if (!efi_shutdown_in_progress)
		efi_systab->runtime_services->reset_system(EFI_RESET_SHUTDOWN, EFI_SUCCESS, 0, nullptr);
	return ERR(ECANCELED);
}

EFI_TABLE_ENTRY(timer_sources, TIMER_KEY_PLATFORM) timer_source efi_timer_source = {
	"efi", nullptr, efi_timer_ticks, efi_timer_delay_us,
};

EFI_TABLE_ENTRY(startup_steps, STARTUP_KEY_EFI_TICK) startup_step efi_tick_step = {
	"efi_tick", efi_tick_start, efi_tick_stop,
};

} // namespace nimb

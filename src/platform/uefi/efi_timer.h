// The firmware's time services: the "efi" tick source, the busy delay and
// the idle halt, the wall clock and resets.
#pragma once

#include "platform/uefi/efi.h"

namespace nimb {

// Firmware tick events since the source started; 32 ticks each.
extern uint64_t efi_tick_count;
inline constexpr uint64_t EFI_TICKS_PER_EVENT = 32;
// 31.25 ms in 100 ns units: 32 events per second.
inline constexpr uint64_t EFI_TICK_PERIOD = 312500;

void efi_tick_start();
void efi_tick_stop(int flags);
void EFIAPI efi_tick_notify(efi_event event, void* context);
uint64_t efi_timer_ticks();
void efi_timer_delay_us(uint64_t microseconds);
void efi_cpu_halt();

int64_t efi_clock_read();
// Asks for a reset (warm when flags is non-zero, else cold) and returns
// only if the firmware did not reset.
void efi_system_reset_request(int flags);
[[noreturn]] void efi_system_restart(int flags);
int efi_system_power_off();

} // namespace nimb

// The host's tick source can run on a clock that tests move by hand, so
// that waits and time-outs run to the tick and never sleep.
//
// In manual mode timer_ticks() reads a counter that only these routines,
// cpu_halt() and timer_delay_us() move: each halt adds the halt step (1 tick
// unless set), each delay adds the time it stands for, and each read adds
// the read step (0 unless set), for loops that poll without halting.  Off
// (the default, and nimb-host's) the ticks come from the monotonic clock.
#pragma once

#include <stdint.h>

namespace nimb {

// Switching on freezes the clock at the current reading and puts the steps
// back to their defaults.
void host_clock_manual(bool manual);
bool host_clock_is_manual();
void host_clock_set(uint64_t ticks);
void host_clock_advance(uint64_t ticks);
void host_clock_halt_step(uint64_t ticks);
void host_clock_read_step(uint64_t ticks);
// How often cpu_halt() ran, in either mode.
uint64_t host_clock_halts();

} // namespace nimb

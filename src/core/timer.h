// Time: 1024 ticks per second, read from the first timer source that
// qualifies at start-up.
#pragma once

#include "core/table.h"

namespace nimb {

inline constexpr uint64_t TICKS_PER_SEC = 1024;

struct timer_source {
	const char* name;
	// Absent, or 0 when the source can be used.
	int (*probe)();
	uint64_t (*currticks)();
	void (*udelay)(uint64_t microseconds);
};
TABLE_DECLARE(timer_source, timer_sources);

// Order keys of the timer-source table.
#define TIMER_KEY_HYPERV 01
#define TIMER_KEY_PLATFORM 02

void timer_source_select();
const timer_source* timer_current_source();
uint64_t timer_ticks();
void timer_delay_us(uint64_t microseconds);
void timer_delay_ms(uint64_t milliseconds);

// True when a key was waiting and it was Ctrl-C; the key is read either way.
bool console_check_abort();
// Sleep while running the scheduler.  The interruptible form returns 0
// after the full time, or the seconds not yet slept when Ctrl-C came.
unsigned int timer_sleep_interruptible(unsigned int seconds);
void timer_sleep(unsigned int seconds);

// Halts the processor until the next interrupt: the idle wait of every
// loop that polls (the platform's).
void cpu_halt();

// The platform's wall clock: seconds since 1970, 0 when it cannot be read.
int64_t wall_clock_read();

} // namespace nimb

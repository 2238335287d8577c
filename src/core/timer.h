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

// Halts the processor until the next interrupt: the idle wait of every
// loop that polls (the platform's).
void cpu_halt();

} // namespace nimb

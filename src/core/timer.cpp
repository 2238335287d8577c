/*
 * Picks one time source from a link-time table at start-up and sends tick reads and delays through
 * it. Until one is selected, ticks read as 0 and delays return at once. Sleeping counts whole
 * seconds of ticks and runs the scheduler between reads.
 */
#include "core/timer.h"
#include "core/console.h"
#include "core/init.h"
#include "core/process.h"

namespace nimb {

TABLE_DEFINE(timer_sources);

namespace {
constinit const timer_source* current_source;
}

void timer_source_select() {
	for_each_table_entry(source, timer_sources) {
		// Current first, so that the probe may already use it.
		current_source = source;
		if (!source->probe || source->probe() == 0)
			return;
	}
	current_source = nullptr;
}

const timer_source* timer_current_source() { return current_source; }

uint64_t timer_ticks() { return current_source ? current_source->currticks() : 0; }

void timer_delay_us(uint64_t microseconds) {
	if (current_source)
		current_source->udelay(microseconds);
}

void timer_delay_ms(uint64_t milliseconds) {
	if (!current_source)
		return;
	while (milliseconds--)
		timer_delay_us(1000);
}

namespace {
constexpr int CTRL_C = 3;
}

bool console_check_abort() {
	if (!console_key_waiting())
		return false;
	return getchar() == CTRL_C;
}

namespace {

unsigned int sleep_seconds(unsigned int seconds, bool interruptible) {
	uint64_t note = timer_ticks();
	for (; seconds; seconds--) {
		uint64_t now;
		// The unsigned difference stays right even if the tick counter wraps past zero.
		while ((now = timer_ticks()) - note < TICKS_PER_SEC) {
			scheduler_step();
			// The current second counts as not slept, so Ctrl-C during the first of 5 seconds
			// returns 5.
			if (interruptible && console_check_abort())
				return seconds;
			// Halt only after the scheduler and keyboard have had their turn.
			cpu_halt();
		}
		note = now;
	}
	return 0;
}

} // namespace

unsigned int timer_sleep_interruptible(unsigned int seconds) { return sleep_seconds(seconds, true); }

void timer_sleep(unsigned int seconds) { sleep_seconds(seconds, false); }

TABLE_ENTRY(init_steps, INIT_KEY_TIMER) init_step timer_init_step = { timer_source_select };

} // namespace nimb

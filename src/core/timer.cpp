#include "core/timer.h"
#include "core/init.h"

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

TABLE_ENTRY(init_steps, INIT_KEY_TIMER) init_step timer_init_step = { timer_source_select };

} // namespace nimb

// Stand-in for the core's retry timers until they are part of this build:
// the same names and contract (a started timer runs out once its timeout
// has passed; its routine is called with a failure flag), without the
// back-off that only network retransmissions use.
#pragma once

#include "core/list.h"
#include "core/refcount.h"

namespace nimb {

struct retry_timer {
	list_head list;
	uint32_t running;
	uint64_t timeout;
	uint64_t min_timeout;
	uint64_t max_timeout;
	uint64_t start;
	uint32_t count;
	void (*expired)(retry_timer* timer, int fail);
	refcount* refcnt;
};

void retry_timer_start_fixed(retry_timer* timer, uint64_t timeout);
void retry_timer_stop(retry_timer* timer);
// Handles at most one timer that has run out.
void retry_timers_poll();

} // namespace nimb

// Retry timers: retransmission and time-out timers that back off
// exponentially between a minimum and a maximum, and adapt their next
// time-out to how long the last exchange took.  The permanent process
// "retry_step" fires them, one per step, the longest overdue first.
#pragma once

#include "core/list.h"
#include "core/refcount.h"

namespace nimb {

inline constexpr uint64_t RETRY_TIMER_DEFAULT_MIN = 256;
inline constexpr uint64_t RETRY_TIMER_DEFAULT_MAX = 10240;
// No minimum is taken below this.
inline constexpr uint64_t RETRY_TIMER_MIN_FLOOR = 7;

struct retry_timer {
	// In the timer list while running.
	list_head list;
	uint32_t running;
	uint64_t timeout;
	// 0: the defaults above.
	uint64_t min;
	uint64_t max;
	// The tick count when last started.
	uint64_t start;
	// Run-outs since the timer was last stopped in time.
	uint32_t count;
	// fail is 1 when the time-out reached the maximum.
	void (*expired)(retry_timer* timer, int fail);
	// The owner's, or none; a running timer holds one reference.
	refcount* refcnt;
};

#define RETRY_TIMER_INIT(expired_routine, refcount_pointer) \
	{ { nullptr, nullptr }, 0, 0, 0, 0, 0, 0, (expired_routine), (refcount_pointer) }

inline void retry_timer_init(retry_timer* timer, void (*expired)(retry_timer*, int), refcount* refcnt) {
	*timer = retry_timer RETRY_TIMER_INIT(expired, refcnt);
}

inline bool retry_timer_running(const retry_timer* timer) { return timer->running != 0; }

void retry_timer_start(retry_timer* timer);
void retry_timer_start_fixed(retry_timer* timer, uint64_t timeout);
void retry_timer_stop(retry_timer* timer);
void retry_timers_poll();

} // namespace nimb

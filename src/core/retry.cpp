#include "core/retry.h"
#include "core/process.h"
#include "core/timer.h"

namespace nimb {

namespace {
// Most recently started first.
constinit list_head timers = LIST_HEAD_INIT(timers);
}

void retry_timer_start_fixed(retry_timer* timer, uint64_t timeout) {
	if (!timer->running) {
		list_push_front(&timer->list, &timers);
		refcount_acquire(timer->refcnt);
		timer->running = 1;
	}
	timer->timeout = timeout;
	timer->start = timer_ticks();
}

void retry_timer_start(retry_timer* timer) {
	uint64_t min = timer->min ? max(timer->min, RETRY_TIMER_MIN_FLOOR) : RETRY_TIMER_DEFAULT_MIN;
	retry_timer_start_fixed(timer, max(timer->timeout, min));
}

void retry_timer_stop(retry_timer* timer) {
	if (!timer->running)
		return;
	uint64_t runtime = timer_ticks() - timer->start;
	list_del(&timer->list);
	timer->running = 0;
	if (timer->count) {
		timer->count--;
	} else {
		// It answered in time: move the time-out towards what the
		// exchange took.
		timer->timeout -= timer->timeout / 8;
		timer->timeout += runtime / 2;
	}
	refcount_release(timer->refcnt);
}

// One timer per poll: the one that ran out longest ago (on a tie the one
// started earlier, further down the list).  A timer that starts itself
// again from its own routine, even with no time-out at all, is thus never
// ahead of one that was already waiting, and every timer that has run out
// gets its turn within as many polls as there are running timers.
void retry_timers_poll() {
	uint64_t now = timer_ticks();
	retry_timer* due = nullptr;
	uint64_t due_late = 0;
	list_for_each_entry(timer, &timers, retry_timer, list) {
		uint64_t elapsed = now - timer->start;
		if (elapsed < timer->timeout)
			continue;
		uint64_t late = elapsed - timer->timeout;
		if (!due || late >= due_late) {
			due = timer;
			due_late = late;
		}
	}
	if (!due)
		return;
	retry_timer* timer = due;
	uint64_t limit = timer->max ? timer->max : RETRY_TIMER_DEFAULT_MAX;
	list_del(&timer->list);
	timer->count++;
	int fail = 0;
	// Doubled beyond the maximum (compared halved: no wrap).
	if (timer->timeout > limit / 2) {
		timer->timeout = limit;
		fail = 1;
	} else {
		timer->timeout *= 2;
	}
	timer->running = 0;
	// The reference is the running timer's, carried into the routine,
	// which may start the timer again.
	refcount* refcnt = timer->refcnt;
	timer->expired(timer, fail);
	refcount_release(refcnt);
}

namespace {
void retry_step() { retry_timers_poll(); }
} // namespace

PERMANENT_PROCESS(retry_process, PROCESS_KEY_RETRY, retry_step);

} // namespace nimb

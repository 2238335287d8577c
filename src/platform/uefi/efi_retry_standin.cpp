// Stand-in for the core's retry timers (see the header).
#include "platform/uefi/efi_retry_standin.h"
#include "core/timer.h"

namespace nimb {

namespace {
// Keeps the started timers on one list; each poll runs the routine of the first one found whose
// timeout has passed. A running timer holds one reference on its owner.
constinit list_head running_timers = LIST_HEAD_INIT(running_timers);
}

void retry_timer_start_fixed(retry_timer* timer, uint64_t timeout) {
	if (!timer->running) {
		list_push_front(&timer->list, &running_timers);
		refcount_acquire(timer->refcnt);
		timer->running = 1;
	}
	timer->timeout = timeout;
	timer->start = timer_ticks();
}

void retry_timer_stop(retry_timer* timer) {
	if (!timer->running)
		return;
	list_del(&timer->list);
	timer->running = 0;
	refcount_release(timer->refcnt);
}

void retry_timers_poll() {
	uint64_t now = timer_ticks();
	for (list_head* entry = running_timers.next; entry != &running_timers; entry = entry->next) {
		retry_timer* timer = list_entry(entry, retry_timer, list);
		if (now - timer->start < timer->timeout)
			continue;
		// Unlinked and marked stopped first, so the routine can start the timer again; the
		// reference goes only after it returns.
		list_del(&timer->list);
		timer->running = 0;
		timer->count++;
		refcount* owner = timer->refcnt;
		timer->expired(timer, 0);
		refcount_release(owner);
		return;
	}
}

} // namespace nimb

/*
 * Waits in the foreground for one job by stepping the scheduler until the job's close stores a
 * status, checking between ticks for Ctrl-C, stalled progress and display updates. Waiting for
 * pending operations to drain reuses the same loop: a small internal job answers the progress
 * query and closes itself once the shared count is zero.
 */
#include "core/job.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/process.h"
#include "core/strerror.h"
#include "core/string.h"
#include "core/timer.h"

namespace nimb {

FILE_NUMBER(FILENO_job);

INTERFACE_OPERATION_KEY(job_query_progress);

int job_query_progress(object_interface* intf, job_progress* progress) {
	// Cleared first, so a job without a handler for the query reports zero progress and success.
	memset(progress, 0, sizeof(*progress));
	object_interface* dest;
	auto handler = interface_find_op(job_query_progress_key, intf, &dest);
	int rc = handler ? handler(interface_owner(dest), progress) : 0;
	interface_release(dest);
	return rc;
}

namespace {

constexpr int CTRL_C = 3;
constexpr int JOB_IN_PROGRESS = make_error(POSIX_EINPROGRESS, FILENO_job);

constinit int foreground_status;

// Stores the status, then restarts the interface, which closes the peer and leaves this side
// unplugged and ready for the next job.
void foreground_close(object_interface* intf, int rc) {
	foreground_status = rc;
	interface_restart(intf, rc);
}

constexpr interface_operation foreground_ops[] = {
	INTF_OP(interface_close, object_interface, foreground_close),
};
constinit const interface_descriptor foreground_desc = { 0, NIMB_ARRAY_SIZE(foreground_ops), foreground_ops, 0 };

void erase(int count) {
	for (int i = 0; i < count; i++)
		putchar('\b');
	for (int i = 0; i < count; i++)
		putchar(' ');
	for (int i = 0; i < count; i++)
		putchar('\b');
}

} // namespace

constinit object_interface foreground_job = INTERFACE_INIT(&foreground_desc, nullptr);

int foreground_job_wait(const char* message, uint64_t timeout) {
	if (message)
		printf("%s...", message);
	foreground_status = JOB_IN_PROGRESS;
	uint64_t last_display = timer_ticks();
	uint64_t last_progress = last_display;
	uint64_t last_tick = last_display;
	uint64_t last_completed = 0;
	int shown = 0;

	while (foreground_status == JOB_IN_PROGRESS) {
		scheduler_step();
		uint64_t now = timer_ticks();
		// What follows runs at most once per tick.
		if (now == last_tick)
			continue;
		if (console_key_waiting() && getchar() == CTRL_C) {
			foreground_status = ERR(ECANCELED);
			break;
		}
		job_progress progress;
		int rc = job_query_progress(&foreground_job, &progress);
		if (progress.completed != last_completed)
			last_progress = now;
		// The timeout measures time without a change in the completed count, not the whole wait; 0
		// disables it.
		if (timeout && now - last_progress >= timeout) {
			foreground_status = rc ? rc : ERR(ETIMEDOUT);
			break;
		}
		if (now - last_display >= TICKS_PER_SEC && message) {
			erase(shown);
			shown = 0;
			if (progress.total > 127) {
				// Dividing by 128 first keeps the product within 64 bits, and a total above 127
				// keeps the divisor nonzero. 500 of 1000 gives 3 * 100 / 7, shown as 42%.
				uint64_t percent = (progress.completed / 128) * 100 / (progress.total / 128);
				shown += printf("%3d%%", static_cast<int>(percent));
			} else {
				// Dots stay: they are not counted for erasing.
				printf(".");
			}
			if (progress.message[0])
				shown += printf(" [%s]", progress.message);
			last_display = now;
		}
		last_completed = progress.completed;
		last_tick = now;
	}

	int status = foreground_status;
	// Stores the status and restarts the interface, which closes a job
	// that is still running with that status.
	foreground_close(&foreground_job, status);
	erase(shown);
	if (message)
		printf(" %s\n", status ? strerror(status) : "ok");
	return status;
}

namespace {

constinit uint32_t pending_total;

int sync_query_progress(object_interface* intf, job_progress*);

constexpr interface_operation sync_ops[] = {
	INTF_OP(job_query_progress, object_interface, sync_query_progress),
};
constinit const interface_descriptor sync_desc = { 0, NIMB_ARRAY_SIZE(sync_ops), sync_ops, 0 };
constinit object_interface sync_intf = INTERFACE_INIT(&sync_desc, nullptr);

int sync_query_progress(object_interface* intf, job_progress*) {
	// The close goes to the peer, foreground_job, whose handler stores 0 and so ends the wait.
	if (pending_total == 0)
		interface_close(intf, 0);
	return 0;
}

} // namespace

void pending_begin(pending_operations* pending) {
	pending->count++;
	pending_total++;
}

void pending_end(pending_operations* pending) {
	// An end without a begin is ignored, so it cannot take away from pending_total what another
	// holder has added.
	if (!pending->count)
		return;
	pending->count--;
	pending_total--;
}

// This job reports no completed work, so the timeout runs from the start of the wait.
int sync_wait_idle(uint64_t timeout) {
	interface_plug_both(&sync_intf, &foreground_job);
	return foreground_job_wait(nullptr, timeout);
}

} // namespace nimb

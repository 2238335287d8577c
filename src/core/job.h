// Jobs: long operations run in the background while a command waits on the
// single foreground job, watching progress, Ctrl-C and a time-out.
#pragma once

#include "core/interface.h"

namespace nimb {

struct job_progress {
	// In the job's own units (bytes for downloads).
	uint64_t completed;
	// 0 when not known.
	uint64_t total;
	// A short status text, empty when none.
	char message[32];
};

INTERFACE_OPERATION(job_query_progress, int, job_progress*);
// Clears the record first; 0 without a handler.
int job_query_progress(object_interface* intf, job_progress* progress);

// The command that starts a job plugs the job's interface and this one to
// each other; the wait unplugs them at its end.
extern object_interface foreground_job;

// Runs the scheduler until the job closes, Ctrl-C is pressed or nothing
// progresses for timeout ticks (0: no limit), showing progress after the
// message when one is given.  Returns the job's final status.
int foreground_job_wait(const char* message, uint64_t timeout);

// Operations outstanding, per owner and in total.
struct pending_operations {
	uint32_t count;
};

void pending_begin(pending_operations* pending);
void pending_end(pending_operations* pending);

// Waits until no operation is outstanding.
int sync_wait_idle(uint64_t timeout);

} // namespace nimb

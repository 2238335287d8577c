/*
 * Keeps runnable processes in one first-in, first-out list and runs the head for one step per
 * scheduler_step call. Queue membership and one owner reference go together, so scheduling or
 * unscheduling twice changes nothing.
 */
#include "core/process.h"
#include "core/init.h"

namespace nimb {

TABLE_DEFINE(permanent_processes);

namespace {
constinit list_head run_queue = LIST_HEAD_INIT(run_queue);
}

void process_schedule(process* proc) {
	if (process_running(proc))
		return;
	refcount_acquire(proc->refcnt);
	list_push_back(&proc->list, &run_queue);
}

void process_unschedule(process* proc) {
	if (!process_running(proc))
		return;
	list_del(&proc->list);
	// Without the self-link, process_running would still report it queued and a later schedule
	// would be ignored.
	list_init(&proc->list);
	refcount_release(proc->refcnt);
}

void process_init(process* proc, const process_descriptor* desc, refcount* refcnt) {
	process_init_stopped(proc, desc, refcnt);
	process_schedule(proc);
}

void scheduler_step() {
	process* proc = list_first_entry(&run_queue, process, list);
	if (!proc)
		return;
	// The owner lives through its step even when the step unschedules it.
	refcount* refcnt = proc->refcnt;
	refcount_acquire(refcnt);
	// The queue is settled before the step runs, so the step itself may stop or reschedule the
	// process.
	if (proc->desc->reschedule) {
		list_del(&proc->list);
		list_push_back(&proc->list, &run_queue);
	} else {
		process_unschedule(proc);
	}
	proc->desc->step(process_object(proc));
	refcount_release(refcnt);
}

void process_init_permanent() {
	for_each_table_entry(entry, permanent_processes)
		process_schedule(entry->proc);
}

TABLE_ENTRY(init_steps, INIT_KEY_PROCESSES) init_step process_init_step = { process_init_permanent };

} // namespace nimb

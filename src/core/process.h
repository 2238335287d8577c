// Cooperative processes.  There is one thread and no central loop: every
// routine that waits calls scheduler_step, which runs one step of the first
// process in the run queue.
#pragma once

#include "core/list.h"
#include "core/refcount.h"
#include "core/table.h"
#include "core/util.h"

namespace nimb {

struct process_descriptor {
	const char* name;
	// Of the process within its owning object, in bytes.
	size_t offset;
	void (*step)(void* object);
	// Set: the process stays queued and goes to the tail after each step.
	// Clear: it leaves the queue before its step runs (a one-shot step).
	uint32_t reschedule;
};

struct process {
	// Self-linked while not queued.
	list_head list;
	const process_descriptor* desc;
	// The owner's, or none; a queued process holds one reference.
	refcount* refcnt;
};

template <class Owner, auto Step> void process_step_entry(void* object) { Step(static_cast<Owner*>(object)); }
template <auto Step> void process_pure_step_entry(void*) { Step(); }

template <class Owner, auto Step>
constexpr process_descriptor process_desc_make(const char* name, size_t offset, uint32_t reschedule) {
	static_assert(is_same_v<decltype(Step), void (*)(Owner*)>, "a step routine takes its owning object");
	return { name, offset, &process_step_entry<Owner, Step>, reschedule };
}

template <auto Step> constexpr process_descriptor process_pure_desc_make(const char* name, uint32_t reschedule) {
	static_assert(is_same_v<decltype(Step), void (*)()>, "a step routine without owner takes nothing");
	return { name, 0, &process_pure_step_entry<Step>, reschedule };
}

// Descriptors of a process embedded as `member` of Owner, named for the
// step routine; PROC_DESC_ONCE for one-shot steps, PROC_DESC_PURE for a
// process without an owner.
#define PROC_DESC(Owner, member, step) (::nimb::process_desc_make<Owner, step>(#step, offsetof(Owner, member), 1))
#define PROC_DESC_ONCE(Owner, member, step) \
	(::nimb::process_desc_make<Owner, step>(#step, offsetof(Owner, member), 0))
#define PROC_DESC_PURE(step) (::nimb::process_pure_desc_make<step>(#step, 1))

// A static initialiser: PROC_INIT(name_of_the_process, &descriptor).
#define PROC_INIT(self, descriptor) { LIST_HEAD_INIT((self).list), (descriptor), nullptr }

inline void process_init_stopped(process* proc, const process_descriptor* desc, refcount* refcnt) {
	list_init(&proc->list);
	proc->desc = desc;
	proc->refcnt = refcnt;
}

void process_schedule(process* proc);
void process_unschedule(process* proc);
// Initialises and schedules.
void process_init(process* proc, const process_descriptor* desc, refcount* refcnt);

inline bool process_running(const process* proc) { return !list_empty(&proc->list); }

inline void* process_object(process* proc) { return reinterpret_cast<char*>(proc) - proc->desc->offset; }

void scheduler_step();

// Processes that run for ever, scheduled at start-up in table order.
struct permanent_process {
	process* proc;
};
TABLE_DECLARE(permanent_process, permanent_processes);

// Order keys of the permanent-process table.
#define PROCESS_KEY_IB 01
#define PROCESS_KEY_NET 02
#define PROCESS_KEY_RETRY 03

// A permanent process named for its step routine, which takes nothing.
#define PERMANENT_PROCESS(name, key, step)                                                      \
	static constinit const ::nimb::process_descriptor name##_desc = PROC_DESC_PURE(step);   \
	static constinit ::nimb::process name = PROC_INIT(name, &name##_desc);                 \
	TABLE_ENTRY(permanent_processes, key)::nimb::permanent_process name##_entry = { &name }

void process_init_permanent();

} // namespace nimb

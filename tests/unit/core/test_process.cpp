// Processes and sleeping: one step of the first queued process per
// scheduler step, re-queueing, the owner's references, and sleeps that run
// the scheduler and notice Ctrl-C.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/errno.h"
#include "core/heap.h"
#include "core/process.h"
#include "core/timer.h"
#include "core_fixture.h"

using namespace nimb;

namespace {

std::vector<std::string> steps;

struct worker {
	refcount refcnt;
	process proc;
	char name;
	int runs;
	// Set: the step schedules its own process again.
	bool again;
	// Set: the step drops the creation reference.
	bool drop_self;
};

void worker_free(refcount* refcnt) {
	steps.push_back("freed");
	nimb::free(container_of(refcnt, worker, refcnt));
}

void worker_step(worker* w) {
	w->runs++;
	steps.push_back(std::string(1, w->name));
	if (w->again)
		process_schedule(&w->proc);
	if (w->drop_self) {
		process_unschedule(&w->proc);
		ref_put(w);
		// The scheduler's own hold keeps the object until the step ends.
		steps.push_back("step ended");
	}
}

constexpr process_descriptor repeating = PROC_DESC(worker, proc, worker_step);
constexpr process_descriptor once = PROC_DESC_ONCE(worker, proc, worker_step);

worker* make_worker(char name, const process_descriptor* desc) {
	worker* w = static_cast<worker*>(nimb::malloc_zeroed(sizeof(worker)));
	w->refcnt = REFCOUNT_INIT(worker_free);
	w->name = name;
	process_init_stopped(&w->proc, desc, &w->refcnt);
	return w;
}

class processes : public core_test::core_fixture {
protected:
	void SetUp() override {
		core_fixture::SetUp();
		steps.clear();
	}
};

// Runs the scheduler n times and returns what ran.
std::string run_steps(int n) {
	steps.clear();
	for (int i = 0; i < n; i++)
		scheduler_step();
	std::string order;
	for (auto& s : steps)
		order += s;
	return order;
}

} // namespace

TEST_F(processes, steps_run_in_queue_order_and_requeue_to_the_tail) {
	worker* a = make_worker('a', &repeating);
	worker* b = make_worker('b', &once);
	worker* c = make_worker('c', &repeating);
	process_schedule(&a->proc);
	process_schedule(&b->proc);
	process_schedule(&c->proc);
	// A second schedule neither queues it twice nor takes a second hold.
	process_schedule(&a->proc);
	EXPECT_EQ(a->refcnt.count, 1);

	EXPECT_EQ(run_steps(1), "a") << "one step of the first process only";
	EXPECT_EQ(run_steps(5), "bcaca") << "b ran once, a and c went back to the tail";
	EXPECT_FALSE(process_running(&b->proc));
	EXPECT_EQ(b->refcnt.count, 0) << "the one-shot's queue reference was dropped";
	EXPECT_EQ(a->refcnt.count, 1);

	process_unschedule(&a->proc);
	process_unschedule(&a->proc);
	process_unschedule(&c->proc);
	EXPECT_EQ(a->refcnt.count, 0);
	EXPECT_EQ(run_steps(3), "") << "an empty queue runs nothing";
	ref_put(a);
	ref_put(b);
	ref_put(c);
}

TEST_F(processes, one_shot_that_reschedules_itself_runs_on_a_later_step) {
	worker* a = make_worker('a', &once);
	worker* b = make_worker('b', &repeating);
	a->again = true;
	process_schedule(&a->proc);
	process_schedule(&b->proc);
	EXPECT_EQ(run_steps(4), "abab");
	EXPECT_EQ(a->refcnt.count, 1);
	a->again = false;
	EXPECT_EQ(run_steps(2), "ab");
	EXPECT_FALSE(process_running(&a->proc));
	process_unschedule(&b->proc);
	ref_put(a);
	ref_put(b);
}

TEST_F(processes, owner_outlives_its_step) {
	for (const process_descriptor* desc : { &repeating, &once }) {
		worker* w = make_worker('w', desc);
		w->drop_self = true;
		process_schedule(&w->proc);
		scheduler_step();
		EXPECT_EQ(steps, (std::vector<std::string>{ "w", "step ended", "freed" }));
		steps.clear();
	}
}

TEST_F(processes, permanent_processes_are_scheduled_at_start_up) {
	ASSERT_GE(table_count(permanent_processes), 1u);
	std::vector<std::string> names;
	for_each_table_entry(entry, permanent_processes) {
		names.push_back(entry->proc->desc->name);
		EXPECT_TRUE(entry->proc->desc->reschedule);
		EXPECT_EQ(entry->proc->refcnt, nullptr);
	}
	EXPECT_EQ(names.back(), "retry_step") << "the last of ib_step, net_step, retry_step";
	process_init_permanent();
	for_each_table_entry(entry, permanent_processes) {
		EXPECT_TRUE(process_running(entry->proc));
		process_unschedule(entry->proc);
	}
}

TEST_F(processes, sleep_runs_the_scheduler_and_counts_whole_seconds) {
	worker* w = make_worker('w', &repeating);
	process_schedule(&w->proc);
	uint64_t start = ticks();
	EXPECT_EQ(timer_sleep_interruptible(3), 0u);
	EXPECT_GE(ticks() - start, 3 * TICKS_PER_SEC);
	EXPECT_LT(ticks() - start, 3 * TICKS_PER_SEC + 4) << "on the hand clock every halt is one tick";
	EXPECT_GE(w->runs, 3 * 1024);
	EXPECT_TRUE(output().empty());
	process_unschedule(&w->proc);
	ref_put(w);
}

TEST_F(processes, ctrl_c_cuts_the_sleep_short) {
	// Ctrl-C in the second second of five leaves four.
	type_at(1500, 3);
	EXPECT_EQ(timer_sleep_interruptible(5), 4u);
	EXPECT_EQ(ticks(), 1500u);

	// Other keys are read and ignored; the uninterruptible sleep does not
	// look at keys at all.
	type_at(ticks() + 10, 'x');
	type_at(ticks() + 20, 3);
	uint64_t start = ticks();
	timer_sleep(1);
	EXPECT_EQ(core_test::capture().keys.size(), 2u);
	EXPECT_GE(ticks() - start, TICKS_PER_SEC);
	EXPECT_FALSE(console_check_abort()) << "x is no Ctrl-C";
	EXPECT_TRUE(console_check_abort());
	EXPECT_FALSE(console_check_abort()) << "no key waiting";
}

namespace {

// A source that is never usable here, ahead of the host's own.
const timer_source* current_during_probe;
int refusing_probe() {
	current_during_probe = timer_current_source();
	return make_error(POSIX_ENODEV, FILENO_timer);
}
uint64_t never_ticks() { return 0; }
void never_delays(uint64_t) {}
TABLE_ENTRY(timer_sources, TIMER_KEY_HYPERV) timer_source refusing_source = {
	"refusing", refusing_probe, never_ticks, never_delays,
};

} // namespace

TEST_F(processes, timer_source_selection_skips_a_refusing_probe) {
	current_during_probe = nullptr;
	timer_source_select();
	EXPECT_EQ(current_during_probe, &refusing_source) << "a probe runs with its own source current";
	ASSERT_NE(timer_current_source(), nullptr);
	EXPECT_STREQ(timer_current_source()->name, "host") << "the last source has no probe";
	// The hand clock still answers: the host source is the one in use.
	host_clock_set(123456);
	EXPECT_EQ(timer_ticks(), 123456u);
	timer_delay_ms(1000);
	EXPECT_EQ(timer_ticks(), 123456u + 1024) << "a delay moves the hand clock by the time it stands for";
}

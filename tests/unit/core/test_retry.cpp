// Retry timers on the hand clock: the back-off from the minimum, doubling
// up to the maximum, the final failure, and the adaptation at stop.
#include <gtest/gtest.h>

#include <vector>

#include "core/process.h"
#include "core/retry.h"
#include "core_fixture.h"

using namespace nimb;

namespace {

struct owner {
	refcount refcnt;
	retry_timer timer;
	// Ticks from each start to its run-out, and the fail flags.
	std::vector<uint64_t> gaps;
	std::vector<int> fails;
	uint64_t started;
	bool restart;
};

void expired(retry_timer* timer, int fail) {
	owner* o = container_of(timer, owner, timer);
	o->gaps.push_back(timer_ticks() - o->started);
	o->fails.push_back(fail);
	if (o->restart && !fail) {
		o->started = timer_ticks();
		retry_timer_start(timer);
	}
}

class retry_timers : public core_test::core_fixture {
protected:
	void init(owner* o) {
		o->refcnt = REFCOUNT_INIT(refcount_no_free);
		retry_timer_init(&o->timer, expired, &o->refcnt);
		o->restart = true;
	}
	void start(owner* o) {
		o->started = timer_ticks();
		retry_timer_start(&o->timer);
	}
	// Polls once per tick until the timer is idle or the limit passes.
	static void run_until_idle(owner* o, uint64_t limit = 100000) {
		for (uint64_t i = 0; i < limit && retry_timer_running(&o->timer); i++) {
			retry_timers_poll();
			if (retry_timer_running(&o->timer))
				host_clock_advance(1);
		}
	}
};

} // namespace

TEST_F(retry_timers, back_off_doubles_from_the_minimum_to_the_maximum) {
	struct {
		const char* name;
		uint64_t min, max;
		uint64_t clock;
		std::vector<uint64_t> gaps;
		uint64_t final_timeout;
	} cases[] = {
		{ "defaults", 0, 0, 100000, { 256, 512, 1024, 2048, 4096, 8192 }, 10240 },
		{ "defaults across the clock's wrap", 0, 0, ~uint64_t{0} - 3000, { 256, 512, 1024, 2048, 4096, 8192 },
		  10240 },
		{ "own limits", 100, 1000, 100000, { 100, 200, 400, 800 }, 1000 },
		{ "maximum reached exactly", 125, 1000, 100000, { 125, 250, 500, 1000 }, 1000 },
		{ "minimum below the floor", 3, 20, 100000, { 7, 14 }, 20 },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		host_clock_set(c.clock);
		owner o{};
		init(&o);
		o.timer.min = c.min;
		o.timer.max = c.max;
		start(&o);
		EXPECT_EQ(o.refcnt.count, 1) << "a running timer holds its owner";
		run_until_idle(&o);
		EXPECT_EQ(o.gaps, c.gaps);
		std::vector<int> fails(c.gaps.size(), 0);
		fails.back() = 1;
		EXPECT_EQ(o.fails, fails) << "only the last run-out fails";
		EXPECT_EQ(o.refcnt.count, 0);
		EXPECT_EQ(o.timer.count, c.gaps.size());
		// Started again it waits the maximum.
		EXPECT_EQ(o.timer.timeout, c.final_timeout);
		o.restart = false;
		start(&o);
		run_until_idle(&o);
		EXPECT_EQ(o.gaps.back(), c.final_timeout);
		EXPECT_EQ(o.fails.back(), 1);
	}
}

TEST_F(retry_timers, the_default_back_off_gives_up_after_about_16_seconds) {
	owner o{};
	init(&o);
	start(&o);
	uint64_t first = timer_ticks();
	run_until_idle(&o);
	EXPECT_EQ(timer_ticks() - first, 16128u);
}

TEST_F(retry_timers, stop_adapts_the_timeout_to_the_exchange) {
	owner o{};
	init(&o);
	start(&o);
	host_clock_advance(100);
	retry_timer_stop(&o.timer);
	EXPECT_FALSE(retry_timer_running(&o.timer));
	EXPECT_EQ(o.timer.timeout, 256u - 32 + 50);
	EXPECT_EQ(o.refcnt.count, 0);
	retry_timer_stop(&o.timer);
	EXPECT_EQ(o.timer.timeout, 274u) << "stopping an idle timer changes nothing";

	// Run out twice, then answered: the count goes down by one and the
	// timeout stays where the back-off put it.
	owner p{};
	init(&p);
	start(&p);
	for (int runouts = 0; runouts < 2;) {
		host_clock_advance(1);
		size_t before = p.gaps.size();
		retry_timers_poll();
		runouts += static_cast<int>(p.gaps.size() - before);
	}
	EXPECT_EQ(p.timer.timeout, 1024u);
	host_clock_advance(10);
	retry_timer_stop(&p.timer);
	EXPECT_EQ(p.timer.count, 1u);
	EXPECT_EQ(p.timer.timeout, 1024u);

	// A fixed start of a running timer restarts it without a second hold.
	start(&p);
	retry_timer_start_fixed(&p.timer, 40);
	EXPECT_EQ(p.refcnt.count, 1);
	p.restart = false;
	run_until_idle(&p);
	EXPECT_EQ(p.gaps.back(), 40u);
}

TEST_F(retry_timers, one_run_out_per_poll_the_longest_overdue_first) {
	owner a{}, b{}, c{};
	init(&a);
	init(&b);
	init(&c);
	a.restart = b.restart = c.restart = false;
	start(&a);
	start(&b);
	host_clock_advance(10);
	start(&c);
	host_clock_advance(300);
	// a and b ran out together, before c: the earlier started of the
	// two first, then the other, then c.
	retry_timers_poll();
	EXPECT_EQ(a.gaps.size(), 1u);
	EXPECT_EQ(b.gaps.size() + c.gaps.size(), 0u);
	retry_timers_poll();
	EXPECT_EQ(b.gaps.size(), 1u);
	EXPECT_EQ(c.gaps.size(), 0u);
	retry_timers_poll();
	EXPECT_EQ(c.gaps.size(), 1u);
}

namespace {
// Starts itself again with no time-out every time it runs out, as a
// download waiting for its socket does.
void expired_again_at_once(retry_timer* timer, int fail) {
	expired(timer, fail);
	retry_timer_start_fixed(timer, 0);
}
} // namespace

TEST_F(retry_timers, a_timer_restarting_at_once_starves_no_other) {
	for (bool clock_moves : { false, true }) {
		SCOPED_TRACE(clock_moves ? "the clock moves between polls" : "a frozen clock");
		owner spin{}, other{};
		init(&spin);
		init(&other);
		spin.timer.expired = expired_again_at_once;
		other.restart = false;
		start(&other);
		spin.started = timer_ticks();
		retry_timer_start_fixed(&spin.timer, 0);
		host_clock_advance(256);
		for (int i = 0; i < 4 && other.gaps.empty(); i++) {
			retry_timers_poll();
			if (clock_moves)
				host_clock_advance(1);
		}
		ASSERT_EQ(other.gaps.size(), 1u) << "the other timer never had its turn";
		EXPECT_LE(other.gaps[0], 257u);
		EXPECT_LE(spin.gaps.size(), 2u);
		retry_timer_stop(&spin.timer);
	}
}

TEST_F(retry_timers, retry_step_runs_them_from_the_scheduler) {
	const permanent_process* retry = nullptr;
	for_each_table_entry(entry, permanent_processes) {
		if (std::string(entry->proc->desc->name) == "retry_step")
			retry = entry;
	}
	ASSERT_NE(retry, nullptr);
	process_schedule(retry->proc);
	owner o{};
	init(&o);
	o.restart = false;
	start(&o);
	host_clock_advance(255);
	scheduler_step();
	EXPECT_TRUE(retry_timer_running(&o.timer));
	host_clock_advance(1);
	scheduler_step();
	EXPECT_EQ(o.gaps, std::vector<uint64_t>{ 256 });
	process_unschedule(retry->proc);
}

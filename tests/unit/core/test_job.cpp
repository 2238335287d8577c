// The foreground job wait, byte for byte on a recording console: dots,
// percentages, progress messages and their erasure, the final " ok" or
// error text, Ctrl-C and the time-out without progress.  Also the wait for
// no pending operations.
#include <gtest/gtest.h>

#include <string>

#include "core/errno.h"
#include "core/job.h"
#include "core/process.h"
#include "core/strerror.h"
#include "core/string.h"
#include "core_fixture.h"

using namespace nimb;

namespace {

// A job that lives on the hand clock: each of its steps is one tick, and
// its progress is a function of the tick.
struct test_job {
	// Set up with refcount_no_free in start, because the job lives on the test's stack and must
	// not be freed when its count runs out.
	refcount refcnt;
	object_interface intf;
	process proc;
	uint64_t finish_at; // 0: never finishes by itself
	// The status job_step closes with once finish_at is reached; zero ends the wait with " ok".
	int finish_status;
	int query_status;
	uint64_t total;
	// May be null, in which case job_progress_of reports 0 completed.
	uint64_t (*completed)(uint64_t tick);
	const char* message;
	// Counts only closes that arrive from the other end; a job that finishes in job_step leaves it
	// at 0.
	int closes;
	int last_close;
};

// Ticks counted from a clock reading of 100000, so a finish_at of 500 stands for a raw reading of
// 100500.
uint64_t test_ticks() { return timer_ticks() - 100000; }

// Stops the process before hanging up, so that a cancelled job takes no further steps and no
// longer moves the clock.
void job_close(test_job* job, int rc) {
	job->closes++;
	job->last_close = rc;
	process_unschedule(&job->proc);
	interface_shutdown(&job->intf, rc);
}

int job_progress_of(test_job* job, job_progress* progress) {
	progress->total = job->total;
	progress->completed = job->completed ? job->completed(test_ticks()) : 0;
	// Without a message the buffer stays as the caller handed it over.
	if (job->message)
		nimb::strncpy(progress->message, job->message, sizeof(progress->message) - 1);
	return job->query_status;
}

// Moves the clock itself, so the wait sees time pass only as fast as it runs the scheduler. On the
// finishing tick it unschedules first, then closes its end with finish_status.
void job_step(test_job* job) {
	host_clock_advance(1);
	if (job->finish_at && test_ticks() >= job->finish_at) {
		process_unschedule(&job->proc);
		interface_shutdown(&job->intf, job->finish_status);
	}
}

constexpr interface_operation job_ops[] = {
	INTF_OP(interface_close, test_job, job_close),
	INTF_OP(job_query_progress, test_job, job_progress_of),
};
constexpr interface_descriptor job_desc = INTF_DESC(test_job, intf, job_ops);
// A repeating process: job_step runs again and again until something unschedules it.
constexpr process_descriptor job_process = PROC_DESC(test_job, proc, job_step);

// What the console receives when n characters are wiped: back over them, blanks on top, and back
// again. For " 50%" n is 4, which makes 12 bytes.
std::string erased(size_t n) { return std::string(n, '\b') + std::string(n, ' ') + std::string(n, '\b'); }

class foreground_wait : public core_test::core_fixture {
protected:
	// The count is set up first because the interface and the process both take a pointer to it.
	// Plugging both ways lets the wait query the job and lets the job report its end.
	void start(test_job* job) {
		job->refcnt = REFCOUNT_INIT(refcount_no_free);
		interface_init(&job->intf, &job_desc, &job->refcnt);
		process_init(&job->proc, &job_process, &job->refcnt);
		interface_plug_both(&foreground_job, &job->intf);
	}
	// Checks that a wait left nothing behind: both ends are unplugged, the foreground interface
	// has its initial descriptor back so another job can be plugged in, and neither the process
	// nor a peer still holds the job.
	void finished(test_job* job) {
		EXPECT_FALSE(process_running(&job->proc));
		EXPECT_EQ(job->intf.peer, &null_interface);
		EXPECT_EQ(foreground_job.peer, &null_interface) << "one wait serves one job";
		EXPECT_EQ(foreground_job.desc, foreground_job.initial_desc);
		EXPECT_EQ(job->refcnt.count, 0);
	}
};

} // namespace

TEST_F(foreground_wait, quick_job_leaves_message_dots_and_ok) {
	test_job job{};
	// Less than one second of 1024 ticks, so only the three opening dots appear.
	job.finish_at = 500;
	start(&job);
	EXPECT_EQ(foreground_job_wait("Testing", 0), 0);
	EXPECT_EQ(output(), "Testing... ok\r\n");
	EXPECT_EQ(job.closes, 0) << "a job that closed itself hears nothing back";
	finished(&job);
}

TEST_F(foreground_wait, progress_display_byte_for_byte) {
	struct {
		const char* name;
		// The total is divided by 128 before use: 127/128 is 0 and cannot serve as a divisor,
		// hence dots. With 1048576 the sum is 4096*100/8192 = 50.
		uint64_t total;
		uint64_t (*completed)(uint64_t);
		const char* message;
		// Sets how many one-second updates are seen: 3584 passes 1024, 2048 and 3072, which adds
		// three dots to the opening three.
		uint64_t finish_at;
		// The erased length covers the leading space: " [resolving]" is 12 characters, and " 25%
		// [x]" is 8.
		std::string shown;
	} cases[] = {
		{ "total unknown: one more dot each second", 0, nullptr, nullptr, 3584, "Testing...... ok\r\n" },
		{ "total of 127 still shows dots", 127, [](uint64_t) -> uint64_t { return 100; }, nullptr, 2100,
		  "Testing..... ok\r\n" },
		{ "half of a mebibyte: percentages, each erased before the next", 1048576,
		  [](uint64_t) -> uint64_t { return 524288; }, nullptr, 2500,
		  "Testing... 50%" + erased(4) + " 50%" + erased(4) + " ok\r\n" },
		{ "percentage grows, divided by 128 first", 1000000,
		  [](uint64_t t) -> uint64_t { return t * 300; }, nullptr, 3000,
		  // 307200/128*100/(1000000/128) = 2400*100/7812 = 30; then 61
		  "Testing... 30%" + erased(4) + " 61%" + erased(4) + " ok\r\n" },
		{ "progress message after the dot, erased; the dots stay", 0, nullptr, "resolving", 2500,
		  "Testing.... [resolving]" + erased(12) + ". [resolving]" + erased(12) + " ok\r\n" },
		{ "progress message after a percentage", 4096, [](uint64_t) -> uint64_t { return 1024; }, "x", 1500,
		  "Testing... 25% [x]" + erased(8) + " ok\r\n" },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		output().clear();
		test_job job{};
		job.total = c.total;
		job.completed = c.completed;
		job.message = c.message;
		job.finish_at = c.finish_at;
		// The previous case left the clock at its own finishing tick; without this reset the next
		// job would be past its finish_at at once.
		host_clock_set(100000);
		start(&job);
		EXPECT_EQ(foreground_job_wait("Testing", 0), 0);
		EXPECT_EQ(output(), c.shown);
		finished(&job);
	}
}

TEST_F(foreground_wait, failure_is_shown_as_the_error_text) {
	test_job job{};
	// Passes the one-second mark at 1024 once, so a fourth dot is shown.
	job.finish_at = 1100;
	job.finish_status = make_error(POSIX_ENOENT, FILENO_job, 3);
	start(&job);
	EXPECT_EQ(foreground_job_wait("Fetching", 0), job.finish_status);
	EXPECT_EQ(output(), "Fetching.... " + std::string(nimb::strerror(job.finish_status)) + "\r\n");
	// Eight letters, four dots and a space put the error text at offset 13.
	EXPECT_EQ(output().find("No such file or directory"), 13u);
	finished(&job);
}

TEST_F(foreground_wait, ctrl_c_cancels_and_closes_the_job) {
	test_job job{};
	// With finish_at at 0 and no time-out, only the key can end this wait.
	start(&job);
	type_at(700, 'x'); // read and dropped
	type_at(1500, 3);
	int rc = foreground_job_wait("Waiting", 0);
	EXPECT_EQ(rc, make_error(POSIX_ECANCELED, FILENO_job));
	EXPECT_EQ(test_ticks(), 1500u);
	EXPECT_EQ(output(), "Waiting.... Operation canceled (nimb.example/e/0b162095)\r\n");
	EXPECT_EQ(std::string(nimb::strerror(rc)), "Operation canceled (nimb.example/e/0b162095)");
	EXPECT_EQ(job.closes, 1);
	EXPECT_EQ(job.last_close, rc);
	EXPECT_TRUE(core_test::capture().keys.empty());
	finished(&job);
}

TEST_F(foreground_wait, no_progress_times_out_with_the_query_status_or_etimedout) {
	// The first round has a job that reports no trouble, the second one whose progress query
	// itself returns an error.
	for (int query_status : { 0, make_error(POSIX_ENETUNREACH, FILENO_job, 2) }) {
		SCOPED_TRACE(query_status);
		output().clear();
		host_clock_set(100000);
		test_job job{};
		job.query_status = query_status;
		start(&job);
		int rc = foreground_job_wait("Linking", 3000);
		// An error from the query tells more than a plain time-out, so it takes precedence as the
		// result.
		int expected = query_status ? query_status : make_error(POSIX_ETIMEDOUT, FILENO_job);
		EXPECT_EQ(rc, expected);
		// No progress is ever made, so the limit runs from the start; 3000 ticks pass 1024 and
		// 2048, giving two extra dots.
		EXPECT_EQ(test_ticks(), 3000u);
		EXPECT_EQ(output(), "Linking..... " + std::string(nimb::strerror(expected)) + "\r\n");
		EXPECT_EQ(job.closes, 1);
		EXPECT_EQ(job.last_close, expected);
		finished(&job);
	}
}

TEST_F(foreground_wait, a_job_that_progresses_never_times_out) {
	test_job job{};
	job.total = 0;
	// The value changes every 50 ticks, inside the limit of 100, so each change starts the
	// time-out afresh.
	job.completed = [](uint64_t t) -> uint64_t { return t / 50; };
	job.finish_at = 20000;
	start(&job);
	EXPECT_EQ(foreground_job_wait(nullptr, 100), 0);
	EXPECT_EQ(test_ticks(), 20000u);
	EXPECT_EQ(output(), "") << "nothing is shown without a message";
	finished(&job);

	// The same job with progress slower than the time-out gives up.
	test_job slow{};
	slow.completed = [](uint64_t t) -> uint64_t { return t / 200; };
	start(&slow);
	uint64_t from = test_ticks();
	EXPECT_TRUE(error_is(foreground_job_wait(nullptr, 100), POSIX_ETIMEDOUT));
	// From tick 20000 the value next changes at 20200, after the limit of 100 has already passed.
	EXPECT_LT(test_ticks() - from, 300u);
	finished(&slow);
}

TEST_F(foreground_wait, sync_waits_for_pending_operations) {
	// Nothing steps the clock here, so every reading moves it on a tick.
	host_clock_read_step(1);
	uint64_t from = test_ticks();
	EXPECT_EQ(sync_wait_idle(0), 0);
	EXPECT_LE(test_ticks() - from, 3u) << "returns on the first tick change";
	EXPECT_EQ(foreground_job.peer, &null_interface);

	// The total over both counters goes 2 after the two begins, stays 2 after the end on b, then
	// drops to 1 and finally to 0.
	pending_operations a{}, b{};
	pending_begin(&a);
	pending_begin(&a);
	pending_end(&b); // b has none: the total stays at 2
	pending_end(&a);
	EXPECT_TRUE(error_is(sync_wait_idle(50), POSIX_ETIMEDOUT)) << "one still pending";
	pending_end(&a);
	EXPECT_EQ(a.count, 0u);
	EXPECT_EQ(sync_wait_idle(50), 0);
	EXPECT_EQ(output(), "");
}

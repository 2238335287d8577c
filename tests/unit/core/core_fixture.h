// Shared by the tests of objects, transfers, processes and jobs: a leak
// check on the heap, the hand-moved clock, and a console that records what
// is printed and types keys at given ticks.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <string>
#include <utility>

#include "core/console.h"
#include "core/heap.h"
#include "core/timer.h"
#include "platform/host/host_clock.h"

namespace core_test {

// A key typed once the clock reaches its tick.
struct timed_key {
	uint64_t tick;
	int key;
};

struct capture_state {
	bool active = false;
	std::string output;
	std::deque<timed_key> keys;
};

capture_state& capture();

// Every test here runs on the hand clock, with the heap checked at the end
// and standard input out of the way (the host console would read it first).
class core_fixture : public ::testing::Test {
protected:
	void SetUp() override {
		heap_before = nimb::heap_free_bytes();
		nimb::host_clock_manual(true);
		nimb::host_clock_set(100000);
		int fds[2];
		ASSERT_EQ(::pipe(fds), 0);
		saved_stdin = ::dup(STDIN_FILENO);
		::dup2(fds[0], STDIN_FILENO);
		::close(fds[0]);
		quiet_stdin = fds[1];
		capture() = capture_state{};
		capture().active = true;
	}
	void TearDown() override {
		capture().active = false;
		::dup2(saved_stdin, STDIN_FILENO);
		::close(saved_stdin);
		::close(quiet_stdin);
		nimb::host_clock_manual(false);
		EXPECT_EQ(nimb::heap_free_bytes(), heap_before) << "heap not back where it started";
	}

	// The tick count relative to the start of the test.
	static uint64_t ticks() { return nimb::timer_ticks() - 100000; }
	static void type_at(uint64_t tick, int key) { capture().keys.push_back({ tick + 100000, key }); }
	static std::string& output() { return capture().output; }

private:
	size_t heap_before = 0;
	int saved_stdin = -1;
	int quiet_stdin = -1;
};

} // namespace core_test

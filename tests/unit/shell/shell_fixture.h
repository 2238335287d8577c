// Shared by the shell and line-editor tests: a console driver of their own
// that records what is printed and types scripted keys, the hand clock,
// and a leak check around every test.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "core/console.h"
#include "core/heap.h"
#include "core/parseopt.h"
#include "core/setting_types.h"
#include "core/settings.h"
#include "core/timer.h"
#include "platform/host/host_clock.h"
#include "shell/exec.h"

namespace shell_test {

// The test console's place in the console-driver table.
#define SHELL_TEST_CONSOLE_KEY 52

// The usage bit of this driver alone, so that no other console sees the
// tests' output.
constexpr uint32_t USAGE_SHELL_TEST = 0x1000;

struct keyboard {
	std::deque<int> keys;
	// Carriage returns dropped: lines compare as they were written.
	std::string output;
	// When the keys run out: none waiting (time-outs can pass) or, to stop
	// a test that would otherwise wait for ever, Ctrl-C and "exit 99".
	bool guard = true;
	bool ran_dry = false;
};
extern keyboard* active_keyboard;

class fixture : public ::testing::Test {
protected:
	keyboard kbd;
	uint32_t saved_usage = 0;
	size_t free_before = 0;

	void SetUp() override {
		free_before = nimb::heap_free_bytes();
		saved_usage = nimb::console_usage;
		nimb::console_usage = USAGE_SHELL_TEST;
		nimb::host_clock_manual(true);
		nimb::host_clock_set(1000000);
		nimb::option_scan_reset();
		active_keyboard = &kbd;
	}
	void TearDown() override {
		active_keyboard = nullptr;
		nimb::host_clock_manual(false);
		nimb::console_usage = saved_usage;
		// A stop left behind would end the next test's first line.
		nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND_SEQUENCE);
		nimb::settings_clear(nullptr);
		EXPECT_FALSE(kbd.ran_dry) << "the test ran out of scripted keys";
		EXPECT_EQ(nimb::heap_free_bytes(), free_before) << "heap leak";
	}

	void type(const std::string& text) {
		for (unsigned char c : text)
			kbd.keys.push_back(c);
	}
	std::string take_output() {
		std::string out;
		out.swap(kbd.output);
		return out;
	}
	// Runs a line as a script would.
	int run(const std::string& line) { return nimb::system(line.c_str()); }
};

} // namespace shell_test

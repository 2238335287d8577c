// Shared by the full-screen tests: the shell fixture's scripted keys, and
// a terminal model that sees only what the text UI draws (the platform's
// console is kept quiet, or the screen would reach the test's terminal).
#pragma once

#include <deque>
#include <vector>

#include "../shell/shell_fixture.h"
#include "screen_model.h"

namespace ui_test {

extern screen_model* active_screen;

// Keys typed once the clock reaches their tick, after the scripted ones.
struct timed_key {
	uint64_t tick;
	int key;
};
extern std::deque<timed_key> timed_keys;

inline const std::string KEY_UP = "\x1b[A", KEY_DOWN = "\x1b[B", KEY_PAGE_DOWN = "\x1b[6~", KEY_HOME = "\x1b[H",
	KEY_END = "\x1b[F";

class tui_fixture : public shell_test::fixture {
protected:
	screen_model screen;
	std::vector<uint8_t> saved_disabled;

	void SetUp() override {
		shell_test::fixture::SetUp();
		active_screen = &screen;
		timed_keys.clear();
		using namespace nimb;
		for_each_table_entry(driver, console_drivers) {
			saved_disabled.push_back(driver->disabled);
			if (driver->usage == CONSOLE_USAGE_ALL)
				const_cast<console_driver*>(driver)->disabled |= CONSOLE_DISABLED_OUTPUT;
		}
	}
	// The keys, typed when ticks have passed from now.
	static void type_after(uint64_t ticks, const std::string& keys) {
		for (unsigned char c : keys)
			timed_keys.push_back({ nimb::timer_ticks() + ticks, c });
	}

	void TearDown() override {
		using namespace nimb;
		size_t i = 0;
		for_each_table_entry(driver, console_drivers)
			const_cast<console_driver*>(driver)->disabled = saved_disabled[i++];
		active_screen = nullptr;
		EXPECT_TRUE(timed_keys.empty()) << "timed keys left over";
		timed_keys.clear();
		shell_test::fixture::TearDown();
	}
};

} // namespace ui_test

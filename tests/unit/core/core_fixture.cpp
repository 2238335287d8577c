// The recording console of the core tests.  It sits at an order key of its
// own so that the console tests' driver never meets it.
#include "core_fixture.h"

#define CORE_TEST_CONSOLE_KEY 51

namespace core_test {

capture_state& capture() {
	static capture_state state;
	return state;
}

namespace {

void capture_putchar(int character) {
	if (capture().active)
		capture().output += static_cast<char>(character);
}

bool capture_iskey() {
	capture_state& state = capture();
	return state.active && !state.keys.empty() && nimb::timer_ticks() >= state.keys.front().tick;
}

int capture_getchar() {
	if (!capture_iskey())
		return 0;
	int key = capture().keys.front().key;
	capture().keys.pop_front();
	return key;
}

TABLE_ENTRY(console_drivers, CORE_TEST_CONSOLE_KEY) nimb::console_driver capture_console = {
	0, capture_putchar, capture_getchar, capture_iskey, nullptr, nimb::CONSOLE_USAGE_ALL,
};

} // namespace
} // namespace core_test

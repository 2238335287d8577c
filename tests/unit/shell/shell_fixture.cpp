/*
 * Connects an entry in the console-driver table to the keyboard a test has made active: printed
 * characters are added to its output, and keys come from its queue.
 */
#include "shell_fixture.h"

namespace shell_test {

keyboard* active_keyboard = nullptr;

namespace {

void test_putchar(int c) {
	if (active_keyboard && c != '\r')
		active_keyboard->output.push_back(static_cast<char>(c));
}

bool test_iskey() {
	if (!active_keyboard)
		return false;
	if (active_keyboard->keys.empty() && active_keyboard->guard) {
		active_keyboard->ran_dry = true;
		for (char c : std::string("\x03" "exit 99\n"))
			active_keyboard->keys.push_back(c);
	}
	return !active_keyboard->keys.empty();
}

int test_getchar() {
	// Needs a non-empty queue, so test_iskey must have returned true first.
	int key = active_keyboard->keys.front();
	active_keyboard->keys.pop_front();
	return key;
}

} // namespace

TABLE_ENTRY(console_drivers, SHELL_TEST_CONSOLE_KEY) nimb::console_driver shell_test_console = {
	0, test_putchar, test_getchar, test_iskey, nullptr, USAGE_SHELL_TEST,
};

} // namespace shell_test

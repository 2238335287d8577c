// Stand-in for the console core's key input (see the header).
#include "ui/console_core_standin.h"
#include "core/console.h"
#include "core/timer.h"

namespace nimb {

namespace {
// Translates keys for the keyboard map and reads characters from the console drivers. Both
// console_key_waiting() and getchar() pass over drivers whose input is disabled, and the first
// driver in table order with a key wins.
bool is_letter(unsigned int c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }
} // namespace

int keyboard_map_translate(unsigned int key) {
	unsigned int c = key & 0xff;
	if ((key & key_mod_caps_undo) && is_letter(c))
		c ^= 0x20;
	// The "us" map has no pairs.
	if (is_letter(c)) {
		// Ctrl beats caps: 'a' with both gives 1, not 'A'.
		if (key & key_mod_ctrl)
			c &= 0x1f;
		else if (key & key_mod_caps)
			c ^= 0x20;
	}
	return static_cast<int>(c & 0x7f);
}

bool console_key_waiting() {
	for_each_table_entry(driver, console_drivers) {
		if (!(driver->disabled & CONSOLE_DISABLED_INPUT) && driver->iskey && driver->iskey())
			return true;
	}
	return false;
}

int getchar() {
	for (;;) {
		for_each_table_entry(driver, console_drivers) {
			if ((driver->disabled & CONSOLE_DISABLED_INPUT) || !driver->iskey || !driver->getchar ||
			    !driver->iskey())
				continue;
			int c = driver->getchar();
			return c == '\r' ? '\n' : c;
		}
		// No driver has a key, so the processor sleeps until an interrupt before the next round.
		cpu_halt();
	}
}

} // namespace nimb

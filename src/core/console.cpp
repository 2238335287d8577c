#include "core/console.h"
#include "core/errno.h"
#include "core/process.h"
#include "core/string.h"
#include "core/timer.h"

namespace nimb {

FILE_NUMBER(FILENO_console);

TABLE_DEFINE(console_drivers);

constinit uint32_t console_usage = CONSOLE_USAGE_STDOUT;
constinit uint32_t console_columns = 80;
constinit uint32_t console_lines = 25;

namespace {

// A driver that can be read: input enabled and both input operations.
bool console_readable(const console_driver* driver) {
	return !(driver->disabled & CONSOLE_DISABLED_INPUT) && driver->iskey && driver->getchar;
}

const console_driver* console_driver_with_key() {
	for_each_table_entry(driver, console_drivers) {
		if (console_readable(driver) && driver->iskey())
			return driver;
	}
	return nullptr;
}

bool is_letter(int c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

} // namespace

int putchar(int character) {
	if (character == '\n')
		putchar('\r');
	for_each_table_entry(driver, console_drivers) {
		if ((driver->disabled & CONSOLE_DISABLED_OUTPUT) || !(driver->usage & console_usage) ||
		    !driver->putchar)
			continue;
		driver->putchar(character);
	}
	return character;
}

bool console_key_waiting() { return console_driver_with_key() != nullptr; }

int getchar() {
	for (;;) {
		if (const console_driver* driver = console_driver_with_key()) {
			int character = driver->getchar();
			// Enter reads as a line feed whatever the console sends.
			return character == '\r' ? '\n' : character;
		}
		cpu_halt();
		scheduler_step();
	}
}

int console_read_char_timeout(uint64_t ticks) {
	uint64_t start = timer_ticks();
	for (;;) {
		if (ticks && timer_ticks() - start >= ticks)
			return KEY_NONE;
		scheduler_step();
		if (console_key_waiting())
			return getchar();
		cpu_halt();
	}
}

key_code console_read_key(uint64_t ticks) {
	int character = console_read_char_timeout(ticks);
	if (character != KEY_ESC)
		return character;

	character = console_read_char_timeout(CONSOLE_ESCAPE_TICKS);
	if (character == KEY_NONE)
		return KEY_ESC;
	// ESC and a letter stand for Ctrl and that letter.
	if (is_letter(character))
		return key_ctrl(static_cast<char>(character));

	// The introducer ("[" mostly) is dropped; digits make one number, the
	// rest below 0x40 is ignored, and the first byte from 0x40 ends it.
	// The number saturates: only the key's sequence may overflow it.
	constexpr uint32_t number_limit = 0x7ffffe;
	uint32_t number = 0;
	for (;;) {
		character = console_read_char_timeout(CONSOLE_ESCAPE_TICKS);
		if (character == KEY_NONE)
			return KEY_ESC;
		if (character >= 0x40)
			return key_ansi(number, static_cast<uint8_t>(character));
		if (character >= '0' && character <= '9') {
			uint32_t digit = static_cast<uint32_t>(character - '0');
			number = number > (number_limit - digit) / 10 ? number_limit : number * 10 + digit;
		}
	}
}

int console_prompt_key(const char* text, uint64_t ticks, key_code wanted) {
	for (const char* c = text; *c; c++)
		putchar(static_cast<unsigned char>(*c));
	key_code key = console_read_key(ticks);
	for (size_t n = strlen(text); n; n--) {
		putchar('\b');
		putchar(' ');
		putchar('\b');
	}
	if (key == KEY_NONE)
		return ERR(ETIMEDOUT);
	if (wanted && key != wanted)
		return ERR(ECANCELED);
	return 0;
}

int console_apply_config(const console_config* config) {
	console_columns = 80;
	console_lines = 25;
	for_each_table_entry(driver, console_drivers) {
		if (!driver->configure)
			continue;
		int rc = driver->configure(config);
		if (rc != 0) {
			// Every driver back to its default, the failure to the caller.
			if (config)
				console_apply_config(nullptr);
			return rc;
		}
	}
	return 0;
}

} // namespace nimb

// Console core: every character of output goes to each enabled console
// driver whose usage mask meets the current console usage; keys come from
// the first input-enabled driver that has one waiting.  Waiting for a key
// runs the scheduler, so the network and timers carry on meanwhile.
#pragma once

#include "core/table.h"

namespace nimb {

struct pixel_buffer;

struct console_config {
	uint32_t width;
	uint32_t height;
	uint32_t depth;
	uint32_t left;
	uint32_t right;
	uint32_t top;
	uint32_t bottom;
	pixel_buffer* picture;
};

enum : uint8_t {
	CONSOLE_DISABLED_INPUT = 0x01,
	CONSOLE_DISABLED_OUTPUT = 0x02,
};

enum : uint32_t {
	CONSOLE_USAGE_STDOUT = 1,
	CONSOLE_USAGE_DEBUG = 2,
	CONSOLE_USAGE_TUI = 4,
	CONSOLE_USAGE_ALL = 7,
};

struct console_driver {
	uint8_t disabled;
	void (*putchar)(int character);
	int (*getchar)();
	bool (*iskey)();
	// Absent, or the configuration (none: back to the default) → status.
	int (*configure)(const console_config* config);
	uint32_t usage;
};

TABLE_DECLARE(console_driver, console_drivers);

// Order keys of the console-driver table.
#define CONSOLE_KEY_PLATFORM 01
#define CONSOLE_KEY_TEST 50

extern uint32_t console_usage;
extern uint32_t console_columns;
extern uint32_t console_lines;

// A key: 0..0x7f a character or control code, KEY_NONE when none came in
// time, larger values an escape sequence ((number + 1) << 8 | final byte).
using key_code = int;

constexpr key_code key_ansi(uint32_t number, uint8_t final) {
	return static_cast<key_code>(((number + 1) << 8) | final);
}
constexpr key_code key_ctrl(char letter) { return letter & 0x1f; }

enum : key_code {
	KEY_NONE = -1,
	KEY_ESC = 0x1b,
	KEY_UP = key_ansi(0, 'A'),
	KEY_DOWN = key_ansi(0, 'B'),
	KEY_RIGHT = key_ansi(0, 'C'),
	KEY_LEFT = key_ansi(0, 'D'),
	KEY_END = key_ansi(0, 'F'),
	KEY_HOME = key_ansi(0, 'H'),
	KEY_INSERT = key_ansi(2, '~'),
	KEY_DELETE = key_ansi(3, '~'),
	KEY_PAGE_UP = key_ansi(5, '~'),
	KEY_PAGE_DOWN = key_ansi(6, '~'),
	KEY_F5 = key_ansi(15, '~'),
	KEY_F6 = key_ansi(17, '~'),
	KEY_F7 = key_ansi(18, '~'),
	KEY_F8 = key_ansi(19, '~'),
	KEY_F9 = key_ansi(20, '~'),
	KEY_F10 = key_ansi(21, '~'),
	KEY_F11 = key_ansi(23, '~'),
	KEY_F12 = key_ansi(24, '~'),
};

// How long the key reader waits for each further byte of an escape
// sequence (a quarter of a second).
inline constexpr uint64_t CONSOLE_ESCAPE_TICKS = 256;

int putchar(int character);
bool console_key_waiting();
int getchar();
// The next character, or KEY_NONE once ticks have passed (0: no limit).
int console_read_char_timeout(uint64_t ticks);
key_code console_read_key(uint64_t ticks);
// Shows the text until a key comes or ticks pass, then erases it: 0, or
// ETIMEDOUT, or ECANCELED for a key other than the wanted one (0: any).
int console_prompt_key(const char* text, uint64_t ticks, key_code wanted);
int console_apply_config(const console_config* config);

} // namespace nimb

// Console core: every character of output goes to each enabled console
// driver whose usage mask meets the current console usage.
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

int putchar(int character);
int console_apply_config(const console_config* config);

} // namespace nimb

// The "builtin" settings block: values the system supplies itself.
#pragma once

#include "core/settings.h"

namespace nimb {

struct builtin_setting {
	const setting* s;
	// Copies at most len bytes; returns the full length.
	int (*fetch)(void* data, size_t len);
};
TABLE_DECLARE(builtin_setting, builtin_settings);

// Order keys of the built-in settings table.
#define BUILTIN_KEY_UNIXTIME 01
#define BUILTIN_KEY_VERSION 02
#define BUILTIN_KEY_PLATFORM 03
#define BUILTIN_KEY_BUILDARCH 04
#define BUILTIN_KEY_ERRNO 05

extern settings_block builtin_settings_block;

// The initialisation step's routine: registers the block as "builtin".
void builtin_settings_init();

// The build's version text.
inline constexpr const char* product_version = "1.0.0";
// Its major and minor numbers, for devices that are told them.
inline constexpr uint8_t product_major_version = 1;
inline constexpr uint8_t product_minor_version = 0;

// Provided by the command executor: the status of the last command that
// failed, as a positive number; 0 until one fails.
uint32_t command_last_error();


} // namespace nimb

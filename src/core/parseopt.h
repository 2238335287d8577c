// Command options: each command describes its options and its count of
// positional arguments; one routine scans the argument vector, converts
// each option's argument into the command's result record and checks the
// positional count, printing the usage on any mistake.
#pragma once

#include "core/settings.h"

namespace nimb {

// Argument requirements.
enum : uint8_t {
	option_no_argument = 0,
	option_required_argument = 1,
	option_optional_argument = 2,
};

struct option_descriptor {
	const char* longopt;
	char shortopt;
	uint8_t has_arg;
	uint16_t offset;
	// (text or none, result field) → 0 or an error.
	int (*parse)(char* text, void* value);
};

struct command_descriptor {
	const option_descriptor* options;
	uint8_t num_options;
	uint8_t len;
	uint8_t min_args;
	uint8_t max_args;
	// The positional part of the usage line, or none.
	const char* usage;
};

// A descriptor for a result record of type T; the option list may be empty.
template <typename T, size_t N>
constexpr command_descriptor command_desc(const option_descriptor (&options)[N], uint8_t min_args,
	uint8_t max_args, const char* usage) {
	static_assert(sizeof(T) < 256, "result records are at most 255 bytes");
	return { options, static_cast<uint8_t>(N), static_cast<uint8_t>(sizeof(T)), min_args, max_args, usage };
}
template <typename T>
constexpr command_descriptor command_desc_no_options(uint8_t min_args, uint8_t max_args, const char* usage) {
	static_assert(sizeof(T) < 256, "result records are at most 255 bytes");
	return { nullptr, 0, static_cast<uint8_t>(sizeof(T)), min_args, max_args, usage };
}

// Where a parsed setting name points: the block and the setting.
struct qualified_setting {
	settings_block* settings;
	setting s;
};

// The scanner's long options.
struct long_option {
	const char* name;
	uint8_t has_arg;
	// When given, the value is stored here and the scanner returns 0.
	int* flag;
	int val;
};

// The scanner's state, one set for the whole system.
// The next argument to look at.
extern int option_index;
// The argument of the last option found, or none.
extern char* option_argument;
// The option character that was not recognised or lacked its argument.
extern int option_offending;
// The position inside a cluster of short options (0 outside one).
extern int option_cluster_position;

// The executor's reset before each command.
void option_scan_reset();

int option_scan_next(int argc, char** argv, const char* optstring, const long_option* longopts,
	int* longindex);

int options_parse(int argc, char** argv, const command_descriptor* cmd, void* opts);
int options_reparse(int argc, char** argv, const command_descriptor* cmd, void* opts);
void options_print_usage(const command_descriptor* cmd, char** argv);

// Where the usage's last line points for further information.
inline constexpr const char* HELP_ADDRESS_PREFIX = "https://nimb.invalid/help";

int option_parse_string(char* text, void* value);
int option_parse_integer(char* text, void* value);
int option_parse_timeout(char* text, void* value);
int option_parse_flag(char* text, void* value);
int option_parse_key(char* text, void* value);
// A network device (net_device*), a configurator (const
// net_device_configurator*), a menu (shell_menu*; no text finds the
// unnamed menu).
int option_parse_netdev(char* text, void* value);
int option_parse_configurator(char* text, void* value);
int option_parse_menu(char* text, void* value);
int option_parse_settings_block(char* text, void* value);
int option_parse_existing_setting(char* text, void* value);
int option_parse_new_setting(char* text, void* value);

// The typed forms that commands call on positional arguments.
inline int option_parse_integer(char* text, unsigned int* value) { return option_parse_integer(text, static_cast<void*>(value)); }
inline int option_parse_timeout(char* text, uint64_t* value) { return option_parse_timeout(text, static_cast<void*>(value)); }
inline int option_parse_settings_block(char* text, settings_block** value) {
	return option_parse_settings_block(text, static_cast<void*>(value));
}
inline int option_parse_existing_setting(char* text, qualified_setting* value) {
	return option_parse_existing_setting(text, static_cast<void*>(value));
}
inline int option_parse_new_setting(char* text, qualified_setting* value) {
	return option_parse_new_setting(text, static_cast<void*>(value));
}

} // namespace nimb

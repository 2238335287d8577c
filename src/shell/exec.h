// Command lines: the command table, running one line with its separators
// and setting references, and the stop requests of "exit" and "goto".
#pragma once

#include "core/table.h"

namespace nimb {

struct command {
	const char* name;
	int (*exec)(int argc, char** argv);
};
TABLE_DECLARE(command, commands);

// Order keys of the command table; within a key the entries come as one
// array, in the order given there.
#define COMMAND_KEY_CONFIG 01
#define COMMAND_KEY_CONSOLE 02
#define COMMAND_KEY_CPUID 03
#define COMMAND_KEY_IFMGMT 04
#define COMMAND_KEY_IMAGE 05
#define COMMAND_KEY_LOGIN 06
#define COMMAND_KEY_LOTEST 07
#define COMMAND_KEY_MENU 08
#define COMMAND_KEY_NSTAT 09
#define COMMAND_KEY_SETTINGS 10
#define COMMAND_KEY_MISC 11
#define COMMAND_KEY_SANBOOT 12
#define COMMAND_KEY_SCRIPT 13
#define COMMAND_KEY_SHELL 14
#define COMMAND_KEY_SYNC 15
#define COMMAND_KEY_AUTOBOOT 16
#define COMMAND_KEY_LANGUAGE 17
#define COMMAND_KEY_IBSTAT 18
#define COMMAND_KEY_IMGEXTRACT 19
#define COMMAND_KEY_IWMGMT 20

// Stop levels.
enum : int {
	SHELL_STOP_NONE = 0,
	// Abandon the rest of the current command line ("goto").
	SHELL_STOP_COMMAND = 1,
	// Leave the running script or interactive shell ("exit").
	SHELL_STOP_COMMAND_SEQUENCE = 2,
};

int system(const char* line);
// argv ends with none.
int command_run_argv(char** argv);
void shell_request_stop(int level);
bool shell_stop_pending(int level);
// The arguments joined with single blanks, in heap memory; none when out
// of memory.
[[nodiscard]] char* concat_args(char** argv);

// The last non-zero command status as a positive number (0 at load).
uint32_t command_last_error();

} // namespace nimb

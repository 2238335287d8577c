// The commands of the command language itself: exit, isset, iseq, sleep,
// echo, shell and help.
#include "core/console.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/parseopt.h"
#include "core/string.h"
#include "core/timer.h"
#include "shell/exec.h"
#include "shell/shell.h"

namespace nimb {

// Gives scripts their basic commands, several of which answer through their status: 0 for true or
// done, an error for false. exit_exec also requests a stop, which the loop in shell() checks after
// each line. shell_exec runs that same loop from within a command, so shells can nest. help_exec
// walks the command table, to which the two arrays at the end add these commands.
FILE_NUMBER(FILENO_exec);

namespace {

struct no_options {};

constexpr command_descriptor exit_cmd = command_desc_no_options<no_options>(0, 1, "[<status>]");

int exit_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &exit_cmd, &opts);
	if (rc != 0)
		return rc;
	unsigned int status = 0;
	if (option_index < argc) {
		// A status that does not parse returns without a stop request, so exit then stops nothing.
		rc = option_parse_integer(argv[option_index], &status);
		if (rc != 0)
			return rc;
	}
	shell_request_stop(SHELL_STOP_COMMAND_SEQUENCE);
	return static_cast<int>(status);
}

constexpr command_descriptor isset_cmd = command_desc_no_options<no_options>(1, 1, "<value>");

int isset_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &isset_cmd, &opts);
	if (rc != 0)
		return rc;
	// The argument itself is tested, not a setting of that name: even "0" passes, and only an
	// empty string fails.
	return argv[option_index][0] ? 0 : ERR(ENOENT);
}

constexpr command_descriptor iseq_cmd = command_desc_no_options<no_options>(2, 2, "<value1> <value2>");

int iseq_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &iseq_cmd, &opts);
	if (rc != 0)
		return rc;
	// Compared as text, so "1" and "01" are not equal.
	return strcmp(argv[option_index], argv[option_index + 1]) == 0 ? 0 : ERR(ERANGE);
}

constexpr command_descriptor sleep_cmd = command_desc_no_options<no_options>(1, 1, "<seconds>");

int sleep_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &sleep_cmd, &opts);
	if (rc != 0)
		return rc;
	unsigned int seconds;
	rc = option_parse_integer(argv[option_index], &seconds);
	if (rc != 0)
		return rc;
	// A non-zero result means the sleep was cut short, and a script sees that as a failure.
	return timer_sleep_interruptible(seconds) ? ERR(ECANCELED) : 0;
}

struct echo_options {
	int no_newline;
};

constexpr option_descriptor echo_opts[] = {
	{ "n", 'n', option_no_argument, offsetof(echo_options, no_newline), option_parse_flag },
};

constexpr command_descriptor echo_cmd = command_desc<echo_options>(echo_opts, 0, 255, "[...]");

int echo_exec(int argc, char** argv) {
	echo_options opts;
	int rc = options_parse(argc, argv, &echo_cmd, &opts);
	if (rc != 0)
		return rc;
	char* text = concat_args(&argv[option_index]);
	if (!text)
		return ERR(ENOMEM);
	// The text goes through %s, so that a percent sign in it is printed and not taken as a format.
	printf("%s%s", text, opts.no_newline ? "" : "\n");
	free(text);
	return 0;
}

constexpr command_descriptor shell_cmd = command_desc_no_options<no_options>(0, 0, nullptr);

int shell_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &shell_cmd, &opts);
	if (rc != 0)
		return rc;
	return shell();
}

int help_exec(int, char**) {
	printf("\nAvailable commands:\n\n");
	unsigned int column = 0;
	for_each_table_entry(cmd, commands) {
		// printf returns the characters written, so column follows the cursor. A 4-letter name
		// takes 6 with its leading spaces and is padded to 16. Four names of up to 14 letters fill
		// 64, which is not above the limit, so the line breaks after a fifth.
		column += static_cast<unsigned int>(printf("  %s", cmd->name));
		if (column > 64) {
			printf("\n");
			column = 0;
		} else {
			for (; column % 16; column++)
				putchar(' ');
		}
	}
	printf("\n\nType \"<command> --help\" for further information\n\n");
	return 0;
}

TABLE_ENTRY(commands, COMMAND_KEY_SHELL) command shell_commands[] = {
	{ "shell", shell_exec },
	{ "help", help_exec },
};

TABLE_ENTRY(commands, COMMAND_KEY_LANGUAGE) command language_commands[] = {
	{ "sleep", sleep_exec },
	{ "iseq", iseq_exec },
	{ "isset", isset_exec },
	{ "exit", exit_exec },
	{ "echo", echo_exec },
};

} // namespace
} // namespace nimb

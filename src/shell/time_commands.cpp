// "sync" and "time": waiting for outstanding operations, and timing
// another command.
#include "core/format.h"
#include "core/job.h"
#include "core/parseopt.h"
#include "core/strerror.h"
#include "core/timer.h"
#include "shell/exec.h"
#include "shell/other_commands.h"

namespace nimb {

namespace {

// Waits for outstanding operations and times other commands. sync_exec passes its timeout to
// sync_wait_idle and reports a failure; time_exec runs the rest of its arguments as a command
// between two tick readings. The table at the end also lists the VLAN commands, which are defined
// elsewhere.
struct sync_options {
	uint64_t timeout;
};

constexpr option_descriptor sync_opts[] = {
	{ "timeout", 't', option_required_argument, offsetof(sync_options, timeout), option_parse_timeout },
};
constexpr command_descriptor sync_cmd = command_desc<sync_options>(sync_opts, 0, 0, nullptr);

int sync_exec(int argc, char** argv) {
	sync_options opts;
	int rc = options_parse(argc, argv, &sync_cmd, &opts);
	if (rc != 0)
		return rc;
	rc = sync_wait_idle(opts.timeout);
	if (rc != 0)
		printf("Operations did not complete: %s\n", strerror(rc));
	return rc;
}

struct no_options {};

constexpr command_descriptor time_cmd = command_desc_no_options<no_options>(1, 255, "<command>");

int time_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &time_cmd, &opts);
	if (rc != 0)
		return rc;
	// The inner command resets the option scanner: take the position first.
	char** inner = &argv[option_index];
	uint64_t start = timer_ticks();
	rc = command_run_argv(inner);
	// Multiplying before dividing keeps the tenths: 2.37 seconds' worth of ticks gives 23, printed
	// as "2.3s", cut and not rounded.
	uint64_t tenths = (timer_ticks() - start) * 10 / TICKS_PER_SEC;
	printf("%s: %d.%ds\n", argv[0], static_cast<int>(tenths / 10), static_cast<int>(tenths % 10));
	// The inner command's status is passed on, so a script sees it fail just as it would without
	// the timing.
	return rc;
}

TABLE_ENTRY(commands, COMMAND_KEY_SYNC) command sync_commands[] = {
	{ "sync", sync_exec },
	{ "time", time_exec },
	{ "vcreate", vcreate_exec },
	{ "vdestroy", vdestroy_exec },
};

} // namespace

} // namespace nimb

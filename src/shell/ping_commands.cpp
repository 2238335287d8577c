// "ping" and "nstat": the pinger on the foreground job, and the listing of
// the neighbour cache.
#include "core/format.h"
#include "core/job.h"
#include "core/parseopt.h"
#include "core/socket.h"
#include "core/strerror.h"
#include "net/neighbour.h"
#include "net/pinger.h"
#include "shell/exec.h"
#include "shell/other_commands.h"

namespace nimb {

namespace {

// Pings a host and lists the neighbour cache. ping_exec opens a pinger on the shared foreground
// job and then waits for that job to end; meanwhile the pinger reports through ping_print, unless
// --quiet leaves it without a callback. The open must come before the wait, which returns how the
// job ended.
struct ping_options {
	unsigned int size;
	uint64_t timeout;
	unsigned int count;
	int quiet;
};

constexpr option_descriptor ping_opts[] = {
	{ "size", 's', option_required_argument, offsetof(ping_options, size), option_parse_integer },
	{ "timeout", 't', option_required_argument, offsetof(ping_options, timeout), option_parse_timeout },
	{ "count", 'c', option_required_argument, offsetof(ping_options, count), option_parse_integer },
	{ "quiet", 'q', option_no_argument, offsetof(ping_options, quiet), option_parse_flag },
};
constexpr command_descriptor ping_cmd = command_desc<ping_options>(ping_opts, 1, 1, "<host>");

void ping_print(socket_address* src, unsigned int sequence, size_t len, int rc) {
	printf("%zd bytes from %s: seq=%d", static_cast<ptrdiff_t>(len), src ? socket_address_format(src) : "<none>",
		static_cast<int>(sequence));
	if (rc != 0)
		printf(": %s", strerror(rc));
	printf("\n");
}

struct no_options {};
constexpr command_descriptor nstat_cmd = command_desc_no_options<no_options>(0, 0, nullptr);

int nstat_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &nstat_cmd, &opts);
	if (rc != 0)
		return rc;
	neighbour_print_all();
	return 0;
}

TABLE_ENTRY(commands, COMMAND_KEY_NSTAT) command nstat_command = { "nstat", nstat_exec };

} // namespace

// Listed with "pciscan", "poweroff", "reboot" and "route".
int ping_exec(int argc, char** argv) {
	// Defaults first, so that the options change only what they name.
	ping_options opts = {};
	opts.size = 64;
	opts.timeout = 1024;
	// count gets no default of its own and stays 0 from the initialiser unless --count is given.
	int rc = options_reparse(argc, argv, &ping_cmd, &opts);
	if (rc != 0)
		return rc;

	rc = pinger_open(&foreground_job, argv[option_index], opts.timeout, opts.size, opts.count,
		opts.quiet ? nullptr : ping_print);
	if (rc != 0) {
		printf("Could not start ping: %s\n", strerror(rc));
		return rc;
	}
	rc = foreground_job_wait(nullptr, 0);
	// --quiet hides this message but not the status, and a failed start is reported above even
	// when quiet.
	if (rc != 0 && !opts.quiet)
		printf("Finished: %s\n", strerror(rc));
	return rc;
}

} // namespace nimb

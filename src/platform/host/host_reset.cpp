// The host's reset and power-off: end the process with the request's own
// status, after the console's output is out.
#include <stdio.h>
#include <stdlib.h>

#include "core/errno.h"
#include "core/reboot.h"
#include "platform/host/host_reset.h"

namespace nimb {

FILE_NUMBER(FILENO_host_platform);

constinit int (*host_reset_hook)(host_reset_kind kind) = nullptr;

namespace {

int host_reset(host_reset_kind kind) {
	if (host_reset_hook)
		return host_reset_hook(kind);
	static constexpr const char* what[] = { "cold reset", "warm reset", "power off" };
	static constexpr int status[] = { HOST_EXIT_COLD_RESET, HOST_EXIT_WARM_RESET, HOST_EXIT_POWER_OFF };
	::fflush(stdout);
	::fprintf(stderr, "nimb-host: %s\n", what[kind]);
	::exit(status[kind]);
}

} // namespace

void system_restart(int flags) { host_reset(flags ? HOST_RESET_WARM : HOST_RESET_COLD); }

int system_power_off() {
	int rc = host_reset(HOST_POWER_OFF);
	return rc ? rc : ERR(ECANCELED);
}

} // namespace nimb

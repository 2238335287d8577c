// Resets and power-off on the host: nimb-host ends with a status of its
// own for each, so that a test sees which one was asked for; unit tests
// set a hook in its place and stay alive.
#pragma once

namespace nimb {

enum host_reset_kind : int {
	HOST_RESET_COLD = 0,
	HOST_RESET_WARM = 1,
	HOST_POWER_OFF = 2,
};

// nimb-host's exit statuses: above what a UEFI status maps to (0 to 127).
inline constexpr int HOST_EXIT_COLD_RESET = 200;
inline constexpr int HOST_EXIT_WARM_RESET = 201;
inline constexpr int HOST_EXIT_POWER_OFF = 202;

// When set, called instead of ending the process; for a power-off its
// result is what the request returns (a failure, as firmware that came
// back would give).
extern int (*host_reset_hook)(host_reset_kind kind);

} // namespace nimb

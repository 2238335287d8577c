// TAP interfaces named on nimb-host's command line.
#pragma once

namespace nimb {

// Adds a TAP to attach at start-up, in order; EINVAL for a name that is
// not a plain interface name, ENOSPC when too many are given.
int host_tap_add(const char* name);
void host_tap_forget();

} // namespace nimb

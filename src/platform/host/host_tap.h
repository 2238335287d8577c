// TAP interfaces named on nimb-host's command line.
#pragma once

namespace nimb {

// Adds a TAP to attach at start-up, in order; EINVAL for a name that is
// not a plain interface name, ENOSPC when too many are given.
int host_tap_add(const char* name);
void host_tap_forget();

// The existing TAP NAME opened for frames (non-blocking, no packet
// information): its file descriptor, or an error (ENODEV for a name that
// is no TAP).  For test programs that put their own device on a TAP.
int host_tap_open(const char* name);

} // namespace nimb

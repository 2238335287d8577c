// Resetting and powering off the machine: the platform's routines under
// their system-wide names.
#pragma once

#include "core/compiler.h"

namespace nimb {

// A warm reset when flags is non-zero, else a cold one.  Returns only
// where the platform cannot reset (the host's test hook).
void system_restart(int flags);
// Returns only on failure, with the error.
int system_power_off();

} // namespace nimb

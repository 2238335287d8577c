// Unpredictable numbers for protocol identifiers that must not be guessed
// (ports, sequence numbers, transaction identifiers).
#pragma once

#include "core/compiler.h"

namespace nimb {

// From the system generator once it has started; if it has not, or fails,
// from a keyed mix of the time-stamp counter and the tick count under a
// secret drawn once.
uint32_t net_random();

} // namespace nimb

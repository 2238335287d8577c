// A small linear congruential generator (multiplier 40014, modulus
// 2147483563) for protocol identifiers and back-off jitter; not for secrets.
#pragma once

#include "core/compiler.h"

namespace nimb {

// A seed of 0 is replaced by 4.
void prng_seed(int32_t seed);

// A value from 1 to 2147483562; seeds itself from the ticks on first use.
int32_t prng_next();

} // namespace nimb

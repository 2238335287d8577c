// The platform's noise source, sampled by the random bit generator's health
// tests.  Start before sampling and stop afterwards in every case.
#pragma once

#include "core/compiler.h"

namespace nimb {

int noise_start();
// One 8-bit raw sample.
int noise_sample(uint8_t* sample);
void noise_stop();

} // namespace nimb

// The system's random bit generator "rbg", instantiated once at start-up
// and personalised with the machine's UUID.
#pragma once

#include "crypto/drbg.h"

namespace nimb {

extern drbg_state rbg_generator;

// Random bits from the system generator (see drbg_produce).
[[nodiscard]] int rbg_generate(const void* additional, size_t additional_length,
			       bool prediction_resistance, void* output, size_t output_length);

void rbg_startup();
void rbg_shutdown(int flags);

} // namespace nimb

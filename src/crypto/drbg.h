// A deterministic random bit generator: HMAC_DRBG with SHA-256 (security
// strength 256 bits), seeded and reseeded from the health-tested noise
// source.  All zero means not instantiated.
#pragma once

#include "crypto/hmac_drbg.h"

namespace nimb {

// Noise samples per instantiation (into 48 bytes, condensed to 32: the
// extra half stands for the nonce) and per reseed (into 32 bytes).
inline constexpr uint32_t DRBG_START_SAMPLES = 147;
inline constexpr size_t DRBG_START_ENTROPY = 48;
inline constexpr uint32_t DRBG_RESEED_SAMPLES = 98;
inline constexpr size_t DRBG_RESEED_ENTROPY = 32;

struct drbg_state {
	hmac_drbg_state internal;
	uint32_t reseed_required;
	uint32_t valid;
};

[[nodiscard]] int drbg_start(drbg_state* state, const void* personal, size_t personal_length);
[[nodiscard]] int drbg_reseed(drbg_state* state, const void* additional, size_t additional_length);
// At most HMAC_DRBG_MAX_GENERATE bytes per request (else ERANGE); reseeds
// first when the interval has run out or prediction resistance is asked.
[[nodiscard]] int drbg_produce(drbg_state* state, const void* additional, size_t additional_length,
			       bool prediction_resistance, void* output, size_t output_length);
void drbg_stop(drbg_state* state);

} // namespace nimb

// The HMAC_DRBG mechanism of SP 800-90A (10.1.2) with SHA-256.  Entropy
// comes in as a parameter; the frame around it (crypto/drbg.h) gathers it.
#pragma once

#include "core/compiler.h"

namespace nimb {

inline constexpr size_t HMAC_DRBG_OUTLEN = 32;
inline constexpr uint32_t HMAC_DRBG_RESEED_INTERVAL = 1024;
inline constexpr size_t HMAC_DRBG_MAX_GENERATE = 65535;
inline constexpr uint64_t HMAC_DRBG_MAX_INPUT = 0xffffffffull;

struct hmac_drbg_state {
	// Room for the largest digest; HMAC_DRBG_OUTLEN bytes are used.
	uint8_t value[64];
	uint8_t key[64];
	uint32_t reseed_counter;
};

void hmac_drbg_instantiate(hmac_drbg_state* state, const void* entropy, size_t entropy_length,
			   const void* personal, size_t personal_length);
void hmac_drbg_reseed(hmac_drbg_state* state, const void* entropy, size_t entropy_length,
		      const void* additional, size_t additional_length);
// 0, or ESTALE when the reseed counter has passed the interval (nothing
// is produced then).  The caller checks the request limits.
[[nodiscard]] int hmac_drbg_generate(hmac_drbg_state* state, const void* additional,
				     size_t additional_length, void* output, size_t output_length);

} // namespace nimb

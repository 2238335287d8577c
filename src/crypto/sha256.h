// SHA-256 (FIPS 180-4).  The family's initialisation takes the initial
// chaining value and the output size, so that another member could share
// the block function; only SHA-256 itself is defined.
#pragma once

#include "crypto/digest.h"

namespace nimb {

struct sha256_context {
	uint64_t count;
	uint64_t digest_size;
	uint32_t state[8];
	uint8_t partial[64];
};

inline constexpr size_t SHA256_DIGEST_SIZE = 32;

void sha256_family_init(sha256_context* context, const uint32_t initial[8], size_t digest_size);
void sha256_init(void* context);
void sha256_update(void* context, const void* data, size_t length);
void sha256_final(void* context, void* output);

extern const digest_algorithm sha256_algorithm;

} // namespace nimb

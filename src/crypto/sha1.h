// SHA-1 (FIPS 180-4).
#pragma once

#include "crypto/digest.h"

namespace nimb {

struct sha1_context {
	uint64_t count;
	uint32_t state[5];
	uint8_t partial[64];
};

inline constexpr size_t SHA1_DIGEST_SIZE = 20;

// Call init once, then update as often as needed, then final; context must point to a sha1_context
// throughout.
void sha1_init(void* context);
void sha1_update(void* context, const void* data, size_t length);
void sha1_final(void* context, void* output);

extern const digest_algorithm sha1_algorithm;

} // namespace nimb

// MD5 (RFC 1321).
#pragma once

#include "crypto/digest.h"

namespace nimb {

struct md5_context {
	// Total bytes fed so far; modulo 64 it is also the fill level of the partial block.
	uint64_t count;
	uint32_t state[4];
	uint8_t partial[64];
};

inline constexpr size_t MD5_DIGEST_SIZE = 16;

void md5_init(void* context);
void md5_update(void* context, const void* data, size_t length);
void md5_final(void* context, void* output);

extern const digest_algorithm md5_algorithm;

} // namespace nimb

// The IEEE 802.11i pseudo-random function: HMAC-SHA-1 blocks over the
// label with its terminating zero, the data and a one-byte counter.
#pragma once

#include "core/compiler.h"

namespace nimb {

void sha1_prf(const void* key, size_t key_length, const char* label, const void* data,
	      size_t data_length, void* output, size_t output_length);

} // namespace nimb

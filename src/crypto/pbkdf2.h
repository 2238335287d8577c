// PBKDF2 (RFC 2898) with HMAC-SHA-1, as WPA derives its pre-shared key.
#pragma once

#include "core/compiler.h"

namespace nimb {

// An iteration count of 0 or less gives zero blocks (the output is zeroed).
void sha1_pbkdf2(const void* passphrase, size_t passphrase_length, const void* salt,
		 size_t salt_length, int iterations, void* output, size_t output_length);

} // namespace nimb

// AES key unwrap (RFC 3394) under a 16-byte key-encryption key, for the
// group key of the WPA handshake.
#pragma once

#include "core/compiler.h"

namespace nimb {

// Only the low byte of the step counter is mixed in, which is the
// standard's value while n * 6 stays below 256.
inline constexpr size_t AES_UNWRAP_MIN_BLOCKS = 2;
inline constexpr size_t AES_UNWRAP_MAX_BLOCKS = 42;

// Unwraps n 64-bit blocks from the n + 1 blocks of wrapped data.  Returns
// 0, or -1 for a block count outside 2..42 or an allocation failure (the
// output untouched) or an integrity failure (the output zeroed, so that no
// unauthenticated key material reaches the caller).
[[nodiscard]] int aes_key_unwrap(const void* kek, const void* wrapped, void* output, size_t n);

} // namespace nimb

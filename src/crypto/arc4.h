// ARC4 (the RC4 keystream), and the keystream-prefix discarding form that
// WPA key data uses.
#pragma once

#include "crypto/cipher.h"

namespace nimb {

struct arc4_context {
	uint32_t i, j;
	uint8_t state[256];
};

// An empty key gives EINVAL: the key schedule has nothing to repeat.
[[nodiscard]] int arc4_setkey(void* context, const void* key, size_t key_length);
void arc4_setiv(void* context, const void* iv);
// XOR with the keystream, any length; with no source or no destination the
// keystream bytes are generated and dropped.
void arc4_xor(void* context, const void* source, void* destination, size_t length);

// A temporary context gets the key, drops the first discard bytes of
// keystream and then encrypts (or decrypts: the same operation).
[[nodiscard]] int arc4_discard_crypt(const void* key, size_t key_length, size_t discard,
				     const void* source, void* destination, size_t length);

extern const cipher_algorithm arc4_algorithm;

} // namespace nimb

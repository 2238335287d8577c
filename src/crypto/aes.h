// AES (FIPS 197): one 16-byte block per call, in electronic-codebook form;
// the length argument of encrypt and decrypt is not used.
#pragma once

#include "crypto/cipher.h"

namespace nimb {

inline constexpr size_t AES_BLOCK_SIZE = 16;

struct aes_context {
	// Round keys as big-endian column words.
	uint32_t encrypt_keys[60];
	uint32_t decrypt_keys[60];
	uint32_t rounds;
};

// Keys of 16, 24 or 32 bytes; other lengths give EINVAL.
[[nodiscard]] int aes_setkey(void* context, const void* key, size_t key_length);
void aes_setiv(void* context, const void* iv);
void aes_encrypt(void* context, const void* source, void* destination, size_t length);
void aes_decrypt(void* context, const void* source, void* destination, size_t length);

extern const cipher_algorithm aes_algorithm;

} // namespace nimb

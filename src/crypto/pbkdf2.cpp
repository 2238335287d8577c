/*
 * Each 20-byte output block is the XOR of a chain of HMACs keyed by the passphrase. The first
 * covers the salt and the block number, and each later one covers the result before it.
 */
#include "crypto/pbkdf2.h"
#include "core/util.h"
#include "crypto/sha1_key.h"

namespace nimb {

void sha1_pbkdf2(const void* passphrase, size_t passphrase_length, const void* salt,
		 size_t salt_length, int iterations, void* output, size_t output_length) {
	sha1_hmac_key hkey(passphrase, passphrase_length);
	uint8_t* out = static_cast<uint8_t*>(output);
	uint8_t u[SHA1_DIGEST_SIZE];
	uint8_t block[SHA1_DIGEST_SIZE];
	sha1_context ctx;
	for (uint32_t i = 1; output_length; i++) {
		uint8_t index[4];
		store_be32(index, i);
		memset(block, 0, sizeof(block));
		for (int n = 0; n < iterations; n++) {
			hkey.begin(&ctx);
			if (n == 0) {
				sha1_update(&ctx, salt, salt_length);
				sha1_update(&ctx, index, sizeof(index));
			} else {
				sha1_update(&ctx, u, sizeof(u));
			}
			hkey.end(&ctx, u);
			for (size_t b = 0; b < sizeof(block); b++)
				block[b] ^= u[b];
		}
		// A 32-byte output takes all 20 bytes of block 1 and the first 12 of block 2, each costing
		// the full iteration count.
		size_t take = min(output_length, sizeof(block));
		memcpy(out, block, take);
		out += take;
		output_length -= take;
	}
	memory_wipe(u, sizeof(u));
	memory_wipe(block, sizeof(block));
	memory_wipe(ctx);
}

} // namespace nimb

/*
 * Hashes a counter byte, the requested length and the input once for each 32 bytes of output and
 * XORs the digests into the buffer. The storing variant zeroes the buffer first and uses the same
 * loop.
 */
#include "crypto/hash_df.h"
#include "core/string.h"
#include "core/util.h"
#include "crypto/sha256.h"
#include "crypto/wipe.h"

namespace nimb {

void hash_df_xor(const void* input, size_t input_length, void* output, size_t output_length) {
	uint8_t* out = static_cast<uint8_t*>(output);
	uint8_t bits[4];
	// The length in bits is hashed too, so a short request is not simply the start of a longer
	// one.
	store_be32(bits, static_cast<uint32_t>(output_length * 8));
	uint8_t block[SHA256_DIGEST_SIZE];
	sha256_context ctx;
	for (uint8_t counter = 1; output_length; counter++) {
		sha256_init(&ctx);
		sha256_update(&ctx, &counter, 1);
		sha256_update(&ctx, bits, sizeof(bits));
		sha256_update(&ctx, input, input_length);
		sha256_final(&ctx, block);
		// The last digest is cut to fit: 48 bytes take 32 from the first and 16 from the second.
		size_t take = min(output_length, sizeof(block));
		for (size_t i = 0; i < take; i++)
			out[i] ^= block[i];
		out += take;
		output_length -= take;
	}
	memory_wipe(block, sizeof(block));
}

void hash_df(const void* input, size_t input_length, void* output, size_t output_length) {
	memset(output, 0, output_length);
	hash_df_xor(input, input_length, output, output_length);
}

} // namespace nimb

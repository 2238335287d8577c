/*
 * Fills the output with one keyed HMAC pass per 20-byte block, changing only the trailing counter
 * byte between passes, and cuts the last block to fit.
 */
#include "crypto/sha1_prf.h"
#include "core/util.h"
#include "crypto/sha1_key.h"

namespace nimb {

void sha1_prf(const void* key, size_t key_length, const char* label, const void* data,
	      size_t data_length, void* output, size_t output_length) {
	sha1_hmac_key hkey(key, key_length);
	uint8_t* out = static_cast<uint8_t*>(output);
	uint8_t block[SHA1_DIGEST_SIZE];
	sha1_context ctx;
	size_t label_size = strlen(label) + 1;
	for (uint8_t i = 0; output_length; i++) {
		hkey.begin(&ctx);
		sha1_update(&ctx, label, label_size);
		sha1_update(&ctx, data, data_length);
		sha1_update(&ctx, &i, 1);
		hkey.end(&ctx, block);
		// For 48 bytes of output the passes give 20, 20 and 8.
		size_t take = min(output_length, sizeof(block));
		memcpy(out, block, take);
		out += take;
		output_length -= take;
	}
	memory_wipe(block, sizeof(block));
	memory_wipe(ctx);
}

} // namespace nimb

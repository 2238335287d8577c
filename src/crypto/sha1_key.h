// An HMAC-SHA-1 key held in a fixed buffer: an over-long key is reduced to
// its digest on the way in, as HMAC itself would, so the caller's key is
// never changed and no buffer is sized from it.
#pragma once

#include "core/string.h"
#include "crypto/digest.h"
#include "crypto/hmac.h"
#include "crypto/sha1.h"
#include "crypto/wipe.h"

namespace nimb {

struct sha1_hmac_key {
	uint8_t bytes[DIGEST_MAX_BLOCK_SIZE];
	size_t length;

	sha1_hmac_key(const void* key, size_t key_length) {
		if (key_length > sizeof(bytes)) {
			sha1_context ctx;
			sha1_init(&ctx);
			sha1_update(&ctx, key, key_length);
			sha1_final(&ctx, bytes);
			length = SHA1_DIGEST_SIZE;
		} else {
			memcpy(bytes, key, key_length);
			length = key_length;
		}
	}
	~sha1_hmac_key() { memory_wipe(bytes, sizeof(bytes)); }
	sha1_hmac_key(const sha1_hmac_key&) = delete;
	sha1_hmac_key& operator=(const sha1_hmac_key&) = delete;

	void begin(sha1_context* ctx) { hmac_begin(&sha1_algorithm, ctx, bytes, &length); }
	void end(sha1_context* ctx, void* output) { hmac_end(&sha1_algorithm, ctx, bytes, &length, output); }
};

} // namespace nimb

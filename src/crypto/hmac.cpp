#include "crypto/hmac.h"
#include "core/util.h"
#include "crypto/wipe.h"

namespace nimb {

namespace {

void hmac_reduce_key(const digest_algorithm* digest, void* context, void* key, size_t* key_length) {
	if (*key_length <= digest->block_size)
		return;
	digest->init(context);
	digest->update(context, key, *key_length);
	digest->final(context, key);
	*key_length = digest->digest_size;
}

// Feeds the key, zero-padded to the block size and XORed with the pad
// byte, a fixed-size piece at a time.
void hmac_feed_pad(const digest_algorithm* digest, void* context, const uint8_t* key,
		   size_t key_length, uint8_t pad_byte) {
	uint8_t pad[DIGEST_MAX_BLOCK_SIZE];
	for (size_t done = 0; done < digest->block_size;) {
		size_t piece = min(digest->block_size - done, sizeof(pad));
		for (size_t i = 0; i < piece; i++) {
			size_t at = done + i;
			pad[i] = static_cast<uint8_t>((at < key_length ? key[at] : 0) ^ pad_byte);
		}
		digest->update(context, pad, piece);
		done += piece;
	}
	memory_wipe(pad, sizeof(pad));
}

} // namespace

void hmac_begin(const digest_algorithm* digest, void* context, void* key, size_t* key_length) {
	hmac_reduce_key(digest, context, key, key_length);
	digest->init(context);
	hmac_feed_pad(digest, context, static_cast<const uint8_t*>(key), *key_length, 0x36);
}

void hmac_end(const digest_algorithm* digest, void* context, void* key, size_t* key_length,
	      void* output) {
	// The context holds the inner digest: reduce a key given long here
	// in a context of its own.
	if (*key_length > digest->block_size) {
		alignas(8) uint8_t scratch[DIGEST_MAX_CONTEXT_SIZE];
		hmac_reduce_key(digest, scratch, key, key_length);
		memory_wipe(scratch, sizeof(scratch));
	}
	// The inner digest lands in the output, which the outer one then reads
	// before overwriting it.
	digest->final(context, output);
	digest->init(context);
	hmac_feed_pad(digest, context, static_cast<const uint8_t*>(key), *key_length, 0x5c);
	digest->update(context, output, digest->digest_size);
	digest->final(context, output);
}

} // namespace nimb

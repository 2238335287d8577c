/*
 * Keeps a permutation of the 256 byte values that the key shuffles and each keystream byte
 * shuffles further. The state carries over between arc4_xor calls, so data may be split at any
 * point, but decrypting needs a context keyed afresh and brought to the same keystream position.
 */
#include "crypto/arc4.h"
#include "core/errno.h"
#include "crypto/wipe.h"

namespace nimb {

FILE_NUMBER(FILENO_arc4);

int arc4_setkey(void* context, const void* key, size_t key_length) {
	arc4_context* ctx = static_cast<arc4_context*>(context);
	if (key_length == 0)
		return ERR(EINVAL);
	const uint8_t* k = static_cast<const uint8_t*>(key);
	for (int i = 0; i < 256; i++)
		ctx->state[i] = static_cast<uint8_t>(i);
	uint8_t j = 0;
	size_t at = 0;
	for (int i = 0; i < 256; i++) {
		j = static_cast<uint8_t>(j + ctx->state[i] + k[at]);
		if (++at == key_length)
			at = 0;
		uint8_t t = ctx->state[i];
		ctx->state[i] = ctx->state[j];
		ctx->state[j] = t;
	}
	ctx->i = 0;
	ctx->j = 0;
	return 0;
}

// The key alone sets the starting state.
void arc4_setiv(void*, const void*) {}

void arc4_xor(void* context, const void* source, void* destination, size_t length) {
	arc4_context* ctx = static_cast<arc4_context*>(context);
	const uint8_t* in = static_cast<const uint8_t*>(source);
	uint8_t* out = static_cast<uint8_t*>(destination);
	uint8_t i = static_cast<uint8_t>(ctx->i), j = static_cast<uint8_t>(ctx->j);
	uint8_t* s = ctx->state;
	for (size_t n = 0; n < length; n++) {
		i++;
		j = static_cast<uint8_t>(j + s[i]);
		uint8_t t = s[i];
		s[i] = s[j];
		s[j] = t;
		uint8_t k = s[static_cast<uint8_t>(s[i] + s[j])];
		// The state has already advanced here, so a null pointer drops the keystream byte but
		// still moves the position.
		if (in && out)
			out[n] = in[n] ^ k;
	}
	ctx->i = i;
	ctx->j = j;
}

int arc4_discard_crypt(const void* key, size_t key_length, size_t discard, const void* source,
		       void* destination, size_t length) {
	arc4_context ctx;
	int rc = arc4_setkey(&ctx, key, key_length);
	if (rc == 0) {
		arc4_xor(&ctx, nullptr, nullptr, discard);
		arc4_xor(&ctx, source, destination, length);
	}
	// The permutation comes from the key, so it must not stay on the stack.
	memory_wipe(ctx);
	return rc;
}

constinit const cipher_algorithm arc4_algorithm = {
	"ARC4", sizeof(arc4_context), 1, arc4_setkey, arc4_setiv, arc4_xor, arc4_xor,
};

} // namespace nimb

/*
 * Supplies the SHA-1 compression routine and runs it behind the shared block buffering. Five state
 * words are set at initialisation, changed by each whole block and written out big-endian after
 * padding. Finishing wipes the context, so it must be initialised again before another message.
 */
#include "crypto/sha1.h"
#include "crypto/wipe.h"

namespace nimb {

static_assert(sizeof(sha1_context) <= DIGEST_MAX_CONTEXT_SIZE);

namespace {

// Changes only e and b. The next call names the variables one place further round, so the updated
// e serves as its a.
#define SHA1_ROUND(a, b, c, d, e, f, k, w) \
	do { \
		e += rol32(a, 5) + (f) + (k) + (w); \
		b = rol32(b, 30); \
	} while (0)

#define SHA1_CH(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define SHA1_PARITY(x, y, z) ((x) ^ (y) ^ (z))
// Majority vote: each result bit is the value that at least two of the inputs share.
#define SHA1_MAJ(x, y, z) (((x) & (y)) | ((z) & ((x) | (y))))

// Twenty rounds of one function, five at a time so that the variables'
// roles come back round without moves.
#define SHA1_ROUNDS(first, F, k) \
	for (int i = first; i < first + 20; i += 5) { \
		SHA1_ROUND(a, b, c, d, e, F(b, c, d), k, w[i]); \
		SHA1_ROUND(e, a, b, c, d, F(a, b, c), k, w[i + 1]); \
		SHA1_ROUND(d, e, a, b, c, F(e, a, b), k, w[i + 2]); \
		SHA1_ROUND(c, d, e, a, b, F(d, e, a), k, w[i + 3]); \
		SHA1_ROUND(b, c, d, e, a, F(c, d, e), k, w[i + 4]); \
	}

void sha1_compress(void* state_p, const uint8_t* in, size_t blocks) {
	uint32_t* state = static_cast<uint32_t*>(state_p);
	uint32_t w[80];
	for (; blocks; blocks--, in += 64) {
		for (int i = 0; i < 16; i++)
			w[i] = load_be32(in + 4 * i);
		// Expands the 16 message words to 80, each from earlier ones: w[16] mixes w[13], w[8],
		// w[2] and w[0], rotated left by one.
		for (int i = 16; i < 80; i++)
			w[i] = rol32(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
		uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
		// Twenty rounds are a multiple of five, so each group ends with the variables back in
		// their own roles and the next can start from a again.
		SHA1_ROUNDS(0, SHA1_CH, 0x5a827999)
		SHA1_ROUNDS(20, SHA1_PARITY, 0x6ed9eba1)
		SHA1_ROUNDS(40, SHA1_MAJ, 0x8f1bbcdc)
		SHA1_ROUNDS(60, SHA1_PARITY, 0xca62c1d6)
		state[0] += a;
		state[1] += b;
		state[2] += c;
		state[3] += d;
		state[4] += e;
	}
	// The schedule is derived from the message and would reveal it if left on the stack.
	memory_wipe(w, sizeof(w));
}

} // namespace

void sha1_init(void* context) {
	sha1_context* ctx = static_cast<sha1_context*>(context);
	ctx->count = 0;
	ctx->state[0] = 0x67452301;
	ctx->state[1] = 0xefcdab89;
	ctx->state[2] = 0x98badcfe;
	ctx->state[3] = 0x10325476;
	ctx->state[4] = 0xc3d2e1f0;
}

void sha1_update(void* context, const void* data, size_t length) {
	sha1_context* ctx = static_cast<sha1_context*>(context);
	digest_block_update(&ctx->count, ctx->partial, ctx->state, sha1_compress, data, length);
}

void sha1_final(void* context, void* output) {
	sha1_context* ctx = static_cast<sha1_context*>(context);
	// SHA-1 takes the bit count big-endian, unlike MD5.
	digest_block_pad(&ctx->count, ctx->partial, ctx->state, sha1_compress, true);
	uint8_t* out = static_cast<uint8_t*>(output);
	for (int i = 0; i < 5; i++)
		store_be32(out + 4 * i, ctx->state[i]);
	memory_wipe(*ctx);
}

constinit const digest_algorithm sha1_algorithm = {
	"sha1", sizeof(sha1_context), 64, SHA1_DIGEST_SIZE, sha1_init, sha1_update, sha1_final,
};

} // namespace nimb

#include "crypto/sha1.h"
#include "crypto/wipe.h"

namespace nimb {

static_assert(sizeof(sha1_context) <= DIGEST_MAX_CONTEXT_SIZE);

namespace {

#define SHA1_ROUND(a, b, c, d, e, f, k, w) \
	do { \
		e += rol32(a, 5) + (f) + (k) + (w); \
		b = rol32(b, 30); \
	} while (0)

void sha1_compress(void* state_p, const uint8_t* in, size_t blocks) {
	uint32_t* state = static_cast<uint32_t*>(state_p);
	for (; blocks; blocks--, in += 64) {
		// The message schedule in a 16-word ring.
		uint32_t w[16];
		for (int i = 0; i < 16; i++)
			w[i] = load_be32(in + 4 * i);
		uint32_t a = state[0], b = state[1], c = state[2], d = state[3], e = state[4];
		auto next = [&w](int i) {
			uint32_t v = rol32(w[(i + 13) & 15] ^ w[(i + 8) & 15] ^ w[(i + 2) & 15] ^ w[i & 15], 1);
			w[i & 15] = v;
			return v;
		};
		for (int i = 0; i < 80; i += 5) {
			uint32_t k;
			if (i < 20)
				k = 0x5a827999;
			else if (i < 40)
				k = 0x6ed9eba1;
			else if (i < 60)
				k = 0x8f1bbcdc;
			else
				k = 0xca62c1d6;
#define SHA1_F(x, y, z) \
	(i < 20 ? ((z) ^ ((x) & ((y) ^ (z)))) \
		: (i < 40 || i >= 60) ? ((x) ^ (y) ^ (z)) : (((x) & (y)) | ((z) & ((x) | (y)))))
#define SHA1_W(j) ((j) < 16 ? w[j] : next(j))
			SHA1_ROUND(a, b, c, d, e, SHA1_F(b, c, d), k, SHA1_W(i));
			SHA1_ROUND(e, a, b, c, d, SHA1_F(a, b, c), k, SHA1_W(i + 1));
			SHA1_ROUND(d, e, a, b, c, SHA1_F(e, a, b), k, SHA1_W(i + 2));
			SHA1_ROUND(c, d, e, a, b, SHA1_F(d, e, a), k, SHA1_W(i + 3));
			SHA1_ROUND(b, c, d, e, a, SHA1_F(c, d, e), k, SHA1_W(i + 4));
#undef SHA1_F
#undef SHA1_W
		}
		state[0] += a;
		state[1] += b;
		state[2] += c;
		state[3] += d;
		state[4] += e;
	}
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

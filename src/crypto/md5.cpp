/*
 * Supplies the MD5 compression routine and plugs it into the shared block buffering. Initialising
 * loads the four starting words, updating hands whole blocks to the routine, and finishing pads,
 * writes out the words and wipes the context. The record at the end offers these functions to code
 * that works with any digest.
 */
#include "crypto/md5.h"
#include "crypto/wipe.h"

namespace nimb {

// The HMAC code reserves a scratch context of this maximum size, so a larger context would overrun
// it.
static_assert(sizeof(md5_context) <= DIGEST_MAX_CONTEXT_SIZE);

namespace {

// Per-step additive constants: floor(abs(sin(i + 1)) * 2^32).
constexpr uint32_t md5_k[64] = {
	0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
	0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
	0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
	0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
	0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
	0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
	0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
	0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Changes only its first variable. The calls below rotate the argument order instead of moving
// values, and after four steps the roles are back where they began.
#define MD5_STEP(f, a, b, c, d, x, k, s) \
	do { \
		a += f(b, c, d) + (x) + (k); \
		a = rol32(a, s) + b; \
	} while (0)
// Takes the bits of y where x is set and those of z elsewhere, with no complement needed.
#define MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
// The same selection with z as the selector: x where it is set, y elsewhere.
#define MD5_G(x, y, z) ((y) ^ ((z) & ((x) ^ (y))))
#define MD5_H(x, y, z) ((x) ^ (y) ^ (z))
#define MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

void md5_compress(void* state_p, const uint8_t* in, size_t blocks) {
	uint32_t* state = static_cast<uint32_t*>(state_p);
	uint32_t x[16];
	for (; blocks; blocks--, in += 64) {
		for (int i = 0; i < 16; i++)
			x[i] = load_le32(in + 4 * i);
		uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
		for (int i = 0; i < 16; i += 4) {
			MD5_STEP(MD5_F, a, b, c, d, x[i], md5_k[i], 7);
			MD5_STEP(MD5_F, d, a, b, c, x[i + 1], md5_k[i + 1], 12);
			MD5_STEP(MD5_F, c, d, a, b, x[i + 2], md5_k[i + 2], 17);
			MD5_STEP(MD5_F, b, c, d, a, x[i + 3], md5_k[i + 3], 22);
		}
		for (int i = 0; i < 16; i += 4) {
			// The word index advances by 5 modulo 16: 1, 6, 11, 0, then 5 when i is 4.
			MD5_STEP(MD5_G, a, b, c, d, x[(5 * i + 1) & 15], md5_k[16 + i], 5);
			MD5_STEP(MD5_G, d, a, b, c, x[(5 * i + 6) & 15], md5_k[17 + i], 9);
			MD5_STEP(MD5_G, c, d, a, b, x[(5 * i + 11) & 15], md5_k[18 + i], 14);
			MD5_STEP(MD5_G, b, c, d, a, x[(5 * i + 16) & 15], md5_k[19 + i], 20);
		}
		for (int i = 0; i < 16; i += 4) {
			// Here the index advances by 3: 5, 8, 11, 14, then 1 when i is 4.
			MD5_STEP(MD5_H, a, b, c, d, x[(3 * i + 5) & 15], md5_k[32 + i], 4);
			MD5_STEP(MD5_H, d, a, b, c, x[(3 * i + 8) & 15], md5_k[33 + i], 11);
			MD5_STEP(MD5_H, c, d, a, b, x[(3 * i + 11) & 15], md5_k[34 + i], 16);
			MD5_STEP(MD5_H, b, c, d, a, x[(3 * i + 14) & 15], md5_k[35 + i], 23);
		}
		for (int i = 0; i < 16; i += 4) {
			// Here it advances by 7: 0, 7, 14, 5, then 12 when i is 4.
			MD5_STEP(MD5_I, a, b, c, d, x[(7 * i) & 15], md5_k[48 + i], 6);
			MD5_STEP(MD5_I, d, a, b, c, x[(7 * i + 7) & 15], md5_k[49 + i], 10);
			MD5_STEP(MD5_I, c, d, a, b, x[(7 * i + 14) & 15], md5_k[50 + i], 15);
			MD5_STEP(MD5_I, b, c, d, a, x[(7 * i + 21) & 15], md5_k[51 + i], 21);
		}
		// The block's result is added to the state it started from, and the next block continues
		// from the sum.
		state[0] += a;
		state[1] += b;
		state[2] += c;
		state[3] += d;
	}
	// The words are a copy of the message, which may be key material when used under HMAC.
	memory_wipe(x, sizeof(x));
}

} // namespace

void md5_init(void* context) {
	md5_context* ctx = static_cast<md5_context*>(context);
	ctx->count = 0;
	ctx->state[0] = 0x67452301;
	ctx->state[1] = 0xefcdab89;
	ctx->state[2] = 0x98badcfe;
	ctx->state[3] = 0x10325476;
}

void md5_update(void* context, const void* data, size_t length) {
	md5_context* ctx = static_cast<md5_context*>(context);
	digest_block_update(&ctx->count, ctx->partial, ctx->state, md5_compress, data, length);
}

void md5_final(void* context, void* output) {
	md5_context* ctx = static_cast<md5_context*>(context);
	// MD5 stores the bit count little-endian, like the words it loads and the digest written
	// below.
	digest_block_pad(&ctx->count, ctx->partial, ctx->state, md5_compress, false);
	uint8_t* out = static_cast<uint8_t*>(output);
	for (int i = 0; i < 4; i++)
		store_le32(out + 4 * i, ctx->state[i]);
	memory_wipe(*ctx);
}

constinit const digest_algorithm md5_algorithm = {
	"md5", sizeof(md5_context), 64, MD5_DIGEST_SIZE, md5_init, md5_update, md5_final,
};

} // namespace nimb

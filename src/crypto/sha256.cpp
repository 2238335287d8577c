/*
 * Computes SHA-256 over data fed in pieces. Init loads the starting state, update hands the bytes
 * and the compression function to digest_block_update, and final pads through digest_block_pad
 * before writing the state out big-endian. These steps share the count, partial bytes and state in
 * the context, so init must come first, and no update may follow final, which wipes the context.
 * The sha256_algorithm table offers the same three functions to generic digest code.
 */
#include "crypto/sha256.h"
#include "crypto/wipe.h"

namespace nimb {

static_assert(sizeof(sha256_context) <= DIGEST_MAX_CONTEXT_SIZE);

namespace {

constexpr uint32_t sha256_k[64] = {
	0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
	0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
	0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
	0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
	0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
	0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
	0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
	0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t sha256_initial[8] = {
	0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// One round with the working variables named by their current roles; the
// caller rotates the roles instead of moving eight words every round.
#define SHA256_ROUND(a, b, c, d, e, f, g, h, k, w) \
	do { \
		uint32_t t1 = h + (ror32(e, 6) ^ ror32(e, 11) ^ ror32(e, 25)) + (g ^ (e & (f ^ g))) + (k) + (w); \
		uint32_t t2 = (ror32(a, 2) ^ ror32(a, 13) ^ ror32(a, 22)) + ((a & b) | (c & (a | b))); \
		d += t1; \
		h = t1 + t2; \
	} while (0)

void sha256_compress(void* state_p, const uint8_t* in, size_t blocks) {
	uint32_t* state = static_cast<uint32_t*>(state_p);
	uint32_t w[16];
	for (; blocks; blocks--, in += 64) {
		for (int i = 0; i < 16; i++)
			w[i] = load_be32(in + 4 * i);
		uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
		uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
		for (int i = 0; i < 64; i += 8) {
			if (i >= 16) {
				for (int j = 0; j < 8; j++) {
					// The window keeps the last 16 schedule words, so slot n & 15 still holds word
					// n-16 and += adds it in. Offsets 1, 9 and 14 reach words n-15, n-7 and n-2:
					// for n = 16, w[0] gains w[9] plus the mixes of w[1] and w[14].
					int n = i + j;
					uint32_t w15 = w[(n + 1) & 15], w2 = w[(n + 14) & 15];
					uint32_t s0 = ror32(w15, 7) ^ ror32(w15, 18) ^ (w15 >> 3);
					uint32_t s1 = ror32(w2, 17) ^ ror32(w2, 19) ^ (w2 >> 10);
					w[n & 15] += s0 + w[(n + 9) & 15] + s1;
				}
			}
			const uint32_t* wp = &w[i & 15];
			const uint32_t* kp = &sha256_k[i];
			// Eight rotations bring each variable back to its starting role, so the next pass, and
			// the additions after the loop, can use the names unchanged.
			SHA256_ROUND(a, b, c, d, e, f, g, h, kp[0], wp[0]);
			SHA256_ROUND(h, a, b, c, d, e, f, g, kp[1], wp[1]);
			SHA256_ROUND(g, h, a, b, c, d, e, f, kp[2], wp[2]);
			SHA256_ROUND(f, g, h, a, b, c, d, e, kp[3], wp[3]);
			SHA256_ROUND(e, f, g, h, a, b, c, d, kp[4], wp[4]);
			SHA256_ROUND(d, e, f, g, h, a, b, c, kp[5], wp[5]);
			SHA256_ROUND(c, d, e, f, g, h, a, b, kp[6], wp[6]);
			SHA256_ROUND(b, c, d, e, f, g, h, a, kp[7], wp[7]);
		}
		state[0] += a;
		state[1] += b;
		state[2] += c;
		state[3] += d;
		state[4] += e;
		state[5] += f;
		state[6] += g;
		state[7] += h;
	}
	// The schedule is derived from the message, which may be key material under HMAC, so it must
	// not stay on the stack.
	memory_wipe(w, sizeof(w));
}

} // namespace

void sha256_family_init(sha256_context* ctx, const uint32_t initial[8], size_t digest_size) {
	ctx->count = 0;
	ctx->digest_size = digest_size;
	for (int i = 0; i < 8; i++)
		ctx->state[i] = initial[i];
}

void sha256_init(void* context) {
	sha256_family_init(static_cast<sha256_context*>(context), sha256_initial, SHA256_DIGEST_SIZE);
}

void sha256_update(void* context, const void* data, size_t length) {
	sha256_context* ctx = static_cast<sha256_context*>(context);
	digest_block_update(&ctx->count, ctx->partial, ctx->state, sha256_compress, data, length);
}

void sha256_final(void* context, void* output) {
	sha256_context* ctx = static_cast<sha256_context*>(context);
	digest_block_pad(&ctx->count, ctx->partial, ctx->state, sha256_compress, true);
	uint8_t word[4];
	uint8_t* out = static_cast<uint8_t*>(output);
	size_t size = static_cast<size_t>(ctx->digest_size);
	for (size_t i = 0; i < size; i++) {
		// A state word is loaded at every fourth byte, so i = 5 emits byte 1 of state[1].
		// digest_size must not exceed 32, the bytes in the eight state words.
		if ((i & 3) == 0)
			store_be32(word, ctx->state[i / 4]);
		out[i] = word[i & 3];
	}
	memory_wipe(*ctx);
	memory_wipe(word, sizeof(word));
}

constinit const digest_algorithm sha256_algorithm = {
	"sha256", sizeof(sha256_context), 64, SHA256_DIGEST_SIZE, sha256_init, sha256_update, sha256_final,
};

} // namespace nimb

/*
 * Encrypts and decrypts single blocks with lookup tables computed at compile time. aes_setkey must
 * come first: it expands the key into two schedules and records the round count, which both
 * directions then read without changing the context. A block is held as four big-endian column
 * words, goes through rounds - 1 table rounds, and ends with a plain S-box round that has no
 * column mixing.
 */
#include "crypto/aes.h"
#include "core/errno.h"
#include "crypto/digest.h"
#include "crypto/wipe.h"

namespace nimb {

FILE_NUMBER(FILENO_aes);

namespace {

// Doubles in GF(2^8): a bit shifted out of the top is folded back as 0x1b, so 0x80 becomes 0x1b.
constexpr uint8_t xtime(uint8_t b) { return static_cast<uint8_t>((b << 1) ^ ((b & 0x80) ? 0x1b : 0)); }

// Adds up the doublings of a picked by the bits of b; gf_mul(s, 3) is s ^ xtime(s).
constexpr uint8_t gf_mul(uint8_t a, uint8_t b) {
	uint8_t r = 0;
	for (; b; b >>= 1, a = xtime(a))
		if (b & 1)
			r ^= a;
	return r;
}

constexpr uint8_t rol8(uint8_t b, unsigned n) { return static_cast<uint8_t>((b << n) | (b >> (8 - n))); }

// The S-boxes and the round tables, built by the compiler: the four
// rotations of each round table trade 8 KiB of constants for speed.
struct aes_tables {
	uint8_t sbox[256];
	uint8_t inv_sbox[256];
	uint32_t te[4][256];
	uint32_t td[4][256];
};

constexpr aes_tables make_aes_tables() {
	aes_tables t{};
	uint8_t exp[256]{}, log[256]{};
	uint8_t p = 1;
	for (int i = 0; i < 255; i++) {
		exp[i] = p;
		log[p] = static_cast<uint8_t>(i);
		// Multiplies p by 3, whose powers reach every nonzero byte once in 255 steps, so exp and
		// log become inverse tables.
		p = static_cast<uint8_t>(p ^ xtime(p));
	}
	for (int x = 0; x < 256; x++) {
		// The inverse of x is 3 to the power 255 - log[x]. The modulo takes x = 1, whose log is 0,
		// to index 0 instead of the unfilled exp[255].
		uint8_t inv = x ? exp[(255 - log[x]) % 255] : 0;
		uint8_t s = static_cast<uint8_t>(inv ^ rol8(inv, 1) ^ rol8(inv, 2) ^ rol8(inv, 3) ^ rol8(inv, 4) ^ 0x63);
		t.sbox[x] = s;
		t.inv_sbox[s] = static_cast<uint8_t>(x);
	}
	// This needs a second loop because inv_sbox is filled out of order and is complete only after
	// the first.
	for (int x = 0; x < 256; x++) {
		uint8_t s = t.sbox[x];
		uint32_t e = (uint32_t{gf_mul(s, 2)} << 24) | (uint32_t{s} << 16) | (uint32_t{s} << 8) | gf_mul(s, 3);
		uint8_t si = t.inv_sbox[x];
		uint32_t d = (uint32_t{gf_mul(si, 14)} << 24) | (uint32_t{gf_mul(si, 9)} << 16) |
			     (uint32_t{gf_mul(si, 13)} << 8) | gf_mul(si, 11);
		// Table r serves the byte r places from the top of a word, whose contribution is the same
		// column rotated right by r bytes.
		for (int r = 0; r < 4; r++) {
			t.te[r][x] = ror32(e, 8 * r);
			t.td[r][x] = ror32(d, 8 * r);
		}
	}
	return t;
}

constexpr aes_tables tables = make_aes_tables();

constexpr uint32_t sub_word(uint32_t w) {
	return (uint32_t{tables.sbox[w >> 24]} << 24) | (uint32_t{tables.sbox[(w >> 16) & 0xff]} << 16) |
	       (uint32_t{tables.sbox[(w >> 8) & 0xff]} << 8) | tables.sbox[w & 0xff];
}

// InvMixColumns of one round-key word: the decryption table undoes the
// S-box it expects to follow.
uint32_t inv_mix_word(uint32_t w) {
	return tables.td[0][tables.sbox[w >> 24]] ^ tables.td[1][tables.sbox[(w >> 16) & 0xff]] ^
	       tables.td[2][tables.sbox[(w >> 8) & 0xff]] ^ tables.td[3][tables.sbox[w & 0xff]];
}

#define TE(n, x) tables.te[n][(x) & 0xff]
#define TD(n, x) tables.td[n][(x) & 0xff]

} // namespace

static_assert(tables.sbox[0x00] == 0x63 && tables.sbox[0x53] == 0xed && tables.inv_sbox[0x63] == 0x00);

int aes_setkey(void* context, const void* key, size_t key_length) {
	aes_context* ctx = static_cast<aes_context*>(context);
	if (key_length != 16 && key_length != 24 && key_length != 32)
		return ERR(EINVAL);
	const uint8_t* k = static_cast<const uint8_t*>(key);
	unsigned nk = static_cast<unsigned>(key_length / 4);
	// Keys of 16, 24 and 32 bytes give 10, 12 and 14 rounds; the longest fills 4 * 15 = 60 words,
	// the size of both key arrays.
	unsigned rounds = nk + 6;
	unsigned words = 4 * (rounds + 1);
	uint32_t* w = ctx->encrypt_keys;
	for (unsigned i = 0; i < nk; i++)
		w[i] = load_be32(k + 4 * i);
	uint8_t rcon = 1;
	for (unsigned i = nk; i < words; i++) {
		uint32_t temp = w[i - 1];
		if (i % nk == 0) {
			temp = sub_word(rol32(temp, 8)) ^ (uint32_t{rcon} << 24);
			rcon = xtime(rcon);
		} else if (nk > 6 && i % nk == 4) {
			// Only 32-byte keys get here, halfway through each group of eight words.
			temp = sub_word(temp);
		}
		w[i] = w[i - nk] ^ temp;
	}
	// The equivalent inverse cipher: round keys in reverse order, the inner
	// ones passed through InvMixColumns.
	uint32_t* d = ctx->decrypt_keys;
	for (unsigned r = 0; r <= rounds; r++) {
		for (unsigned c = 0; c < 4; c++) {
			uint32_t v = w[4 * (rounds - r) + c];
			// The first and last keys are used with no column mixing beside them, so they are
			// copied unchanged.
			d[4 * r + c] = (r == 0 || r == rounds) ? v : inv_mix_word(v);
		}
	}
	ctx->rounds = rounds;
	return 0;
}

// Each block stands alone, so there is no vector to keep.
void aes_setiv(void*, const void*) {}

void aes_encrypt(void* context, const void* source, void* destination, size_t) {
	const aes_context* ctx = static_cast<const aes_context*>(context);
	const uint8_t* in = static_cast<const uint8_t*>(source);
	const uint32_t* rk = ctx->encrypt_keys;
	// The whole block is loaded before any output is stored, so source and destination may be the
	// same, as aes_key_unwrap relies on.
	uint32_t s0 = load_be32(in) ^ rk[0], s1 = load_be32(in + 4) ^ rk[1];
	uint32_t s2 = load_be32(in + 8) ^ rk[2], s3 = load_be32(in + 12) ^ rk[3];
	for (uint32_t r = 1; r < ctx->rounds; r++) {
		rk += 4;
		// Taking each lower byte from the next column does the row shift: t0 draws on s0, s1, s2
		// and s3 in turn.
		uint32_t t0 = TE(0, s0 >> 24) ^ TE(1, s1 >> 16) ^ TE(2, s2 >> 8) ^ TE(3, s3) ^ rk[0];
		uint32_t t1 = TE(0, s1 >> 24) ^ TE(1, s2 >> 16) ^ TE(2, s3 >> 8) ^ TE(3, s0) ^ rk[1];
		uint32_t t2 = TE(0, s2 >> 24) ^ TE(1, s3 >> 16) ^ TE(2, s0 >> 8) ^ TE(3, s1) ^ rk[2];
		uint32_t t3 = TE(0, s3 >> 24) ^ TE(1, s0 >> 16) ^ TE(2, s1 >> 8) ^ TE(3, s2) ^ rk[3];
		s0 = t0;
		s1 = t1;
		s2 = t2;
		s3 = t3;
	}
	rk += 4;
	const uint8_t* s = tables.sbox;
	auto last = [s](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
		return (uint32_t{s[a >> 24]} << 24) | (uint32_t{s[(b >> 16) & 0xff]} << 16) |
		       (uint32_t{s[(c >> 8) & 0xff]} << 8) | s[d & 0xff];
	};
	uint8_t* out = static_cast<uint8_t*>(destination);
	store_be32(out, last(s0, s1, s2, s3) ^ rk[0]);
	store_be32(out + 4, last(s1, s2, s3, s0) ^ rk[1]);
	store_be32(out + 8, last(s2, s3, s0, s1) ^ rk[2]);
	store_be32(out + 12, last(s3, s0, s1, s2) ^ rk[3]);
}

void aes_decrypt(void* context, const void* source, void* destination, size_t) {
	const aes_context* ctx = static_cast<const aes_context*>(context);
	const uint8_t* in = static_cast<const uint8_t*>(source);
	const uint32_t* rk = ctx->decrypt_keys;
	uint32_t s0 = load_be32(in) ^ rk[0], s1 = load_be32(in + 4) ^ rk[1];
	uint32_t s2 = load_be32(in + 8) ^ rk[2], s3 = load_be32(in + 12) ^ rk[3];
	for (uint32_t r = 1; r < ctx->rounds; r++) {
		rk += 4;
		// The rows shift back the other way: t0 draws on s0, s3, s2 and s1.
		uint32_t t0 = TD(0, s0 >> 24) ^ TD(1, s3 >> 16) ^ TD(2, s2 >> 8) ^ TD(3, s1) ^ rk[0];
		uint32_t t1 = TD(0, s1 >> 24) ^ TD(1, s0 >> 16) ^ TD(2, s3 >> 8) ^ TD(3, s2) ^ rk[1];
		uint32_t t2 = TD(0, s2 >> 24) ^ TD(1, s1 >> 16) ^ TD(2, s0 >> 8) ^ TD(3, s3) ^ rk[2];
		uint32_t t3 = TD(0, s3 >> 24) ^ TD(1, s2 >> 16) ^ TD(2, s1 >> 8) ^ TD(3, s0) ^ rk[3];
		s0 = t0;
		s1 = t1;
		s2 = t2;
		s3 = t3;
	}
	rk += 4;
	const uint8_t* s = tables.inv_sbox;
	auto last = [s](uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
		return (uint32_t{s[a >> 24]} << 24) | (uint32_t{s[(b >> 16) & 0xff]} << 16) |
		       (uint32_t{s[(c >> 8) & 0xff]} << 8) | s[d & 0xff];
	};
	uint8_t* out = static_cast<uint8_t*>(destination);
	store_be32(out, last(s0, s3, s2, s1) ^ rk[0]);
	store_be32(out + 4, last(s1, s0, s3, s2) ^ rk[1]);
	store_be32(out + 8, last(s2, s1, s0, s3) ^ rk[2]);
	store_be32(out + 12, last(s3, s2, s1, s0) ^ rk[3]);
}

constinit const cipher_algorithm aes_algorithm = {
	"aes", sizeof(aes_context), AES_BLOCK_SIZE, aes_setkey, aes_setiv, aes_encrypt, aes_decrypt,
};

} // namespace nimb

// DEFLATE decoding.  Codes are looked up directly on the low bits of the bit
// buffer (the codes are stored bit-reversed, as they arrive); the few codes
// longer than the lookup width are found by a canonical walk.  A fast loop
// decodes while at least 16 input bytes and (when storing) 300 output bytes
// remain, with no resume bookkeeping; everything else goes through the
// resumable slow path, which takes bits only once a whole step is present.
#include "core/inflate.h"

#include "core/errno.h"

namespace nimb {

FILE_NUMBER(FILENO_inflate);

namespace {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "bit buffer loads assume little-endian");

enum resume_point : uint32_t {
	R_IDLE = 0,
	R_ZLIB_HEADER,
	R_BLOCK_HEADER,
	R_STORED_HEADER,
	R_STORED_COPY,
	R_TABLE_SIZES,
	R_CODELEN_LENGTHS,
	R_LENGTHS,
	R_LITLEN,
	R_DIST,
	R_TRAILER,
	R_DONE,
	R_FAILED,
};

// A table entry: value << 16 | kind << 8 | code length.  A code length of 0
// in a lookup slot means the code is longer than the lookup width.
enum : uint32_t {
	K_LITERAL = 0x00, // value: the byte, or a code-length symbol
	K_BASE = 0x10,    // | extra bits; value: length or distance base
	K_BAD = 0x20,     // distance symbols 30 and 31
	K_END = 0x40,     // end of block
};

constexpr uint32_t entry(uint32_t value, uint32_t kind) { return value << 16 | kind << 8; }
constexpr uint32_t entry_bits(uint32_t e) { return e & 0xff; }
constexpr uint32_t entry_kind(uint32_t e) { return (e >> 8) & 0xff; }
constexpr uint32_t entry_value(uint32_t e) { return e >> 16; }

struct litlen_infos { uint32_t v[288]; };
struct dist_infos { uint32_t v[32]; };
struct codelen_infos { uint32_t v[19]; };
struct byte_table { uint8_t v[256]; };

constexpr uint16_t length_base[29] = { 3, 4, 5, 6, 7, 8, 9, 10, 11, 13, 15, 17, 19, 23, 27, 31,
	35, 43, 51, 59, 67, 83, 99, 115, 131, 163, 195, 227, 258 };
constexpr uint8_t length_extra[29] = { 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 2, 2, 2, 2,
	3, 3, 3, 3, 4, 4, 4, 4, 5, 5, 5, 5, 0 };
constexpr uint16_t dist_base[30] = { 1, 2, 3, 4, 5, 7, 9, 13, 17, 25, 33, 49, 65, 97, 129, 193,
	257, 385, 513, 769, 1025, 1537, 2049, 3073, 4097, 6145, 8193, 12289, 16385, 24577 };
constexpr uint8_t dist_extra[30] = { 0, 0, 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 6, 6,
	7, 7, 8, 8, 9, 9, 10, 10, 11, 11, 12, 12, 13, 13 };

constexpr litlen_infos make_litlen_infos() {
	litlen_infos t{};
	for (uint32_t s = 0; s < 256; s++)
		t.v[s] = entry(s, K_LITERAL);
	t.v[256] = entry(0, K_END);
	// 285 to 287 all mean 258.
	for (uint32_t s = 257; s < 288; s++) {
		uint32_t i = s < 285 ? s - 257 : 28;
		t.v[s] = entry(length_base[i], K_BASE | length_extra[i]);
	}
	return t;
}

constexpr dist_infos make_dist_infos() {
	dist_infos t{};
	for (uint32_t s = 0; s < 30; s++)
		t.v[s] = entry(dist_base[s], K_BASE | dist_extra[s]);
	t.v[30] = t.v[31] = entry(0, K_BAD);
	return t;
}

constexpr codelen_infos make_codelen_infos() {
	codelen_infos t{};
	for (uint32_t s = 0; s < 19; s++)
		t.v[s] = entry(s, K_LITERAL);
	return t;
}

constexpr byte_table make_reverse() {
	byte_table t{};
	for (uint32_t i = 0; i < 256; i++) {
		uint32_t r = 0;
		for (uint32_t b = 0; b < 8; b++)
			r |= ((i >> b) & 1) << (7 - b);
		t.v[i] = static_cast<uint8_t>(r);
	}
	return t;
}

constexpr litlen_infos litlen_info = make_litlen_infos();
constexpr dist_infos dist_info = make_dist_infos();
constexpr codelen_infos codelen_info = make_codelen_infos();
constexpr byte_table reverse8 = make_reverse();

constexpr uint8_t codelen_order[19] = { 16, 17, 18, 0, 8, 7, 9, 6, 10, 5, 11, 4, 12, 3, 13, 2, 14, 1, 15 };

constexpr uint32_t reverse_code(uint32_t code, uint32_t len) {
	uint32_t r = static_cast<uint32_t>(reverse8.v[code & 0xff]) << 8 | reverse8.v[(code >> 8) & 0xff];
	return r >> (16 - len);
}

// Builds a decoding table from code lengths; every code set must fill the
// code space exactly.
template <class T, unsigned ROOT>
int build_table(T* t, const uint8_t* lengths, uint32_t n, const uint32_t* info) {
	uint16_t offset[INFLATE_MAX_CODE_BITS + 2];

	for (auto& c : t->count)
		c = 0;
	for (uint32_t s = 0; s < n; s++)
		t->count[lengths[s]]++;
	t->count[0] = 0;

	int32_t left = 1;
	for (uint32_t len = 1; len <= INFLATE_MAX_CODE_BITS; len++) {
		left = (left << 1) - t->count[len];
		if (left < 0)
			return ERR(EINVAL, INFLATE_EINVAL_OVERSUBSCRIBED);
	}
	if (left > 0)
		return ERR(EINVAL, INFLATE_EINVAL_INCOMPLETE);

	offset[1] = 0;
	for (uint32_t len = 1; len <= INFLATE_MAX_CODE_BITS; len++)
		offset[len + 1] = static_cast<uint16_t>(offset[len] + t->count[len]);
	for (uint32_t s = 0; s < n; s++) {
		if (lengths[s])
			t->symbols[offset[lengths[s]]++] = static_cast<uint16_t>(s);
	}

	__builtin_memset(t->lookup, 0, sizeof(t->lookup));
	uint32_t code = 0;
	uint32_t index = 0;
	for (uint32_t len = 1; len <= ROOT; len++) {
		for (uint32_t k = 0; k < t->count[len]; k++, code++) {
			uint32_t e = info[t->symbols[index++]] | len;
			for (uint32_t i = reverse_code(code, len); i < (1u << ROOT); i += 1u << len)
				t->lookup[i] = e;
		}
		code <<= 1;
	}
	return 0;
}

// Canonical walk for codes longer than the lookup width; 0 when the bits
// present do not yet hold a whole code.
template <class T>
[[gnu::noinline]] uint32_t walk_code(const T* t, const uint32_t* info, uint64_t bits, uint32_t nbits) {
	int32_t code = 0, first = 0, index = 0;
	for (uint32_t len = 1; len <= INFLATE_MAX_CODE_BITS && len <= nbits; len++) {
		code |= static_cast<int32_t>((bits >> (len - 1)) & 1);
		int32_t count = t->count[len];
		if (code < first + count)
			return info[t->symbols[index + code - first]] | len;
		index += count;
		first = (first + count) << 1;
		code <<= 1;
	}
	return 0;
}

template <class T, unsigned ROOT>
inline uint32_t decode(const T* t, const uint32_t* info, uint64_t bits, uint32_t nbits) {
	uint32_t e = t->lookup[bits & ((1u << ROOT) - 1)];
	if (entry_bits(e))
		return entry_bits(e) <= nbits ? e : 0;
	return walk_code(t, info, bits, nbits);
}

inline uint32_t decode_litlen(const inflate_state* st, uint64_t bits, uint32_t nbits) {
	return decode<inflate_litlen_table, INFLATE_LITLEN_BITS>(&st->litlen, litlen_info.v, bits, nbits);
}

inline uint32_t decode_dist(const inflate_state* st, uint64_t bits, uint32_t nbits) {
	return decode<inflate_dist_table, INFLATE_DIST_BITS>(&st->dist, dist_info.v, bits, nbits);
}

inline uint64_t load64(const uint8_t* p) {
	uint64_t v;
	__builtin_memcpy(&v, p, 8);
	return v;
}

inline void store64(uint8_t* p, uint64_t v) { __builtin_memcpy(p, &v, 8); }

constexpr uint32_t low_bits(uint64_t v, uint32_t n) { return static_cast<uint32_t>(v & ((1ull << n) - 1)); }

uint32_t adler32(const uint8_t* p, size_t n) {
	uint32_t a = 1, b = 0;
	while (n) {
		// 5552 bytes is the most that cannot overflow b before the reduction.
		size_t k = n < 5552 ? n : 5552;
		n -= k;
		while (k--) {
			a += *p++;
			b += a;
		}
		a %= 65521;
		b %= 65521;
	}
	return b << 16 | a;
}

// Bit buffer and input position of one call.
struct cursor {
	const uint8_t* ip;
	const uint8_t* iend;
	uint64_t hold;
	uint32_t nbits;

	bool pull() {
		if (ip == iend)
			return false;
		hold |= static_cast<uint64_t>(*ip++) << nbits;
		nbits += 8;
		return true;
	}
	bool need(uint32_t n) {
		while (nbits < n) {
			if (!pull())
				return false;
		}
		return true;
	}
	void drop(uint32_t n) {
		hold >>= n;
		nbits -= n;
	}
	uint32_t take(uint32_t n) {
		uint32_t v = low_bits(hold, n);
		drop(n);
		return v;
	}
};

// Output counted past the area's end stays far from wrapping.
constexpr size_t output_ceiling = SIZE_MAX / 2;

void put_byte(inflate_chunk* out, uint8_t b) {
	if (out->offset < out->length)
		out->data[out->offset] = b;
	out->offset++;
}

// Copies a match inside the area byte by byte (overlap repeats bytes); only
// the part that lands inside the area is written, and so only bytes before
// it are read.
void copy_match(inflate_chunk* out, size_t dist, size_t len) {
	size_t off = out->offset;
	if (off < out->length) {
		size_t n = out->length - off < len ? out->length - off : len;
		uint8_t* d = out->data + off;
		const uint8_t* s = d - dist;
		for (size_t i = 0; i < n; i++)
			d[i] = s[i];
	}
	out->offset = off + len;
}

uint32_t after_block(const inflate_state* st) {
	if (!(st->header & 1))
		return R_BLOCK_HEADER;
	return st->format == INFLATE_ZLIB ? R_TRAILER : R_DONE;
}

int build_fixed(inflate_state* st) {
	uint8_t* l = st->lengths;
	for (uint32_t s = 0; s < 288; s++)
		l[s] = s < 144 ? 8 : s < 256 ? 9 : s < 280 ? 7 : 8;
	for (uint32_t s = 0; s < 32; s++)
		l[288 + s] = 5;
	int rc = build_table<inflate_litlen_table, INFLATE_LITLEN_BITS>(&st->litlen, l, 288, litlen_info.v);
	if (rc == 0)
		rc = build_table<inflate_dist_table, INFLATE_DIST_BITS>(&st->dist, l + 288, 32, dist_info.v);
	st->nlitlen_symbols = 288;
	st->ndist_symbols = 32;
	return rc;
}

// The decoding loop for the bulk of a block.  It refills the bit buffer
// eight bytes at a time (bytes not yet consumed are given back on leaving),
// decodes up to three literals per refill and copies matches in words,
// which may write up to seven bytes past a match inside the area's slack.
// Without STORE it only counts, for the part of a stream past the area.
template <bool STORE>
int decode_fast(inflate_state* st, cursor& c, inflate_chunk* out) {
	const uint8_t* ip = c.ip;
	const uint8_t* const iend = c.iend;
	uint64_t hold = c.hold;
	uint32_t nbits = c.nbits;
	uint8_t* const base = out->data;
	uint8_t* op = STORE ? base + out->offset : nullptr;
	uint8_t* const olimit = STORE ? base + out->length - 300 : nullptr;
	size_t off = out->offset;
	const uint32_t* const lt = st->litlen.lookup;
	const uint32_t* const dt = st->dist.lookup;
	constexpr uint32_t lmask = (1u << INFLATE_LITLEN_BITS) - 1;
	constexpr uint32_t dmask = (1u << INFLATE_DIST_BITS) - 1;
	int rc = 0;

#define REFILL()                                       \
	do {                                               \
		hold |= load64(ip) << nbits;                   \
		ip += (63 - nbits) >> 3;                       \
		nbits |= 56;                                   \
	} while (0)
#define LOOKUP_LITLEN(e)                                                              \
	do {                                                                              \
		e = lt[hold & lmask];                                                         \
		if (__builtin_expect(!entry_bits(e), 0))                                      \
			e = walk_code(&st->litlen, litlen_info.v, hold, nbits);                   \
	} while (0)
#define EMIT(e)                                                                       \
	do {                                                                              \
		hold >>= entry_bits(e);                                                       \
		nbits -= entry_bits(e);                                                       \
		if (STORE)                                                                    \
			*op++ = static_cast<uint8_t>(entry_value(e));                             \
		else                                                                          \
			off++;                                                                    \
	} while (0)

	while (iend - ip >= 16 && (STORE ? op <= olimit : off < output_ceiling)) {
		uint32_t e;
		REFILL();
		// Each code is at most 15 bits: after two literals at least 26 of
		// the 56 bits remain, enough for a third or a length with its
		// extra bits.
		LOOKUP_LITLEN(e);
		if (entry_kind(e) == K_LITERAL) {
			EMIT(e);
			LOOKUP_LITLEN(e);
			if (entry_kind(e) == K_LITERAL) {
				EMIT(e);
				LOOKUP_LITLEN(e);
				if (entry_kind(e) == K_LITERAL) {
					EMIT(e);
					continue;
				}
			}
		}
		if (__builtin_expect(entry_kind(e) == K_END, 0)) {
			hold >>= entry_bits(e);
			nbits -= entry_bits(e);
			st->resume = after_block(st);
			break;
		}
		hold >>= entry_bits(e);
		nbits -= entry_bits(e);
		uint32_t extra = entry_kind(e) & 0x0f;
		size_t len = entry_value(e) + low_bits(hold, extra);
		hold >>= extra;
		nbits -= extra;

		REFILL();
		e = dt[hold & dmask];
		if (__builtin_expect(!entry_bits(e), 0))
			e = walk_code(&st->dist, dist_info.v, hold, nbits);
		if (__builtin_expect(entry_kind(e) == K_BAD, 0)) {
			rc = ERR(EINVAL, INFLATE_EINVAL_DISTANCE_CODE);
			break;
		}
		hold >>= entry_bits(e);
		nbits -= entry_bits(e);
		extra = entry_kind(e) & 0x0f;
		size_t dist = entry_value(e) + low_bits(hold, extra);
		hold >>= extra;
		nbits -= extra;

		if (STORE) {
			if (__builtin_expect(dist > static_cast<size_t>(op - base), 0)) {
				rc = ERR(EINVAL, INFLATE_EINVAL_DISTANCE);
				break;
			}
			const uint8_t* src = op - dist;
			uint8_t* const end = op + len;
			if (dist >= 8) {
				do {
					store64(op, load64(src));
					op += 8;
					src += 8;
				} while (op < end);
			} else if (dist == 1) {
				uint64_t v = 0x0101010101010101ull * *src;
				do {
					store64(op, v);
					op += 8;
				} while (op < end);
			} else {
				do
					*op++ = *src++;
				while (op < end);
			}
			op = end;
		} else {
			if (__builtin_expect(dist > off, 0)) {
				rc = ERR(EINVAL, INFLATE_EINVAL_DISTANCE);
				break;
			}
			off += len;
		}
	}
#undef REFILL
#undef LOOKUP_LITLEN
#undef EMIT

	// Whole bytes still in the buffer go back to the input.
	ip -= nbits >> 3;
	nbits &= 7;
	hold &= (1ull << nbits) - 1;
	c.ip = ip;
	c.hold = hold;
	c.nbits = nbits;
	out->offset = STORE ? static_cast<size_t>(op - base) : off;
	return rc;
}

} // namespace

void inflate_init(inflate_state* state, inflate_format format) {
	__builtin_memset(state, 0, sizeof(*state));
	state->format = format;
}

bool inflate_finished(const inflate_state* state) { return state->resume == R_DONE; }

bool inflate_in_progress(const inflate_state* state) {
	return state->resume != R_IDLE && state->resume != R_DONE;
}

int inflate_step(inflate_state* st, inflate_chunk* in, inflate_chunk* out) {
	if (st->resume == R_FAILED)
		return st->error;
	if (st->resume == R_DONE)
		return 0;

	cursor c;
	c.ip = in->data + (in->offset < in->length ? in->offset : in->length);
	c.iend = in->data + in->length;
	c.hold = st->bits;
	c.nbits = st->nbits;
	int rc = 0;

	for (;;) {
		switch (st->resume) {
		case R_IDLE:
			st->resume = st->format == INFLATE_ZLIB ? R_ZLIB_HEADER : R_BLOCK_HEADER;
			continue;

		case R_ZLIB_HEADER: {
			if (!c.need(16))
				goto out;
			uint32_t cmf = c.take(8);
			uint32_t flg = c.take(8);
			// The header check and window size are the image type's business.
			if ((cmf & 0x0f) != 8) {
				rc = ERR(ENOTSUP, INFLATE_ENOTSUP_METHOD);
				goto fail;
			}
			if (flg & 0x20) {
				rc = ERR(ENOTSUP, INFLATE_ENOTSUP_DICTIONARY);
				goto fail;
			}
			st->resume = R_BLOCK_HEADER;
			continue;
		}

		case R_BLOCK_HEADER:
			if (!c.need(3))
				goto out;
			st->header = c.take(3);
			switch (st->header >> 1) {
			case 0:
				st->resume = R_STORED_HEADER;
				break;
			case 1:
				rc = build_fixed(st);
				if (rc)
					goto fail;
				st->resume = R_LITLEN;
				break;
			case 2:
				st->resume = R_TABLE_SIZES;
				break;
			default:
				rc = ERR(ENOTSUP, INFLATE_ENOTSUP_BLOCK);
				goto fail;
			}
			continue;

		case R_STORED_HEADER: {
			c.drop(c.nbits & 7);
			if (!c.need(32))
				goto out;
			uint32_t len = c.take(16);
			uint32_t nlen = c.take(16);
			if (len != (~nlen & 0xffff)) {
				rc = ERR(EINVAL, INFLATE_EINVAL_STORED_LENGTH);
				goto fail;
			}
			st->stored = len;
			st->resume = R_STORED_COPY;
			continue;
		}

		case R_STORED_COPY: {
			if (out->offset > output_ceiling) {
				rc = ERR(EINVAL, INFLATE_EINVAL_SIZE);
				goto fail;
			}
			while (st->stored && c.nbits >= 8) {
				put_byte(out, static_cast<uint8_t>(c.take(8)));
				st->stored--;
			}
			size_t avail = static_cast<size_t>(c.iend - c.ip);
			size_t n = st->stored < avail ? st->stored : avail;
			size_t off = out->offset;
			if (n && off < out->length) {
				size_t room = out->length - off;
				__builtin_memcpy(out->data + off, c.ip, n < room ? n : room);
			}
			out->offset = off + n;
			c.ip += n;
			st->stored -= static_cast<uint32_t>(n);
			if (st->stored)
				goto out;
			st->resume = after_block(st);
			continue;
		}

		case R_TABLE_SIZES:
			if (!c.need(14))
				goto out;
			st->nlitlen = 257 + c.take(5);
			st->ndist = 1 + c.take(5);
			st->ncodelen = 4 + c.take(4);
			st->index = 0;
			st->resume = R_CODELEN_LENGTHS;
			continue;

		case R_CODELEN_LENGTHS:
			while (st->index < st->ncodelen) {
				if (!c.need(3))
					goto out;
				st->lengths[codelen_order[st->index++]] = static_cast<uint8_t>(c.take(3));
			}
			for (uint32_t i = st->ncodelen; i < 19; i++)
				st->lengths[codelen_order[i]] = 0;
			rc = build_table<inflate_dist_table, INFLATE_DIST_BITS>(&st->dist, st->lengths, 19, codelen_info.v);
			if (rc)
				goto fail;
			st->index = 0;
			st->previous = 0;
			st->resume = R_LENGTHS;
			continue;

		case R_LENGTHS: {
			uint32_t total = st->nlitlen + st->ndist;
			while (st->index < total) {
				uint32_t e;
				// Code-length codes are at most 7 bits: always in the lookup.
				while (!(e = decode<inflate_dist_table, INFLATE_DIST_BITS>(&st->dist, codelen_info.v,
						 c.hold, c.nbits))) {
					if (!c.pull())
						goto out;
				}
				uint32_t sym = entry_value(e);
				if (sym < 16) {
					c.drop(entry_bits(e));
					st->lengths[st->index++] = static_cast<uint8_t>(sym);
					st->previous = sym;
					continue;
				}
				uint32_t extra = sym == 16 ? 2 : sym == 17 ? 3 : 7;
				if (!c.need(entry_bits(e) + extra))
					goto out;
				c.drop(entry_bits(e));
				uint32_t count = (sym == 18 ? 11 : 3) + c.take(extra);
				uint32_t value = sym == 16 ? st->previous : 0;
				// Repeats running past the declared count are cut off.
				while (count-- && st->index < total)
					st->lengths[st->index++] = static_cast<uint8_t>(value);
				st->previous = value;
			}
			rc = build_table<inflate_litlen_table, INFLATE_LITLEN_BITS>(&st->litlen, st->lengths,
				st->nlitlen, litlen_info.v);
			if (rc)
				goto fail;
			if (st->ndist == 1) {
				// A lone distance code is taken as two codes of one bit.
				uint8_t two[2] = { 1, 1 };
				rc = build_table<inflate_dist_table, INFLATE_DIST_BITS>(&st->dist, two, 2, dist_info.v);
			} else {
				rc = build_table<inflate_dist_table, INFLATE_DIST_BITS>(&st->dist,
					st->lengths + st->nlitlen, st->ndist, dist_info.v);
			}
			if (rc)
				goto fail;
			st->nlitlen_symbols = st->nlitlen;
			st->ndist_symbols = st->ndist;
			st->resume = R_LITLEN;
			continue;
		}

		case R_LITLEN: {
			// Bits left over from an earlier call must not be given back as
			// bytes by the fast loop: it starts only with less than a byte held.
			if (c.nbits < 8 && c.iend - c.ip >= 16) {
				if (out->offset >= out->length)
					rc = decode_fast<false>(st, c, out);
				else if (out->length - out->offset >= 300)
					rc = decode_fast<true>(st, c, out);
				if (rc)
					goto fail;
				if (st->resume != R_LITLEN)
					continue;
			}
			if (out->offset > output_ceiling) {
				rc = ERR(EINVAL, INFLATE_EINVAL_SIZE);
				goto fail;
			}
			uint32_t e;
			while (!(e = decode_litlen(st, c.hold, c.nbits))) {
				if (!c.pull())
					goto out;
			}
			uint32_t kind = entry_kind(e);
			if (kind == K_LITERAL) {
				c.drop(entry_bits(e));
				put_byte(out, static_cast<uint8_t>(entry_value(e)));
				continue;
			}
			if (kind == K_END) {
				c.drop(entry_bits(e));
				st->resume = after_block(st);
				continue;
			}
			uint32_t extra = kind & 0x0f;
			if (!c.need(entry_bits(e) + extra))
				goto out;
			c.drop(entry_bits(e));
			st->length = entry_value(e) + c.take(extra);
			st->resume = R_DIST;
			continue;
		}

		case R_DIST: {
			uint32_t e;
			while (!(e = decode_dist(st, c.hold, c.nbits))) {
				if (!c.pull())
					goto out;
			}
			if (entry_kind(e) == K_BAD) {
				rc = ERR(EINVAL, INFLATE_EINVAL_DISTANCE_CODE);
				goto fail;
			}
			uint32_t extra = entry_kind(e) & 0x0f;
			if (!c.need(entry_bits(e) + extra))
				goto out;
			c.drop(entry_bits(e));
			size_t dist = entry_value(e) + c.take(extra);
			if (dist > out->offset) {
				rc = ERR(EINVAL, INFLATE_EINVAL_DISTANCE);
				goto fail;
			}
			copy_match(out, dist, st->length);
			st->resume = R_LITLEN;
			continue;
		}

		case R_TRAILER: {
			c.drop(c.nbits & 7);
			if (!c.need(32))
				goto out;
			uint32_t v = c.take(32);
			uint32_t adler = __builtin_bswap32(v);
			// Only a pass that stored the whole output can check it; a
			// measuring pass cannot.
			if (out->offset <= out->length && adler32(out->data, out->offset) != adler) {
				rc = ERR(EINVAL, INFLATE_EINVAL_ADLER);
				goto fail;
			}
			st->resume = R_DONE;
			continue;
		}

		case R_DONE:
			goto out;

		default:
			rc = ERR(EINVAL);
			goto fail;
		}
	}

fail:
	st->error = rc;
	st->resume = R_FAILED;
out:
	st->bits = c.hold;
	st->nbits = c.nbits;
	in->offset = static_cast<size_t>(c.ip - in->data);
	return rc;
}

} // namespace nimb

// TKIP: two-phase per-packet key mixing, ARC4, the CRC-32 integrity check
// value and the Michael message integrity code.
#include "core/crc32.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "crypto/arc4.h"
#include "crypto/digest.h"
#include "crypto/wipe.h"
#include "net/wireless/wpa.h"

namespace nimb {

// Encrypts and decrypts 802.11 frames under one 32-byte key: the first 16 bytes feed the key
// mixing, the other two 8-byte parts key Michael, one for each direction. Both directions run
// wlan_tkip_mix_1() and then wlan_tkip_mix_2() to get an ARC4 key from the frame counter and the
// transmitter address. Sending appends the MIC, then the ICV, and encrypts the lot; receiving
// undoes this and tests both before it returns a frame. The wlan_tkip_state in crypto->priv holds
// the counters and the cached first phase, so frames must be received in rising counter order.
FILE_NUMBER(FILENO_wlan_tkip);

namespace {

constexpr size_t TKIP_IV_LEN = 8, TKIP_MIC_LEN = 8, TKIP_ICV_LEN = 4;

// The TKIP S-box: for each byte x, the AES S-box value s taken twice and
// three times in GF(2^8), as the high and low byte.
struct sbox_table {
	uint16_t v[256];
};
constexpr uint8_t xtime(uint8_t a) { return static_cast<uint8_t>((a << 1) ^ ((a & 0x80) ? 0x1b : 0)); }
constexpr sbox_table make_sbox() {
	// Inverses through powers of the generator 3.
	uint8_t exp[256] = {}, log[256] = {};
	uint8_t x = 1;
	for (int i = 0; i < 255; i++) {
		exp[i] = x;
		log[x] = static_cast<uint8_t>(i);
		x = static_cast<uint8_t>(x ^ xtime(x));
	}
	sbox_table t{};
	for (int i = 0; i < 256; i++) {
		// The inverse of 3^n is 3^(255-n). The % 255 serves i = 1, whose log is 0: index 255 is
		// never filled. Zero has no inverse and maps to itself.
		uint8_t inv = i ? exp[(255 - log[i]) % 255] : 0;
		uint8_t s = inv;
		for (int r = 1; r < 5; r++)
			s ^= static_cast<uint8_t>((inv << r) | (inv >> (8 - r)));
		s ^= 0x63;
		uint8_t s2 = xtime(s);
		// For i = 1 the inverse is 1, the rotations make it 0x1f and the constant 0x7c; doubled
		// 0xf8 and tripled 0x84 give 0xf884, as asserted below.
		t.v[i] = static_cast<uint16_t>((s2 << 8) | (s2 ^ s));
	}
	return t;
}
constexpr sbox_table tkip_sbox = make_sbox();
static_assert(tkip_sbox.v[0] == 0xc6a5 && tkip_sbox.v[1] == 0xf884 && tkip_sbox.v[255] == 0x2c3a);

constexpr uint16_t mk16(uint8_t hi, uint8_t lo) { return static_cast<uint16_t>((hi << 8) | lo); }
constexpr uint16_t rotr1(uint16_t v) { return static_cast<uint16_t>((v >> 1) | (v << 15)); }
inline uint16_t tk16(const uint8_t* tk, int i) { return mk16(tk[2 * i + 1], tk[2 * i]); }

void wlan_tkip_michael_block(uint32_t& l, uint32_t& r) {
	r ^= rol32(l, 17);
	l += r;
	r ^= ((l & 0xff00ff00) >> 8) | ((l & 0x00ff00ff) << 8);
	l += r;
	r ^= rol32(l, 3);
	l += r;
	r ^= ror32(l, 2);
	l += r;
}

// Michael over the pieces given in order, then the padding.
void michael_pieces(const uint8_t* key, const uint8_t* const* parts, const size_t* lens, int count, uint8_t* mic) {
	uint32_t l = load_le32(key), r = load_le32(key + 4);
	uint8_t word[4];
	size_t fill = 0;
	auto feed = [&](uint8_t b) {
		word[fill++] = b;
		if (fill == 4) {
			l ^= load_le32(word);
			wlan_tkip_michael_block(l, r);
			fill = 0;
		}
	};
	for (int p = 0; p < count; p++)
		for (size_t i = 0; i < lens[p]; i++)
			feed(parts[p][i]);
	// An end mark and four zeros follow the message, then zeros up to a whole word: 3 message
	// bytes become 8, and so does an empty message.
	feed(0x5a);
	for (int i = 0; i < 4; i++)
		feed(0);
	while (fill)
		feed(0);
	store_le32(mic, l);
	store_le32(mic + 4, r);
}

// Destination and source of a frame by its direction bits.
void frame_da_sa(const wlan_header* h, const uint8_t** da, const uint8_t** sa) {
	uint16_t fc = wlan_get16(&h->fc);
	*da = (fc & WLAN_FC_TO_DS) ? h->addr3 : h->addr1;
	*sa = (fc & WLAN_FC_FROM_DS) ? h->addr3 : h->addr2;
}

// rsc, if given, sets the receive counter, low 16 bits first; frames at or below it are then
// refused. The send counter is not touched.
int tkip_init(wlan_cipher* crypto, const void* key, int keylen, const void* rsc) {
	auto* st = static_cast<wlan_tkip_state*>(crypto->priv);
	if (keylen != 32)
		return ERR(EINVAL);
	if (rsc) {
		const auto* r = static_cast<const uint8_t*>(rsc);
		st->rx.iv16 = static_cast<uint16_t>(r[0] | (r[1] << 8));
		st->rx.iv32 = load_le32(r + 2);
	}
	memcpy(st->key, key, 32);
	return 0;
}

// ARC4 over the data, the Michael MIC and the ICV as one keystream.
void tkip_crypt(const uint8_t* rc4key, const uint8_t* src, uint8_t* dst, size_t len) {
	arc4_context arc4;
	(void)arc4_setkey(&arc4, rc4key, 16);
	arc4_xor(&arc4, src, dst, len);
	memory_wipe(arc4);
}

// Returns a new buffer and does not free iob. The allocation comes before the counter moves, so a
// failed one uses up no number.
io_buffer* tkip_encrypt(wlan_cipher* crypto, io_buffer* iob) {
	auto* st = static_cast<wlan_tkip_state*>(crypto->priv);
	size_t len = io_buffer_length(iob);
	if (len < WLAN_HDR_LEN)
		return nullptr;
	size_t datalen = len - WLAN_HDR_LEN;
	io_buffer* out = io_buffer_alloc(len + TKIP_IV_LEN + TKIP_MIC_LEN + TKIP_ICV_LEN);
	if (!out)
		return nullptr;
	// A counter value must not serve two frames, as it would repeat the ARC4 key. When the low
	// half wraps from 0xffff to 0, the high half steps and the first phase cached for the old one
	// is dropped.
	if (++st->tx.iv16 == 0) {
		st->tx.iv32++;
		st->tx.valid = 0;
	}
	const uint8_t* src = iob_byte(iob->data);
	const auto* h = reinterpret_cast<const wlan_header*>(src);
	uint8_t rc4key[16];
	wlan_tkip_mix_1(&st->tx, st->key, h->addr2);
	wlan_tkip_mix_2(&st->tx, st->key, rc4key);
	auto* hdr = static_cast<uint8_t*>(io_buffer_put(out, WLAN_HDR_LEN));
	memcpy(hdr, src, WLAN_HDR_LEN);
	wlan_put16(hdr, static_cast<uint16_t>(wlan_get16(hdr) | WLAN_FC_PROTECTED));
	auto* iv = static_cast<uint8_t*>(io_buffer_put(out, TKIP_IV_LEN));
	iv[0] = rc4key[0];
	iv[1] = rc4key[1];
	iv[2] = rc4key[2];
	iv[3] = 0x20;
	store_le32(iv + 4, st->tx.iv32);
	auto* body = static_cast<uint8_t*>(io_buffer_put(out, datalen + TKIP_MIC_LEN + TKIP_ICV_LEN));
	memcpy(body, src + WLAN_HDR_LEN, datalen);
	const uint8_t *da, *sa;
	frame_da_sa(h, &da, &sa);
	// The order matters: the MIC covers the plain data, the ICV covers data and MIC, and only then
	// is all of it encrypted in place.
	wlan_tkip_michael(st->key + 24, da, sa, body, datalen, body + datalen);
	store_le32(body + datalen + TKIP_MIC_LEN, ~crc32_reflected_update(~0u, body, datalen + TKIP_MIC_LEN));
	tkip_crypt(rc4key, body, body, datalen + TKIP_MIC_LEN + TKIP_ICV_LEN);
	memory_wipe(rc4key);
	return out;
}

io_buffer* tkip_decrypt(wlan_cipher* crypto, io_buffer* iob) {
	auto* st = static_cast<wlan_tkip_state*>(crypto->priv);
	size_t len = io_buffer_length(iob);
	// Without this check the subtraction below would wrap for a short frame. A frame with no data
	// at all still passes.
	if (len < WLAN_HDR_LEN + TKIP_IV_LEN + TKIP_MIC_LEN + TKIP_ICV_LEN)
		return nullptr;
	size_t datalen = len - WLAN_HDR_LEN - TKIP_IV_LEN - TKIP_MIC_LEN - TKIP_ICV_LEN;
	const uint8_t* src = iob_byte(iob->data);
	const auto* h = reinterpret_cast<const wlan_header*>(src);
	const uint8_t* iv = src + WLAN_HDR_LEN;
	uint16_t iv16 = mk16(iv[0], iv[2]);
	uint32_t iv32 = load_le32(iv + 4);
	// Compares both halves as one 48-bit number and refuses equality too: after 1:0x0005, 1:0x0005
	// is dropped while 1:0x0006 and 2:0x0000 pass.
	if (iv32 < st->rx.iv32 || (iv32 == st->rx.iv32 && iv16 <= st->rx.iv16))
		return nullptr;
	io_buffer* out = io_buffer_alloc(len - TKIP_IV_LEN);
	if (!out)
		return nullptr;
	// The key mixing runs on a copy: the counter moves only once the frame
	// has proved itself.
	wlan_tkip_phase1 p1 = st->rx;
	// wlan_tkip_mix_1() compares only the address, so a changed high half has to invalidate the
	// cached words here.
	if (p1.iv32 != iv32)
		p1.valid = 0;
	p1.iv32 = iv32;
	p1.iv16 = iv16;
	uint8_t rc4key[16];
	wlan_tkip_mix_1(&p1, st->key, h->addr2);
	wlan_tkip_mix_2(&p1, st->key, rc4key);
	auto* hdr = static_cast<uint8_t*>(io_buffer_put(out, WLAN_HDR_LEN));
	memcpy(hdr, src, WLAN_HDR_LEN);
	wlan_put16(hdr, static_cast<uint16_t>(wlan_get16(hdr) & ~WLAN_FC_PROTECTED));
	auto* body = static_cast<uint8_t*>(io_buffer_put(out, datalen + TKIP_MIC_LEN + TKIP_ICV_LEN));
	tkip_crypt(rc4key, iv + TKIP_IV_LEN, body, datalen + TKIP_MIC_LEN + TKIP_ICV_LEN);
	memory_wipe(rc4key);
	uint32_t icv = ~crc32_reflected_update(~0u, body, datalen + TKIP_MIC_LEN);
	bool icv_ok = load_le32(body + datalen + TKIP_MIC_LEN) == icv;
	uint8_t mic[TKIP_MIC_LEN];
	const uint8_t *da, *sa;
	frame_da_sa(h, &da, &sa);
	wlan_tkip_michael(st->key + 16, da, sa, body, datalen, mic);
	// Gathers all differences without an early exit, so the loop's time does not tell how many
	// bytes matched.
	uint8_t diff = 0;
	for (size_t i = 0; i < TKIP_MIC_LEN; i++)
		diff |= static_cast<uint8_t>(mic[i] ^ body[datalen + i]);
	if (!icv_ok || diff) {
		memory_wipe(body, datalen + TKIP_MIC_LEN + TKIP_ICV_LEN);
		io_buffer_free(out);
		// A frame whose ICV holds but whose MIC does not is a forgery
		// attempt the access point has to hear of.
		if (icv_ok) {
			st->mic_failures++;
			wlan_wpa_mic_failure(crypto);
		}
		return nullptr;
	}
	io_buffer_unput(out, TKIP_MIC_LEN + TKIP_ICV_LEN);
	st->rx = p1;
	return out;
}

} // namespace

// Looks up both bytes and swaps the high byte's entry before joining them, so one table does for
// both: 0 gives 0xc6a5 ^ 0xa5c6 = 0x6363.
uint16_t wlan_tkip_sbox(uint16_t v) {
	uint16_t hi = tkip_sbox.v[v >> 8];
	return static_cast<uint16_t>(tkip_sbox.v[v & 0xff] ^ static_cast<uint16_t>((hi >> 8) | (hi << 8)));
}

// The result does not depend on iv16, so one run can serve up to 65536 frames. The caller must
// clear valid when it changes iv32.
void wlan_tkip_mix_1(wlan_tkip_phase1* cache, const uint8_t* tk, const uint8_t* ta) {
	if (cache->valid && memcmp(cache->ta, ta, 6) == 0)
		return;
	memcpy(cache->ta, ta, 6);
	uint16_t* p = cache->ttak;
	p[0] = static_cast<uint16_t>(cache->iv32);
	p[1] = static_cast<uint16_t>(cache->iv32 >> 16);
	p[2] = mk16(ta[1], ta[0]);
	p[3] = mk16(ta[3], ta[2]);
	p[4] = mk16(ta[5], ta[4]);
	// j alternates between 0 and 2, so even and odd rounds draw on different key words and two
	// rounds use all 16 bytes.
	for (int i = 0; i < 8; i++) {
		int j = 2 * (i & 1);
		p[0] = static_cast<uint16_t>(p[0] + wlan_tkip_sbox(p[4] ^ mk16(tk[1 + j], tk[0 + j])));
		p[1] = static_cast<uint16_t>(p[1] + wlan_tkip_sbox(p[0] ^ mk16(tk[5 + j], tk[4 + j])));
		p[2] = static_cast<uint16_t>(p[2] + wlan_tkip_sbox(p[1] ^ mk16(tk[9 + j], tk[8 + j])));
		p[3] = static_cast<uint16_t>(p[3] + wlan_tkip_sbox(p[2] ^ mk16(tk[13 + j], tk[12 + j])));
		p[4] = static_cast<uint16_t>(p[4] + wlan_tkip_sbox(p[3] ^ mk16(tk[1 + j], tk[0 + j])) + i);
	}
	cache->valid = 1;
}

void wlan_tkip_mix_2(const wlan_tkip_phase1* cache, const uint8_t* tk, uint8_t* rc4key) {
	uint16_t p[6];
	memcpy(p, cache->ttak, sizeof(cache->ttak));
	uint16_t iv16 = cache->iv16;
	p[5] = static_cast<uint16_t>(p[4] + iv16);
	for (int i = 0; i < 6; i++)
		p[i] = static_cast<uint16_t>(p[i] + wlan_tkip_sbox(p[(i + 5) % 6] ^ tk16(tk, i)));
	p[0] = static_cast<uint16_t>(p[0] + rotr1(p[5] ^ tk16(tk, 6)));
	p[1] = static_cast<uint16_t>(p[1] + rotr1(p[0] ^ tk16(tk, 7)));
	for (int i = 2; i < 6; i++)
		p[i] = static_cast<uint16_t>(p[i] + rotr1(p[i - 1]));
	rc4key[0] = static_cast<uint8_t>(iv16 >> 8);
	// Made from the high counter byte with bit 5 set and bit 7 cleared: 0x00 gives 0x20, 0xff
	// gives 0x7f. tkip_encrypt() sends these first three bytes in clear as the IV.
	rc4key[1] = static_cast<uint8_t>(((iv16 >> 8) | 0x20) & 0x7f);
	rc4key[2] = static_cast<uint8_t>(iv16);
	rc4key[3] = static_cast<uint8_t>((p[5] ^ tk16(tk, 0)) >> 1);
	for (int i = 0; i < 6; i++) {
		rc4key[4 + 2 * i] = static_cast<uint8_t>(p[i]);
		rc4key[5 + 2 * i] = static_cast<uint8_t>(p[i] >> 8);
	}
	memory_wipe(p, sizeof(p));
}

void wlan_tkip_michael_raw(const uint8_t* key, const uint8_t* msg, size_t len, uint8_t* mic) {
	const uint8_t* parts[] = { msg };
	const size_t lens[] = { len };
	michael_pieces(key, parts, lens, 1, mic);
}

void wlan_tkip_michael(const uint8_t* key, const uint8_t* da, const uint8_t* sa, const uint8_t* data, size_t len,
	uint8_t* mic) {
	// Both addresses and these four zeros form a 16-byte head, so a changed address fails the
	// check as changed data would.
	const uint8_t priority[4] = { 0, 0, 0, 0 };
	const uint8_t* parts[] = { da, sa, priority, data };
	const size_t lens[] = { 6, 6, 4, len };
	michael_pieces(key, parts, lens, 4, mic);
}

TABLE_ENTRY(wlan_ciphers, WLAN_CIPHER_KEY_TKIP) wlan_cipher wlan_tkip = {
	WLAN_CRYPT_TKIP, tkip_init, tkip_encrypt, tkip_decrypt, sizeof(wlan_tkip_state), nullptr,
};

} // namespace nimb

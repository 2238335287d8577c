// CCMP: AES-128 in CCM mode (8-byte MIC, 2-byte length, 13-byte nonce)
// over 802.11 data frames.
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/util.h"
#include "crypto/aes.h"
#include "crypto/aes_wrap.h"
#include "crypto/wipe.h"
#include "net/wireless/wpa.h"

namespace nimb {

// Turns plain data frames into CCMP frames and back, and unwraps the AES-wrapped key data of key
// frames. ccmp_init loads the key and the starting receive number into a wlan_ccmp_state, which
// encryption and decryption then share. Both directions build the same nonce and AAD in
// ccmp_nonce_aad and run the same two passes in opposite order: the sender MACs the plaintext and
// then encrypts, the receiver decrypts and then MACs the result. Each returns a new buffer or null
// and leaves its input buffer unfreed.
FILE_NUMBER(FILENO_wlan_ccmp);

// The key data of a version 2 (AES) key frame: RFC 3394 unwrap in place.
// The standard unwrap handles 2 to 42 blocks of key, so shorter or longer
// key data is refused before it is touched.
int wlan_wpa_unwrap_aes(const void* kek, const void*, void* msg, uint16_t* len) {
	// The count includes the 8-byte integrity block that wrapping adds, hence the + 1 on both
	// limits. With *len 24, n is 3, two key blocks are unwrapped and *len becomes 16.
	size_t n = *len / 8;
	if (*len % 8 != 0 || n < AES_UNWRAP_MIN_BLOCKS + 1 || n > AES_UNWRAP_MAX_BLOCKS + 1)
		return ERR(EINVAL);
	if (aes_key_unwrap(kek, msg, msg, n - 1) != 0)
		return ERR(EINVAL, 1);
	*len = static_cast<uint16_t>(*len - 8);
	return 0;
}

namespace {

constexpr size_t CCMP_HDR_LEN = 8, CCMP_MIC_LEN = 8, CCMP_NONCE_LEN = 13, CCMP_AAD_LEN = 22;
constexpr uint64_t PN_MASK = 0xffffffffffffull;

// x carries the running MAC from block to block. A len below 16 leaves the tail of x as it was,
// which equals zero padding.
void wlan_ccmp_cbc_mac_block(aes_context* aes, uint8_t* x, const uint8_t* data, size_t len) {
	for (size_t i = 0; i < len; i++)
		x[i] ^= data[i];
	aes_encrypt(aes, x, x, AES_BLOCK_SIZE);
}

// The nonce (priority 0, the transmitter, the PN high byte first) and the
// AAD of a frame's header.
void ccmp_nonce_aad(const uint8_t* hdr, uint64_t pn, uint8_t* nonce, uint8_t* aad) {
	const auto* h = reinterpret_cast<const wlan_header*>(hdr);
	nonce[0] = 0;
	memcpy(nonce + 1, h->addr2, 6);
	for (int i = 0; i < 6; i++)
		nonce[7 + i] = static_cast<uint8_t>(pn >> (8 * (5 - i)));
	uint16_t fc = wlan_get16(hdr);
	// Subtype bits 4 to 6, retry, power management and more data are left out of the MAC, since
	// they may differ when a frame is sent again. Protected is forced on so that both ends hash
	// the same value.
	fc = static_cast<uint16_t>((fc & ~(0x0070 | 0x0800 | 0x1000 | 0x2000)) | WLAN_FC_PROTECTED);
	wlan_put16(aad, fc);
	// Copies three 6-byte addresses at once, so they must lie back to back in the header.
	memcpy(aad + 2, h->addr1, 18);
	// Only the fragment number, the low four bits, is authenticated; the sequence number is masked
	// to zero.
	wlan_put16(aad + 20, static_cast<uint16_t>(wlan_get16(hdr + 22) & 0x000f));
}

int ccmp_init(wlan_cipher* crypto, const void* key, int keylen, const void* rsc) {
	auto* st = static_cast<wlan_ccmp_state*>(crypto->priv);
	if (keylen != 16)
		return ERR(EINVAL);
	if (rsc) {
		const auto* r = static_cast<const uint8_t*>(rsc);
		// rsc holds the number low byte first, so the loop runs from byte 5 down: 01 02 00 00 00
		// 00 gives 0x0201.
		st->rx_pn = 0;
		for (int i = 5; i >= 0; i--)
			st->rx_pn = (st->rx_pn << 8) | r[i];
	}
	return aes_setkey(&st->aes, key, 16);
}

io_buffer* ccmp_encrypt(wlan_cipher* crypto, io_buffer* iob) {
	auto* st = static_cast<wlan_ccmp_state*>(crypto->priv);
	size_t len = io_buffer_length(iob);
	if (len < WLAN_HDR_LEN)
		return nullptr;
	size_t datalen = len - WLAN_HDR_LEN;
	io_buffer* out = io_buffer_alloc(len + CCMP_HDR_LEN + CCMP_MIC_LEN);
	if (!out)
		return nullptr;
	// Advancing before use makes the first frame after a zeroed state carry 1; the receiver's test
	// would refuse 0.
	uint64_t pn = st->tx_pn = (st->tx_pn + 1) & PN_MASK;
	const uint8_t* src = iob_byte(iob->data);
	auto* hdr = static_cast<uint8_t*>(io_buffer_put(out, WLAN_HDR_LEN));
	memcpy(hdr, src, WLAN_HDR_LEN);
	wlan_put16(hdr, static_cast<uint16_t>(wlan_get16(hdr) | WLAN_FC_PROTECTED));
	auto* ch = static_cast<uint8_t*>(io_buffer_put(out, CCMP_HDR_LEN));
	// The number is split around two fixed bytes: 0x060504030201 is sent as 01 02 00 20 03 04 05
	// 06.
	ch[0] = static_cast<uint8_t>(pn);
	ch[1] = static_cast<uint8_t>(pn >> 8);
	ch[2] = 0;
	ch[3] = 0x20;
	for (int i = 0; i < 4; i++)
		ch[4 + i] = static_cast<uint8_t>(pn >> (16 + 8 * i));
	uint8_t nonce[CCMP_NONCE_LEN], aad[CCMP_AAD_LEN], mic[CCMP_MIC_LEN];
	ccmp_nonce_aad(hdr, pn, nonce, aad);
	wlan_ccmp_cbc_mac(&st->aes, nonce, src + WLAN_HDR_LEN, datalen, aad, sizeof(aad), mic);
	auto* data = static_cast<uint8_t*>(io_buffer_put(out, datalen));
	auto* tag = static_cast<uint8_t*>(io_buffer_put(out, CCMP_MIC_LEN));
	wlan_ccmp_ctr_xor(&st->aes, nonce, src + WLAN_HDR_LEN, data, datalen, mic, tag);
	return out;
}

io_buffer* ccmp_decrypt(wlan_cipher* crypto, io_buffer* iob) {
	auto* st = static_cast<wlan_ccmp_state*>(crypto->priv);
	size_t len = io_buffer_length(iob);
	if (len < WLAN_HDR_LEN + CCMP_HDR_LEN + CCMP_MIC_LEN)
		return nullptr;
	size_t datalen = len - WLAN_HDR_LEN - CCMP_HDR_LEN - CCMP_MIC_LEN;
	const uint8_t* src = iob_byte(iob->data);
	const uint8_t* ch = src + WLAN_HDR_LEN;
	uint64_t pn = 0;
	for (int i = 3; i >= 0; i--)
		pn = (pn << 8) | ch[4 + i];
	pn = (pn << 16) | static_cast<uint64_t>(ch[1]) << 8 | ch[0];
	// Numbers must strictly rise, so a repeated or older frame is dropped before any decryption.
	if (pn <= st->rx_pn)
		return nullptr;
	io_buffer* out = io_buffer_alloc(len - CCMP_HDR_LEN - CCMP_MIC_LEN);
	if (!out)
		return nullptr;
	auto* hdr = static_cast<uint8_t*>(io_buffer_put(out, WLAN_HDR_LEN));
	memcpy(hdr, src, WLAN_HDR_LEN);
	uint8_t nonce[CCMP_NONCE_LEN], aad[CCMP_AAD_LEN], mic[CCMP_MIC_LEN], want[CCMP_MIC_LEN];
	ccmp_nonce_aad(src, pn, nonce, aad);
	wlan_put16(hdr, static_cast<uint16_t>(wlan_get16(hdr) & ~WLAN_FC_PROTECTED));
	auto* data = static_cast<uint8_t*>(io_buffer_put(out, datalen));
	wlan_ccmp_ctr_xor(&st->aes, nonce, ch + CCMP_HDR_LEN, data, datalen, ch + CCMP_HDR_LEN + datalen, mic);
	wlan_ccmp_cbc_mac(&st->aes, nonce, data, datalen, aad, sizeof(aad), want);
	// Differences are gathered over the whole MIC instead of stopping at the first, so the time
	// taken does not show how many bytes matched.
	uint8_t diff = 0;
	for (size_t i = 0; i < CCMP_MIC_LEN; i++)
		diff |= static_cast<uint8_t>(mic[i] ^ want[i]);
	if (diff) {
		// Plaintext that failed authentication is erased before its memory goes back to the heap.
		memory_wipe(data, datalen);
		io_buffer_free(out);
		return nullptr;
	}
	// Moved on only once the MIC matches; otherwise a forged frame with a high number would make
	// later genuine ones look old.
	st->rx_pn = pn;
	return out;
}

} // namespace

void wlan_ccmp_cbc_mac(aes_context* aes, const uint8_t* nonce, const uint8_t* data, size_t len,
	const uint8_t* aad, size_t aad_len, uint8_t* mic) {
	uint8_t x[AES_BLOCK_SIZE];
	// The CCM flags byte: 0x40 for AAD present, 0x18 for an 8-byte MIC and 0x01 for a 2-byte
	// length.
	x[0] = 0x59;
	memcpy(x + 1, nonce, CCMP_NONCE_LEN);
	x[14] = static_cast<uint8_t>(len >> 8);
	x[15] = static_cast<uint8_t>(len);
	aes_encrypt(aes, x, x, AES_BLOCK_SIZE);
	// The AAD behind its 16-bit length, zero-padded to whole blocks.
	uint8_t block[AES_BLOCK_SIZE] = {};
	block[0] = static_cast<uint8_t>(aad_len >> 8);
	block[1] = static_cast<uint8_t>(aad_len);
	// The two length bytes share the first block with the AAD. For 22 bytes, 14 fit there and 8 go
	// into a second block, flushed after the loop.
	size_t fill = 2;
	for (size_t i = 0; i < aad_len; i++) {
		block[fill++] = aad[i];
		if (fill == AES_BLOCK_SIZE) {
			wlan_ccmp_cbc_mac_block(aes, x, block, AES_BLOCK_SIZE);
			memset(block, 0, sizeof(block));
			fill = 0;
		}
	}
	if (fill)
		wlan_ccmp_cbc_mac_block(aes, x, block, AES_BLOCK_SIZE);
	for (size_t off = 0; off < len; off += AES_BLOCK_SIZE) {
		memset(block, 0, sizeof(block));
		memcpy(block, data + off, min(len - off, AES_BLOCK_SIZE));
		wlan_ccmp_cbc_mac_block(aes, x, block, AES_BLOCK_SIZE);
	}
	memcpy(mic, x, CCMP_MIC_LEN);
}

void wlan_ccmp_ctr_xor(aes_context* aes, const uint8_t* nonce, const uint8_t* src, uint8_t* dst, size_t len,
	const uint8_t* mic_in, uint8_t* mic_out) {
	uint8_t a[AES_BLOCK_SIZE], s[AES_BLOCK_SIZE];
	a[0] = 0x01;
	memcpy(a + 1, nonce, CCMP_NONCE_LEN);
	// Counter 0 is reserved for the MIC, so data starts at 1; using a keystream block twice would
	// expose the XOR of what it covers.
	size_t counter = 1;
	for (size_t off = 0; off < len; off += AES_BLOCK_SIZE, counter++) {
		a[14] = static_cast<uint8_t>(counter >> 8);
		a[15] = static_cast<uint8_t>(counter);
		aes_encrypt(aes, a, s, AES_BLOCK_SIZE);
		size_t n = min(len - off, AES_BLOCK_SIZE);
		for (size_t i = 0; i < n; i++)
			dst[off + i] = src[off + i] ^ s[i];
	}
	a[14] = a[15] = 0;
	aes_encrypt(aes, a, s, AES_BLOCK_SIZE);
	for (size_t i = 0; i < CCMP_MIC_LEN; i++)
		mic_out[i] = mic_in[i] ^ s[i];
}

// This entry is a template: wlan_sec_install copies it and points the copy's priv at a state area
// of the size given here.
TABLE_ENTRY(wlan_ciphers, WLAN_CIPHER_KEY_CCMP) wlan_cipher wlan_ccmp = {
	WLAN_CRYPT_CCMP, ccmp_init, ccmp_encrypt, ccmp_decrypt, sizeof(wlan_ccmp_state), nullptr,
};

} // namespace nimb

// The supplicant side of the WPA key handshakes: the 4-way handshake
// that derives the pairwise transient key from a pairwise master key, and
// the group-key handshake.  Each step is taken only in the state it
// belongs to and only once its MIC held under the key of this very
// handshake; replay counters only move forward.
#include "net/wireless/wpa.h"

#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "core/timer.h"
#include "crypto/arc4.h"
#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/rbg.h"
#include "crypto/sha1.h"
#include "crypto/sha1_prf.h"
#include "crypto/wipe.h"
#include "net/byteorder.h"
#include "net/eapol.h"
#include "net/netdevice.h"

namespace nimb {

// Answers the access point's EAPOL-Key frames and turns a pairwise master key into installed
// pairwise and group keys. wlan_wpa_begin() links a context for a device; key_rx() then checks
// each frame's length, sender, state, MIC and replay counter, decrypts the key data and picks a
// handler; wlan_wpa_end() unlinks and wipes the context. The context carries nonces, keys and
// counters between messages, and its state goes from BEGUN to WORKING at message 1 and to READY
// after message 3. The TKIP cipher calls in through wlan_wpa_mic_failure(), which may report the
// failure and end the association.
FILE_NUMBER(FILENO_wpa);

namespace {

constexpr uint64_t REPLAY_NONE = ~0ull;
constexpr uint8_t IE_RSN = 0x30, IE_VENDOR = 0xdd;
constexpr uint8_t gtk_kde_oui[4] = { 0x00, 0x0f, 0xac, 0x01 };
// Room for the 802.11 header, LLC/SNAP and the EAPOL header.
constexpr size_t KEY_FRAME_HEADROOM = 68;
// Both forms come to 24 bytes. RSN: 2 head, 2 version, 4 group, 2 + 4 pairwise, 2 + 4 key
// management, 2 + 2 trailing. The WPA form has 4 bytes of vendor id in place of the trailing
// fields.
constexpr size_t OWN_IE_LEN = 24;
// Reason code of a Michael MIC failure.
constexpr uint16_t REASON_MIC_FAILURE = 14;

constinit list_head wlan_wpa_contexts = LIST_HEAD_INIT(wlan_wpa_contexts);

void hmac_digest(const digest_algorithm* digest, const void* kck, const void* msg, size_t len, uint8_t* out) {
	alignas(8) uint8_t ctx[DIGEST_MAX_CONTEXT_SIZE];
	uint8_t key[DIGEST_MAX_SIZE] = {};
	memcpy(key, kck, 16);
	size_t keylen = 16;
	hmac_begin(digest, ctx, key, &keylen);
	digest->update(ctx, msg, len);
	hmac_end(digest, ctx, key, &keylen, out);
	memory_wipe(ctx, sizeof(ctx));
	memory_wipe(key);
}

void wlan_wpa_mic_sha1(const void* kck, const void* msg, size_t len, void* mic) {
	uint8_t out[SHA1_DIGEST_SIZE];
	hmac_digest(&sha1_algorithm, kck, msg, len, out);
	memcpy(mic, out, 16);
}

void wlan_wpa_mic_md5(const void* kck, const void* msg, size_t len, void* mic) {
	uint8_t out[MD5_DIGEST_SIZE];
	hmac_digest(&md5_algorithm, kck, msg, len, out);
	memcpy(mic, out, 16);
}

// The ARC4 key is the frame's 16-byte IV followed by the KEK, and the first 256 bytes of keystream
// are thrown away. Decrypts in place and leaves *len as it is, unlike the AES unwrap.
int wlan_wpa_decrypt_arc4(const void* kek, const void* iv, void* msg, uint16_t* len) {
	uint8_t key[32];
	memcpy(key, iv, 16);
	memcpy(key + 16, kek, 16);
	int rc = arc4_discard_crypt(key, sizeof(key), 256, msg, msg, *len);
	memory_wipe(key);
	return rc;
}

constexpr wpa_key_protection wpa_key_protections[] = {
	{ 2, wlan_wpa_mic_sha1, wlan_wpa_unwrap_aes },
	{ 1, wlan_wpa_mic_md5, wlan_wpa_decrypt_arc4 },
};

bool cipher_known(int crypt) {
	for_each_table_entry(c, wlan_ciphers)
		if (static_cast<int>(c->type) == crypt)
			return true;
	return false;
}

void put_suite(uint8_t* p, uint32_t suite) {
	p[0] = static_cast<uint8_t>(suite >> 24);
	p[1] = static_cast<uint8_t>(suite >> 16);
	p[2] = static_cast<uint8_t>(suite >> 8);
	p[3] = static_cast<uint8_t>(suite);
}

// The RSN or WPA element of the network being joined.
const uint8_t* joined_ie(wlan_device* dev, int* is_rsn, const uint8_t** end) {
	wlan_network* net = dev->associating;
	if (!net || !net->beacon || io_buffer_length(net->beacon) < WLAN_BEACON_IE_OFFSET)
		return nullptr;
	const uint8_t* frame = iob_byte(net->beacon->data);
	return wlan_sec_find_ie(frame + WLAN_BEACON_IE_OFFSET, frame + io_buffer_length(net->beacon), is_rsn, end);
}

wlan_wpa_ctx* context_of(wlan_device* dev) {
	list_for_each_entry(ctx, &wlan_wpa_contexts, wlan_wpa_ctx, list)
		if (ctx->dev == dev)
			return ctx;
	return nullptr;
}

uint8_t* kck(wlan_wpa_ctx* ctx) { return ctx->ptk; }
uint8_t* kek(wlan_wpa_ctx* ctx) { return ctx->ptk + 16; }
uint8_t* tk(wlan_wpa_ctx* ctx) { return ctx->ptk + 32; }

// Returns a zeroed descriptor with room for datalen bytes after it, which the caller still has to
// io_buffer_put(). The headroom lets headers be pushed in front later.
io_buffer* wlan_wpa_new_key_frame(size_t datalen) {
	io_buffer* iob = io_buffer_alloc(KEY_FRAME_HEADROOM + sizeof(eapol_key_pkt) + datalen);
	if (!iob)
		return nullptr;
	io_buffer_reserve(iob, KEY_FRAME_HEADROOM);
	memset(io_buffer_put(iob, sizeof(eapol_key_pkt)), 0, sizeof(eapol_key_pkt));
	return iob;
}

// The descriptor is in host order here and goes out in network order.
int wlan_wpa_send_key(io_buffer* iob, wlan_wpa_ctx* ctx, const wpa_key_protection* prot) {
	auto* pkt = static_cast<eapol_key_pkt*>(iob->data);
	pkt->info = htons(pkt->info);
	pkt->keysize = htons(pkt->keysize);
	pkt->datalen = htons(pkt->datalen);
	pkt->replay = __builtin_bswap64(pkt->replay);
	memset(pkt->mic, 0, sizeof(pkt->mic));
	size_t body = io_buffer_length(iob);
	auto* eapol = static_cast<uint8_t*>(io_buffer_push(iob, EAPOL_HDR_LEN));
	eapol[0] = 1;
	eapol[1] = EAPOL_TYPE_KEY;
	eapol[2] = static_cast<uint8_t>(body >> 8);
	eapol[3] = static_cast<uint8_t>(body);
	// The MIC covers the whole frame from the EAPOL header on, with its own field zero and the
	// other fields final, so it has to be computed last.
	if (prot) {
		uint8_t mic[16];
		prot->mic(kck(ctx), iob->data, io_buffer_length(iob), mic);
		memcpy(eapol + EAPOL_HDR_LEN + offsetof(eapol_key_pkt, mic), mic, 16);
	}
	wlan_device* dev = ctx->dev;
	return net_send_packet(iob, dev->netdev, &eapol_protocol, dev->bssid, dev->netdev->ll_addr);
}

int wlan_wpa_send_reply(wlan_wpa_ctx* ctx, const eapol_key_pkt* pkt, int is_rsn, const wpa_key_protection* prot) {
	io_buffer* iob = wlan_wpa_new_key_frame(0);
	if (!iob)
		return ERR(ENOMEM);
	auto* reply = static_cast<eapol_key_pkt*>(iob->data);
	*reply = *pkt;
	// The MIC bit is kept from the request. Message 3 with info 0x13ca is thus answered with
	// 0x030a: install, ack and encrypted (0x10c0) are gone.
	reply->info = static_cast<uint16_t>(pkt->info &
		~(EAPOL_KEY_INFO_INSTALL | EAPOL_KEY_INFO_ACK | EAPOL_KEY_INFO_ENCRYPTED));
	if (is_rsn)
		reply->keysize = 0;
	memset(reply->nonce, 0, sizeof(reply->nonce));
	memset(reply->iv, 0, sizeof(reply->iv));
	reply->datalen = 0;
	return wlan_wpa_send_key(iob, ctx, prot);
}

// The GTK key data element: a vendor element 00-0F-AC type 1, its two
// key-id bytes, then the key.  The walk stays inside the key data.
int wlan_wpa_install_gtk(wlan_wpa_ctx* ctx, const uint8_t* data, const uint8_t* end, const uint8_t* rsc) {
	const uint8_t* kde = nullptr;
	// The first test must come before p[1] is read, and the second keeps the whole element inside
	// the data; a cut-off element ends the walk.
	for (const uint8_t* p = data; end - p >= 2 && end - p >= 2 + p[1]; p += 2 + p[1]) {
		if (p[0] == IE_VENDOR && p[1] >= 4 && memcmp(p + 2, gtk_kde_oui, 4) == 0) {
			kde = p;
			break;
		}
	}
	if (!kde)
		return ERR(ENOENT, 1);
	// Four bytes of id and two of key id come before the key: a length byte of 22 means a 16-byte
	// key, and 38 the longest allowed, 32 bytes.
	if (kde[1] < 6 || kde[1] - 6 > 32)
		return ERR(EINVAL, 3);
	size_t len = kde[1] - 6u;
	memcpy(ctx->gtk, kde + 8, len);
	return wlan_sec_install(&ctx->dev->gcrypto, ctx->gcrypt, ctx->gtk, static_cast<int>(len), rsc);
}

// With no counter seen yet even 0 passes; afterwards an equal counter counts as a repeat.
bool replay_newer(uint64_t counter, uint64_t last) { return last == REPLAY_NONE || counter > last; }

int handle_msg1(wlan_wpa_ctx* ctx, const eapol_key_pkt* pkt, int is_rsn, const wpa_key_protection* prot) {
	wlan_device* dev = ctx->dev;
	// (Preparing another network drops our element before it ends the
	// handshake of the last.)
	if (ctx->state == WLAN_WPA_NONE || !dev->rsn_ie)
		return ERR(EINVAL, 4);
	// A handshake in progress restarts with the new ANonce; one that is
	// complete starts over as the access point asks.
	if (!ctx->have_snonce) {
		// A repeated message 1 gets the same SNonce until message 3 completes the handshake, so a
		// repeat with the same ANonce leads to the same PTK.
		int rc = rbg_generate(nullptr, 0, false, ctx->snonce, sizeof(ctx->snonce));
		if (rc != 0)
			return rc;
		ctx->have_snonce = 1;
	}
	ctx->state = WLAN_WPA_WORKING;
	ctx->msg1_replay = pkt->replay;
	memcpy(ctx->anonce, pkt->nonce, sizeof(ctx->anonce));
	// Derived before the reply is sent, because the reply's MIC is already keyed with the new KCK.
	wlan_wpa_derive_ptk(ctx->pmk, static_cast<size_t>(ctx->pmk_len), dev->bssid, dev->netdev->ll_addr, ctx->anonce,
		ctx->snonce, ctx->ptk, sizeof(ctx->ptk));
	size_t ielen = 2u + dev->rsn_ie[1];
	io_buffer* iob = wlan_wpa_new_key_frame(ielen);
	if (!iob)
		return ERR(ENOMEM);
	auto* reply = static_cast<eapol_key_pkt*>(iob->data);
	*reply = *pkt;
	// Info 0x008a becomes 0x010a: the ack bit goes and the MIC bit comes, since there is now a key
	// to compute one with.
	reply->info = static_cast<uint16_t>((pkt->info & ~EAPOL_KEY_INFO_ACK) | EAPOL_KEY_INFO_MIC);
	if (is_rsn)
		reply->keysize = 0;
	memcpy(reply->nonce, ctx->snonce, sizeof(reply->nonce));
	memset(reply->mic, 0, sizeof(reply->mic));
	reply->datalen = static_cast<uint16_t>(ielen);
	memcpy(io_buffer_put(iob, ielen), dev->rsn_ie, ielen);
	return wlan_wpa_send_key(iob, ctx, prot);
}

int handle_msg3(wlan_wpa_ctx* ctx, const eapol_key_pkt* pkt, uint8_t* data, int is_rsn,
	const wpa_key_protection* prot) {
	wlan_device* dev = ctx->dev;
	const uint8_t* end = data + pkt->datalen;
	// Message 3 must repeat the ANonce the PTK was derived from. Its MIC has already held, so a
	// mismatch here and the failures below end the connection instead of just dropping the frame.
	if (memcmp(pkt->nonce, ctx->anonce, sizeof(ctx->anonce)) != 0) {
		wlan_deauthenticate(dev, ERR(EACCES, 1));
		return ERR(EACCES, 1);
	}
	int ie_rsn = 0;
	const uint8_t* ie_end = nullptr;
	const uint8_t* ie = wlan_sec_find_ie(data, end, &ie_rsn, &ie_end);
	// The element has to match, byte for byte, the one wlan_wpa_begin() saved from the beacon.
	// That one came without a MIC, so an altered beacon shows up here.
	if (!ie || ie_rsn != ctx->ap_rsn_is_rsn || ie_end - ie != ctx->ap_rsn_ie_len ||
		memcmp(ie, ctx->ap_rsn_ie, static_cast<size_t>(ctx->ap_rsn_ie_len)) != 0) {
		wlan_deauthenticate(dev, ERR(EACCES, 2));
		return ERR(EACCES, 2);
	}
	// A second element of the same kind says what the network uses.
	int next_rsn = 0;
	const uint8_t* next_end = nullptr;
	const uint8_t* next = wlan_sec_find_ie(ie_end, end, &next_rsn, &next_end);
	if (next && next_rsn == ie_rsn && dev->associating) {
		int secprot, crypt;
		if (wlan_sec_detect_ie(next_rsn, next, next_end, &secprot, &crypt) == 0) {
			dev->associating->handshaking = secprot;
			dev->associating->crypto = crypt;
			ctx->crypt = crypt;
		}
		ie = next;
		ie_end = next_end;
	}
	if (ie_end - ie < 6) {
		wlan_deauthenticate(dev, ERR(EINVAL, 5));
		return ERR(EINVAL, 5);
	}
	// The key length comes from the frame: it must fit the TK, and is
	// checked before anything is installed.
	if (pkt->keysize > 32) {
		wlan_deauthenticate(dev, ERR(EINVAL, 6));
		return ERR(EINVAL, 6);
	}
	ctx->gcrypt = wlan_sec_suite_cipher(static_cast<uint32_t>(ie[2]) << 24 | ie[3] << 16 | ie[4] << 8 | ie[5]);
	int rc;
	if (pkt->info & EAPOL_KEY_INFO_ENCRYPTED) {
		rc = wlan_wpa_install_gtk(ctx, data, end, pkt->rsc);
		// Message 3 may come without a group key element, which is the one failure let through; a
		// later group message can still bring the key.
		if (rc != 0 && rc != ERR(ENOENT, 1)) {
			wlan_deauthenticate(dev, rc);
			return rc;
		}
	}
	// Message 4 goes out before the pairwise key is installed, so that the new key does not
	// encrypt it: the access point may not be using that key yet.
	rc = wlan_wpa_send_reply(ctx, pkt, is_rsn, prot);
	if (rc == 0)
		rc = wlan_sec_install(&dev->crypto, ctx->crypt, tk(ctx), pkt->keysize, nullptr);
	if (rc != 0) {
		wlan_deauthenticate(dev, rc);
		return rc;
	}
	// The next handshake draws a fresh SNonce. Leaving WORKING also means that another message 3
	// is refused until a new message 1 arrives, so this pairwise key is not installed twice.
	ctx->have_snonce = 0;
	ctx->state = WLAN_WPA_READY;
	return 0;
}

int handle_group(wlan_wpa_ctx* ctx, const eapol_key_pkt* pkt, uint8_t* data, bool decrypted, int is_rsn,
	const wpa_key_protection* prot) {
	wlan_device* dev = ctx->dev;
	int rc;
	// With RSN the group key sits in a data element that key_rx() has already decrypted. Otherwise
	// the key data is the bare key, and it is decrypted here if the encrypted bit was not set.
	if (is_rsn && (pkt->info & EAPOL_KEY_INFO_ENCRYPTED)) {
		rc = wlan_wpa_install_gtk(ctx, data, data + pkt->datalen, pkt->rsc);
		if (rc != 0) {
			wlan_deauthenticate(dev, rc);
			return rc;
		}
	} else {
		uint16_t len = pkt->datalen;
		if (!decrypted) {
			rc = prot->decrypt(kek(ctx), pkt->iv, data, &len);
			if (rc != 0)
				return rc;
		}
		// Tested after decryption, which may change the length, and before the copy into the
		// 32-byte gtk.
		if (len > 32) {
			wlan_deauthenticate(dev, ERR(EINVAL, 7));
			return ERR(EINVAL, 7);
		}
		memcpy(ctx->gtk, data, len);
		rc = wlan_sec_install(&dev->gcrypto, ctx->gcrypt, ctx->gtk, len, pkt->rsc);
		if (rc != 0) {
			wlan_deauthenticate(dev, rc);
			return rc;
		}
	}
	return wlan_wpa_send_reply(ctx, pkt, is_rsn, prot);
}

int key_rx(io_buffer* iob, net_device* netdev, const void* ll_source) {
	size_t len = io_buffer_length(iob);
	if (len < EAPOL_HDR_LEN + sizeof(eapol_key_pkt))
		return ERR(EINVAL, 8);
	auto* frame = iob_byte(iob->data);
	eapol_key_pkt pkt;
	memcpy(&pkt, frame + EAPOL_HDR_LEN, sizeof(pkt));
	wlan_device* dev = wlan_device_of_netdev(netdev);
	if ((pkt.type != EAPOL_KEY_TYPE_WPA && pkt.type != EAPOL_KEY_TYPE_RSN) || !dev ||
		memcmp(ll_source, dev->bssid, WLAN_ADDR_LEN) != 0 || !(ntohs(pkt.info) & EAPOL_KEY_INFO_ACK))
		return ERR(EINVAL, 9);
	wlan_wpa_ctx* ctx = context_of(dev);
	if (!ctx)
		return ERR(ENOENT, 2);
	uint16_t datalen = ntohs(pkt.datalen);
	// The length the frame claims is held to what is really there, as decryption and the handlers
	// rely on it. The subtraction cannot wrap after the first length test.
	if (datalen > len - EAPOL_HDR_LEN - sizeof(eapol_key_pkt))
		return ERR(EINVAL, 10);
	uint16_t info = ntohs(pkt.info);
	const wpa_key_protection* prot = wlan_wpa_find_protection(info & EAPOL_KEY_INFO_VERSION);
	if (!prot) {
		wlan_deauthenticate(dev, ERR(ENOTSUP, 1));
		return ERR(ENOTSUP, 1);
	}
	// The type and MIC bits name the message: 0x0008 is message 1, 0x0108 message 3 and 0x0100 a
	// group message; 0 ends in the default case below.
	uint16_t kind = info & (EAPOL_KEY_INFO_TYPE | EAPOL_KEY_INFO_MIC);
	// Message 3 belongs to the handshake message 1 began, group messages
	// to a completed one: before that there is no key to check them by.
	if ((kind == (EAPOL_KEY_INFO_TYPE | EAPOL_KEY_INFO_MIC) && ctx->state != WLAN_WPA_WORKING) ||
		(kind == EAPOL_KEY_INFO_MIC && ctx->state != WLAN_WPA_READY))
		return ERR(EINVAL, 11);
	if (info & EAPOL_KEY_INFO_MIC) {
		uint8_t* mic = frame + EAPOL_HDR_LEN + offsetof(eapol_key_pkt, mic);
		uint8_t got[16], want[16];
		// The sender computed the MIC with this field zero, so it is saved and cleared first. The
		// check runs over the frame as received, before the key data is decrypted.
		memcpy(got, mic, 16);
		memset(mic, 0, 16);
		prot->mic(kck(ctx), frame, len, want);
		uint8_t diff = 0;
		for (int i = 0; i < 16; i++)
			diff |= static_cast<uint8_t>(got[i] ^ want[i]);
		if (diff)
			return ERR(EINVAL, 12);
	}
	pkt.info = info;
	pkt.keysize = ntohs(pkt.keysize);
	pkt.datalen = datalen;
	pkt.replay = __builtin_bswap64(pkt.replay);
	if (!replay_newer(pkt.replay, ctx->replay))
		return ERR(EINVAL, 13);
	// Message 3 must also be newer than the message 1 it follows, whose counter ctx->replay does
	// not record.
	if (kind == (EAPOL_KEY_INFO_TYPE | EAPOL_KEY_INFO_MIC) && !replay_newer(pkt.replay, ctx->msg1_replay))
		return ERR(EINVAL, 13);
	// Message 1 carries no MIC: its counter is answered but not trusted.
	if (info & EAPOL_KEY_INFO_MIC)
		ctx->replay = pkt.replay;
	uint8_t* data = frame + EAPOL_HDR_LEN + sizeof(eapol_key_pkt);
	bool decrypted = false;
	// Key data is decrypted only after the MIC held. From here on datalen is the plain length, 8
	// less with AES: 56 bytes become 48.
	if ((info & EAPOL_KEY_INFO_ENCRYPTED) && (info & EAPOL_KEY_INFO_MIC)) {
		uint16_t plain = pkt.datalen;
		int rc = prot->decrypt(kek(ctx), pkt.iv, data, &plain);
		if (rc != 0)
			return rc;
		pkt.datalen = plain;
		decrypted = true;
	}
	int is_rsn = pkt.type == EAPOL_KEY_TYPE_RSN;
	switch (kind) {
	case EAPOL_KEY_INFO_TYPE:
		return handle_msg1(ctx, &pkt, is_rsn, prot);
	case EAPOL_KEY_INFO_TYPE | EAPOL_KEY_INFO_MIC:
		return handle_msg3(ctx, &pkt, data, is_rsn, prot);
	case EAPOL_KEY_INFO_MIC:
		return handle_group(ctx, &pkt, data, decrypted, is_rsn, prot);
	default:
		return ERR(EINVAL, 14);
	}
}

// A Michael MIC failure report: a request with the error bit, under the
// current KCK.
int send_mic_failure_report(wlan_wpa_ctx* ctx, bool pairwise) {
	io_buffer* iob = wlan_wpa_new_key_frame(0);
	if (!iob)
		return ERR(ENOMEM);
	auto* pkt = static_cast<eapol_key_pkt*>(iob->data);
	int is_rsn = ctx->ap_rsn_is_rsn;
	uint16_t version = ctx->crypt == WLAN_CRYPT_CCMP ? 2 : 1;
	pkt->type = is_rsn ? EAPOL_KEY_TYPE_RSN : EAPOL_KEY_TYPE_WPA;
	// For an RSN network with TKIP and a pairwise failure this comes to 0x0f09; for the group key
	// the type bit drops out, giving 0x0f01.
	pkt->info = static_cast<uint16_t>(version | EAPOL_KEY_INFO_MIC | EAPOL_KEY_INFO_ERROR |
		EAPOL_KEY_INFO_REQUEST | (is_rsn ? EAPOL_KEY_INFO_SECURE : 0) | (pairwise ? EAPOL_KEY_INFO_TYPE : 0));
	pkt->replay = ctx->request_replay++;
	return wlan_wpa_send_key(iob, ctx, wlan_wpa_find_protection(version));
}

} // namespace

void wlan_wpa_derive_ptk(const void* pmk, size_t pmk_len, const uint8_t* aa, const uint8_t* spa,
	const uint8_t* anonce, const uint8_t* snonce, void* ptk, size_t ptk_len) {
	uint8_t data[76];
	// The smaller address and the smaller nonce go first, so both ends build the same 76 bytes (6
	// + 6 + 32 + 32) whichever role they have.
	bool a_first = memcmp(aa, spa, 6) < 0;
	memcpy(data, a_first ? aa : spa, 6);
	memcpy(data + 6, a_first ? spa : aa, 6);
	bool an_first = memcmp(anonce, snonce, 32) < 0;
	memcpy(data + 12, an_first ? anonce : snonce, 32);
	memcpy(data + 44, an_first ? snonce : anonce, 32);
	sha1_prf(pmk, pmk_len, "Pairwise key expansion", data, sizeof(data), ptk, ptk_len);
	memory_wipe(data);
}

const wpa_key_protection* wlan_wpa_find_protection(uint32_t version) {
	for (const auto& p : wpa_key_protections)
		if (p.version == version)
			return &p;
	return nullptr;
}

// Builds our own element from the network's group suite and exactly one pairwise and one key
// management suite, those chosen for dev->associating. *slot changes only on success: its old
// element is freed and the caller owns the new one.
int wlan_wpa_make_ie(wlan_device* dev, uint8_t** slot) {
	int is_rsn = 0;
	const uint8_t* end = nullptr;
	const uint8_t* body = joined_ie(dev, &is_rsn, &end);
	if (!body || end - body < 6)
		return ERR(EINVAL, 15);
	int crypt = dev->associating->crypto;
	uint32_t group = static_cast<uint32_t>(body[2]) << 24 | body[3] << 16 | body[4] << 8 | body[5];
	if (!cipher_known(wlan_sec_suite_cipher(group)) || !cipher_known(crypt))
		return ERR(ENOTSUP, 2);
	auto* ie = static_cast<uint8_t*>(malloc(OWN_IE_LEN));
	if (!ie)
		return ERR(ENOMEM);
	uint8_t* p = ie;
	if (is_rsn) {
		*p++ = IE_RSN;
		*p++ = OWN_IE_LEN - 2;
	} else {
		*p++ = IE_VENDOR;
		*p++ = OWN_IE_LEN - 2;
		const uint8_t wpa[4] = { 0x00, 0x50, 0xf2, 0x01 };
		memcpy(p, wpa, 4);
		p += 4;
	}
	wlan_put16(p, 1);
	memcpy(p + 2, body + 2, 4);
	p += 6;
	wlan_put16(p, 1);
	put_suite(p + 2, wlan_sec_cipher_suite(crypt, is_rsn));
	p += 6;
	wlan_put16(p, 1);
	put_suite(p + 2, wlan_sec_akm_suite(dev->associating->handshaking, is_rsn));
	p += 6;
	if (is_rsn) {
		wlan_put16(p, 0);
		wlan_put16(p + 2, 0);
	}
	free(*slot);
	*slot = ie;
	return 0;
}

// ctx stays the caller's and must outlive its place in the list. The copy is allocated before the
// old context ends, so a failed begin leaves a running handshake alone.
int wlan_wpa_begin(wlan_device* dev, wlan_wpa_ctx* ctx, const void* pmk, size_t pmk_len) {
	if (!dev->rsn_ie || !dev->associating || pmk_len > sizeof(ctx->pmk))
		return ERR(EINVAL, 16);
	int is_rsn = 0;
	const uint8_t* end = nullptr;
	const uint8_t* body = joined_ie(dev, &is_rsn, &end);
	if (!body)
		return ERR(ENOENT, 3);
	auto* copy = static_cast<uint8_t*>(malloc(static_cast<size_t>(end - body)));
	if (!copy)
		return ERR(ENOMEM);
	// A context begun again for this device takes its place.
	wlan_wpa_end(dev);
	// Must follow wlan_wpa_end(), which needs the list links inside ctx if this same context is
	// still linked.
	memory_wipe(*ctx);
	ctx->dev = dev;
	memcpy(ctx->pmk, pmk, pmk_len);
	ctx->pmk_len = static_cast<int>(pmk_len);
	ctx->state = WLAN_WPA_BEGUN;
	ctx->replay = REPLAY_NONE;
	ctx->msg1_replay = REPLAY_NONE;
	memcpy(copy, body, static_cast<size_t>(end - body));
	ctx->ap_rsn_ie = copy;
	ctx->ap_rsn_ie_len = static_cast<int>(end - body);
	ctx->ap_rsn_is_rsn = is_rsn;
	ctx->crypt = dev->associating->crypto;
	ctx->gcrypt = WLAN_CRYPT_UNKNOWN;
	list_push_back(&ctx->list, &wlan_wpa_contexts);
	return 0;
}

// Each context is unlinked before it is wiped, as the wipe also destroys its list links; the _safe
// walk has saved the next entry by then.
void wlan_wpa_end(wlan_device* dev) {
	list_for_each_entry_safe(ctx, tmp, &wlan_wpa_contexts, wlan_wpa_ctx, list) {
		if (ctx->dev != dev)
			continue;
		free(ctx->ap_rsn_ie);
		list_del(&ctx->list);
		memory_wipe(*ctx);
	}
}

// Takes over iob. The early returns are all inside key_rx(), so the wipe and the free here cover
// every outcome.
int wlan_wpa_key_rx(io_buffer* iob, net_device* netdev, const void* ll_source) {
	int rc = key_rx(iob, netdev, ll_source);
	// Key material may sit in the buffer: it is wiped before it goes.
	memory_wipe(iob->data, io_buffer_length(iob));
	io_buffer_free(iob);
	return rc;
}

void wlan_wpa_mic_failure(wlan_cipher* which) {
	list_for_each_entry(ctx, &wlan_wpa_contexts, wlan_wpa_ctx, list) {
		wlan_device* dev = ctx->dev;
		if (dev->crypto != which && dev->gcrypto != which)
			continue;
		uint64_t now = timer_ticks();
		// Worked out before the count and tick are updated. The window is 60 * 1024 = 61440 ticks:
		// after a failure at 1000, one at 62439 counts as again, one at 62440 does not.
		bool again = ctx->mic_failures > 0 && now - ctx->last_mic_failure < WLAN_TKIP_COUNTERMEASURE_TICKS;
		ctx->mic_failures++;
		ctx->last_mic_failure = now ? now : 1;
		// Only a completed handshake has a KCK that both sides have proved. The report goes first,
		// while the association still stands.
		if (ctx->state == WLAN_WPA_READY)
			(void)send_mic_failure_report(ctx, dev->crypto == which);
		if (again) {
			// Countermeasures: the second failure within a minute ends
			// the association, with the reason the standard gives.
			// For the next minute no TKIP network is joined.
			uint16_t status = WLAN_IS_REASON | REASON_MIC_FAILURE;
			dev->tkip_held_since = now ? now : 1;
			wlan_send_disassoc(dev, REASON_MIC_FAILURE, 1);
			dev->assoc_rc = wlan_status_error(status);
			net_device_link_error(dev->netdev, dev->assoc_rc);
			wlan_autoassociate(dev);
		}
		return;
	}
}

TABLE_ENTRY(eapol_handlers, EAPOL_HANDLER_KEY_WPA) eapol_handler wlan_wpa_key_handler = {
	EAPOL_TYPE_KEY, wlan_wpa_key_rx,
};

} // namespace nimb

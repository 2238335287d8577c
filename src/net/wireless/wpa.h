// WPA and WPA2 for the 802.11 station: the EAPOL-Key handshakes that turn
// a pairwise master key into installed keys, and the CCMP and TKIP
// ciphers' building blocks (exposed for their test vectors).
#pragma once

#include "core/list.h"
#include "crypto/aes.h"
#include "net/wireless/net80211.h"

namespace nimb {

// The EAPOL-Key descriptor (after the 4-byte EAPOL header), in network
// order on the wire.
struct eapol_key_pkt {
	uint8_t type;
	uint16_t info;
	uint16_t keysize;
	uint64_t replay;
	uint8_t nonce[32];
	uint8_t iv[16];
	uint8_t rsc[8];
	uint8_t _reserved[8];
	uint8_t mic[16];
	uint16_t datalen;
} NIMB_PACKED;
static_assert(sizeof(eapol_key_pkt) == 95);

inline constexpr uint8_t EAPOL_KEY_TYPE_RSN = 2;
inline constexpr uint8_t EAPOL_KEY_TYPE_WPA = 254;
inline constexpr size_t EAPOL_HDR_LEN = 4;

enum : uint16_t {
	EAPOL_KEY_INFO_VERSION = 0x0007,
	EAPOL_KEY_INFO_TYPE = 0x0008,
	EAPOL_KEY_INFO_INSTALL = 0x0040,
	EAPOL_KEY_INFO_ACK = 0x0080,
	EAPOL_KEY_INFO_MIC = 0x0100,
	EAPOL_KEY_INFO_SECURE = 0x0200,
	EAPOL_KEY_INFO_ERROR = 0x0400,
	EAPOL_KEY_INFO_REQUEST = 0x0800,
	EAPOL_KEY_INFO_ENCRYPTED = 0x1000,
};

enum : int { WLAN_WPA_NONE = 0, WLAN_WPA_BEGUN = 1, WLAN_WPA_WORKING = 2, WLAN_WPA_READY = 3 };

// Two Michael failures this close together end the association.
inline constexpr uint64_t WLAN_TKIP_COUNTERMEASURE_TICKS = 60 * 1024;

struct wlan_wpa_ctx {
	wlan_device* dev;
	uint8_t pmk[32];
	int pmk_len;
	int state;
	// The last replay counter of a frame whose MIC held; all ones: none.
	uint64_t replay;
	// The replay counter of the message 1 being answered.
	uint64_t msg1_replay;
	int crypt;
	int gcrypt;
	uint8_t ptk[64];
	uint8_t gtk[32];
	uint8_t anonce[32];
	uint8_t snonce[32];
	int have_snonce;
	uint8_t* ap_rsn_ie;
	int ap_rsn_ie_len;
	int ap_rsn_is_rsn;
	// Our own counter for key requests (Michael failure reports).
	uint64_t request_replay;
	// Michael failures seen and the tick of the last one (0: none yet).
	unsigned int mic_failures;
	uint64_t last_mic_failure;
	list_head list;
};

struct wpa_key_protection {
	uint32_t version;
	void (*mic)(const void* kck, const void* msg, size_t len, void* mic);
	int (*decrypt)(const void* kek, const void* iv, void* msg, uint16_t* len);
};

int wlan_wpa_make_ie(wlan_device* dev, uint8_t** ie);
int wlan_wpa_begin(wlan_device* dev, wlan_wpa_ctx* ctx, const void* pmk, size_t pmk_len);
void wlan_wpa_end(wlan_device* dev);
int wlan_wpa_key_rx(io_buffer* iob, net_device* netdev, const void* ll_source);
// The PTK of a PMK, both addresses and both nonces (any order).
void wlan_wpa_derive_ptk(const void* pmk, size_t pmk_len, const uint8_t* aa, const uint8_t* spa,
	const uint8_t* anonce, const uint8_t* snonce, void* ptk, size_t ptk_len);
const wpa_key_protection* wlan_wpa_find_protection(uint32_t version);
// TKIP tells the handshake of a Michael failure of one of its instances:
// a report goes to the access point, and a second failure within
// WLAN_TKIP_COUNTERMEASURE_TICKS ends the association.
void wlan_wpa_mic_failure(wlan_cipher* which);

// Unwraps version 2 key data in place (CCMP's, as it is AES): EINVAL for
// data that is not whole 8-byte blocks (or more than unwrap takes), or that
// does not unwrap; the length shrinks by 8.
int wlan_wpa_unwrap_aes(const void* kek, const void* iv, void* msg, uint16_t* len);

// CCM with an 8-byte MIC and a 2-byte length (CCMP's parameters).
void wlan_ccmp_cbc_mac(aes_context* aes, const uint8_t* nonce, const uint8_t* data, size_t len,
	const uint8_t* aad, size_t aad_len, uint8_t* mic);
void wlan_ccmp_ctr_xor(aes_context* aes, const uint8_t* nonce, const uint8_t* src, uint8_t* dst, size_t len,
	const uint8_t* mic_in, uint8_t* mic_out);

struct wlan_ccmp_state {
	aes_context aes;
	// Packet numbers: only the low 48 bits go on the air.
	uint64_t tx_pn;
	uint64_t rx_pn;
};

// TKIP key mixing and Michael.
struct wlan_tkip_phase1 {
	uint32_t iv32;
	uint16_t iv16;
	uint8_t ta[6];
	uint16_t valid;
	uint16_t ttak[5];
};
void wlan_tkip_mix_1(wlan_tkip_phase1* cache, const uint8_t* tk, const uint8_t* ta);
void wlan_tkip_mix_2(const wlan_tkip_phase1* cache, const uint8_t* tk, uint8_t* rc4key);
uint16_t wlan_tkip_sbox(uint16_t v);
// Michael over a plain message (the published vectors' form).
void wlan_tkip_michael_raw(const uint8_t* key, const uint8_t* msg, size_t len, uint8_t* mic);
void wlan_tkip_michael(const uint8_t* key, const uint8_t* da, const uint8_t* sa, const uint8_t* data, size_t len,
	uint8_t* mic);

struct wlan_tkip_state {
	uint8_t key[32];
	wlan_tkip_phase1 tx;
	wlan_tkip_phase1 rx;
	// Michael failures of frames whose ICV held.
	unsigned int mic_failures;
};

} // namespace nimb

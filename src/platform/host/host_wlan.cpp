// The host platform's software wireless device and the access points it
// hears, played from a script (nimb-host --wlan FILE).  The device is an
// ordinary 802.11 driver whose air is a queue: what the stack transmits
// reaches the scripted access points, and what they send (beacons, probe
// responses, authentication and association answers, deauthentications,
// data) is handed to the stack at the next poll.  One access point may
// carry its data to a TAP interface, so that real servers sit behind it.
//
// Script lines:
//   ap BSSID CHANNEL SIGNAL SECURITY NAME   SECURITY: open, wep, wpa-psk,
//                                           wpa2-psk or wpa2-eap; NAME is
//                                           the rest of the line, \xNN
//                                           for any byte
//   tap IFNAME                              the last AP's data to the TAP
//   deauth MILLISECONDS FROM                after the first association,
//                                           the last AP's station gets a
//                                           deauthentication sent as FROM
//                                           (an address, or "ap")
//   capture FILE                            every frame, both ways, as a
//                                           pcap of 802.11 frames
//   passphrase TEXT                         the last (wpa-psk or wpa2-psk)
//                                           AP runs the 4-way and group
//                                           handshakes with this passphrase
//                                           (the rest of the line) and
//                                           carries data only encrypted:
//                                           WPA2 with CCMP, WPA with TKIP
//
// The access point's side of the key handshakes is its own code here,
// following the IEEE 802.11 key hierarchy: PMK from the passphrase, PTK
// from both nonces and addresses, the GTK delivered wrapped (WPA2) or in
// a group handshake (WPA).  Its data frames use the system's cipher
// entries, with the two Michael keys in the authenticator's places.
#include "platform/host/host_wlan.h"

#include <errno.h>
#include <fcntl.h>
#include <net/if.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include "core/device.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/strerror.h"
#include "core/timer.h"
#include "crypto/aes.h"
#include "crypto/arc4.h"
#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/pbkdf2.h"
#include "crypto/sha1.h"
#include "crypto/sha1_prf.h"
#include "net/ethernet.h"
#include "net/wireless/net80211.h"

namespace nimb {

FILE_NUMBER(FILENO_host_wlan);

namespace {

constexpr uint64_t TAP_TUNSETIFF = 0x400454ca;
constexpr short TAP_IFF_TAP = 0x0002;
constexpr short TAP_IFF_NO_PI = 0x1000;
constexpr size_t MAX_APS = 8;
constexpr size_t MAX_EVENTS = 8;
// A beacon every 100 TU.
constexpr uint64_t BEACON_TICKS = 105;

// Empty until host_wlan_script fills it. While it is empty, wlan_root_probe returns 0 and makes no
// wireless device.
constinit char script_path[256] = {};

enum ap_security { SEC_OPEN, SEC_WEP, SEC_WPA_PSK, SEC_WPA2_PSK, SEC_WPA2_EAP };

// The authenticator's handshake with the one station.
enum ap_handshake { HS_NONE, HS_MSG1, HS_MSG3, HS_GROUP1, HS_DONE };

// One access point and its single station. air_create allocates it zeroed, so the handshake state
// starts at HS_NONE with both ciphers null. Only tap_fd needs another start value, since 0 is a
// valid descriptor.
struct scripted_ap {
	uint8_t bssid[6];
	int channel;
	int signal;
	int security;
	char ssid[33];
	size_t ssid_len;
	int tap_fd;
	bool station_associated;
	// Tick at which the next beacon is due. It starts at 0, so the first air_step beacons at once.
	uint64_t next_beacon;
	// WPA: a passphrase makes the access point run the handshakes.
	bool psk;
	uint8_t pmk[32];
	int hs;
	uint8_t sta[6];
	// Counts every key frame sent, resends included, and is not reset by a new handshake. An
	// answer counts only when it carries the current value.
	uint64_t replay;
	uint8_t anonce[32];
	// Three parts: bytes 0-15 are the KCK that signs key frames, 16-31 the KEK that protects the
	// group key on its way, and from 32 on the data key handed to ap_install.
	uint8_t ptk[64];
	// WPA (TKIP) uses all 32 bytes, WPA2 (CCMP) only the first 16.
	uint8_t gtk[32];
	uint64_t last_key_frame;
	int key_resends;
	// Null until message 4 arrives. Until then only EAPOL frames pass, in the clear.
	wlan_cipher* pairwise;
	wlan_cipher* group;
};

// A deauthentication to send once. The time counts from the first association with any access
// point, not from an association with this one.
struct scripted_event {
	uint64_t after_ms;
	uint8_t from[6];
	bool from_ap;
	bool done;
	size_t ap;
};

// The whole scripted air. The root device and the host_air interface share it; the latter leaves
// dev and wlan unset.
struct host_wlan {
	device dev;
	wlan_device* wlan;
	scripted_ap aps[MAX_APS];
	size_t nr_aps;
	scripted_event events[MAX_EVENTS];
	size_t nr_events;
	FILE* capture;
	int channel_nr;
	// Shared by all access points. Senders shift it left by 4, because the low four bits of the
	// 802.11 sequence control field hold the fragment number.
	uint16_t seq;
	uint64_t first_assoc;
	bool associated_once;
	// Frames sent by the access points and not yet heard, oldest first. The list owns its buffers
	// until air_next takes them out.
	list_head air;
};

// Set only once registration has succeeded, so wlan_root_remove can take null to mean there is
// nothing to undo.
constinit host_wlan* the_wlan = nullptr;

uint64_t micros() {
	struct timespec ts;
	::clock_gettime(CLOCK_MONOTONIC, &ts);
	return static_cast<uint64_t>(ts.tv_sec) * 1000000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

// Appends one pcap record: seconds, microseconds, then the stored and the original length, equal
// because frames are never cut. A time of 12345678 microseconds becomes 12 and 345678. The flush
// after each frame keeps the file complete up to the last frame if the program dies.
void capture_write(host_wlan* w, const void* data, size_t len) {
	if (!w->capture)
		return;
	uint64_t us = micros();
	uint32_t rec[4] = { static_cast<uint32_t>(us / 1000000), static_cast<uint32_t>(us % 1000000),
		static_cast<uint32_t>(len), static_cast<uint32_t>(len) };
	::fwrite(rec, sizeof(rec), 1, w->capture);
	::fwrite(data, len, 1, w->capture);
	::fflush(w->capture);
}

bool parse_mac(const char* text, uint8_t* mac) {
	unsigned int b[6];
	if (::sscanf(text, "%x:%x:%x:%x:%x:%x", &b[0], &b[1], &b[2], &b[3], &b[4], &b[5]) != 6)
		return false;
	for (int i = 0; i < 6; i++)
		mac[i] = static_cast<uint8_t>(b[i]);
	return true;
}

// Needs 33 bytes at out: at most 32 of name and the terminator. The text a\x20b gives three bytes.
// Callers must go by the returned length, since \x00 puts a zero byte inside the name.
size_t parse_name(const char* text, char* out) {
	size_t n = 0;
	while (*text && *text != '\n' && n < 32) {
		unsigned int byte;
		if (text[0] == '\\' && text[1] == 'x' && ::sscanf(text + 2, "%2x", &byte) == 1) {
			out[n++] = static_cast<char>(byte);
			text += 4;
		} else {
			out[n++] = *text++;
		}
	}
	out[n] = '\0';
	return n;
}

// An existing TAP only: the script never creates interfaces.
int open_tap(const char* ifname) {
	char path[96];
	::snprintf(path, sizeof(path), "/sys/class/net/%s/tun_flags", ifname);
	// TUNSETIFF would create a missing interface, so the name is first looked up in sysfs, where
	// only TUN and TAP interfaces have tun_flags. A slash is refused because it would lead the
	// path elsewhere.
	if (::strchr(ifname, '/') || ::access(path, F_OK) != 0)
		return -1;
	// Non-blocking, because air_step reads until nothing is left; a blocking read would stall the
	// poll.
	int fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
	if (fd < 0)
		return -1;
	struct ifreq ifr;
	::memset(&ifr, 0, sizeof(ifr));
	::strncpy(ifr.ifr_name, ifname, sizeof(ifr.ifr_name) - 1);
	// Without packet information each read and write starts directly at the Ethernet header, as
	// air_step and ap_receive expect.
	ifr.ifr_flags = TAP_IFF_TAP | TAP_IFF_NO_PI;
	if (::ioctl(fd, TAP_TUNSETIFF, &ifr) < 0) {
		::close(fd);
		return -1;
	}
	return fd;
}

// Applies the script line by line and stops at the first error. What was set up by then stays in
// w, and air_create releases it with free_wlan. Lines for an access point apply to the latest "ap"
// line, so order in the script matters.
int load_script(host_wlan* w, const char* path) {
	FILE* f = ::fopen(path, "r");
	if (!f)
		return ERR(ENOENT);
	char line[512];
	int rc = 0;
	while (rc == 0 && ::fgets(line, sizeof(line), f)) {
		char word[32], arg[256];
		if (line[0] == '#' || ::sscanf(line, "%31s", word) != 1)
			continue;
		if (::strcmp(word, "ap") == 0 && w->nr_aps < MAX_APS) {
			scripted_ap* ap = &w->aps[w->nr_aps];
			char mac[32], sec[32];
			int consumed = 0;
			// The closing %n stores where NAME begins and is not counted in the result, hence 4.
			// The blank before it skips the spaces ahead of the name.
			if (::sscanf(line, "ap %31s %d %d %31s %n", mac, &ap->channel, &ap->signal, sec, &consumed) != 4 ||
				!parse_mac(mac, ap->bssid)) {
				rc = ERR(EINVAL);
				break;
			}
			// Any word not matched here, "open" included, gives SEC_OPEN.
			ap->security = ::strcmp(sec, "wep") == 0 ? SEC_WEP
				: ::strcmp(sec, "wpa-psk") == 0 ? SEC_WPA_PSK
				: ::strcmp(sec, "wpa2-psk") == 0 ? SEC_WPA2_PSK
				: ::strcmp(sec, "wpa2-eap") == 0 ? SEC_WPA2_EAP
								  : SEC_OPEN;
			ap->ssid_len = parse_name(line + consumed, ap->ssid);
			ap->tap_fd = -1;
			// Counted only when complete. A failed "ap" line thus leaves nr_aps alone, and
			// free_wlan never closes a descriptor that was not set.
			w->nr_aps++;
		} else if (::strcmp(word, "tap") == 0 && w->nr_aps > 0 && ::sscanf(line, "tap %255s", arg) == 1) {
			w->aps[w->nr_aps - 1].tap_fd = open_tap(arg);
			if (w->aps[w->nr_aps - 1].tap_fd < 0)
				rc = ERR(ENODEV);
		} else if (::strcmp(word, "deauth") == 0 && w->nr_aps > 0 && w->nr_events < MAX_EVENTS) {
			scripted_event* ev = &w->events[w->nr_events];
			unsigned int ms;
			if (::sscanf(line, "deauth %u %255s", &ms, arg) != 2) {
				rc = ERR(EINVAL);
				break;
			}
			ev->after_ms = ms;
			ev->ap = w->nr_aps - 1;
			ev->from_ap = ::strcmp(arg, "ap") == 0;
			if (!ev->from_ap && !parse_mac(arg, ev->from)) {
				rc = ERR(EINVAL);
				break;
			}
			w->nr_events++;
		} else if (::strcmp(word, "passphrase") == 0 && w->nr_aps > 0) {
			scripted_ap* ap = &w->aps[w->nr_aps - 1];
			char pass[65];
			size_t n = 0;
			const char* p = line + ::strlen("passphrase");
			// Spaces before the passphrase are skipped, but those inside or after it belong to it,
			// up to the end of the line or 64 characters.
			while (*p == ' ')
				p++;
			while (*p && *p != '\n' && n < 64)
				pass[n++] = *p++;
			pass[n] = '\0';
			// The SSID is the salt of the key derivation, so the "ap" line has to come first. The
			// 4096 rounds are fixed by the WPA standard, and the station must arrive at the same
			// PMK.
			sha1_pbkdf2(pass, n, ap->ssid, ap->ssid_len, 4096, ap->pmk, sizeof(ap->pmk));
			// On an access point with other security the flag stays false: no handshake runs and
			// its data goes unencrypted.
			ap->psk = ap->security == SEC_WPA_PSK || ap->security == SEC_WPA2_PSK;
		} else if (::strcmp(word, "capture") == 0 && ::sscanf(line, "capture %255s", arg) == 1) {
			w->capture = ::fopen(arg, "wb");
			if (!w->capture) {
				rc = ERR(EIO);
				break;
			}
			// pcap, microseconds, link type 105 (802.11).
			uint32_t header[6] = { 0xa1b2c3d4, 0x00040002, 0, 0, 65535, 105 };
			::fwrite(header, sizeof(header), 1, w->capture);
		}
	}
	::fclose(f);
	return rc;
}

// A frame on the air; its signal rides in the headroom until delivery.
io_buffer* air_alloc(const scripted_ap* ap, size_t len) {
	// Room for the signal as well as the frame. The reserve below moves the data start past it, so
	// the signal never counts as part of the frame.
	io_buffer* iob = io_buffer_alloc(sizeof(int) + len);
	if (!iob)
		return nullptr;
	io_buffer_reserve(iob, sizeof(int));
	::memcpy(iob->head, &ap->signal, sizeof(int));
	return iob;
}

// A frame from an access point, heard at the next poll.
void air_send(host_wlan* w, const scripted_ap* ap, uint16_t fc, const uint8_t* dest, const uint8_t* from,
	const void* body, size_t len) {
	// When no buffer can be had the frame is simply lost, as on a real radio link.
	io_buffer* iob = air_alloc(ap, WLAN_HDR_LEN + len);
	if (!iob)
		return;
	// A given `from` replaces both the transmitter and the BSSID address, which lets a scripted
	// deauthentication come from another address. Null means the access point itself.
	wlan_header h = {};
	wlan_put16(&h.fc, fc);
	::memcpy(h.addr1, dest, 6);
	::memcpy(h.addr2, from ? from : ap->bssid, 6);
	::memcpy(h.addr3, from ? from : ap->bssid, 6);
	wlan_put16(&h.seq, static_cast<uint16_t>(++w->seq << 4));
	::memcpy(io_buffer_put(iob, sizeof(h)), &h, sizeof(h));
	::memcpy(io_buffer_put(iob, len), body, len);
	list_push_back(&iob->list, &w->air);
}

// Writes one information element and returns its full size, so callers can add it to their running
// offset. A five-byte SSID takes 7 bytes. The length field is one byte, so len must not exceed
// 255.
size_t put_ie(uint8_t* p, uint8_t id, const void* data, size_t len) {
	p[0] = id;
	p[1] = static_cast<uint8_t>(len);
	::memcpy(p + 2, data, len);
	return 2 + len;
}

// The RSN or WPA element of an access point (id and length included).
size_t security_ie(const scripted_ap* ap, uint8_t* out) {
	if (ap->security == SEC_WPA2_PSK || ap->security == SEC_WPA2_EAP) {
		// The two WPA2 kinds differ only in this key management type: 2 for a pre-shared key, 1
		// for 802.1X.
		uint8_t akm = ap->security == SEC_WPA2_PSK ? 2 : 1;
		const uint8_t rsn[] = { 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, 4, 1, 0, 0x00, 0x0f, 0xac, akm, 0, 0 };
		return put_ie(out, 0x30, rsn, sizeof(rsn));
	}
	if (ap->security == SEC_WPA_PSK) {
		const uint8_t wpa[] = { 0x00, 0x50, 0xf2, 1, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0, 0x00, 0x50, 0xf2, 2, 1, 0,
			0x00, 0x50, 0xf2, 2 };
		return put_ie(out, 0xdd, wpa, sizeof(wpa));
	}
	// Open and WEP networks have no such element; a length of 0 lets beacon_body add the result
	// without a test.
	return 0;
}

// Authenticator side of the key handshakes.
constexpr uint16_t KI_PAIRWISE = 0x0008, KI_INSTALL = 0x0040, KI_ACK = 0x0080, KI_MIC = 0x0100,
		   KI_SECURE = 0x0200, KI_ENCRYPTED = 0x1000;
// Bytes from the descriptor type through the key data length field. In this layout the nonce is at
// 13, the IV at 45, the MIC at 77 and the data length at 93, and the key data follows at 95.
constexpr size_t KEY_DESC_LEN = 95;
constexpr uint64_t KEY_RESEND_TICKS = 1024;
// Per message, not per handshake: the count starts again at 0 when the next message is due. Once
// it is used up the access point stays silent in its current state.
constexpr int KEY_RESENDS = 4;

// Tells WPA2 from WPA within the handshake code, which runs only for access points with psk set. A
// WPA2-EAP access point is not counted here.
bool ap_is_rsn(const scripted_ap* ap) { return ap->security == SEC_WPA2_PSK; }
// Version 2 goes with HMAC-SHA1 and AES key wrap, version 1 with HMAC-MD5 and RC4. ap_key_mic and
// the message senders make the same choice through ap_is_rsn, so these must change together.
uint16_t ap_key_version(const scripted_ap* ap) { return ap_is_rsn(ap) ? 2 : 1; }

void ap_random(void* out, size_t len) {
	if (::getrandom(out, len, 0) != static_cast<ssize_t>(len))
		::memset(out, 0x5a, len);
}

// The key and its length go to the HMAC functions by pointer, so they get a writable copy and the
// PTK itself stays untouched. SHA-1 yields 20 bytes, of which a key frame's MIC keeps the first
// 16; MD5 yields just 16.
void ap_hmac(const digest_algorithm* digest, const uint8_t* key16, const uint8_t* msg, size_t len, uint8_t* mac16) {
	alignas(8) uint8_t ctx[DIGEST_MAX_CONTEXT_SIZE];
	uint8_t key[DIGEST_MAX_SIZE] = {};
	::memcpy(key, key16, 16);
	size_t keylen = 16;
	uint8_t out[DIGEST_MAX_SIZE];
	hmac_begin(digest, ctx, key, &keylen);
	digest->update(ctx, msg, len);
	hmac_end(digest, ctx, key, &keylen, out);
	::memcpy(mac16, out, 16);
}

// Covers the frame from its EAPOL header on. The MIC field must be zero in the frame when this is
// called, for sending and for checking alike.
void ap_key_mic(const scripted_ap* ap, const uint8_t* frame, size_t len, uint8_t* mic) {
	ap_hmac(ap_is_rsn(ap) ? &sha1_algorithm : &md5_algorithm, ap->ptk, frame, len, mic);
}

// PTK = PRF-512(PMK, "Pairwise key expansion", min(AA, SPA) || max(AA,
// SPA) || min(ANonce, SNonce) || max(ANonce, SNonce)).
void ap_derive_ptk(scripted_ap* ap, const uint8_t* snonce) {
	uint8_t data[76];
	// Sorting the addresses, and the nonces below, gives both sides the same 76 input bytes (6 + 6
	// + 32 + 32) without agreeing who comes first.
	bool ap_low = ::memcmp(ap->bssid, ap->sta, 6) < 0;
	::memcpy(data, ap_low ? ap->bssid : ap->sta, 6);
	::memcpy(data + 6, ap_low ? ap->sta : ap->bssid, 6);
	bool an_low = ::memcmp(ap->anonce, snonce, 32) < 0;
	::memcpy(data + 12, an_low ? ap->anonce : snonce, 32);
	::memcpy(data + 44, an_low ? snonce : ap->anonce, 32);
	sha1_prf(ap->pmk, 32, "Pairwise key expansion", data, sizeof(data), ap->ptk, sizeof(ap->ptk));
}

// RFC 3394 key wrap under the KEK.
void ap_aes_wrap(const uint8_t* kek, const uint8_t* in, size_t n, uint8_t* out) {
	aes_context aes;
	(void)aes_setkey(&aes, kek, 16);
	// The fixed starting value of the key wrap. The station finds it again after unwrapping, and
	// so knows the key and data were right.
	uint8_t a[8], block[16];
	::memset(a, 0xa6, 8);
	::memcpy(out + 8, in, 8 * n);
	// Six passes over the n blocks of 8 bytes. Each step is numbered t, and the number is mixed
	// into a with its lowest byte in a[7]. With n = 6, block 3 of the third pass (j = 2) has t =
	// 15. The output is one block longer than the input: 8 * (n + 1) bytes.
	for (size_t j = 0; j < 6; j++)
		for (size_t i = 1; i <= n; i++) {
			::memcpy(block, a, 8);
			::memcpy(block + 8, out + 8 * i, 8);
			aes_encrypt(&aes, block, block, 16);
			uint64_t t = n * j + i;
			::memcpy(a, block, 8);
			for (int k = 0; k < 8; k++)
				a[7 - k] ^= static_cast<uint8_t>(t >> (8 * k));
			::memcpy(out + 8 * i, block + 8, 8);
		}
	::memcpy(out, a, 8);
}

// A cipher instance for the access point's side: TKIP's two Michael keys
// trade places, since the authenticator sends with the key the station
// receives with.
int ap_install(wlan_cipher** slot, bool tkip, const uint8_t* key) {
	uint8_t k[32];
	::memcpy(k, key, 32);
	if (tkip) {
		::memcpy(k + 16, key + 24, 8);
		::memcpy(k + 24, key + 16, 8);
	}
	return wlan_sec_install(slot, tkip ? WLAN_CRYPT_TKIP : WLAN_CRYPT_CCMP, k, tkip ? 32 : 16, nullptr);
}

// Run when a station associates, when it leaves or is thrown out, and before the memory is freed.
// The replay counter and station_associated are left as they are; callers change the latter
// themselves.
void ap_reset_keys(scripted_ap* ap) {
	ap->hs = HS_NONE;
	(void)wlan_sec_install(&ap->pairwise, WLAN_CRYPT_NONE, nullptr, 0, nullptr);
	(void)wlan_sec_install(&ap->group, WLAN_CRYPT_NONE, nullptr, 0, nullptr);
}

// A data frame from the access point (From-DS), encrypted once keys are
// in place: pairwise for the station, the group key for group addresses.
void ap_data_frame(host_wlan* w, const scripted_ap* ap, const uint8_t* dest, const uint8_t* src, const uint8_t* type,
	const uint8_t* payload, size_t len) {
	// The 8 extra bytes are the LLC/SNAP header: six fixed bytes and the EtherType.
	io_buffer* plain = io_buffer_alloc(WLAN_HDR_LEN + 8 + len);
	if (!plain)
		return;
	wlan_header h = {};
	wlan_put16(&h.fc, WLAN_FC_TYPE_DATA | WLAN_FC_FROM_DS);
	::memcpy(h.addr1, dest, 6);
	::memcpy(h.addr2, ap->bssid, 6);
	::memcpy(h.addr3, src, 6);
	wlan_put16(&h.seq, static_cast<uint16_t>(++w->seq << 4));
	::memcpy(io_buffer_put(plain, sizeof(h)), &h, sizeof(h));
	const uint8_t llc[6] = { 0xaa, 0xaa, 0x03, 0, 0, 0 };
	::memcpy(io_buffer_put(plain, 6), llc, 6);
	::memcpy(io_buffer_put(plain, 2), type, 2);
	::memcpy(io_buffer_put(plain, len), payload, len);
	io_buffer* frame = plain;
	if (ap->psk) {
		// The lowest bit of the first address byte marks a group address. Without a cipher, EAPOL
		// goes out in the clear, as the handshake needs, and other data is dropped.
		wlan_cipher* c = (dest[0] & 1) ? ap->group : ap->pairwise;
		bool eapol = type[0] == 0x88 && type[1] == 0x8e;
		if (c)
			frame = c->encrypt(c, plain);
		else if (!eapol)
			frame = nullptr;
		// Frees the plain copy both when encryption made a new buffer and when the frame is
		// dropped. If the plain frame itself is sent, it is freed at the end.
		if (frame != plain)
			io_buffer_free(plain);
		if (!frame)
			return;
	}
	// Copied once more because a queued buffer must carry the signal in its headroom.
	io_buffer* iob = air_alloc(ap, io_buffer_length(frame));
	if (iob) {
		::memcpy(io_buffer_put(iob, io_buffer_length(frame)), frame->data, io_buffer_length(frame));
		list_push_back(&iob->list, &w->air);
	}
	io_buffer_free(frame);
}

// An EAPOL-Key frame to the station, with its MIC under the KCK.
void ap_send_key(host_wlan* w, scripted_ap* ap, uint16_t info, uint16_t keylen, const uint8_t* nonce,
	const uint8_t* iv, const uint8_t* data, size_t datalen) {
	// Zeroed at the start, so fields not set below, and the MIC field while the MIC is computed,
	// are zero.
	uint8_t f[4 + KEY_DESC_LEN + 128] = {};
	if (datalen > 128)
		return;
	size_t body = KEY_DESC_LEN + datalen;
	f[0] = ap_is_rsn(ap) ? 2 : 1;
	f[1] = 3;
	f[2] = static_cast<uint8_t>(body >> 8);
	f[3] = static_cast<uint8_t>(body);
	uint8_t* k = f + 4;
	k[0] = ap_is_rsn(ap) ? 2 : 254;
	// The descriptor version sits in the low bits of the key information, so callers pass only the
	// flags.
	info = static_cast<uint16_t>(info | ap_key_version(ap));
	k[1] = static_cast<uint8_t>(info >> 8);
	k[2] = static_cast<uint8_t>(info);
	k[3] = static_cast<uint8_t>(keylen >> 8);
	k[4] = static_cast<uint8_t>(keylen);
	// A resent message gets a new number too, so an answer to the earlier copy is then ignored by
	// ap_eapol_rx.
	uint64_t replay = ++ap->replay;
	for (int i = 0; i < 8; i++)
		k[5 + i] = static_cast<uint8_t>(replay >> (56 - 8 * i));
	if (nonce)
		::memcpy(k + 13, nonce, 32);
	if (iv)
		::memcpy(k + 45, iv, 16);
	k[93] = static_cast<uint8_t>(datalen >> 8);
	k[94] = static_cast<uint8_t>(datalen);
	if (datalen)
		::memcpy(k + KEY_DESC_LEN, data, datalen);
	// Has to come after all other fields are filled in, because the MIC covers the whole frame.
	if (info & KI_MIC)
		ap_key_mic(ap, f, 4 + body, k + 77);
	const uint8_t type[2] = { 0x88, 0x8e };
	ap_data_frame(w, ap, ap->sta, ap->bssid, type, f, 4 + body);
	// Restarts the wait that ap_resend_keys measures.
	ap->last_key_frame = timer_ticks();
}

// Carries no MIC: the PTK depends on the station's nonce, which only arrives with message 2. The
// key length is 16 for CCMP and 32 for TKIP.
void ap_send_msg1(host_wlan* w, scripted_ap* ap) {
	ap_send_key(w, ap, KI_PAIRWISE | KI_ACK, ap_is_rsn(ap) ? 16 : 32, ap->anonce, nullptr, nullptr, 0);
}

// Old keys go first, so that nothing from an earlier association encrypts or decrypts frames of
// this one. The nonce and group key are drawn once here, and resends reuse them.
void ap_start_handshake(host_wlan* w, scripted_ap* ap, const uint8_t* sta) {
	ap_reset_keys(ap);
	::memcpy(ap->sta, sta, 6);
	ap_random(ap->anonce, sizeof(ap->anonce));
	ap_random(ap->gtk, sizeof(ap->gtk));
	ap->hs = HS_MSG1;
	ap->key_resends = 0;
	::fprintf(stderr, "ap: 4-way handshake message 1 to %s\n", ethernet_format_address(sta));
	ap_send_msg1(w, ap);
}

void ap_send_msg3(host_wlan* w, scripted_ap* ap) {
	uint8_t ie[64];
	size_t n = security_ie(ap, ie);
	// WPA sends its element unencrypted and leaves the group key to the separate group handshake.
	// WPA2 delivers both here.
	if (!ap_is_rsn(ap)) {
		ap_send_key(w, ap, KI_PAIRWISE | KI_INSTALL | KI_ACK | KI_MIC, 32, ap->anonce, nullptr, ie, n);
		return;
	}
	// The element, the GTK element (key id 1), padding, all wrapped.
	uint8_t plain[96] = {};
	::memcpy(plain, ie, n);
	uint8_t* kde = plain + n;
	kde[0] = 0xdd;
	// Counts what follows the length byte: 6 bytes of type and key id and 16 of key. With the two
	// leading bytes the element takes 24.
	kde[1] = 6 + 16;
	kde[2] = 0x00;
	kde[3] = 0x0f;
	kde[4] = 0xac;
	kde[5] = 0x01;
	kde[6] = 0x01;
	kde[7] = 0x00;
	::memcpy(kde + 8, ap->gtk, 16);
	n += 24;
	// Key wrap works on whole 8-byte blocks. The 22-byte RSN element and the 24 here make 46, so a
	// 0xdd goes at offset 46 and a zero after it fills up to 48. Wrapped, that is 56 bytes.
	if (n % 8) {
		plain[n] = 0xdd;
		n = (n + 7) & ~size_t{ 7 };
	}
	uint8_t wrapped[104];
	ap_aes_wrap(ap->ptk + 16, plain, n / 8, wrapped);
	ap_send_key(w, ap, KI_PAIRWISE | KI_INSTALL | KI_ACK | KI_MIC | KI_SECURE | KI_ENCRYPTED, 16, ap->anonce,
		nullptr, wrapped, n + 8);
}

// Sends the group key encrypted with RC4. The RC4 key is a fresh random IV followed by the KEK;
// the IV travels in the frame, so the station can build the same key.
void ap_send_group1(host_wlan* w, scripted_ap* ap) {
	uint8_t iv[16], gnonce[32], data[32], key[32];
	ap_random(iv, sizeof(iv));
	ap_random(gnonce, sizeof(gnonce));
	::memcpy(key, iv, 16);
	::memcpy(key + 16, ap->ptk + 16, 16);
	(void)arc4_discard_crypt(key, 32, 256, ap->gtk, data, 32);
	ap_send_key(w, ap, KI_ACK | KI_MIC | KI_SECURE | 0x0010, 32, gnonce, iv, data, 32);
}

// A key frame from the station: message 2, message 4 or group message 2.
void ap_eapol_rx(host_wlan* w, scripted_ap* ap, const uint8_t* f, size_t len) {
	if (len < 4 + KEY_DESC_LEN || f[1] != 3)
		return;
	uint8_t frame[4 + KEY_DESC_LEN + 256];
	// The length comes from the EAPOL header, since the MIC covers only that much and the received
	// data may be longer. A length field of 95 gives 99, the smallest frame accepted.
	size_t flen = 4 + ((f[2] << 8) | f[3]);
	if (flen > len || flen > sizeof(frame) || flen < 4 + KEY_DESC_LEN)
		return;
	::memcpy(frame, f, flen);
	uint8_t* k = frame + 4;
	uint16_t info = static_cast<uint16_t>((k[1] << 8) | k[2]);
	uint64_t replay = 0;
	for (int i = 0; i < 8; i++)
		replay = (replay << 8) | k[5 + i];
	// Accepts only an answer to the latest key frame, with a MIC. A late answer to an earlier copy
	// is dropped here.
	if (!(info & KI_MIC) || replay != ap->replay) {
		::fprintf(stderr, "ap: key frame ignored (info %04x)\n", info);
		return;
	}
	uint8_t mic[16], want[16];
	::memcpy(mic, k + 77, 16);
	::memset(k + 77, 0, 16);
	// Message 2 brings the station's nonce, and its MIC is made with the new key, so the PTK has
	// to be derived before the check. If the MIC is wrong the state stays HS_MSG1, and the next
	// message 2 derives it again.
	if (ap->hs == HS_MSG1 && (info & KI_PAIRWISE))
		ap_derive_ptk(ap, k + 13);
	ap_key_mic(ap, frame, flen, want);
	if (::memcmp(mic, want, 16) != 0) {
		::fprintf(stderr, "ap: key frame with a wrong MIC\n");
		return;
	}
	bool tkip = !ap_is_rsn(ap);
	if (ap->hs == HS_MSG1 && (info & KI_PAIRWISE)) {
		::fprintf(stderr, "ap: 4-way handshake message 2, sending message 3\n");
		ap->hs = HS_MSG3;
		ap->key_resends = 0;
		ap_send_msg3(w, ap);
	} else if (ap->hs == HS_MSG3 && (info & KI_PAIRWISE)) {
		::fprintf(stderr, "ap: 4-way handshake message 4, pairwise key installed\n");
		// The pairwise key goes in only now, since message 3 and its resends must still be
		// readable to a station without it. If this fails the state stays HS_MSG3 and message 3 is
		// sent again.
		if (ap_install(&ap->pairwise, tkip, ap->ptk + 32) != 0)
			return;
		// A WPA station still lacks the group key. Its group message goes out under the pairwise
		// key just installed. A WPA2 station got the key in message 3, so the handshake is done.
		if (tkip) {
			ap->hs = HS_GROUP1;
			ap->key_resends = 0;
			ap_send_group1(w, ap);
		} else {
			(void)ap_install(&ap->group, false, ap->gtk);
			ap->hs = HS_DONE;
		}
	} else if (ap->hs == HS_GROUP1 && !(info & KI_PAIRWISE)) {
		::fprintf(stderr, "ap: group handshake message 2, group key installed\n");
		(void)ap_install(&ap->group, true, ap->gtk);
		ap->hs = HS_DONE;
	}
}

// Key frames the station did not answer go again, a few times.
void ap_resend_keys(host_wlan* w, scripted_ap* ap) {
	// Nothing to do unless a handshake waits for an answer, the wait has run out and tries are
	// left. Each resend is built afresh with a new replay number.
	if (!ap->psk || !ap->station_associated || ap->hs == HS_NONE || ap->hs == HS_DONE ||
		timer_ticks() - ap->last_key_frame < KEY_RESEND_TICKS || ap->key_resends >= KEY_RESENDS)
		return;
	ap->key_resends++;
	if (ap->hs == HS_MSG1)
		ap_send_msg1(w, ap);
	else if (ap->hs == HS_MSG3)
		ap_send_msg3(w, ap);
	else
		ap_send_group1(w, ap);
}

// Body shared by beacons and probe responses; returns its length. With a 32-byte name and the WPA
// element it comes to 92 bytes, well within the callers' 512.
size_t beacon_body(const scripted_ap* ap, uint8_t* body) {
	uint64_t ts = micros();
	for (int i = 0; i < 8; i++)
		body[i] = static_cast<uint8_t>(ts >> (8 * i));
	wlan_put16(body + 8, 100);
	uint16_t capab = 0x0001 | 0x0020 | 0x0400;
	// Sets the privacy capability for all security but open, WEP included.
	if (ap->security != SEC_OPEN)
		capab |= 0x0010;
	wlan_put16(body + 10, capab);
	size_t n = 12;
	n += put_ie(body + n, 0, ap->ssid, ap->ssid_len);
	const uint8_t rates[] = { 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24 };
	n += put_ie(body + n, 1, rates, sizeof(rates));
	uint8_t ch = static_cast<uint8_t>(ap->channel);
	n += put_ie(body + n, 3, &ch, 1);
	const uint8_t erp = 0;
	n += put_ie(body + n, 42, &erp, 1);
	const uint8_t ext[] = { 0x30, 0x48, 0x60, 0x6c };
	n += put_ie(body + n, 50, ext, sizeof(ext));
	n += security_ie(ap, body + n);
	return n;
}

// Offers one frame from the station to each access point in turn. Answers are only queued, so the
// sender hears them later through air_next.
void ap_receive(host_wlan* w, const uint8_t* frame, size_t len) {
	if (len < WLAN_HDR_LEN)
		return;
	wlan_header h;
	::memcpy(&h, frame, sizeof(h));
	uint16_t fc = wlan_get16(&h.fc);
	const uint8_t* body = frame + WLAN_HDR_LEN;
	size_t body_len = len - WLAN_HDR_LEN;
	const char* sta = ethernet_format_address(h.addr2);
	for (size_t i = 0; i < w->nr_aps; i++) {
		scripted_ap* ap = &w->aps[i];
		// Only access points on the tuned channel hear the station.
		if (ap->channel != w->channel_nr)
			continue;
		bool to_ap = ::memcmp(h.addr1, ap->bssid, 6) == 0;
		if ((fc & WLAN_FC_TYPE) == WLAN_FC_TYPE_DATA) {
			// Data counts only from an associated station, addressed to this access point and on
			// its way into the network (To-DS alone).
			if (!to_ap || !ap->station_associated || body_len < 8 ||
				(fc & (WLAN_FC_TO_DS | WLAN_FC_FROM_DS)) != WLAN_FC_TO_DS)
				continue;
			if (ap->psk) {
				// Protected frames under the pairwise key; in the clear
				// only the key exchange.
				io_buffer* plain = nullptr;
				if (fc & WLAN_FC_PROTECTED) {
					if (!ap->pairwise)
						continue;
					io_buffer* in = io_buffer_alloc(len);
					if (!in)
						continue;
					::memcpy(io_buffer_put(in, len), frame, len);
					plain = ap->pairwise->decrypt(ap->pairwise, in);
					io_buffer_free(in);
					if (!plain) {
						::fprintf(stderr, "ap: undecryptable frame from %s\n", sta);
						continue;
					}
				}
				// From here on pf is the decrypted frame, or the received one if it came
				// unprotected. Both start with the 802.11 header, so the same offsets serve for
				// both.
				const uint8_t* pf = plain ? iob_byte(plain->data) : frame;
				size_t plen = plain ? io_buffer_length(plain) : len;
				bool eapol = plen >= WLAN_HDR_LEN + 8 && pf[WLAN_HDR_LEN + 6] == 0x88 && pf[WLAN_HDR_LEN + 7] == 0x8e;
				if (eapol)
					ap_eapol_rx(w, ap, pf + WLAN_HDR_LEN + 8, plen - WLAN_HDR_LEN - 8);
				// A null plain means the frame came in the clear; unless it was EAPOL it goes no
				// further. EAPOL is meant for the access point and never reaches the TAP.
				if (eapol || !plain || ap->tap_fd < 0 || plen < WLAN_HDR_LEN + 8) {
					if (plain)
						io_buffer_free(plain);
					continue;
				}
				// Turns the frame back into Ethernet: in a To-DS frame addr3 is the final
				// destination and addr2 the source. The 8 LLC/SNAP bytes give way to a 14-byte
				// header that keeps their EtherType.
				uint8_t eth[1600];
				size_t payload = plen - WLAN_HDR_LEN - 8;
				if (payload + 14 <= sizeof(eth)) {
					::memcpy(eth, h.addr3, 6);
					::memcpy(eth + 6, h.addr2, 6);
					::memcpy(eth + 12, pf + WLAN_HDR_LEN + 6, 2);
					::memcpy(eth + 14, pf + WLAN_HDR_LEN + 8, payload);
					if (::write(ap->tap_fd, eth, payload + 14) < 0)
						::fprintf(stderr, "ap: TAP write failed\n");
				}
				io_buffer_free(plain);
				continue;
			}
			if (ap->tap_fd < 0)
				continue;
			uint8_t eth[1600];
			size_t payload = body_len - 8;
			if (payload + 14 > sizeof(eth))
				continue;
			::memcpy(eth, h.addr3, 6);
			::memcpy(eth + 6, h.addr2, 6);
			::memcpy(eth + 12, body + 6, 2);
			::memcpy(eth + 14, body + 8, payload);
			if (::write(ap->tap_fd, eth, payload + 14) < 0)
				::fprintf(stderr, "ap: TAP write failed\n");
			continue;
		}
		if ((fc & WLAN_FC_TYPE) != WLAN_FC_TYPE_MGMT)
			continue;
		uint8_t out[512];
		switch (fc & WLAN_FC_SUBTYPE) {
		case WLAN_STYPE_PROBE_REQ: {
			const uint8_t* ssid = wlan_find_ie(body, body + body_len, 0);
			// An empty SSID asks for any network; otherwise length and bytes must both match.
			// Leaving the switch goes on to the next access point, so several may answer one
			// request.
			if (!ssid || (ssid[1] && (ssid[1] != ap->ssid_len || ::memcmp(ssid + 2, ap->ssid, ap->ssid_len))))
				break;
			::fprintf(stderr, "ap: probe request from %s\n", sta);
			air_send(w, ap, WLAN_STYPE_PROBE_RESP, h.addr2, nullptr, out, beacon_body(ap, out));
			break;
		}
		case WLAN_STYPE_AUTH:
			if (!to_ap || body_len < 6)
				break;
			::fprintf(stderr, "ap: authentication request from %s algorithm %d\n", sta, wlan_get16(body));
			wlan_put16(out, wlan_get16(body));
			wlan_put16(out + 2, 2);
			// Only open authentication (algorithm 0) succeeds. Others get status 13, algorithm not
			// supported.
			wlan_put16(out + 4, wlan_get16(body) == 0 ? 0 : 13);
			air_send(w, ap, WLAN_STYPE_AUTH, h.addr2, nullptr, out, 6);
			break;
		case WLAN_STYPE_ASSOC_REQ: {
			if (!to_ap)
				break;
			// The elements of an association request start after 4 fixed bytes.
			const uint8_t* ssid = body_len >= 4 ? wlan_find_ie(body + 4, body + body_len, 0) : nullptr;
			::fprintf(stderr, "ap: association request from %s for '%.*s'\n", sta, ssid ? ssid[1] : 0,
				ssid ? reinterpret_cast<const char*>(ssid + 2) : "");
			wlan_put16(out, 0x0001 | 0x0020 | 0x0400);
			wlan_put16(out + 2, 0);
			wlan_put16(out + 4, 0xc001);
			size_t n = 6;
			const uint8_t rates[] = { 0x82, 0x84, 0x8b, 0x96, 0x0c, 0x12, 0x18, 0x24 };
			n += put_ie(out + n, 1, rates, sizeof(rates));
			air_send(w, ap, WLAN_STYPE_ASSOC_RESP, h.addr2, nullptr, out, n);
			ap->station_associated = true;
			// After the association response is queued, so that the station hears that answer
			// before message 1.
			if (ap->psk)
				ap_start_handshake(w, ap, h.addr2);
			// Later associations do not move the starting point of the scripted events.
			if (!w->associated_once) {
				w->associated_once = true;
				w->first_assoc = timer_ticks();
			}
			break;
		}
		case WLAN_STYPE_DISASSOC:
		case WLAN_STYPE_DEAUTH:
			if (to_ap) {
				::fprintf(stderr, "ap: %s from %s\n",
					(fc & WLAN_FC_SUBTYPE) == WLAN_STYPE_DEAUTH ? "deauthentication" : "disassociation", sta);
				ap->station_associated = false;
				ap_reset_keys(ap);
			}
			break;
		default:
			break;
		}
	}
}

int wlan_sw_open(wlan_device*) { return 0; }

void wlan_sw_close(wlan_device*) {}

// A frame a station's radio sent.
void air_transmit(host_wlan* w, const void* frame, size_t len) {
	// Recorded before the access points react, so the capture shows a request ahead of its
	// answers.
	capture_write(w, frame, len);
	ap_receive(w, static_cast<const uint8_t*>(frame), len);
}

// What the access points do by themselves for the station `sta`:
// beacons, the TAP's traffic, key resends, the script's events.
void air_step(host_wlan* w, const uint8_t* sta) {
	uint64_t now = timer_ticks();
	for (size_t i = 0; i < w->nr_aps; i++) {
		scripted_ap* ap = &w->aps[i];
		// The due time moves on even while the radio is on another channel; only the sending
		// depends on the channel.
		if (now >= ap->next_beacon) {
			ap->next_beacon = now + BEACON_TICKS;
			if (ap->channel == w->channel_nr) {
				uint8_t body[512];
				air_send(w, ap, WLAN_STYPE_BEACON, eth_broadcast, nullptr, body, beacon_body(ap, body));
			}
		}
		if (ap->tap_fd >= 0) {
			// At most 32 frames per call, so a busy TAP cannot keep the poll from returning.
			for (int n = 0; n < 32; n++) {
				uint8_t eth[1600];
				ssize_t got = ::read(ap->tap_fd, eth, sizeof(eth));
				if (got < 14)
					break;
				// Passes on frames for the station and for groups. The others have already been
				// read and are dropped, so old traffic does not pile up in the TAP while no
				// station is associated.
				if (!ap->station_associated || (::memcmp(eth, sta, 6) != 0 && !(eth[0] & 1)))
					continue;
				if (ap->psk) {
					ap_data_frame(w, ap, eth, eth + 6, eth + 12, eth + 14, static_cast<size_t>(got) - 14);
					continue;
				}
				// Without psk the frame is built here and goes out unencrypted.
				uint8_t body[1600 + 8];
				const uint8_t llc[6] = { 0xaa, 0xaa, 0x03, 0, 0, 0 };
				::memcpy(body, llc, 6);
				::memcpy(body + 6, eth + 12, 2);
				size_t payload = static_cast<size_t>(got) - 14;
				::memcpy(body + 8, eth + 14, payload);
				io_buffer* iob = air_alloc(ap, WLAN_HDR_LEN + 8 + payload);
				if (!iob)
					break;
				wlan_header h = {};
				wlan_put16(&h.fc, WLAN_FC_TYPE_DATA | WLAN_FC_FROM_DS);
				::memcpy(h.addr1, eth, 6);
				::memcpy(h.addr2, ap->bssid, 6);
				::memcpy(h.addr3, eth + 6, 6);
				wlan_put16(&h.seq, static_cast<uint16_t>(++w->seq << 4));
				::memcpy(io_buffer_put(iob, sizeof(h)), &h, sizeof(h));
				::memcpy(io_buffer_put(iob, 8 + payload), body, 8 + payload);
				list_push_back(&iob->list, &w->air);
			}
		}
	}
	for (size_t i = 0; i < w->nr_aps; i++)
		ap_resend_keys(w, &w->aps[i]);
	for (size_t i = 0; i < w->nr_events; i++) {
		scripted_event* ev = &w->events[i];
		scripted_ap* ap = &w->aps[ev->ap];
		// Multiplying before dividing keeps parts of a second: 1500 ms gives one and a half times
		// TICKS_PER_SEC.
		if (ev->done || !w->associated_once || now - w->first_assoc < ev->after_ms * TICKS_PER_SEC / 1000)
			continue;
		ev->done = true;
		uint8_t reason[2];
		wlan_put16(reason, 1);
		::fprintf(stderr, "ap: deauthentication sent as %s\n",
			ethernet_format_address(ev->from_ap ? ap->bssid : ev->from));
		// Only a deauthentication from the access point itself ends its side of the association.
		// One sent under another address leaves its state alone, and the station has to judge the
		// frame.
		if (ev->from_ap) {
			ap->station_associated = false;
			ap_reset_keys(ap);
		}
		air_send(w, ap, WLAN_STYPE_DEAUTH, sta, ev->from_ap ? nullptr : ev->from, reason, 2);
	}
}

// The next frame the station hears, with its signal; none when the air
// is quiet.
io_buffer* air_next(host_wlan* w, int* signal) {
	io_buffer* iob = list_first_entry(&w->air, io_buffer, list);
	if (!iob)
		return nullptr;
	list_del(&iob->list);
	::memcpy(signal, iob->head, sizeof(int));
	// Access point frames enter the capture when they are heard, not when they are queued. The
	// buffer then belongs to the caller.
	capture_write(w, iob->data, io_buffer_length(iob));
	return iob;
}

int wlan_sw_transmit(wlan_device* dev, io_buffer* iob) {
	host_wlan* w = *static_cast<host_wlan**>(dev->priv);
	air_transmit(w, iob->data, io_buffer_length(iob));
	// Completed at once with no error. This comes last, because the frame is still read above.
	wlan_tx_done(dev, iob, 0, 0);
	return 0;
}

// First lets the access points act, then empties the queue, so a beacon or TAP frame made in this
// step is delivered in the same poll.
void wlan_sw_poll(wlan_device* dev) {
	host_wlan* w = *static_cast<host_wlan**>(dev->priv);
	air_step(w, dev->netdev->ll_addr);
	int signal;
	while (io_buffer* iob = air_next(w, &signal))
		wlan_rx(dev, iob, signal, 10);
}

int wlan_sw_config(wlan_device* dev, int changed) {
	host_wlan* w = *static_cast<host_wlan**>(dev->priv);
	// Only a channel change matters to the simulated air. An index outside the channel table
	// leaves the old channel in place.
	if ((changed & WLAN_CFG_CHANNEL) && dev->channel < dev->nr_channels)
		w->channel_nr = dev->channels[dev->channel].channel_nr;
	return 0;
}

constinit const wlan_driver_operations wlan_sw_operations = {
	wlan_sw_open, wlan_sw_close, wlan_sw_transmit, wlan_sw_poll, nullptr, wlan_sw_config,
};

// Works on a half-loaded air as well as a complete one. It does not touch the wireless device,
// which must be unregistered before, since its driver calls use w.
void free_wlan(host_wlan* w) {
	for (size_t i = 0; i < w->nr_aps; i++) {
		if (w->aps[i].tap_fd >= 0)
			::close(w->aps[i].tap_fd);
		ap_reset_keys(&w->aps[i]);
	}
	if (w->capture)
		::fclose(w->capture);
	while (io_buffer* iob = list_first_entry(&w->air, io_buffer, list)) {
		list_del(&iob->list);
		io_buffer_free(iob);
	}
	::free(w);
}

// The access points of a script and their air; none (and the error in
// *rc, the script's said on the console) when the script does not load.
host_wlan* air_create(const char* path, int* rc) {
	auto* w = static_cast<host_wlan*>(::calloc(1, sizeof(host_wlan)));
	if (!w) {
		*rc = ERR(ENOMEM);
		return nullptr;
	}
	// Before the script is loaded, because free_wlan walks this list if loading fails.
	list_init(&w->air);
	*rc = load_script(w, path);
	if (*rc != 0) {
		printf("wireless script %s: %s\n", path, strerror(*rc));
		free_wlan(w);
		return nullptr;
	}
	return w;
}

// A script that does not load is reported on the console and start-up goes on without the device;
// only lack of memory counts as a failure.
int wlan_root_probe(root_device* rootdev) {
	if (!script_path[0])
		return 0;
	int rc;
	host_wlan* w = air_create(script_path, &rc);
	if (!w)
		return error_is(rc, POSIX_ENOMEM) ? rc : 0;
	// The driver's private area holds just a pointer to the host_wlan, which is allocated and
	// freed separately.
	wlan_device* dev = wlan_device_alloc(sizeof(host_wlan*));
	if (!dev) {
		free_wlan(w);
		return ERR(ENOMEM);
	}
	*static_cast<host_wlan**>(dev->priv) = w;
	w->wlan = dev;
	snprintf(w->dev.name, sizeof(w->dev.name), "wlan");
	w->dev.driver_name = "softwlan";
	w->dev.desc.bus_type = BUS_TYPE_TAP;
	w->dev.parent = &rootdev->dev;
	list_init(&w->dev.children);
	list_push_back(&w->dev.siblings, &rootdev->dev.children);
	dev->netdev->dev = &w->dev;

	// Cleared each time, since a static object keeps the values of an earlier probe.
	static wlan_hw_caps hw;
	::memset(&hw, 0, sizeof(hw));
	const uint8_t mac[6] = { 0x02, 0x57, 0x4c, 0x00, 0x00, 0x01 };
	::memcpy(hw.hwaddr, mac, 6);
	hw.modes = WLAN_MODE_B | WLAN_MODE_G;
	hw.bands = 0x1;
	hw.signal_type = WLAN_SIGNAL_DBM;
	for (int i = 0; i < 14; i++) {
		hw.channels[i].band = WLAN_BAND_2GHZ;
		hw.channels[i].channel_nr = static_cast<uint8_t>(i + 1);
		// Channels lie 5 MHz apart from 2412, so channel 6 (i = 5) is at 2437. Channel 14 is the
		// exception at 2484.
		hw.channels[i].center_freq = static_cast<uint16_t>(i == 13 ? 2484 : 2412 + 5 * i);
		hw.channels[i].hw_value = static_cast<uint16_t>(i + 1);
	}
	hw.nr_channels = 14;
	// In units of 100 kb/s, so 55 is 5.5 Mb/s. The count set below must match this list.
	const uint16_t rates[] = { 10, 20, 55, 110, 60, 90, 120, 180, 240, 360, 480, 540 };
	::memcpy(hw.rates[WLAN_BAND_2GHZ], rates, sizeof(rates));
	hw.nr_rates[WLAN_BAND_2GHZ] = 12;
	rc = wlan_device_register(dev, &wlan_sw_operations, &hw);
	if (rc != 0) {
		// Undoes the steps above in reverse; w goes last, because the list link lies inside it.
		list_del(&w->dev.siblings);
		wlan_device_free(dev);
		free_wlan(w);
		return rc;
	}
	the_wlan = w;
	return 0;
}

void wlan_root_remove(root_device*) {
	host_wlan* w = the_wlan;
	if (!w)
		return;
	// Cleared first, so a second removal finds nothing. The device is then unregistered and freed
	// before the air its driver calls refer to.
	the_wlan = nullptr;
	wlan_device_unregister(w->wlan);
	list_del(&w->dev.siblings);
	wlan_device_free(w->wlan);
	free_wlan(w);
}

constinit const root_driver wlan_root_driver = { wlan_root_probe, wlan_root_remove };

} // namespace

ROOT_DEVICE(wlan_root_device, ROOT_KEY_WLAN, "WLAN", &wlan_root_driver);

// Handle for using the scripted air without the software wireless device: the caller transmits,
// steps and fetches frames itself.
struct host_air {
	host_wlan* w;
};

host_air* host_air_create(const char* path, int* rc) {
	auto* air = static_cast<host_air*>(::calloc(1, sizeof(host_air)));
	if (!air) {
		*rc = ERR(ENOMEM);
		return nullptr;
	}
	air->w = air_create(path, rc);
	if (!air->w) {
		::free(air);
		return nullptr;
	}
	return air;
}

// Frees the frames still queued. Those already taken with host_air_next belong to the caller.
void host_air_free(host_air* air) {
	free_wlan(air->w);
	::free(air);
}

// The channel starts at 0, so access points on ordinary channels neither beacon nor hear anything
// until this is called.
void host_air_tune(host_air* air, int channel_nr) { air->w->channel_nr = channel_nr; }

void host_air_transmit(host_air* air, const void* frame, size_t len) { air_transmit(air->w, frame, len); }

// Must be called regularly: beacons, TAP traffic, key resends and scripted events happen only in
// here.
void host_air_step(host_air* air, const uint8_t* station) { air_step(air->w, station); }

io_buffer* host_air_next(host_air* air, int* signal) { return air_next(air->w, signal); }

// Only copies the path, 255 characters at most, so the caller's string may go away afterwards. The
// file is opened at the probe, and a missing one shows up only then.
int host_wlan_script(const char* path) {
	size_t len = ::strlen(path);
	if (len == 0 || len >= sizeof(script_path))
		return ERR(EINVAL);
	::memcpy(script_path, path, len + 1);
	return 0;
}

} // namespace nimb

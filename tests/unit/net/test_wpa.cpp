// WPA and WPA2: the CCM core, CCMP and TKIP against published and
// independently computed vectors, and the supplicant's key handshakes
// against an authenticator played by the test, honest and forged.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/device.h"
#include "core/heap.h"
#include "core/settings.h"
#include "core/string.h"
#include "crypto/aes.h"
#include "crypto/arc4.h"
#include "crypto/hmac.h"
#include "crypto/md5.h"
#include "crypto/rbg.h"
#include "crypto/sha1.h"
#include "crypto/sha1_prf.h"
#include "net/eapol.h"
#include "net/wireless/wpa.h"

namespace {

using bytes = std::vector<uint8_t>;

// Digits are taken in pairs, so an odd last digit is dropped without notice, and a pair that does
// not start with a hex digit makes std::stoi throw. "0c20" gives { 0x0c, 0x20 }.
bytes from_hex(const std::string& hex) {
	bytes out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
	return out;
}
// Values count up from the start and wrap at a byte: range(0xe0, 32) runs from 0xe0 to 0xff, and
// one more would be 0x00.
bytes range(int from, size_t n) {
	bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(from + static_cast<int>(i));
	return b;
}
// The first argument is a copy, so the caller's vector stays as it was and calls can be nested to
// build a frame piece by piece.
bytes cat(bytes a, const bytes& b) {
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

// AP sorts below STA, since the second byte 0x00 is less than 0x57. derive() below puts AP first
// on the strength of that, so new addresses must keep the order or derive() must sort them.
const bytes STA = { 0x02, 0x57, 0x4c, 0x00, 0x00, 0x01 };
const bytes AP = { 0x02, 0x00, 0x00, 0x00, 0x0a, 0x01 };
const bytes HOST = { 0x02, 0x00, 0x00, 0x00, 0x0b, 0x99 };

// The caller owns the returned buffer, which holds exactly the given bytes with no headroom asked
// for.
nimb::io_buffer* iob_of(const bytes& b) {
	nimb::io_buffer* iob = nimb::io_buffer_alloc(b.size());
	std::memcpy(nimb::io_buffer_put(iob, b.size()), b.data(), b.size());
	return iob;
}
// Consumes the buffer: it is freed here, so the caller must not touch or free it afterwards.
bytes bytes_of(nimb::io_buffer* iob) {
	auto* p = static_cast<uint8_t*>(iob->data);
	bytes b(p, p + nimb::io_buffer_length(iob));
	nimb::io_buffer_free(iob);
	return b;
}

class wpa_cipher_test : public core_test::core_fixture {
protected:
	// The cipher goes back to the heap while the core is still up. Tests that hold a second
	// instance free that one themselves, since only c is released here.
	void TearDown() override {
		nimb::free(c);
		core_fixture::TearDown();
	}
	// An ASSERT inside a helper only leaves the helper, not the test. rsc, when given, is the
	// receive counter to start from, lowest byte first. Tests move c elsewhere or free and null it
	// before they install another.
	void install(int type, const bytes& key, const uint8_t* rsc = nullptr) {
		ASSERT_EQ(nimb::wlan_sec_install(&c, type, key.data(), static_cast<int>(key.size()), rsc), 0);
	}
	// A new buffer or an empty vector.
	bytes run(nimb::io_buffer* (*op)(nimb::wlan_cipher*, nimb::io_buffer*), const bytes& frame) {
		nimb::io_buffer* in = iob_of(frame);
		nimb::io_buffer* out = op(c, in);
		// The operation leaves its input to the caller, whether it gives back a new buffer or
		// null.
		nimb::io_buffer_free(in);
		// A refused frame shows as an empty vector, which no accepted frame can equal because that
		// still has its 24-byte header.
		return out ? bytes_of(out) : bytes{};
	}
	bytes enc(const bytes& f) { return run(c->encrypt, f); }
	bytes dec(const bytes& f) { return run(c->decrypt, f); }
	nimb::wlan_cipher* c = nullptr;
};

// RFC 3610 packet vectors 1 to 6: M = 8, L = 2, 13-byte nonces, as CCMP.
TEST_F(wpa_cipher_test, ccm_core_holds_rfc3610_vectors) {
	// Each expected value is the ciphertext followed by the encrypted 8-byte MIC, without the
	// clear header: the first case has 23 + 8 = 31 bytes.
	struct {
		int n;
		size_t aad, len;
		const char* out;
	} cases[] = {
		{ 1, 8, 23, "588c979a61c663d2f066d0c2c0f989806d5f6b61dac38417e8d12cfdf926e0" },
		{ 2, 8, 24, "72c91a36e135f8cf291ca894085c87e3cc15c439c9e43a3ba091d56e10400916" },
		{ 3, 8, 25, "51b1e5f44a197d1da46b0f8e2d282ae871e838bb64da8596574adaa76fbd9fb0c5" },
		{ 4, 12, 19, "a28c6865939a9a79faaa5c4c2a9d4a91cdac8c96c861b9c9e61ef1" },
		{ 5, 12, 20, "dcf1fb7b5d9e23fb9d4e131253658ad86ebdca3e51e83f077d9c2d93" },
		{ 6, 12, 21, "6fc1b011f006568b5171a42d953d469b2570a4bd87405a0443ac91cb94" },
	};
	nimb::aes_context aes;
	ASSERT_EQ(nimb::aes_setkey(&aes, from_hex("c0c1c2c3c4c5c6c7c8c9cacbcccdcecf").data(), 16), 0);
	for (const auto& v : cases) {
		// For n = 1 the nonce is 00 00 00 03 02 01 00 a0 a1 a2 a3 a4 a5; the four middle bytes
		// move up by one with each vector.
		bytes nonce = cat({ 0, 0, 0, static_cast<uint8_t>(v.n + 2), static_cast<uint8_t>(v.n + 1),
			static_cast<uint8_t>(v.n), static_cast<uint8_t>(v.n - 1) }, from_hex("a0a1a2a3a4a5"));
		// One run of counting bytes serves as the whole packet: the first aad bytes are
		// authenticated only, the rest is also encrypted.
		bytes msg = range(0, v.aad + v.len);
		uint8_t mic[8];
		// The MIC is taken over the plaintext, so it comes before the counter mode pass, which
		// then encrypts both the payload and the MIC.
		nimb::wlan_ccmp_cbc_mac(&aes, nonce.data(), msg.data() + v.aad, v.len, msg.data(), v.aad, mic);
		bytes out(v.len + 8);
		nimb::wlan_ccmp_ctr_xor(&aes, nonce.data(), msg.data() + v.aad, out.data(), v.len, mic, out.data() + v.len);
		// The vectors' packets behind their clear header.
		EXPECT_EQ(out, from_hex(v.out)) << v.n;
	}
}

// The IEEE 802.11 CCMP MPDU vector: a retried frame whose AAD masks the
// Retry bit, PN 0xb5039776e70c.
TEST_F(wpa_cipher_test, ccmp_decrypts_the_ieee_mpdu_vector_once) {
	install(nimb::WLAN_CRYPT_CCMP, from_hex("c97c1f67ce371185514a8a19f2bdd52f"));
	bytes hdr = from_hex("0848c32c0fd2e128a57c5030f1844408abaea5b8fcba8033");
	// The eight bytes behind the header carry the PN in split order: 0c e7 are its two lowest
	// bytes, then a zero byte and the key byte 0x20, then 76 97 03 b5 upwards. Together they read
	// 0xb5039776e70c.
	bytes mpdu = cat(cat(hdr, from_hex("0ce70020769703b5")),
		from_hex("f3d0a2fe9a3dbf2342a643e43246e80c3c04d0197845ce0b16f97623"));
	bytes plain = dec(mpdu);
	bytes want = hdr;
	// Decryption clears the Protected bit 0x40 but keeps Retry 0x08, so 0x48 becomes 0x08. Retry
	// is masked only for the MIC, not in the frame handed on.
	want[1] = 0x08;
	EXPECT_EQ(plain, cat(want, from_hex("f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050")));
	EXPECT_TRUE(dec(mpdu).empty()) << "the same frame again is a replay";
	// And sealed again from the plain frame with the PN before it.
	static_cast<nimb::wlan_ccmp_state*>(c->priv)->tx_pn = 0xb5039776e70bull;
	// Encryption steps the PN before using it, so a stored ...e70b goes out as ...e70c and the
	// result must match the vector byte for byte.
	EXPECT_EQ(enc(plain), mpdu);
}

// Builds a 24-byte three-address header: frame control and sequence control go in low byte first,
// with a zero duration between frame control and the addresses. The default 0x0010 is sequence
// number 1, fragment 0.
bytes data_hdr(uint16_t fc, const bytes& a1, const bytes& a2, const bytes& a3, uint16_t seq = 0x0010) {
	bytes f = { static_cast<uint8_t>(fc), static_cast<uint8_t>(fc >> 8), 0, 0 };
	f = cat(cat(cat(f, a1), a2), a3);
	f.push_back(static_cast<uint8_t>(seq));
	f.push_back(static_cast<uint8_t>(seq >> 8));
	return f;
}

TEST_F(wpa_cipher_test, ccmp_round_trips_and_refuses_replays_forgeries_and_runts) {
	bytes key = range(0x40, 16);
	install(nimb::WLAN_CRYPT_CCMP, key);
	// Sender and receiver need separate instances because each keeps its own packet counters.
	// enc() and dec() both work on c, so the sender is swapped in for sealing and out again before
	// anything is opened.
	nimb::wlan_cipher* tx = c;
	c = nullptr;
	install(nimb::WLAN_CRYPT_CCMP, key);
	bytes hdr = data_hdr(0x0108, AP, STA, HOST);
	// The lengths cover less than one AES block, exactly one, one byte over, and an empty payload.
	for (size_t n : { 1, 16, 17, 0 }) {
		bytes plain = cat(hdr, range(7, n));
		std::swap(tx, c);
		bytes sealed = enc(plain);
		std::swap(tx, c);
		// The growth is 8 bytes of CCMP header and 8 bytes of MIC.
		ASSERT_EQ(sealed.size(), plain.size() + 16) << n;
		EXPECT_TRUE(nimb::wlan_get16(sealed.data()) & nimb::WLAN_FC_PROTECTED);
		EXPECT_EQ(dec(sealed), plain) << n;
		EXPECT_TRUE(dec(sealed).empty()) << "replay " << n;
	}
	// A forged PN with a wrong MIC leaves the counter alone: the next
	// genuine frame still passes.
	std::swap(tx, c);
	bytes next = enc(cat(hdr, range(1, 30)));
	std::swap(tx, c);
	bytes forged = next;
	// Bytes 24 and 31 are the lowest and highest of the PN, so the forged counter lies far above
	// the real one. Had the receiver stored it before checking the MIC, the genuine frame would
	// then be refused as old.
	forged[24] = 0xff;
	forged[24 + 7] = 0x7f;
	forged.back() ^= 1;
	EXPECT_TRUE(dec(forged).empty());
	EXPECT_FALSE(dec(next).empty());
	EXPECT_TRUE(dec(bytes(next.begin(), next.begin() + 39)).empty()) << "shorter than 40 bytes";
	nimb::free(tx);
	// CCMP takes a 16-byte key, so 15 must be refused with the cipher's own error code.
	int rc = nimb::wlan_sec_install(&c, nimb::WLAN_CRYPT_CCMP, key.data(), 15, nullptr);
	EXPECT_EQ(rc, nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_wlan_ccmp));
}

// The Michael vectors of IEEE 802.11, each key the previous result.
TEST(wpa_tkip, michael_holds_the_ieee_vectors) {
	// Entry i is the key for message i and entry i + 1 its expected result, which is why there are
	// seven entries for six messages.
	const char* chain[] = { "0000000000000000", "82925c1ca1d130b8", "434721ca40639b3f", "e8f9becae97e5d29",
		"90038fc6cf13c1db", "d55e100510128986", "0a942b124ecaa546" };
	const char* msgs[] = { "", "M", "Mi", "Mic", "Mich", "Michael" };
	for (int i = 0; i < 6; i++) {
		uint8_t mic[8];
		nimb::wlan_tkip_michael_raw(from_hex(chain[i]).data(), reinterpret_cast<const uint8_t*>(msgs[i]),
			std::strlen(msgs[i]), mic);
		EXPECT_EQ(bytes(mic, mic + 8), from_hex(chain[i + 1])) << msgs[i];
	}
}

// Key mixing: the RC4 keys, cross-checked with the TKIP model of scapy.
TEST(wpa_tkip, key_mixing_gives_the_per_packet_keys) {
	// The first three bytes of each RC4 key come straight from the low counter: its high byte,
	// that byte with 0x20 set and 0x80 cleared, then its low byte. For 0xffff this gives ff 7f ff,
	// for 1 it gives 00 20 01.
	struct {
		uint32_t iv32;
		uint16_t iv16;
		const char* tk;
		const char* rc4key;
	} cases[] = {
		{ 0, 0, "00000000000000000000000000000000", "0020000b05024aa1faee02dbd34f171a" },
		{ 0, 1, "00000000000000000000000000000000", "0020014108c963be37780d199d2282a0" },
		{ 0x20dcfd43, 0xffff, "000102030405060708090a0b0c0d0e0f", "ff7fffb31346021f3d880c15d88d660c" },
	};
	for (const auto& v : cases) {
		nimb::wlan_tkip_phase1 p1 = {};
		p1.iv32 = v.iv32;
		p1.iv16 = v.iv16;
		bytes tk = from_hex(v.tk);
		// Phase 1 mixes the temporal key, the address and IV32 and leaves its result in p1. Phase
		// 2 needs that result together with IV16, so the two calls cannot change places.
		nimb::wlan_tkip_mix_1(&p1, tk.data(), from_hex("102233445566").data());
		uint8_t key[16];
		nimb::wlan_tkip_mix_2(&p1, tk.data(), key);
		EXPECT_EQ(bytes(key, key + 16), from_hex(v.rc4key));
	}
}

// A From-DS MPDU built by scapy (TSC 0x123456789abc; Michael over DA =
// address 1, SA = address 3 with the receive MIC key, bytes 16-23).
TEST_F(wpa_cipher_test, tkip_decrypts_an_independently_built_mpdu) {
	install(nimb::WLAN_CRYPT_TKIP, range(0, 32));
	bytes hdr = from_hex("0842000002574c000001020000000a01020000000b993000");
	// The first eight bytes are the TKIP header: 9a, its altered copy 3a, bc and the key byte 20,
	// then IV32 low byte first as 78 56 34 12. Michael MIC and ICV are at the end, encrypted.
	bytes mpdu = cat(hdr, from_hex("9a3abc20785634124b21f0c15113767679bcdb491d2aef15d37b807c4b05d963141746"
				       "9f5770044ea917"));
	bytes want = hdr;
	want[1] = 0x02;
	const char text[] = "nimb over tkip";
	// The LLC/SNAP header for IPv4 comes before the text. The count of 14 leaves out the string's
	// terminating zero.
	want = cat(cat(want, from_hex("aaaa030000000800")), bytes(text, text + 14));
	EXPECT_EQ(dec(mpdu), want);
	EXPECT_TRUE(dec(mpdu).empty()) << "replay";
	// The access point's side seals the same frame again: its instance
	// has the Michael keys in the authenticator's places.
	nimb::free(c);
	c = nullptr;
	bytes key = range(0, 32);
	// The key is 16 bytes of temporal key and two 8-byte Michael keys. Bytes 16-23 check received
	// frames and 24-31 sign sent ones, so the peer's instance needs these halves exchanged.
	install(nimb::WLAN_CRYPT_TKIP, cat(cat(bytes(key.begin(), key.begin() + 16), bytes(key.begin() + 24, key.end())),
		bytes(key.begin() + 16, key.begin() + 24)));
	auto* st = static_cast<nimb::wlan_tkip_state*>(c->priv);
	st->tx.iv32 = 0x12345678;
	// The counter is stepped before use, so 0x9abb sends the frame with 0x9abc.
	st->tx.iv16 = 0x9abb;
	EXPECT_EQ(enc(want), mpdu);
}

TEST_F(wpa_cipher_test, tkip_counters_wrap_refuse_replays_and_count_michael_failures) {
	bytes key = range(0x10, 32);
	// The access point's instance: the two MIC keys change places.
	bytes ap_key = cat(cat(bytes(key.begin(), key.begin() + 16), bytes(key.begin() + 24, key.end())),
		bytes(key.begin() + 16, key.begin() + 24));
	install(nimb::WLAN_CRYPT_TKIP, ap_key);
	nimb::wlan_cipher* ap = c;
	c = nullptr;
	// The receive counter starts at 0xfffd, so the sender's first frame, 0xfffe, is the lowest
	// that can pass and the wrap of IV16 is two frames further on.
	const uint8_t rsc[8] = { 0xfd, 0xff, 0, 0, 0, 0 };
	install(nimb::WLAN_CRYPT_TKIP, key, rsc);
	bytes hdr = data_hdr(0x0208, STA, AP, HOST);
	// Seals with the access point's instance and swaps the station's back, so that a following
	// dec() always acts as the station.
	auto send = [&](const bytes& p) {
		std::swap(ap, c);
		bytes f = enc(p);
		std::swap(ap, c);
		return f;
	};
	auto* ap_state = static_cast<nimb::wlan_tkip_state*>(ap->priv);
	ap_state->tx.iv16 = 0xfffd;
	bytes plain = cat(hdr, range(3, 20));
	bytes f1 = send(plain);		// TSC 0xfffe: accepted
	// The 20 bytes are 8 of TKIP header, 8 of Michael MIC and 4 of ICV.
	ASSERT_EQ(f1.size(), plain.size() + 20);
	EXPECT_EQ(dec(f1), plain);
	bytes f2 = send(plain);		// 0xffff
	bytes f3 = send(plain);		// wraps: IV16 0, IV32 1
	// Bytes 24 and 26 hold the high and low half of IV16, byte 28 the lowest byte of IV32. When
	// IV16 overflows it must carry into IV32, or counters and thus RC4 keys would repeat.
	EXPECT_EQ(f3[24], 0);
	EXPECT_EQ(f3[26], 0);
	EXPECT_EQ(f3[28], 1);
	// The two counter parts have to be compared as one number. Looking at IV16 alone would refuse
	// this frame, since 0 is below 0xfffe.
	EXPECT_EQ(dec(f3), plain) << "IV32 higher, IV16 lower";
	EXPECT_TRUE(dec(f2).empty()) << "older than the last accepted";
	EXPECT_TRUE(dec(f3).empty()) << "equal to the last accepted";
	// A valid ICV over a wrong Michael MIC: no frame, the counter stays,
	// and the failure is counted.
	bytes f4 = send(plain);
	auto* st = static_cast<nimb::wlan_tkip_state*>(c->priv);
	unsigned int failures = st->mic_failures;
	std::swap(ap, c);
	// Spoiling only the sender's transmit Michael key leaves encryption and ICV correct, so the
	// frame gets through to the last check and fails there.
	std::memcpy(static_cast<nimb::wlan_tkip_state*>(c->priv)->key + 24, "XXXXXXXX", 8);
	bytes bad = enc(plain);
	std::swap(ap, c);
	EXPECT_TRUE(dec(bad).empty());
	EXPECT_EQ(st->mic_failures, failures + 1);
	// This frame was sealed before the forged one and has the lower counter, so it passes only if
	// the forgery did not advance the receiver.
	EXPECT_EQ(dec(f4), plain) << "the receive counter moved on the forgery";
	bytes corrupt = send(plain);
	// Byte 30 belongs to IV32, which turns from 1 into 0x00400001. The frame still looks newer
	// than the last one, but the mixed key differs and the ICV cannot match.
	corrupt[30] ^= 0x40;
	EXPECT_TRUE(dec(corrupt).empty());
	EXPECT_EQ(st->mic_failures, failures + 1) << "an ICV failure is not a Michael failure";
	nimb::free(ap);
}

// The pairwise key hierarchy: PMK, both addresses and both nonces, given
// in either order, to the 64-byte PTK (computed with Python's hmac).
TEST(wpa_keys, ptk_follows_the_key_hierarchy) {
	bytes pmk = from_hex("0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af");
	bytes aa = from_hex("a0a1a2a3a4a5"), spa = from_hex("b0b1b2b3b4b5");
	bytes snonce = range(0xc0, 32), anonce = range(0xe0, 32);
	bytes want = from_hex("e677aae82af1fb9a25e93e22ad77022ed90489e672adcc6ae148d0afafb92b6936606222ae74d4d2d1db3a"
			      "c91f6c28097a94bafb0d956d7f15883dfb558653aa");
	uint8_t ptk[64];
	nimb::wlan_wpa_derive_ptk(pmk.data(), 32, aa.data(), spa.data(), anonce.data(), snonce.data(), ptk, 64);
	EXPECT_EQ(bytes(ptk, ptk + 64), want);
	// Addresses and nonces change places together here. The derivation sorts each pair, so station
	// and access point arrive at the same key whichever side they call their own.
	nimb::wlan_wpa_derive_ptk(pmk.data(), 32, spa.data(), aa.data(), snonce.data(), anonce.data(), ptk, 64);
	EXPECT_EQ(bytes(ptk, ptk + 64), want);
}


// The supplicant against an authenticator played here: its own PTK, key
// frames and MICs, from the crypto primitives.
struct fake_radio {
	// Raw 802.11 frames in the order they were transmitted, from association frames to EAPOL.
	// Checks look through the whole list, so a test that starts over must clear it.
	std::vector<bytes> sent;
};
// The frame is copied out first, because wlan_tx_done gives the buffer back and it must not be
// read after that. Each transmission is reported as successful.
int radio_transmit(nimb::wlan_device* dev, nimb::io_buffer* iob) {
	auto* p = static_cast<uint8_t*>(iob->data);
	(*static_cast<fake_radio**>(dev->priv))->sent.emplace_back(p, p + nimb::io_buffer_length(iob));
	nimb::wlan_tx_done(dev, iob, 0, 0);
	return 0;
}
// The driver offers only transmit. Frames for the station are handed in directly by the tests, by
// deliver() or wlan_rx().
constexpr nimb::wlan_driver_operations radio_ops = { nullptr, nullptr, radio_transmit, nullptr, nullptr, nullptr };

// Version 1 with CCMP as group and pairwise cipher and PSK as key management, then two zero bytes
// of capabilities: 20 bytes behind the two of id and length.
const bytes RSN_IE = from_hex("30140100000fac040100000fac040100000fac020000");
// The vendor element of the older WPA: TKIP as group and pairwise cipher, PSK key management, 24
// bytes in all.
const bytes WPA_IE = from_hex("dd160050f20101000050f20201000050f20201000050f202");
const bytes PMK = range(0x70, 32);
const bytes ANONCE = range(0x10, 32);
const bytes GTK = range(0xa0, 16);

constexpr int wpa_err(uint32_t posix, uint32_t uniq) { return nimb::make_error(posix, nimb::FILENO_wpa, uniq); }

// The station is the real supplicant, and the fixture is its access point. A test calls join(),
// then msg1(), which reads the SNonce from the reply and derives ptk. After that key_frame() can
// sign and wrapped() can encrypt what deliver() hands in, and eapol_sent() shows the answers.
// Frames built before msg1() are signed with the zero key.
class wpa_handshake : public core_test::core_fixture {
public:
	void SetUp() override {
		core_fixture::SetUp();
		// The station draws its SNonce from the random bit generator, so a handshake needs it
		// running and seeded.
		nimb::rbg_startup();
		ASSERT_EQ(nimb::rbg_generator.valid, 1u);
	}
	void TearDown() override {
		// dev is null when a test has not joined, or when one has already torn the device down
		// itself. The order is the reverse of join(): the supplicant ends first, while its device
		// still exists.
		if (dev) {
			nimb::wlan_wpa_end(dev);
			nimb::net_device_close(dev->netdev);
			nimb::wlan_device_unregister(dev);
			nimb::wlan_device_free(dev);
		}
		nimb::free(ap_pair);
		// Nulled because one test runs through several links in turn, and eapol_sent() installs a
		// new instance only when this is null.
		ap_pair = nullptr;
		nimb::rbg_shutdown(0);
		core_fixture::TearDown();
	}

	// Joined by hand to a network with this element, begun with PMK.
	void join(bool rsn) {
		is_rsn = rsn;
		dev = nimb::wlan_device_alloc(sizeof(fake_radio*));
		ASSERT_NE(dev, nullptr);
		*static_cast<fake_radio**>(dev->priv) = &radio;
		dev->netdev->dev = &parent;
		std::memset(&hw, 0, sizeof(hw));
		std::memcpy(hw.hwaddr, STA.data(), 6);
		hw.bands = 0x1;
		hw.channels[0].channel_nr = 1;
		hw.channels[0].center_freq = 2412;
		hw.nr_channels = 1;
		hw.rates[0][0] = 10;
		hw.nr_rates[0] = 1;
		ASSERT_EQ(nimb::wlan_device_register(dev, &radio_ops, &hw), 0);
		// Set before the device is opened so that opening does not set off a scan and association
		// of its own. The state written further down replaces it.
		dev->state |= nimb::WLAN_NO_ASSOC;
		ASSERT_EQ(nimb::net_device_open(dev->netdev), 0);
		dev->rates[0] = 10;
		dev->nr_rates = 1;
		std::memcpy(dev->bssid, AP.data(), 6);
		std::strcpy(dev->essid, "IEEE");
		// Claims a finished association, which lets the test start at the key handshake without
		// playing the join frames.
		dev->state = nimb::WLAN_PROBED | nimb::WLAN_AUTHENTICATED | nimb::WLAN_ASSOCIATED;
		auto* net = static_cast<nimb::wlan_network*>(nimb::malloc_zeroed(sizeof(nimb::wlan_network)));
		// A beacon as the supplicant will read it: 24 bytes of header, 12 of fixed fields, the
		// network name as element 0, then the security element. Message 3 is later compared with
		// that last element.
		bytes beacon = cat(cat(bytes(24 + 12, 0), { 0, 4, 'I', 'E', 'E', 'E' }), rsn ? RSN_IE : WPA_IE);
		net->beacon = iob_of(beacon);
		std::memcpy(net->bssid, AP.data(), 6);
		std::strcpy(net->essid, "IEEE");
		net->handshaking = nimb::WLAN_SECPROT_PSK;
		net->crypto = rsn ? nimb::WLAN_CRYPT_CCMP : nimb::WLAN_CRYPT_TKIP;
		dev->associating = net;
		// The station's own element is made from the network just attached, and message 2 sends
		// it, so it must exist before message 1 arrives.
		ASSERT_EQ(nimb::wlan_wpa_make_ie(dev, &dev->rsn_ie), 0);
		ASSERT_EQ(nimb::wlan_wpa_begin(dev, &ctx, PMK.data(), 32), 0);
		// Until message 1 a forger can only guess: the zero key the
		// supplicant's record starts with.
		ptk.assign(64, 0);
	}

	// The descriptor version in the low bits of the key info: 2 means HMAC-SHA1 with AES key wrap,
	// 1 means HMAC-MD5 with ARC4.
	uint16_t version() const { return is_rsn ? 2 : 1; }
	// The 64 bytes of ptk are laid out as KCK in 0-15, KEK in 16-31 and the temporal key from 32
	// on, which for TKIP includes both Michael keys.
	bytes kck() const { return bytes(ptk.begin(), ptk.begin() + 16); }
	bytes kek() const { return bytes(ptk.begin() + 16, ptk.begin() + 32); }

	// Expects the whole EAPOL frame with its MIC field still zero, as both sides compute it that
	// way.
	bytes mic(const bytes& frame) const {
		const nimb::digest_algorithm* d = is_rsn ? &nimb::sha1_algorithm : &nimb::md5_algorithm;
		alignas(8) uint8_t c[nimb::DIGEST_MAX_CONTEXT_SIZE];
		// hmac_begin and hmac_end get key and length by pointer, so they work on a local copy and
		// ptk stays untouched.
		uint8_t key[32] = {}, out[32];
		std::memcpy(key, ptk.data(), 16);
		size_t keylen = 16;
		nimb::hmac_begin(d, c, key, &keylen);
		d->update(c, frame.data(), frame.size());
		nimb::hmac_end(d, c, key, &keylen, out);
		// SHA-1 yields 20 bytes and only the first 16 go into the frame; MD5 yields just 16.
		return bytes(out, out + 16);
	}

	// An EAPOL-Key frame from the access point; with MIC in its info, the
	// MIC under the current KCK (or under bad_mic's flip).
	bytes key_frame(uint16_t info, uint64_t replay, const bytes& nonce, const bytes& data, uint16_t keylen = 16,
		const bytes& iv = bytes(16, 0), bool bad_mic = false) const {
		// The fixed part of the key descriptor: type at 0, info at 1, key length at 3, replay
		// counter at 5, nonce at 13, IV at 45, MIC at 77, data length at 93. All numbers are big
		// endian. What is not set, such as the receive counter, stays zero.
		bytes k(95, 0);
		k[0] = is_rsn ? 2 : 254;
		k[1] = static_cast<uint8_t>(info >> 8);
		k[2] = static_cast<uint8_t>(info);
		k[3] = static_cast<uint8_t>(keylen >> 8);
		k[4] = static_cast<uint8_t>(keylen);
		for (int i = 0; i < 8; i++)
			k[5 + i] = static_cast<uint8_t>(replay >> (56 - 8 * i));
		// Copied at full length without a check, so the nonce has to be 32 bytes; a longer one
		// would run into the IV.
		std::copy(nonce.begin(), nonce.end(), k.begin() + 13);
		std::copy(iv.begin(), iv.end(), k.begin() + 45);
		k[93] = static_cast<uint8_t>(data.size() >> 8);
		k[94] = static_cast<uint8_t>(data.size());
		bytes f = cat(cat({ 1, 3, static_cast<uint8_t>((95 + data.size()) >> 8), static_cast<uint8_t>(95 + data.size()) }, k), data);
		// Signing has to come last: the MIC covers the EAPOL header, all fields and the key data,
		// so a later change to the frame would break it. Its place is 4 bytes of header plus 77.
		if (info & 0x0100) {
			bytes m = mic(f);
			if (bad_mic)
				m[0] ^= 1;
			std::copy(m.begin(), m.end(), f.begin() + 4 + 77);
		}
		return f;
	}

	// Returns the supplicant's own result, which the tests compare with exact error codes. The
	// buffer goes over to wlan_wpa_key_rx and is not freed here.
	int deliver(const bytes& f, const bytes& from = AP) {
		nimb::io_buffer* iob = nimb::io_buffer_alloc(64 + f.size());
		nimb::io_buffer_reserve(iob, 64);
		std::memcpy(nimb::io_buffer_put(iob, f.size()), f.data(), f.size());
		return nimb::wlan_wpa_key_rx(iob, dev->netdev, from.data());
	}

	// The EAPOL frames the station sent (the 802.11 and LLC headers off),
	// protected ones decrypted by the access point's instance of the
	// pairwise key, and whether each left protected.
	std::vector<bytes> eapol_sent(std::vector<bool>* protected_ = nullptr) {
		// Polling lets frames that still wait in the device's queue reach the radio before they
		// are counted.
		nimb::net_device_poll(dev->netdev);
		// seen persists between calls, so each frame is decoded just once. A second pass would
		// fail on protected frames, which the access point's cipher would refuse as replays.
		for (; seen < radio.sent.size(); seen++) {
			bytes f = radio.sent[seen];
			// Only data frames can carry EAPOL; management frames such as a deauthentication are
			// passed over.
			if ((f[0] & 0x0c) != 0x08)
				continue;
			bool prot = f[1] & 0x40;
			if (prot) {
				// Installed at the first protected frame, when msg1() has long since derived ptk.
				// Later calls must reuse it, since it holds the receive counter.
				if (!ap_pair) {
					bytes k(ptk.begin() + 32, ptk.end());
					// Exchanges the two Michael keys for the access point's point of view. CCMP is
					// given only the first 16 bytes, so the exchange does not matter to it.
					std::copy(ptk.begin() + 56, ptk.end(), k.begin() + 16);
					std::copy(ptk.begin() + 48, ptk.begin() + 56, k.begin() + 24);
					EXPECT_EQ(nimb::wlan_sec_install(&ap_pair, is_rsn ? nimb::WLAN_CRYPT_CCMP : nimb::WLAN_CRYPT_TKIP,
							  k.data(), is_rsn ? 16 : 32, nullptr), 0);
				}
				nimb::io_buffer* in = iob_of(f);
				nimb::io_buffer* out = ap_pair->decrypt(ap_pair, in);
				nimb::io_buffer_free(in);
				EXPECT_NE(out, nullptr) << "a protected frame the access point cannot read";
				if (!out)
					continue;
				f = bytes_of(out);
			}
			sent_prot.push_back(prot);
			// The 24-byte 802.11 header and 8 bytes of LLC/SNAP come off, so offset 0 is the EAPOL
			// version and the key descriptor begins at 4.
			sent_eapol.emplace_back(f.begin() + 32, f.end());
		}
		if (protected_)
			*protected_ = sent_prot;
		return sent_eapol;
	}
	uint16_t info_of(const bytes& e) const { return static_cast<uint16_t>((e[5] << 8) | e[6]); }
	bytes snonce_of(const bytes& e) const { return bytes(e.begin() + 17, e.begin() + 49); }
	bool mic_holds(const bytes& e) const {
		bytes z = e;
		std::fill(z.begin() + 81, z.begin() + 97, 0);
		return mic(z) == bytes(e.begin() + 81, e.begin() + 97);
	}

	// The authenticator's PTK for a station nonce: the addresses and
	// nonces in order (here AP < STA and ANONCE < any SNonce above 0x10..).
	void derive(const bytes& snonce) {
		bytes lo = std::min(ANONCE, snonce), hi = std::max(ANONCE, snonce);
		bytes data = cat(cat(cat(AP, STA), lo), hi);
		ptk.resize(64);
		nimb::sha1_prf(PMK.data(), 32, "Pairwise key expansion", data.data(), data.size(), ptk.data(), 64);
	}

	// Message 1, answered: the PTK for the SNonce of message 2.
	void msg1(uint64_t replay = 1) {
		// Also drains what was sent earlier, so that exactly one new frame can be demanded as the
		// answer.
		size_t before = eapol_sent().size();
		// 0x0088 is pairwise and acknowledge, with no MIC because the peers share no key yet. The
		// key length is 16 for CCMP and 32 for TKIP.
		ASSERT_EQ(deliver(key_frame(static_cast<uint16_t>(version() | 0x0088), replay, ANONCE, {}, is_rsn ? 16 : 32)), 0);
		std::vector<bytes> sent = eapol_sent();
		ASSERT_EQ(sent.size(), before + 1);
		// From here ptk matches the station's pending key; any frame to be signed for this
		// handshake must be built afterwards.
		derive(snonce_of(sent.back()));
	}

	// RSN key data: the element, then the GTK element, padded and wrapped.
	bytes wrapped(const bytes& plain_in) const {
		bytes plain = plain_in;
		// Key wrap works on 8-byte units, so the rest is filled with 0xdd and zeros. The 22-byte
		// RSN element with a 24-byte GTK element makes 46, padded by dd 00 to 48 and wrapped to
		// 56.
		if (plain.size() % 8) {
			plain.push_back(0xdd);
			while (plain.size() % 8)
				plain.push_back(0);
		}
		size_t n = plain.size() / 8;
		nimb::aes_context aes;
		EXPECT_EQ(nimb::aes_setkey(&aes, kek().data(), 16), 0);
		// The first 8 bytes start as the wrap's fixed check value a6, which unwrapping must find
		// again. The others are overwritten with the data.
		bytes out(8 * (n + 1), 0xa6);
		std::copy(plain.begin(), plain.end(), out.begin() + 8);
		for (size_t j = 0; j < 6; j++)
			for (size_t i = 1; i <= n; i++) {
				uint8_t b[16];
				std::memcpy(b, out.data(), 8);
				std::memcpy(b + 8, out.data() + 8 * i, 8);
				nimb::aes_encrypt(&aes, b, b, 16);
				std::memcpy(out.data(), b, 8);
				// The step number is mixed into the lowest byte only, which is enough while 6 * n
				// stays below 256, so for up to 42 units.
				out[7] ^= static_cast<uint8_t>(n * j + i);
				std::memcpy(out.data() + 8 * i, b + 8, 8);
			}
		return out;
	}
	// The length byte counts 4 bytes of type selector and 2 of key index and padding besides the
	// key: 22 for a 16-byte GTK, in an element of 24.
	bytes gtk_kde(const bytes& gtk) const { return cat({ 0xdd, static_cast<uint8_t>(6 + gtk.size()), 0x00, 0x0f, 0xac, 0x01, 0x01, 0x00 }, gtk); }
	// WPA2 sends the GTK along, wrapped behind the element, with info 0x13ca: encrypted, secure,
	// MIC, acknowledge, install, pairwise, version 2. WPA sends the bare element with 0x01c9 and
	// leaves the GTK to the group handshake.
	bytes msg3(uint64_t replay, const bytes& ie = RSN_IE, const bytes& nonce = ANONCE) const {
		if (!is_rsn)
			return key_frame(0x01c9, replay, nonce, ie, 32);
		return key_frame(0x13ca, replay, nonce, wrapped(cat(ie, gtk_kde(GTK))));
	}
	// Both ciphers must be absent and the handshake unfinished; a key installed halfway would
	// already fail this.
	bool unkeyed() const { return !dev->crypto && !dev->gcrypto && ctx.state != nimb::WLAN_WPA_READY; }
	// Looks for a deauthentication frame anywhere in the radio's history, so one sent earlier in a
	// test still counts.
	bool deauthenticated() const {
		for (const bytes& f : radio.sent)
			if ((f[0] & 0xfc) == 0xc0)
				return true;
		return false;
	}

	nimb::device parent{};
	fake_radio radio;
	nimb::wlan_hw_caps hw{};
	nimb::wlan_device* dev = nullptr;
	// The supplicant's state lies in the fixture, so tests can read the installed GTK. It must not
	// be reset before wlan_wpa_end has run.
	nimb::wlan_wpa_ctx ctx{};
	bool is_rsn = true;
	bytes ptk;
	nimb::wlan_cipher* ap_pair = nullptr;
	size_t seen = 0;
	std::vector<bytes> sent_eapol;
	std::vector<bool> sent_prot;
};

TEST_F(wpa_handshake, wpa2_four_way_and_group_handshakes_install_the_keys) {
	join(true);
	msg1(1);
	bytes m2 = eapol_sent().back();
	// MIC 0x0100, pairwise 0x0008 and version 2.
	EXPECT_EQ(info_of(m2), 0x010a);
	EXPECT_TRUE(mic_holds(m2));
	// Key data begins at 99, which is 4 bytes of EAPOL header and 95 of descriptor.
	EXPECT_EQ(bytes(m2.begin() + 99, m2.end()), bytes(dev->rsn_ie, dev->rsn_ie + 24));
	// The station's element is its own and not a copy of the beacon's: it is two zero bytes
	// longer, so its length byte is 0x16 where RSN_IE has 0x14.
	EXPECT_EQ(bytes(dev->rsn_ie, dev->rsn_ie + 24), from_hex("30160100000fac040100000fac040100000fac0200000000"));
	// A retransmitted message 1 is answered with the same SNonce.
	msg1(2);
	EXPECT_EQ(snonce_of(eapol_sent().back()), snonce_of(m2));
	EXPECT_TRUE(unkeyed());

	ASSERT_EQ(deliver(msg3(3)), 0);
	std::vector<bool> prot;
	std::vector<bytes> sent = eapol_sent(&prot);
	ASSERT_EQ(sent.size(), 3u);
	EXPECT_EQ(info_of(sent[2]), 0x030a) << "message 4: pairwise, MIC, secure";
	EXPECT_TRUE(mic_holds(sent[2]));
	// The access point may not have its key in place until message 4 arrives, so a protected
	// message 4 could not be read.
	EXPECT_FALSE(prot[2]) << "message 4 leaves before the pairwise key is in";
	ASSERT_NE(dev->crypto, nullptr);
	EXPECT_EQ(dev->crypto->type, static_cast<uint32_t>(nimb::WLAN_CRYPT_CCMP));
	ASSERT_NE(dev->gcrypto, nullptr);
	EXPECT_EQ(bytes(ctx.gtk, ctx.gtk + 16), GTK);
	EXPECT_EQ(ctx.state, nimb::WLAN_WPA_READY);

	// A later group key: group message 2 goes out protected.
	bytes gtk2 = range(0xc0, 16);
	// 0x1382 lacks the pairwise bit, which marks it as a group message; the data is the GTK
	// element alone. The counter 4 lies above the 3 that message 3 used.
	ASSERT_EQ(deliver(key_frame(0x1382, 4, bytes(32, 0), wrapped(gtk_kde(gtk2)))), 0);
	EXPECT_EQ(bytes(ctx.gtk, ctx.gtk + 16), gtk2);
	prot.clear();
	sent = eapol_sent(&prot);
	ASSERT_EQ(sent.size(), 4u);
	EXPECT_TRUE(prot[3]);
}

TEST_F(wpa_handshake, wpa_tkip_handshakes_and_the_group_key_length) {
	join(false);
	msg1(1);
	bytes m2 = eapol_sent().back();
	EXPECT_EQ(info_of(m2), 0x0109);
	EXPECT_TRUE(mic_holds(m2));
	EXPECT_EQ(bytes(m2.begin() + 99, m2.end()), WPA_IE);
	ASSERT_EQ(deliver(msg3(2, WPA_IE)), 0);
	ASSERT_NE(dev->crypto, nullptr);
	EXPECT_EQ(dev->crypto->type, static_cast<uint32_t>(nimb::WLAN_CRYPT_TKIP));
	// Message 3 of WPA brings no GTK, so group traffic has no cipher until the group handshake.
	EXPECT_EQ(dev->gcrypto, nullptr);
	// Group message 1: the GTK under ARC4 keyed with the IV and the KEK.
	auto group = [&](uint64_t replay, const bytes& gtk) {
		// The 16-byte IV and the KEK form a 32-byte ARC4 key, and the first 256 bytes of keystream
		// are thrown away. The IV therefore has to travel in the frame.
		bytes iv = range(0x30, 16), key = cat(iv, kek()), data(gtk.size());
		EXPECT_EQ(nimb::arc4_discard_crypt(key.data(), 32, 256, gtk.data(), data.data(), gtk.size()), 0);
		// 0x0391 is secure, MIC, acknowledge, key index 1 in the 0x0030 bits, and version 1.
		return deliver(key_frame(0x0391, replay, bytes(32, 0), data, 32, iv));
	};
	bytes gtk = range(0x50, 32);
	ASSERT_EQ(group(3, gtk), 0);
	ASSERT_NE(dev->gcrypto, nullptr);
	EXPECT_EQ(bytes(ctx.gtk, ctx.gtk + 32), gtk);
	std::vector<bytes> sent = eapol_sent();
	ASSERT_EQ(sent.size(), 3u);
	// 0x0311 is the request's 0x0391 without the acknowledge bit.
	EXPECT_EQ(info_of(sent[2]), 0x0311) << "group message 2 keeps the key index";
	EXPECT_TRUE(mic_holds(sent[2]));
	// 40 bytes of key are more than a GTK.
	EXPECT_EQ(group(4, range(0, 40)), wpa_err(nimb::POSIX_EINVAL, 7));
	EXPECT_TRUE(deauthenticated());
}

// Forged or out-of-place frames: each is refused with its error and
// leaves the link without keys.
TEST_F(wpa_handshake, forged_handshakes_leave_the_link_unkeyed) {
	struct forgery {
		const char* what;
		bool after_msg1;
		// A function and not a finished frame, because the KCK and KEK differ in each run and
		// exist only after that run's message 1.
		std::function<bytes(wpa_handshake*)> frame;
		int rc;
		bool deauth;
		bytes from = AP;
	};
	bytes ie_off = RSN_IE;
	// Byte 9 is the high half of the pairwise cipher count, so 1 becomes 0x0201. A single changed
	// byte must be enough to refuse the element.
	ie_off[9] = 2;
	// A length of 5 ends one byte before the key, without the full 6 bytes of selector, index and
	// padding.
	bytes short_kde = { 0xdd, 5, 0x00, 0x0f, 0xac, 0x01, 0x01 };
	const forgery cases[] = {
		{ "message 3 before message 1", false, [](wpa_handshake* t) { return t->msg3(2); }, wpa_err(nimb::POSIX_EINVAL, 11), false },
		{ "group message before the pairwise key", true,
			[](wpa_handshake* t) { return t->key_frame(0x1382, 2, bytes(32, 0), t->wrapped(t->gtk_kde(GTK))); },
			wpa_err(nimb::POSIX_EINVAL, 11), false },
		{ "message 3 with a bad MIC", true,
			[](wpa_handshake* t) { return t->key_frame(0x13ca, 2, ANONCE, t->wrapped(cat(RSN_IE, t->gtk_kde(GTK))), 16, bytes(16, 0), true); },
			wpa_err(nimb::POSIX_EINVAL, 12), false },
		{ "message 3 replaying message 1's counter", true, [](wpa_handshake* t) { return t->msg3(1); },
			wpa_err(nimb::POSIX_EINVAL, 13), false },
		// The AES key data's errors are CCMP's (EINVAL, 0x1c296082 for a
		// length that is not whole blocks).
		{ "key data beyond what unwrap takes", true,
			[](wpa_handshake* t) { return t->key_frame(0x13ca, 2, ANONCE, bytes(8 * 44, 0x11)); },
			-0x1c296082, false },
		{ "key data not whole blocks", true,
			[](wpa_handshake* t) { return t->key_frame(0x13ca, 2, ANONCE, bytes(30, 0x11)); },
			-0x1c296082, false },
		{ "key data that does not unwrap", true,
			[](wpa_handshake* t) { return t->key_frame(0x13ca, 2, ANONCE, bytes(32, 0x11)); },
			nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_wlan_ccmp, 1), false },
		{ "message 3 with another ANonce", true, [](wpa_handshake* t) { return t->msg3(2, RSN_IE, range(0x12, 32)); },
			wpa_err(nimb::POSIX_EACCES, 1), true },
		{ "message 3 with an element a byte off", true, [ie_off](wpa_handshake* t) { return t->msg3(2, ie_off); },
			wpa_err(nimb::POSIX_EACCES, 2), true },
		{ "a GTK element shorter than its header", true,
			[short_kde](wpa_handshake* t) { return t->key_frame(0x13ca, 2, ANONCE, t->wrapped(cat(RSN_IE, short_kde))); },
			wpa_err(nimb::POSIX_EINVAL, 3), true },
		{ "a key length longer than the TK", true,
			[](wpa_handshake* t) { return t->key_frame(0x13ca, 2, ANONCE, t->wrapped(cat(RSN_IE, t->gtk_kde(GTK))), 48); },
			wpa_err(nimb::POSIX_EINVAL, 6), true },
		{ "descriptor version 3", true, [](wpa_handshake* t) { return t->key_frame(0x13cb, 2, ANONCE, {}); },
			wpa_err(nimb::POSIX_ENOTSUP, 1), true },
		{ "message 1 once our element is gone (another network being prepared)", false,
			[](wpa_handshake* t) {
				nimb::free(t->dev->rsn_ie);
				// Nulled along with the free, so that taking down the device does not release it a
				// second time.
				t->dev->rsn_ie = nullptr;
				return t->key_frame(0x008a, 1, ANONCE, {});
			},
			wpa_err(nimb::POSIX_EINVAL, 4), false },
		{ "message 1 without the acknowledge bit", false,
			[](wpa_handshake* t) { return t->key_frame(0x000a, 1, ANONCE, {}); }, wpa_err(nimb::POSIX_EINVAL, 9), false },
		{ "message 3 from another address", true, [](wpa_handshake* t) { return t->msg3(2); },
			wpa_err(nimb::POSIX_EINVAL, 9), false, HOST },
		{ "key data past the frame", true,
			[](wpa_handshake* t) {
				bytes f = t->msg3(2);
				// The high byte of the data length turns 56 into 0x7f38, or 32568. The change also
				// spoils the MIC, so error 10 and not 12 shows that the length is checked before
				// the MIC is computed.
				f[4 + 93] = 0x7f;
				return f;
			},
			wpa_err(nimb::POSIX_EINVAL, 10), false },
	};
	for (const auto& c : cases) {
		join(true);
		if (c.after_msg1)
			msg1(1);
		// Taken after message 2, so that any answer to the forged frame stands out.
		size_t sent = eapol_sent().size();
		EXPECT_EQ(deliver(c.frame(this), c.from), c.rc) << c.what;
		EXPECT_TRUE(unkeyed()) << c.what;
		EXPECT_EQ(eapol_sent().size(), sent) << c.what << ": nothing answered";
		EXPECT_EQ(deauthenticated(), c.deauth) << c.what;
		// When the link is given up, its status must carry the very error that the frame was
		// refused with.
		if (c.deauth)
			EXPECT_EQ(dev->netdev->link_rc, c.rc) << c.what;
		// Each case gets a new device. TearDown() leaves these fields as they are, so they are
		// reset by hand, and SetUp() brings the core back for the next case and for the final
		// TearDown().
		TearDown();
		radio.sent.clear();
		dev = nullptr;
		ctx = {};
		seen = 0;
		sent_eapol.clear();
		sent_prot.clear();
		SetUp();
	}
}

// A message 1 carries no MIC: its counter is answered but not trusted, so
// a forged one with a huge counter does not lock out the real handshake.
TEST_F(wpa_handshake, an_unauthenticated_counter_does_not_lock_out_the_handshake) {
	join(true);
	// The counter is 0xfffffffffffffffe and the nonce is not the real ANonce. If the station kept
	// either, the message 1 with counter 1 that follows could not succeed.
	ASSERT_EQ(deliver(key_frame(0x008a, ~0ull - 1, range(0x90, 32), {})), 0);
	msg1(1);
	// The first frame with a valid MIC, so counter 2 becomes the floor for later ones.
	ASSERT_EQ(deliver(msg3(2)), 0);
	EXPECT_NE(dev->crypto, nullptr);
	// Once a MIC has vouched for a counter, older ones are refused.
	EXPECT_EQ(deliver(key_frame(0x1382, 2, bytes(32, 0), wrapped(gtk_kde(GTK)))), wpa_err(nimb::POSIX_EINVAL, 13));
}

// Michael failures on the TKIP pairwise key: each is reported to the
// access point under the KCK, and a second within a minute ends the
// association with reason 14 and keeps TKIP networks off for a minute.
TEST_F(wpa_handshake, michael_failures_are_reported_and_the_second_deauthenticates) {
	join(false);
	msg1(1);
	ASSERT_EQ(deliver(msg3(2, WPA_IE)), 0);
	dev->state |= nimb::WLAN_CRYPTO_SYNCED;
	bytes tk(ptk.begin() + 32, ptk.end());
	// The temporal key is right and both Michael keys are wrong, so frames sealed with this
	// decrypt and pass the ICV but fail Michael.
	bytes bad_key = cat(bytes(tk.begin(), tk.begin() + 16), bytes(16, 0x33));
	nimb::wlan_cipher* ap = nullptr;
	ASSERT_EQ(nimb::wlan_sec_install(&ap, nimb::WLAN_CRYPT_TKIP, bad_key.data(), 32, nullptr), 0);
	// Each call uses a new sequence number, 16 for 0x0100 and 32 for 0x0200, and the cipher's
	// counter rises as well, so no frame is dropped as a duplicate or replay.
	auto forged = [&](uint16_t seq) {
		bytes f = cat(data_hdr(0x0208, STA, AP, HOST, seq), from_hex("aaaa0300000008004500"));
		nimb::io_buffer* in = iob_of(f);
		nimb::io_buffer* out = ap->encrypt(ap, in);
		nimb::io_buffer_free(in);
		nimb::wlan_rx(dev, out, -40, 10);
	};
	forged(0x0100);
	std::vector<bytes> sent = eapol_sent();
	ASSERT_EQ(sent.size(), 3u);
	// 0x0800 request, 0x0400 error, 0x0100 MIC, 0x0008 pairwise, version 1.
	EXPECT_EQ(info_of(sent[2]), 0x0d09) << "request, error, MIC, pairwise";
	EXPECT_TRUE(mic_holds(sent[2]));
	EXPECT_FALSE(deauthenticated());
	// 61 seconds at 1024 ticks each, just outside the window.
	nimb::host_clock_advance(61 * 1024);
	forged(0x0200);
	EXPECT_FALSE(deauthenticated()) << "a minute apart";
	// The third failure comes 71 seconds after the first but 10 after the second, so the window
	// must be counted from the latest failure.
	nimb::host_clock_advance(10 * 1024);
	forged(0x0300);
	EXPECT_TRUE(deauthenticated());
	bool reason14 = false;
	// The reason code follows the 24-byte header, low byte first, so a frame needs 26 bytes to
	// hold one.
	for (const bytes& f : radio.sent)
		reason14 |= (f[0] & 0xfc) == 0xc0 && f.size() >= 26 && f[24] == 14;
	EXPECT_TRUE(reason14);
	EXPECT_EQ(dev->netdev->link_rc, nimb::wlan_status_error(nimb::WLAN_IS_REASON | 14));
	nimb::free(ap);

	// For a minute after that no network using TKIP, as pairwise or as
	// group cipher, is joined: the join waits without authenticating.
	// A CCMP-only network is joined at once.
	const bytes MIXED_IE = from_hex("30140100000fac020100000fac040100000fac020000");
	const int held_rc = nimb::make_error(nimb::POSIX_ENOTSUP, nimb::FILENO_net80211, 0x10 | nimb::WLAN_CRYPT_TKIP);
	auto authenticates = [&](const bytes& ie, int crypt) {
		// Drops the previous attempt's state before a new network is attached, so the lambda can
		// be called again and again.
		nimb::wlan_autoassociate(dev);
		auto* net = static_cast<nimb::wlan_network*>(nimb::malloc_zeroed(sizeof(nimb::wlan_network)));
		bytes beacon = cat(cat(bytes(24 + 12, 0), { 0, 4, 'I', 'E', 'E', 'E' }), ie);
		// Byte 10 of the fixed fields is the low half of the capabilities: 0x01 for an access
		// point, 0x10 for privacy.
		beacon[24 + 10] = 0x11; // an access point's network, protected
		net->beacon = iob_of(beacon);
		std::memcpy(net->bssid, AP.data(), 6);
		std::strcpy(net->essid, "IEEE");
		net->handshaking = nimb::WLAN_SECPROT_PSK;
		net->crypto = crypt;
		dev->associating = net;
		dev->ctx = nimb::malloc_zeroed(sizeof(nimb::wlan_assoc_ctx));
		// Puts the device just behind the probing stage and clears the waiting flag that a held
		// join may have left, so the next step would be authentication.
		dev->state = static_cast<uint16_t>((dev->state & ~nimb::WLAN_WAITING) | nimb::WLAN_PROBED);
		size_t before = radio.sent.size();
		for (int i = 0; i < 3; i++)
			nimb::net80211_step_associate(dev);
		bool auth = false;
		// Only frames sent during these steps count; 0xb0 is an authentication frame.
		for (size_t i = before; i < radio.sent.size(); i++)
			auth |= (radio.sent[i][0] & 0xfc) == 0xb0;
		return auth;
	};
	struct network {
		const bytes& ie;
		int crypt;
		bool tkip;
	} networks[] = {
		{ WPA_IE, nimb::WLAN_CRYPT_TKIP, true },
		{ MIXED_IE, nimb::WLAN_CRYPT_CCMP, true },
		{ RSN_IE, nimb::WLAN_CRYPT_CCMP, false },
	};
	for (const network& n : networks) {
		EXPECT_EQ(authenticates(n.ie, n.crypt), !n.tkip) << "tkip " << n.tkip;
		if (n.tkip)
			EXPECT_EQ(dev->netdev->link_rc, held_rc);
	}
	// The clock has stood still since the third failure, so this is 59 seconds into the hold and
	// the next step of 1024 ticks completes the minute.
	nimb::host_clock_advance(59 * 1024);
	EXPECT_FALSE(authenticates(WPA_IE, nimb::WLAN_CRYPT_TKIP)) << "still within the minute";
	nimb::host_clock_advance(1024);
	for (const network& n : networks)
		EXPECT_TRUE(authenticates(n.ie, n.crypt)) << "tkip " << n.tkip << " after the minute";
}

// The PSK negotiator: no "key" deauthenticates with EACCES; a passphrase
// gives the PMK of the IEEE passphrase-to-PSK vector.
TEST_F(wpa_handshake, psk_negotiator_turns_the_passphrase_into_the_pmk) {
	join(true);
	// join() began a handshake with the fixture's ctx. It has to end first, because the negotiator
	// keeps a context of its own.
	nimb::wlan_wpa_end(dev);
	const nimb::wlan_key_negotiator* entry = nullptr;
	for_each_table_entry(e, nimb::wlan_key_negotiators)
		if (e->type == nimb::WLAN_SECPROT_PSK) {
			entry = e;
			break;
		}
	ASSERT_NE(entry, nullptr);
	// Negotiator and private area share one block, with priv right behind the struct, so a single
	// free releases both. The table entry itself is only copied.
	auto* hs = static_cast<nimb::wlan_key_negotiator*>(nimb::malloc_zeroed(sizeof(nimb::wlan_key_negotiator) + static_cast<size_t>(entry->priv_len)));
	*hs = *entry;
	hs->priv = hs + 1;
	dev->handshaker = hs;
	ASSERT_EQ(hs->init(dev), 0);
	EXPECT_EQ(hs->start(dev), nimb::make_error(nimb::POSIX_EACCES, nimb::FILENO_wlan_psk));
	EXPECT_TRUE(deauthenticated());
	EXPECT_EQ(dev->netdev->link_rc, nimb::make_error(nimb::POSIX_EACCES, nimb::FILENO_wlan_psk));

	// Joined again by hand: the negotiator begins from the passphrase.
	// (Held from association, so that storing "key" below does not send
	// the device scanning.)
	dev->state = nimb::WLAN_PROBED | nimb::WLAN_AUTHENTICATED | nimb::WLAN_ASSOCIATED | nimb::WLAN_NO_ASSOC;
	auto* net = static_cast<nimb::wlan_network*>(nimb::malloc_zeroed(sizeof(nimb::wlan_network)));
	net->beacon = iob_of(cat(cat(bytes(36, 0), { 0, 4, 'I', 'E', 'E', 'E' }), RSN_IE));
	net->crypto = nimb::WLAN_CRYPT_CCMP;
	net->handshaking = nimb::WLAN_SECPROT_PSK;
	dev->associating = net;
	// The network name is the salt of the passphrase hash, so the expected PMK holds only for
	// "IEEE".
	std::strcpy(dev->essid, "IEEE");
	ASSERT_EQ(hs->init(dev), 0);
	const nimb::setting* key = nimb::setting_find_by_name("key");
	ASSERT_NE(key, nullptr);
	nimb::settings_block* block = nimb::netdev_settings_block(dev->netdev);
	// Eight characters without a terminating zero; the length alone marks the end.
	ASSERT_EQ(nimb::settings_store(block, key, "password", 8), 0);
	EXPECT_EQ(hs->start(dev), 0);
	auto* psk = static_cast<nimb::wlan_wpa_ctx*>(hs->priv);
	EXPECT_EQ(bytes(psk->pmk, psk->pmk + 32), from_hex("f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e"));
	EXPECT_EQ(hs->step(dev), 0);
	EXPECT_EQ(hs->change_key(dev), 0);
	// One more than the 64 hex digits of a raw key, and beyond the 63 characters a passphrase may
	// have.
	std::string longer(65, 'p');
	ASSERT_EQ(nimb::settings_store(block, key, longer.data(), longer.size()), 0);
	EXPECT_EQ(hs->start(dev), nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_wlan_psk));
	nimb::settings_store(block, key, nullptr, 0);
	// stop() runs while the negotiator's memory is still valid, and the device's pointer is nulled
	// so that TearDown() does not reach the freed block.
	hs->stop(dev);
	nimb::free(hs);
	dev->handshaker = nullptr;
}

} // namespace

// WPA and WPA2: the CCM core, CCMP and TKIP against published and
// independently computed vectors, and the supplicant's key handshakes
// against an authenticator played by the test, honest and forged.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/device.h"
#include "core/heap.h"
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

bytes from_hex(const std::string& hex) {
	bytes out;
	for (size_t i = 0; i + 1 < hex.size(); i += 2)
		out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
	return out;
}
bytes range(int from, size_t n) {
	bytes b(n);
	for (size_t i = 0; i < n; i++)
		b[i] = static_cast<uint8_t>(from + static_cast<int>(i));
	return b;
}
bytes cat(bytes a, const bytes& b) {
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

const bytes STA = { 0x02, 0x57, 0x4c, 0x00, 0x00, 0x01 };
const bytes AP = { 0x02, 0x00, 0x00, 0x00, 0x0a, 0x01 };
const bytes HOST = { 0x02, 0x00, 0x00, 0x00, 0x0b, 0x99 };

nimb::io_buffer* iob_of(const bytes& b) {
	nimb::io_buffer* iob = nimb::io_buffer_alloc(b.size());
	std::memcpy(nimb::io_buffer_put(iob, b.size()), b.data(), b.size());
	return iob;
}
bytes bytes_of(nimb::io_buffer* iob) {
	auto* p = static_cast<uint8_t*>(iob->data);
	bytes b(p, p + nimb::io_buffer_length(iob));
	nimb::io_buffer_free(iob);
	return b;
}

class wpa_cipher_test : public core_test::core_fixture {
protected:
	void TearDown() override {
		nimb::free(c);
		core_fixture::TearDown();
	}
	void install(int type, const bytes& key, const uint8_t* rsc = nullptr) {
		ASSERT_EQ(nimb::wlan_sec_install(&c, type, key.data(), static_cast<int>(key.size()), rsc), 0);
	}
	// A new buffer or an empty vector.
	bytes run(nimb::io_buffer* (*op)(nimb::wlan_cipher*, nimb::io_buffer*), const bytes& frame) {
		nimb::io_buffer* in = iob_of(frame);
		nimb::io_buffer* out = op(c, in);
		nimb::io_buffer_free(in);
		return out ? bytes_of(out) : bytes{};
	}
	bytes enc(const bytes& f) { return run(c->encrypt, f); }
	bytes dec(const bytes& f) { return run(c->decrypt, f); }
	nimb::wlan_cipher* c = nullptr;
};

// RFC 3610 packet vectors 1 to 6: M = 8, L = 2, 13-byte nonces, as CCMP.
TEST_F(wpa_cipher_test, ccm_core_holds_rfc3610_vectors) {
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
		bytes nonce = cat({ 0, 0, 0, static_cast<uint8_t>(v.n + 2), static_cast<uint8_t>(v.n + 1),
			static_cast<uint8_t>(v.n), static_cast<uint8_t>(v.n - 1) }, from_hex("a0a1a2a3a4a5"));
		bytes msg = range(0, v.aad + v.len);
		uint8_t mic[8];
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
	bytes mpdu = cat(cat(hdr, from_hex("0ce70020769703b5")),
		from_hex("f3d0a2fe9a3dbf2342a643e43246e80c3c04d0197845ce0b16f97623"));
	bytes plain = dec(mpdu);
	bytes want = hdr;
	want[1] = 0x08;
	EXPECT_EQ(plain, cat(want, from_hex("f8ba1a55d02f85ae967bb62fb6cda8eb7e78a050")));
	EXPECT_TRUE(dec(mpdu).empty()) << "the same frame again is a replay";
}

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
	nimb::wlan_cipher* tx = c;
	c = nullptr;
	install(nimb::WLAN_CRYPT_CCMP, key);
	bytes hdr = data_hdr(0x0108, AP, STA, HOST);
	for (size_t n : { 1, 16, 17, 0 }) {
		bytes plain = cat(hdr, range(7, n));
		std::swap(tx, c);
		bytes sealed = enc(plain);
		std::swap(tx, c);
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
	forged[24] = 0xff;
	forged[24 + 7] = 0x7f;
	forged.back() ^= 1;
	EXPECT_TRUE(dec(forged).empty());
	EXPECT_FALSE(dec(next).empty());
	EXPECT_TRUE(dec(bytes(next.begin(), next.begin() + 39)).empty()) << "shorter than 40 bytes";
	nimb::free(tx);
	int rc = nimb::wlan_sec_install(&c, nimb::WLAN_CRYPT_CCMP, key.data(), 15, nullptr);
	EXPECT_EQ(rc, nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_wlan_ccmp));
}

// The Michael vectors of IEEE 802.11, each key the previous result.
TEST(wpa_tkip, michael_holds_the_ieee_vectors) {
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
	bytes mpdu = cat(hdr, from_hex("9a3abc20785634124b21f0c15113767679bcdb491d2aef15d37b807c4b05d963141746"
				       "9f5770044ea917"));
	bytes want = hdr;
	want[1] = 0x02;
	const char text[] = "nimb over tkip";
	want = cat(cat(want, from_hex("aaaa030000000800")), bytes(text, text + 14));
	EXPECT_EQ(dec(mpdu), want);
	EXPECT_TRUE(dec(mpdu).empty()) << "replay";
}

TEST_F(wpa_cipher_test, tkip_counters_wrap_refuse_replays_and_count_michael_failures) {
	bytes key = range(0x10, 32);
	// The access point's instance: the two MIC keys change places.
	bytes ap_key = cat(cat(bytes(key.begin(), key.begin() + 16), bytes(key.begin() + 24, key.end())),
		bytes(key.begin() + 16, key.begin() + 24));
	install(nimb::WLAN_CRYPT_TKIP, ap_key);
	nimb::wlan_cipher* ap = c;
	c = nullptr;
	const uint8_t rsc[8] = { 0xfd, 0xff, 0, 0, 0, 0 };
	install(nimb::WLAN_CRYPT_TKIP, key, rsc);
	bytes hdr = data_hdr(0x0208, STA, AP, HOST);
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
	ASSERT_EQ(f1.size(), plain.size() + 20);
	EXPECT_EQ(dec(f1), plain);
	bytes f2 = send(plain);		// 0xffff
	bytes f3 = send(plain);		// wraps: IV16 0, IV32 1
	EXPECT_EQ(f3[24], 0);
	EXPECT_EQ(f3[26], 0);
	EXPECT_EQ(f3[28], 1);
	EXPECT_EQ(dec(f3), plain) << "IV32 higher, IV16 lower";
	EXPECT_TRUE(dec(f2).empty()) << "older than the last accepted";
	EXPECT_TRUE(dec(f3).empty()) << "equal to the last accepted";
	// A valid ICV over a wrong Michael MIC: no frame, the counter stays,
	// and the failure is counted.
	bytes f4 = send(plain);
	auto* st = static_cast<nimb::wlan_tkip_state*>(c->priv);
	unsigned int failures = st->mic_failures;
	std::swap(ap, c);
	std::memcpy(static_cast<nimb::wlan_tkip_state*>(c->priv)->key + 24, "XXXXXXXX", 8);
	bytes bad = enc(plain);
	std::swap(ap, c);
	EXPECT_TRUE(dec(bad).empty());
	EXPECT_EQ(st->mic_failures, failures + 1);
	EXPECT_EQ(dec(f4), plain) << "the receive counter moved on the forgery";
	bytes corrupt = send(plain);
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
	nimb::wlan_wpa_derive_ptk(pmk.data(), 32, spa.data(), aa.data(), snonce.data(), anonce.data(), ptk, 64);
	EXPECT_EQ(bytes(ptk, ptk + 64), want);
}

} // namespace

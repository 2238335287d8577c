// HMAC and what is built on it: the 802.11 PRF, PBKDF2 and the CHAP
// response.  Published vectors, and random cases from Python's hmac and
// hashlib.
#include "core/errno.h"
#include "crypto/chap.h"
#include "crypto/hmac.h"
#include "crypto/pbkdf2.h"
#include "crypto/sha1_prf.h"
#include "crypto_fixtures.h"
#include "crypto_test.h"

using namespace crypto_test;

namespace {

// Takes the key by value because hmac_begin may overwrite it with its digest, and callers go on
// using theirs.
std::string hmac_of(const nimb::digest_algorithm* d, bytes key, const bytes& data) {
	alignas(8) uint8_t ctx[nimb::DIGEST_MAX_CONTEXT_SIZE];
	uint8_t out[nimb::DIGEST_MAX_SIZE];
	// Read before the resize below, so the padding never counts as part of the key.
	size_t key_length = key.size();
	// Gives the buffer at least one digest of room, and an empty key a real address. "Jefe" with
	// SHA-256 becomes a 32-byte buffer whose key length is still 4.
	key.resize(std::max(key.size(), d->digest_size));
	// The length goes in by pointer because an over-long key is shortened along with its buffer:
	// 80 bytes become 20 with SHA-1. The same buffer and length must then go to hmac_end.
	nimb::hmac_begin(d, ctx, key.data(), &key_length);
	d->update(ctx, data.data(), data.size());
	nimb::hmac_end(d, ctx, key.data(), &key_length, out);
	return to_hex(out, d->digest_size);
}

bytes counting(uint8_t from, uint8_t to) {
	bytes b;
	// Both ends are included, so 1 to 25 gives 25 bytes. The counter is an int because a uint8_t
	// could never pass an upper end of 255.
	for (int i = from; i <= to; i++)
		b.push_back(static_cast<uint8_t>(i));
	return b;
}

// The expected code may be shorter than the digest; the test then compares only that many leading
// digits.
struct hmac_vector { const char* algorithm; bytes key; bytes data; const char* mac; };

class hmac_test : public crypto_fixture {};

TEST_F(hmac_test, rfc2202_and_rfc4231_vectors_hold) {
	const bytes large_data_1 = text("Test Using Larger Than Block-Size Key - Hash Key First");
	const bytes large_data_2 = text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data");
	const bytes large_data_3 = text("This is a test using a larger than block-size key and a larger than "
					"block-size data. The key needs to be hashed before being used by the "
					"HMAC algorithm.");
	// The 80- and 131-byte keys exceed the 64-byte block and so take the path that hashes the key
	// first; the shorter ones are used as they are.
	const hmac_vector vectors[] = {
		// RFC 2202: HMAC-MD5
		{ "md5", repeat(0x0b, 16), text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d" },
		{ "md5", text("Jefe"), text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738" },
		{ "md5", repeat(0xaa, 16), repeat(0xdd, 50), "56be34521d144c88dbb8c733f0e8b3f6" },
		{ "md5", counting(1, 25), repeat(0xcd, 50), "697eaf0aca3a3aea3a75164746ffaa79" },
		{ "md5", repeat(0x0c, 16), text("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c" },
		{ "md5", repeat(0xaa, 80), large_data_1, "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd" },
		{ "md5", repeat(0xaa, 80), large_data_2, "6f630fad67cda0ee1fb1f562db3aa53e" },
		// RFC 2202: HMAC-SHA-1
		{ "sha1", repeat(0x0b, 20), text("Hi There"), "b617318655057264e28bc0b6fb378c8ef146be00" },
		{ "sha1", text("Jefe"), text("what do ya want for nothing?"), "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79" },
		{ "sha1", repeat(0xaa, 20), repeat(0xdd, 50), "125d7342b9ac11cd91a39af48aa17b4f63f175d3" },
		{ "sha1", counting(1, 25), repeat(0xcd, 50), "4c9007f4026250c6bc8414f9bf50c86c2d7235da" },
		{ "sha1", repeat(0x0c, 20), text("Test With Truncation"), "4c1a03424b55e07fe7f27be1d58bb9324a9a5a04" },
		{ "sha1", repeat(0xaa, 80), large_data_1, "aa4ae5e15272d00e95705637ce8a3b55ed402112" },
		{ "sha1", repeat(0xaa, 80), large_data_2, "e8e99d0f45237d786d6bbaa7965c7808bbff1a91" },
		// RFC 4231: HMAC-SHA-256 (case 5 is compared truncated below)
		{ "sha256", repeat(0x0b, 20), text("Hi There"),
		  "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7" },
		{ "sha256", text("Jefe"), text("what do ya want for nothing?"),
		  "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843" },
		{ "sha256", repeat(0xaa, 20), repeat(0xdd, 50),
		  "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe" },
		{ "sha256", counting(1, 25), repeat(0xcd, 50),
		  "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b" },
		{ "sha256", repeat(0x0c, 20), text("Test With Truncation"), "a3b6167473100ee06e0c796c2955552b" },
		{ "sha256", repeat(0xaa, 131), large_data_1,
		  "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54" },
		{ "sha256", repeat(0xaa, 131), large_data_3,
		  "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2" },
	};
	for (const hmac_vector& v : vectors) {
		std::string mac = hmac_of(digest_named(v.algorithm), v.key, v.data);
		// Cuts the result to the length of the vector. The truncated SHA-256 case lists 32 digits,
		// so 16 of its 32 bytes are compared; the others are compared in full.
		EXPECT_EQ(mac.substr(0, std::strlen(v.mac)), v.mac) << v.algorithm << " key " << v.key.size();
	}
}

TEST_F(hmac_test, random_keys_and_messages_match_python_hmac) {
	for (const auto& c : fixtures::hmac_cases) {
		bytes key = fixtures::fixture_bytes(c.key_seed, c.key_length);
		bytes data = fixtures::fixture_bytes(c.data_seed, c.data_length);
		EXPECT_EQ(hmac_of(digest_named(c.algorithm), key, data), c.mac)
			<< c.algorithm << " key " << c.key_length << " data " << c.data_length;
	}
}

// An over-long key is replaced by its digest in the caller's buffer.
TEST_F(hmac_test, long_key_is_reduced_in_place) {
	// 80 bytes is more than the 64-byte block, which is what makes hmac_begin replace the key.
	bytes key = repeat(0xaa, 80);
	size_t key_length = key.size();
	nimb::sha1_context ctx;
	nimb::hmac_begin(&nimb::sha1_algorithm, &ctx, key.data(), &key_length);
	EXPECT_EQ(key_length, 20u);
	nimb::sha1_context plain;
	uint8_t digest[20];
	// A fresh copy, since the first one no longer holds the 80 bytes that have to be hashed for
	// comparison.
	bytes original = repeat(0xaa, 80);
	nimb::sha1_init(&plain);
	nimb::sha1_update(&plain, original.data(), original.size());
	nimb::sha1_final(&plain, digest);
	// Only the first 20 bytes are the new key; what follows them in the 80-byte buffer is not part
	// of it.
	EXPECT_EQ(to_hex(key.data(), 20), to_hex(digest, 20));
	uint8_t out[20];
	nimb::hmac_end(&nimb::sha1_algorithm, &ctx, key.data(), &key_length, out);
	// No data was fed between begin and end, so the result must equal the code of an empty message
	// under the original key.
	EXPECT_EQ(to_hex(out, 20), hmac_of(&nimb::sha1_algorithm, original, {}));
}

// hmac_end given the long key again reduces it without touching the inner
// digest in progress.
TEST_F(hmac_test, long_key_given_only_to_end_still_gives_the_mac) {
	bytes key = repeat(0xaa, 80), data = text("Test Using Larger Than Block-Size Key - Hash Key First");
	// hmac_begin shortens this copy, which leaves the full 80-byte key for hmac_end to reduce by
	// itself.
	bytes reduced = key;
	size_t reduced_length = reduced.size();
	nimb::sha1_context ctx;
	nimb::hmac_begin(&nimb::sha1_algorithm, &ctx, reduced.data(), &reduced_length);
	nimb::sha1_update(&ctx, data.data(), data.size());
	size_t key_length = key.size();
	uint8_t out[20];
	// The context is still in the middle of the inner hash here. Hashing the long key in that
	// context would destroy it, and the published code below would not come out.
	nimb::hmac_end(&nimb::sha1_algorithm, &ctx, key.data(), &key_length, out);
	EXPECT_EQ(to_hex(out, 20), "aa4ae5e15272d00e95705637ce8a3b55ed402112");
}

class prf_test : public crypto_fixture {};

// The PRF vectors of IEEE 802.11 (PRF-512); the caller's long key stays.
TEST_F(prf_test, ieee80211_vectors_hold) {
	// Each output is 64 bytes, while HMAC-SHA-1 gives 20 per block, so four blocks are needed and
	// only 4 bytes of the last are used.
	struct { bytes key; const char* label; bytes data; const char* out; } vectors[] = {
		{ repeat(0x0b, 20), "prefix", text("Hi There"),
		  "bcd4c650b30b9684951829e0d75f9d54b862175ed9f00606e17d8da35402ffee"
		  "75df78c3d31e0f889f012120c0862beb67753e7439ae242edb8373698356cf5a" },
		{ text("Jefe"), "prefix-2", text("what do ya want for nothing?"),
		  "47c4908e30c947521ad20be9053450ecbea23d3aa604b77326d8b3825ff7475c"
		  "06f51fb9c5313d1e9f90d897d134b72e090fc23150bc8414382043418678e700" },
		{ repeat(0xaa, 80), "prefix-3", text("Test Using Larger Than Block-Size Key - Hash Key First"),
		  "0ab6c33ccf70d0d736f4b04c8a7373255511abc5073713163bd0b8c9eeb7e195"
		  "6fa066820a73ddee3f6d3bd407e0682a8b21b58b67358e7a423c3a7b02f154f3" },
	};
	for (auto& v : vectors) {
		// A separate copy, so that the comparison after the call can tell whether the function
		// changed its caller's key. The 80-byte key matters most here, because hmac_begin would
		// shorten such a key in place.
		bytes key = v.key;
		uint8_t out[64];
		nimb::sha1_prf(key.data(), key.size(), v.label, v.data.data(), v.data.size(), out, sizeof(out));
		EXPECT_EQ(to_hex(out, 64), v.out) << v.label;
		EXPECT_EQ(key, v.key);
	}
	// A 16-byte output is the head of the first block.
	uint8_t head[16];
	bytes key = repeat(0x0b, 20), data = text("Hi There");
	nimb::sha1_prf(key.data(), key.size(), "prefix", data.data(), data.size(), head, sizeof(head));
	// The first 32 digits of the "prefix" vector above: asking for less output cuts the stream
	// short but doesn't change it.
	EXPECT_EQ(to_hex(head, 16), "bcd4c650b30b9684951829e0d75f9d54");
}

TEST_F(prf_test, random_cases_match_python_model) {
	for (const auto& c : fixtures::prf_cases) {
		bytes key = fixtures::fixture_bytes(c.key_seed, c.key_length);
		bytes data = fixtures::fixture_bytes(c.data_seed, c.data_length);
		// Sized exactly to the requested length, which need not be a whole number of 20-byte
		// blocks.
		bytes out(c.output_length);
		nimb::sha1_prf(key.data(), key.size(), c.label, data.data(), data.size(), out.data(), out.size());
		EXPECT_EQ(to_hex(out), c.output) << "key " << c.key_length << " out " << c.output_length;
	}
}

class pbkdf2_test : public crypto_fixture {};

std::string pbkdf2(const bytes& pass, const bytes& salt, int iterations, size_t length) {
	// The fill makes unwritten bytes visible: any that the derivation skips would come out as "55"
	// in the text.
	bytes out(length, 0x55);
	nimb::sha1_pbkdf2(pass.data(), pass.size(), salt.data(), salt.size(), iterations, out.data(), length);
	return to_hex(out);
}

TEST_F(pbkdf2_test, rfc6070_and_ieee80211_psk_vectors_hold) {
	EXPECT_EQ(pbkdf2(text("password"), text("salt"), 1, 20), "0c0420aeb2698345cf5eac70bf2d83c965ad8ee6");
	// The second iteration is the first to be XORed into the block, which a single iteration can't
	// show.
	EXPECT_EQ(pbkdf2(text("password"), text("salt"), 2, 20), "ea600e44311f192490414fa62d3027f05da0c066");
	EXPECT_EQ(pbkdf2(text("password"), text("salt"), 4096, 20), "4b26e5f19ecd8cad1b1bff6b7839d8b12183b633");
	// 25 bytes take one full 20-byte block and 5 bytes of a second, so this also covers the block
	// counter and the cut at the end.
	EXPECT_EQ(pbkdf2(text("passwordPASSWORDpassword"), text("saltSALTsaltSALTsaltSALTsaltSALTsalt"), 4096, 25),
		  "3d2eec4fe41c849b80c8d83662c0e44a8b291a964cf2f07038");
	// Built from lists because text() stops at the first zero byte and would pass only "pass" and
	// "sa".
	EXPECT_EQ(pbkdf2(bytes{ 'p', 'a', 's', 's', 0, 'w', 'o', 'r', 'd' }, bytes{ 's', 'a', 0, 'l', 't' }, 4096, 16),
		  "56fa6aa75548099dcc37d7f03425e0c3");
	// IEEE 802.11 pre-shared key examples: passphrase, SSID, 4096, 32.
	EXPECT_EQ(pbkdf2(text("password"), text("IEEE"), 4096, 32),
		  "f42c6fc52df0ebef9ebb4b90b38a5f902e83fe1b135a70e23aed762e9710a12e");
	EXPECT_EQ(pbkdf2(text("ThisIsAPassword"), text("ThisIsASSID"), 4096, 32),
		  "0dc0d6eb90555ed6419756b9a15ec3e3209b63df707dd508d14581f8982721af");
	EXPECT_EQ(pbkdf2(repeat('a', 32), repeat('Z', 32), 4096, 32),
		  "becb93866bb8c3832cb777c2f559807c8c59afcb6eae734885001300a981cc62");
}

TEST_F(pbkdf2_test, random_cases_match_hashlib) {
	for (const auto& c : fixtures::pbkdf2_cases) {
		bytes pass = fixtures::fixture_bytes(c.pass_seed, c.pass_length);
		bytes salt = fixtures::fixture_bytes(c.salt_seed, c.salt_length);
		EXPECT_EQ(pbkdf2(pass, salt, c.iterations, c.output_length), c.output)
			<< "pass " << c.pass_length << " salt " << c.salt_length << " iterations " << c.iterations;
	}
}

TEST_F(pbkdf2_test, no_iterations_gives_zero_blocks) {
	// Asking for 25 bytes reaches into a second block. The expected 50 zero digits must have been
	// written by the call, since the helper fills its buffer with 0x55.
	for (int iterations : { 0, -1 })
		EXPECT_EQ(pbkdf2(text("password"), text("salt"), iterations, 25), std::string(50, '0'));
}

class chap_test : public crypto_fixture {};

// The RFC 1994 response: MD5 over identifier, secret and challenge.
TEST_F(chap_test, response_is_md5_of_identifier_secret_challenge) {
	nimb::chap_context chap;
	// Must succeed before anything else here makes sense, so a failure ends the test. The calls
	// then run in the order begin, feed, compute, release.
	ASSERT_EQ(nimb::chap_begin(&chap, &nimb::md5_algorithm), 0);
	EXPECT_EQ(chap.response_length, 16u);
	uint8_t id = 7;
	bytes challenge = counting(0, 15);
	// The pieces are hashed as one string in the order they are fed, 1 + 6 + 16 = 23 bytes, so
	// swapping two feeds would change the response.
	nimb::chap_feed(&chap, &id, 1);
	nimb::chap_feed(&chap, "secret", 6);
	nimb::chap_feed(&chap, challenge.data(), challenge.size());
	nimb::chap_compute(&chap);
	// hashlib.md5(b"\x07" + b"secret" + bytes(range(16)))
	EXPECT_EQ(to_hex(chap.response, chap.response_length), "821643665b430359e52ac524d29c8f95");
	// Comes after the response is compared, because it clears the response pointer. It also has to
	// happen before the fixture compares the free heap.
	nimb::chap_release(&chap);
	EXPECT_EQ(chap.digest, nullptr);
	EXPECT_EQ(chap.response, nullptr);
	// A released context ignores further use.
	nimb::chap_feed(&chap, "x", 1);
	nimb::chap_compute(&chap);
}

TEST_F(chap_test, allocation_failure_gives_enomem) {
	// A copy, so the enlarged context size doesn't reach the shared MD5 record that other tests
	// use.
	nimb::digest_algorithm huge = nimb::md5_algorithm;
	// 64 MiB is meant to be more than the heap can lend, so that the allocation in chap_begin
	// fails.
	huge.context_size = 64 * 1024 * 1024;
	nimb::chap_context chap;
	EXPECT_TRUE(nimb::error_is(nimb::chap_begin(&chap, &huge), nimb::POSIX_ENOMEM));
	// A failed begin leaves the context in the same state as a released one, which is why the
	// release below may still be called on it.
	EXPECT_EQ(chap.digest, nullptr);
	nimb::chap_release(&chap);
}

} // namespace

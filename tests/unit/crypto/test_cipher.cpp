// AES, key unwrap and ARC4: the published vectors, and random cases from
// the openssl command and Python's cryptography package.
#include "core/errno.h"
#include "crypto/aes.h"
#include "crypto/aes_wrap.h"
#include "crypto/arc4.h"
#include "crypto_fixtures.h"
#include "crypto_test.h"

using namespace crypto_test;

namespace {

class aes_test : public crypto_fixture {};

TEST_F(aes_test, fips197_appendix_c_vectors_hold) {
	const bytes plain = from_hex("00112233445566778899aabbccddeeff");
	struct { const char* key; const char* cipher; } vectors[] = {
		{ "000102030405060708090a0b0c0d0e0f", "69c4e0d86a7b0430d8cdb78070b4c55a" },
		{ "000102030405060708090a0b0c0d0e0f1011121314151617", "dda97ca4864cdfe06eaf70a0ec0d7191" },
		{ "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
		  "8ea2b7ca516745bfeafc49904b496089" },
	};
	for (auto& v : vectors) {
		bytes key = from_hex(v.key);
		nimb::aes_context ctx;
		ASSERT_EQ(nimb::aes_algorithm.setkey(&ctx, key.data(), key.size()), 0);
		// The key length in 32-bit words plus 6: 16 bytes give 4 + 6 = 10 rounds, 24 give 12 and
		// 32 give 14.
		EXPECT_EQ(ctx.rounds, key.size() / 4 + 6);
		uint8_t out[16], back[16];
		// These calls go through the function pointers of the algorithm record, so a wrongly wired
		// record fails here; the later block tests call the functions directly.
		nimb::aes_algorithm.encrypt(&ctx, plain.data(), out, 16);
		EXPECT_EQ(to_hex(out, 16), v.cipher) << v.key;
		nimb::aes_algorithm.decrypt(&ctx, out, back, 16);
		EXPECT_EQ(to_hex(back, 16), to_hex(plain)) << v.key;
	}
}

TEST_F(aes_test, random_blocks_match_openssl) {
	for (const auto& c : fixtures::aes_cases) {
		bytes key = from_hex(c.key), plain = from_hex(c.plain), cipher = from_hex(c.cipher);
		nimb::aes_context ctx;
		ASSERT_EQ(nimb::aes_setkey(&ctx, key.data(), key.size()), 0);
		uint8_t block[16];
		nimb::aes_encrypt(&ctx, plain.data(), block, 16);
		EXPECT_EQ(to_hex(block, 16), c.cipher) << c.key;
		// Decrypts the fixture's ciphertext rather than the block just produced, so an encryption
		// error can't hide a decryption error or cause one. The block then holds the plaintext,
		// which the in-place encryption below takes as its input.
		nimb::aes_decrypt(&ctx, cipher.data(), block, 16);
		EXPECT_EQ(to_hex(block, 16), c.plain) << c.key;
		// In place too.
		nimb::aes_encrypt(&ctx, block, block, 16);
		EXPECT_EQ(to_hex(block, 16), c.cipher) << c.key;
	}
}

TEST_F(aes_test, key_lengths_other_than_16_24_32_are_refused) {
	// As long as the largest length tried below, so the pointer stays valid for every length
	// passed with it.
	uint8_t key[64] = {};
	nimb::aes_context ctx;
	// Takes the neighbours of the three valid lengths, and also 20, a whole number of 32-bit words
	// that is still no AES key length.
	for (size_t n : { 0, 1, 15, 17, 20, 23, 25, 31, 33, 64 })
		EXPECT_TRUE(nimb::error_is(nimb::aes_setkey(&ctx, key, n), nimb::POSIX_EINVAL)) << n;
}

// One block per call whatever the length; setting an IV does nothing.
TEST_F(aes_test, encrypt_of_32_bytes_processes_only_the_first_16) {
	bytes key = from_hex("000102030405060708090a0b0c0d0e0f");
	// Both halves are the same block, so a second block encrypted on its own would show the same
	// ciphertext again in the upper half of the output.
	bytes plain = from_hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
	nimb::aes_context ctx;
	ASSERT_EQ(nimb::aes_setkey(&ctx, key.data(), key.size()), 0);
	// The IV is not all zero, so mixing it into the first block would change the ciphertext
	// expected below.
	uint8_t iv[16] = { 1, 2, 3 };
	nimb::aes_algorithm.setiv(&ctx, iv);
	uint8_t out[32];
	// Marks the output so that untouched bytes can be told apart: the upper 16 bytes must still
	// read as 32 digits "e" afterwards.
	std::memset(out, 0xee, sizeof(out));
	nimb::aes_encrypt(&ctx, plain.data(), out, 32);
	EXPECT_EQ(to_hex(out, 16), "69c4e0d86a7b0430d8cdb78070b4c55a");
	EXPECT_EQ(to_hex(out + 16, 16), std::string(32, 'e'));
}

class key_unwrap_test : public crypto_fixture {};

TEST_F(key_unwrap_test, rfc3394_vector_unwraps_and_a_flipped_byte_fails_zeroed) {
	bytes kek = from_hex("000102030405060708090a0b0c0d0e0f");
	bytes wrapped = from_hex("1fa68b0a8112b447aef34bd8fb5a7b829d3e862371d2cfe5");
	uint8_t out[16];
	// The count is the number of 8-byte blocks of the unwrapped key. The wrapped form has one
	// block more for the integrity value: 8 * (2 + 1) = 24 bytes in, 16 out.
	EXPECT_EQ(nimb::aes_key_unwrap(kek.data(), wrapped.data(), out, 2), 0);
	EXPECT_EQ(to_hex(out, 16), "00112233445566778899aabbccddeeff");
	// Flips one bit in each of the 24 bytes in turn, so damage to the integrity block and to both
	// key blocks must be noticed.
	for (size_t at = 0; at < wrapped.size(); at++) {
		bytes bad = wrapped;
		bad[at] ^= 0x01;
		// Refilled on each round, so the zeros expected after a failure must have been written by
		// that very call and can't be left from the one before.
		std::memset(out, 0x77, sizeof(out));
		EXPECT_EQ(nimb::aes_key_unwrap(kek.data(), bad.data(), out, 2), -1) << at;
		EXPECT_EQ(to_hex(out, 16), std::string(32, '0')) << at;
	}
}

TEST_F(key_unwrap_test, random_keys_match_python_cryptography) {
	for (const auto& c : fixtures::unwrap_cases) {
		bytes kek = from_hex(c.kek), wrapped = from_hex(c.wrapped);
		// Sized for the key alone, 8 bytes shorter than the wrapped input.
		bytes out(8 * c.blocks);
		EXPECT_EQ(nimb::aes_key_unwrap(kek.data(), wrapped.data(), out.data(), c.blocks), 0) << c.blocks;
		EXPECT_EQ(to_hex(out), c.key) << c.blocks;
		// Unwrapping over the wrapped data itself.
		EXPECT_EQ(nimb::aes_key_unwrap(kek.data(), wrapped.data(), wrapped.data(), c.blocks), 0);
		// Only the first 8 * blocks bytes hold the key after unwrapping in place; the buffer is
		// still one block longer, so the comparison leaves out its tail.
		EXPECT_EQ(to_hex(wrapped.data(), 8 * c.blocks), c.key) << c.blocks;
	}
}

// Counts the step counter's low byte can't carry are refused untouched.
TEST_F(key_unwrap_test, block_counts_outside_2_to_42_are_refused) {
	bytes kek(16, 0x42);
	// Room for 43 key blocks and the integrity block. Key wrap counts six steps per block: 42
	// blocks end at step 252, which fits in one byte, while 43 would end at 258.
	bytes wrapped(8 * 44, 0xa6);
	for (size_t n : { 0, 1, 43, 1000 }) {
		bytes out(8 * 44, 0x77);
		// The count is capped at 43, so 1000 is passed as 43 and no call names more blocks than
		// the 44-block buffers hold.
		EXPECT_EQ(nimb::aes_key_unwrap(kek.data(), wrapped.data(), out.data(), std::min<size_t>(n, 43)), -1) << n;
		// A refused count leaves the fill pattern in place, unlike a failed integrity check, which
		// zeroes the output.
		EXPECT_EQ(out, bytes(8 * 44, 0x77)) << n;
	}
}

class arc4_test : public crypto_fixture {};

TEST_F(arc4_test, rfc6229_keystreams_hold) {
	// The offset is the number of keystream bytes to skip before the 16 compared. Offsets 240 and
	// 256 lie on both sides of the point where the cipher's 8-bit index wraps.
	struct { const char* key; size_t offset; const char* stream; } vectors[] = {
		{ "0102030405", 0, "b2396305f03dc027ccc3524a0a1118a8" },
		{ "0102030405", 16, "6982944f18fc82d589c403a47a0d0919" },
		{ "0102030405", 240, "28cb1132c96ce286421dcaadb8b69eae" },
		{ "0102030405", 256, "1cfcf62b03eddb641d77dfcf7f8d8c93" },
		{ "0102030405", 1520, "3294f744d8f9790507e70f62e5bbceea" },
		{ "0102030405", 4096, "ff25b58995996707e51fbdf08b34d875" },
		{ "0102030405060708090a0b0c0d0e0f10", 0, "9ac7cc9a609d1ef7b2932899cde41b97" },
		{ "0102030405060708090a0b0c0d0e0f10", 16, "5248c4959014126a6e8a84f11d1a9e1c" },
		{ "0102030405060708090a0b0c0d0e0f10", 240, "065902e4b620f6cc36c8589f66432f2b" },
		{ "0102030405060708090a0b0c0d0e0f10", 256, "d39d566bc6bce3010768151549f3873f" },
		{ "0102030405060708090a0b0c0d0e0f10", 1520, "b40110c4190b5622a96116b0017ed297" },
		{ "0102030405060708090a0b0c0d0e0f10", 4096, "a36a4c301ae8ac13610ccbc12256cacc" },
	};
	for (auto& v : vectors) {
		bytes key = from_hex(v.key);
		// ARC4 XORs its keystream into the data, so encrypting zeros yields the keystream itself.
		uint8_t zeros[16] = {}, out[16];
		// Through the record: the keystream prefix dropped with no buffers.
		nimb::arc4_context ctx;
		ASSERT_EQ(nimb::arc4_algorithm.setkey(&ctx, key.data(), key.size()), 0);
		// Null buffers advance the state without reading or writing data, and the next call
		// continues from there. For offset 0 this is a call of length zero, which must leave the
		// state as it was.
		nimb::arc4_algorithm.encrypt(&ctx, nullptr, nullptr, v.offset);
		nimb::arc4_algorithm.encrypt(&ctx, zeros, out, 16);
		EXPECT_EQ(to_hex(out, 16), v.stream) << v.key << " @" << v.offset;
		// And through the discarding form.
		ASSERT_EQ(nimb::arc4_discard_crypt(key.data(), key.size(), v.offset, zeros, out, 16), 0);
		EXPECT_EQ(to_hex(out, 16), v.stream) << v.key << " @" << v.offset;
	}
}

TEST_F(arc4_test, random_keys_and_discards_match_python_cryptography) {
	for (const auto& c : fixtures::arc4_cases) {
		// The fixtures store seeds and lengths instead of the bytes, so key and data are generated
		// again here.
		bytes key = fixtures::fixture_bytes(c.key_seed, c.key_length);
		bytes data = fixtures::fixture_bytes(c.data_seed, c.length);
		bytes out(c.length);
		ASSERT_EQ(nimb::arc4_discard_crypt(key.data(), key.size(), c.discard, data.data(), out.data(), c.length), 0);
		EXPECT_EQ(to_hex(out), c.output) << "key " << c.key_length << " discard " << c.discard;
		// Decryption is the same operation.
		bytes back(c.length);
		// The function takes a key and no context, so this call starts the keystream afresh. It
		// needs the same key and the same discard count to line up with the first call.
		ASSERT_EQ(nimb::arc4_discard_crypt(key.data(), key.size(), c.discard, out.data(), back.data(), c.length), 0);
		EXPECT_EQ(back, data);
	}
}

TEST_F(arc4_test, empty_key_is_refused) {
	nimb::arc4_context ctx;
	// The key pointer is valid and only the length is zero, so the refusal must come from the
	// length.
	uint8_t key = 1, data[4] = {}, out[4] = { 9, 9, 9, 9 };
	EXPECT_TRUE(nimb::error_is(nimb::arc4_setkey(&ctx, &key, 0), nimb::POSIX_EINVAL));
	EXPECT_TRUE(nimb::error_is(nimb::arc4_discard_crypt(&key, 0, 256, data, out, 4), nimb::POSIX_EINVAL));
	// The refusal comes before any output is written, so the preset 9 is still there.
	EXPECT_EQ(out[0], 9);
}

} // namespace

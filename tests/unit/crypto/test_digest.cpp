// Digests: the published examples, random inputs in random pieces against
// hashlib's results, and the system's tools on a file of random bytes.
#include <cstdio>
#include <random>
#include <unistd.h>

#include "crypto_fixtures.h"
#include "crypto_test.h"

using namespace crypto_test;

namespace {

// Hashes the data through the record's functions, in a single update or, given a generator, in
// random pieces. Empty data skips the loop, so the digest then comes from init and final alone.
std::string digest_of(const nimb::digest_algorithm* d, const bytes& data, std::mt19937* pieces = nullptr) {
	// The record's functions serve several context types, so the raw buffer takes the largest size
	// and an alignment of 8.
	alignas(8) uint8_t ctx[nimb::DIGEST_MAX_CONTEXT_SIZE];
	uint8_t out[nimb::DIGEST_MAX_SIZE];
	// A fatal assertion needs a function returning void, so this one can only record the failure
	// and go on.
	EXPECT_LE(d->context_size, sizeof(ctx));
	d->init(ctx);
	size_t at = 0;
	while (at < data.size()) {
		size_t n = data.size() - at;
		if (pieces) {
			// Mostly small pieces around the block size, sometimes large.
			std::uniform_int_distribution<size_t> small(0, 130), large(0, 5000);
			// Three draws in four pick the small range, since only low bits of 00 pick the large
			// one. A piece may be 0 bytes long: the update is still made and the loop tries again,
			// so empty updates are covered too. The minimum keeps the last piece inside the data.
			n = std::min(n, ((*pieces)() & 3) ? small(*pieces) : large(*pieces));
		}
		d->update(ctx, data.data() + at, n);
		at += n;
	}
	d->final(ctx, out);
	return to_hex(out, d->digest_size);
}

// The hashed input is the message written repeat times: "1234567890" with 8 stands for 80 bytes,
// and "a" with 1000000 for a million.
struct published { const char* algorithm; const char* message; size_t repeat; const char* digest; };

const published published_vectors[] = {
	// RFC 1321 appendix A.5
	{ "md5", "", 1, "d41d8cd98f00b204e9800998ecf8427e" },
	{ "md5", "a", 1, "0cc175b9c0f1b6a831c399e269772661" },
	{ "md5", "abc", 1, "900150983cd24fb0d6963f7d28e17f72" },
	{ "md5", "message digest", 1, "f96b697d7cb7938d525a2f31aaf161d0" },
	{ "md5", "abcdefghijklmnopqrstuvwxyz", 1, "c3fcd3d76192e4007dfb496cca67e13b" },
	{ "md5", "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", 1,
	  "d174ab98d277d9f5a5611c2c9f419d9f" },
	{ "md5", "1234567890", 8, "57edf4a22be3c955ac49da2e2107b67a" },
	// FIPS 180 examples
	{ "sha1", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d" },
	{ "sha1", "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709" },
	{ "sha1", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
	  "84983e441c3bd26ebaae4aa1f95129e5e54670f1" },
	{ "sha1", "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f" },
	{ "sha256", "abc", 1, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad" },
	{ "sha256", "", 1, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855" },
	{ "sha256", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
	  "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1" },
	{ "sha256", "a", 1000000, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0" },
};

class digest_test : public crypto_fixture {};

TEST_F(digest_test, published_vectors_hold) {
	for (const published& v : published_vectors) {
		std::string repeated;
		for (size_t i = 0; i < v.repeat; i++)
			repeated += v.message;
		bytes message(repeated.begin(), repeated.end());
		EXPECT_EQ(digest_of(digest_named(v.algorithm), message), v.digest) << v.algorithm << " " << v.message;
	}
}

TEST_F(digest_test, records_have_their_sizes) {
	EXPECT_STREQ(nimb::md5_algorithm.name, "md5");
	EXPECT_EQ(nimb::md5_algorithm.block_size, 64u);
	EXPECT_EQ(nimb::md5_algorithm.digest_size, 16u);
	EXPECT_STREQ(nimb::sha1_algorithm.name, "sha1");
	EXPECT_EQ(nimb::sha1_algorithm.digest_size, 20u);
	EXPECT_STREQ(nimb::sha256_algorithm.name, "sha256");
	EXPECT_EQ(nimb::sha256_algorithm.digest_size, 32u);
	EXPECT_EQ(nimb::sha256_algorithm.block_size, 64u);
}

// Lengths around the padding boundaries, fed whole, byte by byte and in
// random pieces, against hashlib.
TEST_F(digest_test, random_inputs_in_any_pieces_match_hashlib) {
	// One fixed seed keeps the run repeatable, while the generator carries on from case to case so
	// that the cuts differ between them.
	std::mt19937 pieces(7);
	for (const auto& c : fixtures::digest_cases) {
		const nimb::digest_algorithm* d = digest_named(c.algorithm);
		bytes data = fixtures::fixture_bytes(c.seed, c.length);
		// The whole input in one update comes first, so a failure only in the checks below points
		// at the buffering of partial blocks.
		EXPECT_EQ(digest_of(d, data), c.digest) << c.algorithm << " length " << c.length;
		EXPECT_EQ(digest_of(d, data, &pieces), c.digest) << c.algorithm << " length " << c.length;
		// This costs one update call per byte, so longer cases skip it. The limit of 4097 is one
		// byte past 64 blocks of 64.
		if (c.length <= 4097) {
			alignas(8) uint8_t ctx[nimb::DIGEST_MAX_CONTEXT_SIZE];
			uint8_t out[nimb::DIGEST_MAX_SIZE];
			d->init(ctx);
			for (uint8_t b : data)
				d->update(ctx, &b, 1);
			d->final(ctx, out);
			EXPECT_EQ(to_hex(out, d->digest_size), c.digest) << c.algorithm << " bytewise " << c.length;
		}
	}
}

// The coreutils digests of a file of random bytes, read in random pieces.
TEST_F(digest_test, random_file_matches_coreutils) {
	// Fills the data and later also picks the piece sizes, so each algorithm sees different cuts
	// of the same bytes.
	std::mt19937 gen(12345);
	// 77 is 64 + 13, so the input ends in a partial block.
	bytes data(3 * 1024 * 1024 + 77);
	for (auto& b : data)
		b = static_cast<uint8_t>(gen());
	// mkstemp replaces the X characters in place, so this must be a writable array and not a
	// pointer to a literal.
	char path[] = "/tmp/nimb-digest-XXXXXX";
	int fd = mkstemp(path);
	ASSERT_GE(fd, 0);
	// A short write would leave the file different from the buffer, and each comparison below
	// would then fail for the wrong reason.
	ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
	close(fd);
	for (const char* name : { "md5", "sha1", "sha256" }) {
		std::string command = std::string(name) + "sum " + path;
		FILE* p = popen(command.c_str(), "r");
		ASSERT_NE(p, nullptr);
		char line[256] = {};
		ASSERT_NE(fgets(line, sizeof(line), p), nullptr);
		pclose(p);
		// The tool prints the digest, then a space and the file name; cutting at the first space
		// leaves only the hex digits.
		std::string expected(line, std::strcspn(line, " "));
		EXPECT_EQ(digest_of(digest_named(name), data, &gen), expected) << name;
	}
	unlink(path);
}

// A context is reusable after final once initialised again.
TEST_F(digest_test, context_reinitialised_after_final_gives_fresh_digest) {
	nimb::sha256_context ctx;
	uint8_t out[32];
	nimb::sha256_init(&ctx);
	nimb::sha256_update(&ctx, "junk", 4);
	nimb::sha256_final(&ctx, out);
	// Without this the second message would go into a finished context. The expected value is the
	// plain digest of "abc", so anything kept from "junk" would show.
	nimb::sha256_init(&ctx);
	nimb::sha256_update(&ctx, "abc", 3);
	nimb::sha256_final(&ctx, out);
	EXPECT_EQ(to_hex(out, 32), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

} // namespace

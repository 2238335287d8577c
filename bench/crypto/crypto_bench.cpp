// Digest and AES throughput over 1 MiB, the system's code beside OpenSSL's
// libcrypto.  bench/crypto.sh runs it with OpenSSL's generic path
// (OPENSSL_ia32cap=0) and its default path and prints the ratios.
#include <benchmark/benchmark.h>

#include <vector>

// Ours first: OpenSSL's headers define AES_BLOCK_SIZE as a macro.
#include "crypto/aes.h"
#include "crypto/md5.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"

#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/aes.h>
#include <openssl/evp.h>

namespace {

// Size of the shared input in bytes, a multiple of 16, so the AES loops below end exactly on a
// block boundary.
constexpr size_t MIB = 1024 * 1024;

// Builds the buffer on the first call and returns the same one from then on, so both libraries
// work on identical bytes. The benchmarks call it ahead of their timed loops, which keeps the cost
// of filling it out of the figures.
const std::vector<uint8_t>& input() {
	static std::vector<uint8_t> data = [] {
		std::vector<uint8_t> d(MIB);
		// A xorshift generator: the fixed start value makes every run use the same data. It must
		// not be zero, because shifts and XORs would then produce zeros for ever.
		uint32_t x = 2463534242u;
		for (auto& b : d) {
			x ^= x << 13;
			x ^= x >> 17;
			x ^= x << 5;
			b = static_cast<uint8_t>(x);
		}
		return d;
	}();
	return data;
}

void nimb_digest(benchmark::State& state, const nimb::digest_algorithm* d) {
	const auto& data = input();
	// The algorithm is chosen at run time through d, so its context is raw storage of the common
	// maximum size, aligned for 64-bit fields.
	alignas(8) uint8_t ctx[nimb::DIGEST_MAX_CONTEXT_SIZE];
	uint8_t out[nimb::DIGEST_MAX_SIZE];
	for (auto _ : state) {
		// One iteration is one complete message, so setup and finalisation are timed along with
		// the 1 MiB update.
		d->init(ctx);
		d->update(ctx, data.data(), data.size());
		d->final(ctx, out);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MIB));
}

// EVP_Digest does the initialise, update and finish steps in one call, which matches the work
// timed in nimb_digest. md is called inside the loop, so that small cost is counted too.
void openssl_digest(benchmark::State& state, const EVP_MD* (*md)()) {
	const auto& data = input();
	unsigned char out[EVP_MAX_MD_SIZE];
	unsigned int len;
	for (auto _ : state) {
		EVP_Digest(data.data(), data.size(), out, &len, md(), nullptr);
		benchmark::DoNotOptimize(out);
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MIB));
}

// One key serves both sizes: the 16-byte runs use the first half, the 32-byte runs all of it.
const uint8_t key_bytes[32] = { 0x60, 0x3d, 0xeb, 0x10, 0x15, 0xca, 0x71, 0xbe, 0x2b, 0x73, 0xae,
				0xf0, 0x85, 0x7d, 0x77, 0x81, 0x1f, 0x35, 0x2c, 0x07, 0x3b, 0x61,
				0x08, 0xd7, 0x2d, 0x98, 0x10, 0xa3, 0x09, 0x14, 0xdf, 0xf4 };

// Makes one call per 16-byte block, 65,536 calls per iteration, so call overhead is part of the
// result. The key schedule is set up before the loop and is not timed.
void nimb_aes(benchmark::State& state, size_t key_length) {
	const auto& data = input();
	std::vector<uint8_t> out(MIB);
	nimb::aes_context ctx;
	// SkipWithError does not leave the function; it makes the timed loop run no iterations, so the
	// context is not used without a key.
	if (nimb::aes_setkey(&ctx, key_bytes, key_length) != 0)
		state.SkipWithError("setkey");
	for (auto _ : state) {
		for (size_t at = 0; at < MIB; at += 16)
			nimb::aes_encrypt(&ctx, data.data() + at, out.data() + at, 16);
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MIB));
}

// The same single-block calls into OpenSSL.
void openssl_aes_block(benchmark::State& state, size_t key_length) {
	const auto& data = input();
	std::vector<uint8_t> out(MIB);
	AES_KEY key;
	// OpenSSL wants the key size in bits: 16 bytes become 128, 32 become 256.
	AES_set_encrypt_key(key_bytes, static_cast<int>(key_length * 8), &key);
	for (auto _ : state) {
		for (size_t at = 0; at < MIB; at += 16)
			AES_encrypt(data.data() + at, out.data() + at, &key);
		benchmark::DoNotOptimize(out.data());
	}
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MIB));
}

// OpenSSL's ECB over the whole buffer (its bulk path, AES-NI by default).
void openssl_aes_ecb(benchmark::State& state, size_t key_length) {
	const auto& data = input();
	// EVP_EncryptUpdate may in general write up to almost one block more than its input, hence 16
	// spare bytes.
	std::vector<uint8_t> out(MIB + 16);
	EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
	EVP_EncryptInit_ex(ctx, key_length == 16 ? EVP_aes_128_ecb() : EVP_aes_256_ecb(), nullptr, key_bytes, nullptr);
	// The input is whole blocks, so without padding nothing is left over between iterations and no
	// final call is needed.
	EVP_CIPHER_CTX_set_padding(ctx, 0);
	for (auto _ : state) {
		int len = 0;
		EVP_EncryptUpdate(ctx, out.data(), &len, data.data(), static_cast<int>(MIB));
		benchmark::DoNotOptimize(out.data());
	}
	EVP_CIPHER_CTX_free(ctx);
	state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * MIB));
}

// The names pair up by algorithm, with the system's code registered just ahead of OpenSSL's.
BENCHMARK_CAPTURE(nimb_digest, sha256, &nimb::sha256_algorithm);
BENCHMARK_CAPTURE(openssl_digest, sha256, EVP_sha256);
BENCHMARK_CAPTURE(nimb_digest, sha1, &nimb::sha1_algorithm);
BENCHMARK_CAPTURE(openssl_digest, sha1, EVP_sha1);
BENCHMARK_CAPTURE(nimb_digest, md5, &nimb::md5_algorithm);
BENCHMARK_CAPTURE(openssl_digest, md5, EVP_md5);
BENCHMARK_CAPTURE(nimb_aes, aes128, 16);
BENCHMARK_CAPTURE(openssl_aes_block, aes128, 16);
BENCHMARK_CAPTURE(openssl_aes_ecb, aes128, 16);
BENCHMARK_CAPTURE(nimb_aes, aes256, 32);
BENCHMARK_CAPTURE(openssl_aes_block, aes256, 32);
BENCHMARK_CAPTURE(openssl_aes_ecb, aes256, 32);

} // namespace

BENCHMARK_MAIN();

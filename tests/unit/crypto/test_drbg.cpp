// The random bit generator on scripted noise: outputs against the fixture
// script's independent HMAC_DRBG model, the health tests' thresholds and
// their stickiness, the request and reseed limits, the "rbg" step and
// net_random.
#include <set>

#include "core/errno.h"
#include "core/init.h"
#include "core/strerror.h"
#include "crypto/drbg.h"
#include "crypto/entropy.h"
#include "crypto/random.h"
#include "crypto/rbg.h"
#include "crypto/sha256.h"
#include "crypto_fixtures.h"
#include "crypto_test.h"
#include "platform/host/host_noise.h"

using namespace crypto_test;

namespace {

const int repetition_failure = nimb::make_error(nimb::POSIX_EPIPE, nimb::FILENO_entropy, 1);
const int proportion_failure = nimb::make_error(nimb::POSIX_EPIPE, nimb::FILENO_entropy, 2);

// Each case starts from a fresh run's health state, on scripted noise.
class drbg_test : public crypto_fixture {
protected:
	void SetUp() override {
		crypto_fixture::SetUp();
		saved_health = nimb::entropy_health;
		nimb::entropy_health = nimb::NOISE_HEALTH_INITIAL;
		use_noise(fixtures::fixture_bytes(fixtures::drbg_noise_seed, fixtures::drbg_noise_length));
	}
	void TearDown() override {
		nimb::drbg_stop(&state);
		nimb::host_noise_inject(nullptr, 0);
		nimb::entropy_health = saved_health;
		crypto_fixture::TearDown();
	}
	void use_noise(bytes script) {
		noise = std::move(script);
		nimb::host_noise_inject(noise.data(), noise.size());
	}
	// Random filler with no runs and no dominant byte.
	static bytes filler(size_t n, uint64_t seed = 99) { return fixtures::fixture_bytes(seed, n); }

	nimb::drbg_state state = {};
	nimb::noise_health saved_health = {};
	bytes noise;
};

TEST_F(drbg_test, outputs_match_independent_model) {
	for (const auto& op : fixtures::drbg_ops) {
		bytes input = from_hex(op.input);
		bytes out(op.output_length);
		int rc = 0;
		switch (op.kind) {
		case fixtures::DRBG_START:
			rc = nimb::drbg_start(&state, input.data(), input.size());
			break;
		case fixtures::DRBG_RESEED:
			rc = nimb::drbg_reseed(&state, input.data(), input.size());
			break;
		case fixtures::DRBG_PRODUCE:
			rc = nimb::drbg_produce(&state, input.data(), input.size(), op.prediction_resistance,
						out.data(), out.size());
			break;
		}
		ASSERT_EQ(rc, 0) << nimb::strerror(rc);
		if (out.size() > 200) {
			uint8_t digest[32];
			nimb::sha256_context ctx;
			nimb::sha256_init(&ctx);
			nimb::sha256_update(&ctx, out.data(), out.size());
			nimb::sha256_final(&ctx, digest);
			EXPECT_EQ(to_hex(digest, 32), op.output);
		} else {
			EXPECT_EQ(to_hex(out), op.output);
		}
		// 51 start-up samples and 147 to instantiate; 98 per reseed.
		EXPECT_EQ(nimb::host_noise_consumed(), op.noise_used);
		EXPECT_FALSE(nimb::host_noise_running());
	}
}

TEST_F(drbg_test, request_1025_after_a_reseed_reseeds_first) {
	ASSERT_EQ(nimb::drbg_start(&state, nullptr, 0), 0);
	uint8_t out[4];
	ASSERT_EQ(nimb::drbg_produce(&state, nullptr, 0, false, out, 4), 0);
	EXPECT_EQ(to_hex(out, 4), fixtures::drbg_first_of_empty);
	for (int i = 1; i < 1024; i++)
		ASSERT_EQ(nimb::drbg_produce(&state, nullptr, 0, false, out, 4), 0);
	EXPECT_EQ(nimb::host_noise_consumed(), fixtures::drbg_noise_before_1025);
	ASSERT_EQ(nimb::drbg_produce(&state, nullptr, 0, false, out, 4), 0);
	EXPECT_EQ(to_hex(out, 4), fixtures::drbg_request_1025);
	EXPECT_EQ(nimb::host_noise_consumed(), fixtures::drbg_noise_after_1025);
	EXPECT_EQ(nimb::host_noise_consumed() - fixtures::drbg_noise_before_1025, nimb::DRBG_RESEED_SAMPLES);
	EXPECT_EQ(state.reseed_required, 0u);
}

TEST_F(drbg_test, prediction_resistance_reseeds_every_call) {
	ASSERT_EQ(nimb::drbg_start(&state, nullptr, 0), 0);
	uint8_t out[16];
	for (size_t i = 1; i <= 3; i++) {
		ASSERT_EQ(nimb::drbg_produce(&state, nullptr, 0, true, out, sizeof(out)), 0);
		EXPECT_EQ(nimb::host_noise_consumed(), 51 + 147 + i * 98);
	}
}

TEST_F(drbg_test, request_limits_and_invalid_state) {
	std::vector<uint8_t> out(65536);
	uint8_t dummy = 0;
	// Not instantiated: all zero.
	EXPECT_TRUE(nimb::error_is(nimb::drbg_produce(&state, nullptr, 0, false, out.data(), 1), nimb::POSIX_EINVAL));
	EXPECT_TRUE(nimb::error_is(nimb::drbg_reseed(&state, nullptr, 0), nimb::POSIX_EINVAL));
	// Over-long personalisation: refused, and the state stays invalid.
	EXPECT_TRUE(nimb::error_is(nimb::drbg_start(&state, &dummy, size_t{1} << 32), nimb::POSIX_ERANGE));
	EXPECT_EQ(state.valid, 0u);
	EXPECT_EQ(nimb::host_noise_consumed(), 0u);

	ASSERT_EQ(nimb::drbg_start(&state, nullptr, 0), 0);
	EXPECT_TRUE(nimb::error_is(nimb::drbg_produce(&state, nullptr, 0, false, out.data(), 65536), nimb::POSIX_ERANGE));
	EXPECT_EQ(nimb::drbg_produce(&state, nullptr, 0, false, out.data(), 65535), 0);
	EXPECT_TRUE(nimb::error_is(nimb::drbg_produce(&state, &dummy, size_t{1} << 32, false, out.data(), 1),
				   nimb::POSIX_ERANGE));
	EXPECT_TRUE(nimb::error_is(nimb::drbg_reseed(&state, &dummy, size_t{1} << 32), nimb::POSIX_ERANGE));

	nimb::drbg_stop(&state);
	const uint8_t* raw = reinterpret_cast<const uint8_t*>(&state);
	EXPECT_EQ(std::count(raw, raw + sizeof(state), 0), static_cast<long>(sizeof(state)));
	EXPECT_TRUE(nimb::error_is(nimb::drbg_produce(&state, nullptr, 0, false, out.data(), 1), nimb::POSIX_EINVAL));
}

// Runs of equal samples: 23 pass, 24 fail, wherever they fall.
TEST_F(drbg_test, repetition_count_fails_at_24_equal_samples) {
	uint8_t buffer[32];
	for (size_t run : { 23, 24 }) {
		nimb::entropy_health = nimb::NOISE_HEALTH_INITIAL;
		bytes script = filler(100);
		bytes same(run, script[99] ^ 0x5a);
		script.insert(script.end(), same.begin(), same.end());
		bytes tail = filler(200, 7);
		script.insert(script.end(), tail.begin(), tail.end());
		use_noise(script);
		int rc = nimb::get_entropy_input(200, buffer, sizeof(buffer));
		if (run == 23) {
			EXPECT_EQ(rc, 0);
		} else {
			EXPECT_EQ(rc, repetition_failure);
			EXPECT_EQ(nimb::host_noise_consumed(), 100 + run);
			EXPECT_EQ(std::count(buffer, buffer + 32, 0), 32);
		}
		EXPECT_FALSE(nimb::host_noise_running());
	}
}

// A window's reference sample followed by 51 matches among its 64
// comparisons passes; 52 fail.  Runs stay short of the repetition cutoff.
TEST_F(drbg_test, adaptive_proportion_fails_at_52_matches_in_a_window) {
	uint8_t buffer[32];
	for (size_t last_run : { 11, 12 }) {
		nimb::entropy_health = nimb::NOISE_HEALTH_INITIAL;
		const uint8_t a = 0x33, b = 0xc4;
		bytes script = { a, b };
		script.insert(script.end(), 20, a);
		script.push_back(b);
		script.insert(script.end(), 20, a);
		script.push_back(b);
		script.insert(script.end(), last_run, a);
		size_t pattern = script.size();
		bytes tail = filler(300, 11);
		script.insert(script.end(), tail.begin(), tail.end());
		use_noise(script);
		int rc = nimb::get_entropy_input(147, buffer, sizeof(buffer));
		if (last_run == 11) {
			EXPECT_EQ(rc, 0);
		} else {
			EXPECT_EQ(rc, proportion_failure);
			EXPECT_EQ(nimb::host_noise_consumed(), pattern);
		}
	}
}

// After a failure, even a good source is never used again in this run:
// every gathering fails at once with the first error, start-up included.
TEST_F(drbg_test, health_failure_is_sticky) {
	use_noise(bytes(100, 0x00));
	EXPECT_EQ(nimb::drbg_start(&state, nullptr, 0), repetition_failure);
	EXPECT_EQ(state.valid, 0u);
	EXPECT_EQ(nimb::host_noise_consumed(), 24u);
	EXPECT_TRUE(nimb::error_is(nimb::drbg_produce(&state, nullptr, 0, false, nullptr, 0), nimb::POSIX_EINVAL));

	use_noise(filler(1000));
	EXPECT_EQ(nimb::drbg_start(&state, nullptr, 0), repetition_failure);
	uint8_t buffer[32];
	EXPECT_EQ(nimb::get_entropy_input(10, buffer, sizeof(buffer)), repetition_failure);
	EXPECT_EQ(nimb::host_noise_consumed(), 0u);
	EXPECT_FALSE(nimb::host_noise_running());
}

// A failure after instantiation stops reseeds; a generator that needs no
// reseed goes on from the state it has.
TEST_F(drbg_test, health_failure_after_start_stops_reseeding) {
	bytes script = filler(51 + 147);
	script.insert(script.end(), 30, 0xab);
	use_noise(script);
	ASSERT_EQ(nimb::drbg_start(&state, nullptr, 0), 0);
	uint8_t out[8];
	EXPECT_EQ(nimb::drbg_reseed(&state, nullptr, 0), repetition_failure);
	EXPECT_EQ(nimb::drbg_produce(&state, nullptr, 0, true, out, sizeof(out)), repetition_failure);
	EXPECT_EQ(nimb::drbg_reseed(&state, nullptr, 0), repetition_failure);
	EXPECT_EQ(nimb::drbg_produce(&state, nullptr, 0, false, out, sizeof(out)), 0);
	EXPECT_EQ(nimb::host_noise_consumed(), 51u + 147 + 24);
}

// The source's own errors pass through, end that gathering only, and the
// buffer holds nothing half-made.
TEST_F(drbg_test, noise_source_error_passes_through_without_condemning) {
	use_noise(filler(51 + 100));
	EXPECT_EQ(nimb::drbg_start(&state, nullptr, 0), nimb::make_error(nimb::POSIX_EIO, nimb::FILENO_host_platform));
	EXPECT_EQ(state.valid, 0u);
	EXPECT_FALSE(nimb::host_noise_running());
	// The start-up samples were taken; the retry needs only 147.
	use_noise(filler(147, 5));
	EXPECT_EQ(nimb::drbg_start(&state, nullptr, 0), 0);
	EXPECT_EQ(nimb::host_noise_consumed(), 147u);
}

// The start-up step: no UUID yet, so an empty personalisation; net_random
// draws from the generator while it runs, and from the keyed mix after.
TEST_F(drbg_test, rbg_step_and_net_random) {
	nimb::rbg_startup();
	ASSERT_EQ(nimb::rbg_generator.valid, 1u);
	uint32_t first = nimb::net_random();
	bytes expected = from_hex(fixtures::drbg_first_of_empty);
	uint32_t expected_value;
	std::memcpy(&expected_value, expected.data(), 4);
	EXPECT_EQ(first, expected_value);
	nimb::rbg_shutdown(nimb::SHUTDOWN_NORMAL);
	EXPECT_EQ(nimb::rbg_generator.valid, 0u);

	// The mix: no repeats to speak of in a thousand draws.
	std::set<uint32_t> seen;
	for (int i = 0; i < 1000; i++)
		seen.insert(nimb::net_random());
	EXPECT_GE(seen.size(), 998u);
}

} // namespace

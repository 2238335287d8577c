#include "crypto/random.h"
#include "core/string.h"
#include "core/timer.h"
#include "crypto/hmac.h"
#include "crypto/rbg.h"
#include "crypto/sha256.h"
#include "crypto/wipe.h"

namespace nimb {

namespace {

constinit uint8_t mix_secret[32];
constinit bool mix_secret_drawn;
constinit uint64_t mix_counter;

inline uint64_t read_tsc() { return __builtin_ia32_rdtsc(); }

// The secret comes from the generator when it can; else from the jitter of
// the time-stamp counter across tick reads, which is weak but differs
// between machines and boots.
void draw_mix_secret() {
	mix_secret_drawn = true;
	if (rbg_generate(nullptr, 0, false, mix_secret, sizeof(mix_secret)) == 0)
		return;
	sha256_context ctx;
	sha256_init(&ctx);
	for (int i = 0; i < 64; i++) {
		uint64_t sample[2] = { read_tsc(), timer_ticks() };
		sha256_update(&ctx, sample, sizeof(sample));
	}
	sha256_final(&ctx, mix_secret);
}

uint32_t mixed_random() {
	if (!mix_secret_drawn)
		draw_mix_secret();
	uint64_t input[3] = { ++mix_counter, read_tsc(), timer_ticks() };
	uint8_t key[sizeof(mix_secret)];
	memcpy(key, mix_secret, sizeof(key));
	size_t key_length = sizeof(key);
	sha256_context ctx;
	uint8_t out[SHA256_DIGEST_SIZE];
	hmac_begin(&sha256_algorithm, &ctx, key, &key_length);
	sha256_update(&ctx, input, sizeof(input));
	hmac_end(&sha256_algorithm, &ctx, key, &key_length, out);
	uint32_t value;
	memcpy(&value, out, sizeof(value));
	memory_wipe(key, sizeof(key));
	memory_wipe(out, sizeof(out));
	memory_wipe(ctx);
	return value;
}

} // namespace

uint32_t net_random() {
	uint32_t value;
	if (rbg_generator.valid && rbg_generate(nullptr, 0, false, &value, sizeof(value)) == 0)
		return value;
	return mixed_random();
}

} // namespace nimb

#include "crypto/entropy.h"
#include "core/entropy.h"
#include "core/errno.h"
#include "core/string.h"
#include "crypto/hash_df.h"
#include "crypto/wipe.h"

namespace nimb {

FILE_NUMBER(FILENO_entropy);

constinit noise_health entropy_health = NOISE_HEALTH_INITIAL;

namespace {

int health_fail(uint32_t reason) {
	if (!entropy_health.failure)
		entropy_health.failure = ERR(EPIPE, reason);
	return entropy_health.failure;
}

// One sample through both tests.  An error of the source itself ends this
// gathering only; a test failure condemns the source for the run.
int take_sample(uint8_t* sample) {
	noise_health& h = entropy_health;
	if (h.failure)
		return h.failure;
	int rc = noise_sample(sample);
	if (rc)
		return rc;

	if (h.repetitions && *sample == h.previous) {
		if (++h.repetitions >= NOISE_REPETITION_CUTOFF)
			return health_fail(NOISE_FAIL_REPETITION);
	} else {
		h.previous = *sample;
		h.repetitions = 1;
	}

	if (h.position == NOISE_WINDOW) {
		h.reference = *sample;
		h.position = 0;
		h.matches = 0;
	} else {
		h.position++;
		if (*sample == h.reference && ++h.matches >= NOISE_PROPORTION_CUTOFF)
			return health_fail(NOISE_FAIL_PROPORTION);
	}
	return 0;
}

int gather(uint32_t samples, uint8_t* buffer, size_t length) {
	noise_health& h = entropy_health;
	uint8_t sample;
	while (h.startup_samples < NOISE_STARTUP_SAMPLES) {
		int rc = take_sample(&sample);
		if (rc)
			return rc;
		h.startup_samples++;
	}
	memset(buffer, 0, length);
	for (uint32_t n = 0; n < samples; n++) {
		int rc = take_sample(&sample);
		if (rc)
			return rc;
		// The counter (in memory order) and the sample, stretched over
		// the whole buffer.
		h.counter++;
		uint8_t input[5];
		memcpy(input, &h.counter, 4);
		input[4] = sample;
		hash_df_xor(input, sizeof(input), buffer, length);
		memory_wipe(input, sizeof(input));
	}
	memory_wipe(&sample, 1);
	return 0;
}

} // namespace

int get_entropy_input(uint32_t samples, void* buffer, size_t length) {
	if (entropy_health.failure)
		return entropy_health.failure;
	int rc = noise_start();
	if (rc)
		return rc;
	rc = gather(samples, static_cast<uint8_t*>(buffer), length);
	noise_stop();
	if (rc)
		memory_wipe(buffer, length);
	return rc;
}

} // namespace nimb

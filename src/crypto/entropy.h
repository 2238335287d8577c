// Entropy input for the random bit generator: raw 8-bit samples of the
// platform's noise source, passed through the continuous health tests of
// SP 800-90B and conditioned with Hash_df.
#pragma once

#include "core/compiler.h"

namespace nimb {

// Repetition count test: this many equal samples in a row fail.
inline constexpr uint32_t NOISE_REPETITION_CUTOFF = 24;
// Adaptive proportion test: this many matches of a window's reference
// sample among the window's comparisons fail.
inline constexpr uint32_t NOISE_PROPORTION_CUTOFF = 52;
inline constexpr uint32_t NOISE_WINDOW = 64;
// Samples taken and discarded through the tests before the first use.
inline constexpr uint32_t NOISE_STARTUP_SAMPLES = 51;

// Failure reasons (EPIPE's uniqueness field).
enum : uint32_t {
	NOISE_FAIL_REPETITION = 1,
	NOISE_FAIL_PROPORTION = 2,
};

struct noise_health {
	uint8_t previous;
	uint32_t repetitions;
	uint8_t reference;
	uint32_t position;
	uint32_t matches;
	uint32_t startup_samples;
	uint32_t counter;
	// The first health-test failure; it stays for the rest of the run.
	int failure;
};

inline constexpr noise_health NOISE_HEALTH_INITIAL = { 0, 0, 0, NOISE_WINDOW, 0, 0, 0, 0 };

// The noise source's test state, for the whole run.  Nothing in the system
// resets it; the unit tests save and restore it around their cases.
extern noise_health entropy_health;

// Gathers `samples` health-tested samples, each conditioned into all of the
// `length` bytes of the buffer.  On failure the buffer is wiped.
[[nodiscard]] int get_entropy_input(uint32_t samples, void* buffer, size_t length);

} // namespace nimb

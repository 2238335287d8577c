#include "core/prng.h"

#include "core/timer.h"

namespace nimb {

namespace {

// 0 means not seeded yet.
constinit int32_t prng_state = 0;

constexpr int32_t PRNG_MULTIPLIER = 40014;
constexpr int32_t PRNG_MODULUS = 2147483563;
// Schrage's decomposition of the modulus keeps every product in 32 bits.
constexpr int32_t PRNG_Q = PRNG_MODULUS / PRNG_MULTIPLIER; // 53668
constexpr int32_t PRNG_R = PRNG_MODULUS % PRNG_MULTIPLIER; // 12211
static_assert(PRNG_Q == 53668 && PRNG_R == 12211);

} // namespace

// A seed that is a multiple of the modulus would make the first value 0 and
// leave the generator unseeded, so it counts as 0 too.  Every other seed
// gives the same sequence as without the reduction.
void prng_seed(int32_t seed) {
	if (seed % PRNG_MODULUS == 0)
		seed = 4;
	prng_state = seed;
}

int32_t prng_next() {
	if (!prng_state)
		prng_seed(static_cast<int32_t>(static_cast<uint32_t>(timer_ticks())));
	int32_t s = prng_state;
	int32_t next = PRNG_MULTIPLIER * (s % PRNG_Q) - PRNG_R * (s / PRNG_Q);
	if (next < 0)
		next += PRNG_MODULUS;
	prng_state = next;
	return next;
}

} // namespace nimb

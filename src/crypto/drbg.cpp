/*
 * Wraps the HMAC_DRBG mechanism with entropy gathering, request limits and a validity flag.
 * Starting sets the flag last, and reseeding and producing refuse a state without it. Producing
 * runs the generator and, when that reports a spent interval, goes round once more through a
 * reseed. Stopping zeroes the whole state, which clears the flag too.
 */
#include "crypto/drbg.h"
#include "core/errno.h"
#include "crypto/entropy.h"
#include "crypto/hash_df.h"
#include "crypto/wipe.h"

namespace nimb {

FILE_NUMBER(FILENO_drbg);

int drbg_start(drbg_state* state, const void* personal, size_t personal_length) {
	// Clearing first means that a failed start leaves the state not instantiated, even if it was
	// running before.
	memory_wipe(*state);
	if (personal_length > HMAC_DRBG_MAX_INPUT)
		return ERR(ERANGE);
	uint8_t raw[DRBG_START_ENTROPY];
	int rc = get_entropy_input(DRBG_START_SAMPLES, raw, sizeof(raw));
	if (rc)
		return rc;
	uint8_t entropy[HMAC_DRBG_OUTLEN];
	hash_df(raw, sizeof(raw), entropy, sizeof(entropy));
	hmac_drbg_instantiate(&state->internal, entropy, sizeof(entropy), personal, personal_length);
	memory_wipe(raw, sizeof(raw));
	memory_wipe(entropy, sizeof(entropy));
	state->valid = 1;
	return 0;
}

int drbg_reseed(drbg_state* state, const void* additional, size_t additional_length) {
	if (!state->valid)
		return ERR(EINVAL);
	if (additional_length > HMAC_DRBG_MAX_INPUT)
		return ERR(ERANGE);
	uint8_t entropy[DRBG_RESEED_ENTROPY];
	int rc = get_entropy_input(DRBG_RESEED_SAMPLES, entropy, sizeof(entropy));
	if (rc)
		return rc;
	hmac_drbg_reseed(&state->internal, entropy, sizeof(entropy), additional, additional_length);
	memory_wipe(entropy, sizeof(entropy));
	return 0;
}

int drbg_produce(drbg_state* state, const void* additional, size_t additional_length,
		 bool prediction_resistance, void* output, size_t output_length) {
	if (!state->valid)
		return ERR(EINVAL);
	if (output_length > HMAC_DRBG_MAX_GENERATE || additional_length > HMAC_DRBG_MAX_INPUT)
		return ERR(ERANGE);
	state->reseed_required = 0;
	for (;;) {
		if (state->reseed_required || prediction_resistance) {
			int rc = drbg_reseed(state, additional, additional_length);
			if (rc)
				return rc;
			state->reseed_required = 0;
			// Cleared so that a later pass does not reseed again for the same request.
			prediction_resistance = false;
			// The reseed used the additional input up.
			additional = nullptr;
			additional_length = 0;
		}
		int rc = hmac_drbg_generate(&state->internal, additional, additional_length, output,
					    output_length);
		if (rc == 0)
			return 0;
		// Only a spent reseed interval is retried. The reseed puts the counter back to 1, so the
		// next attempt gets past that check.
		if (!error_is(rc, POSIX_ESTALE))
			return rc;
		state->reseed_required = 1;
	}
}

void drbg_stop(drbg_state* state) { memory_wipe(*state); }

} // namespace nimb

/*
 * Keeps a key and a value that are repeatedly replaced by HMAC outputs. Instantiation sets fixed
 * starting contents and then seeds through the reseed path. Generation steps the value once per 32
 * bytes of output and finally updates both, so the state left behind is not the one that produced
 * the output. A counter limits how many requests one seeding serves.
 */
#include "crypto/hmac_drbg.h"
#include "core/errno.h"
#include "core/string.h"
#include "core/util.h"
#include "crypto/hmac.h"
#include "crypto/sha256.h"
#include "crypto/wipe.h"

namespace nimb {

FILE_NUMBER(FILENO_hmac_drbg);

namespace {

struct piece {
	const void* data;
	size_t length;
};

// HMAC (Key, V || pieces...) into out (never the key itself: HMAC reads
// the key after writing its inner digest).
void drbg_hmac(hmac_drbg_state* state, const piece* pieces, size_t count, uint8_t* out) {
	sha256_context ctx;
	// At 32 bytes the key is shorter than the 64-byte hash block, so the HMAC does not replace it
	// with a digest.
	size_t key_length = HMAC_DRBG_OUTLEN;
	hmac_begin(&sha256_algorithm, &ctx, state->key, &key_length);
	sha256_update(&ctx, state->value, HMAC_DRBG_OUTLEN);
	for (size_t i = 0; i < count; i++)
		sha256_update(&ctx, pieces[i].data, pieces[i].length);
	hmac_end(&sha256_algorithm, &ctx, state->key, &key_length, out);
	memory_wipe(ctx);
}

// Steps the value to its own HMAC under the current key; with no pieces, the value is the whole
// message.
void drbg_next_value(hmac_drbg_state* state) {
	uint8_t next[HMAC_DRBG_OUTLEN];
	drbg_hmac(state, nullptr, 0, next);
	memcpy(state->value, next, sizeof(next));
	memory_wipe(next, sizeof(next));
}

// HMAC_DRBG_Update with the provided data given as two pieces.
void drbg_update(hmac_drbg_state* state, const void* a, size_t a_length, const void* b,
		 size_t b_length) {
	uint8_t next[HMAC_DRBG_OUTLEN];
	// The round number, 0 and then 1, is hashed between the value and the data, which keeps the
	// two rounds distinct.
	for (uint8_t round = 0; round < 2; round++) {
		piece pieces[3] = { { &round, 1 }, { a, a_length }, { b, b_length } };
		drbg_hmac(state, pieces, 3, next);
		memcpy(state->key, next, sizeof(next));
		// Must follow the key copy, since the value is stepped under the new key.
		drbg_next_value(state);
		// Without provided data the update ends after round 0.
		if (a_length + b_length == 0)
			break;
	}
	memory_wipe(next, sizeof(next));
}

} // namespace

void hmac_drbg_instantiate(hmac_drbg_state* state, const void* entropy, size_t entropy_length,
			   const void* personal, size_t personal_length) {
	memory_wipe(*state);
	memset(state->value, 0x01, HMAC_DRBG_OUTLEN);
	hmac_drbg_reseed(state, entropy, entropy_length, personal, personal_length);
}

void hmac_drbg_reseed(hmac_drbg_state* state, const void* entropy, size_t entropy_length,
		      const void* additional, size_t additional_length) {
	drbg_update(state, entropy, entropy_length, additional, additional_length);
	state->reseed_counter = 1;
}

int hmac_drbg_generate(hmac_drbg_state* state, const void* additional, size_t additional_length,
		       void* output, size_t output_length) {
	// The counter is 1 after seeding and rises with each successful call, so 1024 requests pass
	// and the next is refused.
	if (state->reseed_counter > HMAC_DRBG_RESEED_INTERVAL)
		return ERR(ESTALE);
	if (additional_length)
		drbg_update(state, additional, additional_length, nullptr, 0);
	uint8_t* out = static_cast<uint8_t*>(output);
	while (output_length) {
		drbg_next_value(state);
		size_t take = min(output_length, HMAC_DRBG_OUTLEN);
		memcpy(out, state->value, take);
		out += take;
		output_length -= take;
	}
	drbg_update(state, additional, additional_length, nullptr, 0);
	state->reseed_counter++;
	return 0;
}

} // namespace nimb

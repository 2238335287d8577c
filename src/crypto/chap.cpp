/*
 * Runs a digest over data fed in pieces, leaving the result beside the digest's state. The digest
 * pointer doubles as the live flag: after a failed chap_begin or a chap_release it is null, and
 * feeding, computing and releasing do nothing.
 */
#include "crypto/chap.h"
#include "core/errno.h"
#include "core/heap.h"
#include "crypto/wipe.h"

namespace nimb {

FILE_NUMBER(FILENO_chap);

int chap_begin(chap_context* chap, const digest_algorithm* digest) {
	// The response follows the context; context sizes keep it aligned.
	uint8_t* block = static_cast<uint8_t*>(malloc(digest->context_size + digest->digest_size));
	if (!block) {
		*chap = {};
		return ERR(ENOMEM);
	}
	chap->digest = digest;
	chap->digest_context = block;
	chap->response = block + digest->context_size;
	chap->response_length = digest->digest_size;
	digest->init(chap->digest_context);
	return 0;
}

void chap_feed(chap_context* chap, const void* data, size_t length) {
	if (chap->digest)
		chap->digest->update(chap->digest_context, data, length);
}

void chap_compute(chap_context* chap) {
	if (chap->digest)
		chap->digest->final(chap->digest_context, chap->response);
}

void chap_release(chap_context* chap) {
	// The context has seen the secret.
	if (chap->digest) {
		memory_wipe(chap->digest_context, chap->digest->context_size + chap->digest->digest_size);
		// digest_context is the start of the block, so this frees the response as well.
		free(chap->digest_context);
	}
	*chap = {};
}

} // namespace nimb

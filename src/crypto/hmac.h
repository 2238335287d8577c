// HMAC (RFC 2104) over any digest.  A key longer than the digest's block
// is replaced in place by its digest and its length set to the digest
// size, so the key buffer must be able to hold a digest.  The message is
// fed with the digest's own update on the same context between the two.
#pragma once

#include "crypto/digest.h"

namespace nimb {

void hmac_begin(const digest_algorithm* digest, void* context, void* key, size_t* key_length);
void hmac_end(const digest_algorithm* digest, void* context, void* key, size_t* key_length,
	      void* output);

} // namespace nimb

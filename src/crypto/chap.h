// The CHAP response (RFC 1994): the caller feeds the identifier byte, the
// secret and the challenge, in that order, then computes.
#pragma once

#include "crypto/digest.h"

namespace nimb {

struct chap_context {
	const digest_algorithm* digest;
	void* digest_context;
	uint8_t* response;
	size_t response_length;
};

// Context and response share one allocation.
[[nodiscard]] int chap_begin(chap_context* chap, const digest_algorithm* digest);
void chap_feed(chap_context* chap, const void* data, size_t length);
void chap_compute(chap_context* chap);
void chap_release(chap_context* chap);

} // namespace nimb

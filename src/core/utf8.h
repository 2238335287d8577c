// A byte-at-a-time UTF-8 decoder for console and key input.
#pragma once

#include "core/compiler.h"

namespace nimb {

inline constexpr uint32_t UTF8_REPLACEMENT = 0xfffd;

struct utf8_decoder {
	uint32_t value;     // accumulated so far
	uint32_t remaining; // continuation bytes still expected
	uint32_t min;       // smallest value the sequence may encode
};

#define UTF8_DECODER_INIT { 0, 0, 0 }

// Returns 0 while a sequence is incomplete, else a code point; every
// malformed sequence gives UTF8_REPLACEMENT, and a sequence broken off by a
// non-continuation byte is dropped without a result.
uint32_t utf8_decode_byte(utf8_decoder* decoder, uint8_t byte);

} // namespace nimb

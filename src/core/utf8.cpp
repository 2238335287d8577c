/*
 * Builds a code point six bits at a time in the decoder, so a sequence may be split across calls;
 * lead bytes set up the state that continuation bytes use up.
 */
#include "core/utf8.h"

namespace nimb {

uint32_t utf8_decode_byte(utf8_decoder* decoder, uint8_t byte) {
	if ((byte & 0xc0) == 0x80) {
		if (!decoder->remaining)
			return UTF8_REPLACEMENT;
		decoder->value = (decoder->value << 6) | (byte & 0x3f);
		if (--decoder->remaining)
			return 0;
		// Overlong forms are caught here: 0xc0 0x80 gives value 0, below the minimum 0x80.
		return decoder->value < decoder->min ? UTF8_REPLACEMENT : decoder->value;
	}

	// Anything else abandons a sequence in progress.
	decoder->remaining = 0;
	if (byte < 0x80)
		return byte;
	if ((byte & 0xe0) == 0xc0) {
		decoder->value = byte & 0x1f;
		decoder->remaining = 1;
		decoder->min = 0x80;
	} else if ((byte & 0xf0) == 0xe0) {
		decoder->value = byte & 0x0f;
		decoder->remaining = 2;
		decoder->min = 0x800;
	} else if ((byte & 0xf8) == 0xf0) {
		decoder->value = byte & 0x07;
		decoder->remaining = 3;
		decoder->min = 0x10000;
	} else {
		return UTF8_REPLACEMENT;
	}
	return 0;
}

} // namespace nimb

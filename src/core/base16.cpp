/*
 * Converts bytes to hexadecimal text and back without allocating. Both directions go on counting
 * once the caller's buffer is full, so the result tells whether everything fitted.
 */
#include "core/base16.h"

#include <limits.h>

#include "core/errno.h"

namespace nimb {

FILE_NUMBER(FILENO_base16);


namespace {

constexpr char hex_digits[] = "0123456789abcdef";


} // namespace

int hex_digit_value(char c) {
	if (c >= '0' && c <= '9')
		return c - '0';
	if (c >= 'a' && c <= 'f')
		return c - 'a' + 10;
	if (c >= 'A' && c <= 'F')
		return c - 'A' + 10;
	return -1;
}

size_t base16_format(char separator, const void* bytes, size_t count, char* buffer, size_t length) {
	const uint8_t* in = static_cast<const uint8_t*>(bytes);
	size_t used = 0;
	auto put = [&](char c) {
		// Holds back the last position for the terminator. Bytes de ad with length 4 store "dea"
		// and a zero, and the call returns 4.
		if (used + 1 < length)
			buffer[used] = c;
		used++;
	};
	for (size_t i = 0; i < count; i++) {
		if (separator && i)
			put(separator);
		put(hex_digits[in[i] >> 4]);
		put(hex_digits[in[i] & 0xf]);
	}
	if (length)
		buffer[used < length ? used : length - 1] = '\0';
	return used;
}

int base16_parse(char separator, const char* text, void* buffer, size_t length) {
	uint8_t* out = static_cast<uint8_t*>(buffer);
	size_t count = 0;
	while (*text) {
		// A separator is required before every byte but the first. "01:" fails, because a digit
		// must follow it.
		if (separator && count) {
			if (*text != separator)
				return ERR(EINVAL);
			text++;
		}
		// The first digit's check also stops at the terminator, so the
		// second is never read past the end.
		int high = hex_digit_value(text[0]);
		if (high < 0)
			return ERR(EINVAL);
		int low = hex_digit_value(text[1]);
		if (low < 0)
			return ERR(EINVAL);
		if (count < length)
			out[count] = static_cast<uint8_t>((high << 4) | low);
		// The count is returned as an int, so it may not pass INT_MAX.
		if (count >= INT_MAX)
			return ERR(EINVAL);
		count++;
		text += 2;
	}
	return static_cast<int>(count);
}

} // namespace nimb

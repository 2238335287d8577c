/*
 * Converts bytes to Base64 text and back without allocating. Formatting works on groups of three
 * bytes, while parsing places each character by a running bit count, so white space can fall
 * anywhere. Both keep counting beyond the caller's buffer.
 */
#include "core/base64.h"

#include <limits.h>

#include "core/errno.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_base64);


namespace {

constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int alphabet_value(char c) {
	if (c >= 'A' && c <= 'Z')
		return c - 'A';
	if (c >= 'a' && c <= 'z')
		return c - 'a' + 26;
	if (c >= '0' && c <= '9')
		return c - '0' + 52;
	if (c == '+')
		return 62;
	if (c == '/')
		return 63;
	return -1;
}

} // namespace

size_t base64_format(const void* bytes, size_t count, char* buffer, size_t length) {
	const uint8_t* in = static_cast<const uint8_t*>(bytes);
	size_t used = 0;
	auto put = [&](char c) {
		if (used + 1 < length)
			buffer[used] = c;
		used++;
	};
	// Missing bytes of the last group count as zero and their characters become "=". A lone 0x4d
	// gives indexes 19 and 16, so "TQ==".
	for (size_t i = 0; i < count; i += 3) {
		size_t left = count - i;
		uint32_t group = static_cast<uint32_t>(in[i]) << 16;
		if (left > 1)
			group |= static_cast<uint32_t>(in[i + 1]) << 8;
		if (left > 2)
			group |= in[i + 2];
		put(alphabet[(group >> 18) & 0x3f]);
		put(alphabet[(group >> 12) & 0x3f]);
		put(left > 1 ? alphabet[(group >> 6) & 0x3f] : '=');
		put(left > 2 ? alphabet[group & 0x3f] : '=');
	}
	if (length)
		buffer[used < length ? used : length - 1] = '\0';
	return used;
}

int base64_parse(const char* text, void* buffer, size_t length) {
	uint8_t* out = static_cast<uint8_t*>(buffer);
	memset(buffer, 0, length);
	// Bit counts stay in 64 bits: a text of any length in memory fits.
	uint64_t bits = 0;
	unsigned int padding = 0;
	for (; *text; text++) {
		char c = *text;
		if (isspace(static_cast<unsigned char>(c)))
			continue;
		if (c == '=') {
			// Each "=" takes back two filler bits: "TQ==" has 12 bits, less 4, which makes one
			// byte.
			if (++padding > 2 || bits < 2)
				return ERR(EINVAL);
			bits -= 2;
			continue;
		}
		int value = alphabet_value(c);
		// Once padding has begun, only more padding or white space may follow.
		if (value < 0 || padding)
			return ERR(EINVAL);
		// Six bits land in at most two bytes, each stored only below length.
		uint64_t byte = bits / 8;
		unsigned int shift = static_cast<unsigned int>(bits % 8);
		uint32_t v = static_cast<uint32_t>(value);
		// Bits are ORed in, which relies on the zeroed buffer. For "TQ", T stores 0x4c; Q arrives
		// at shift 6, adds 1 to make 0x4d, and its low four bits go to the next byte.
		if (byte < length)
			out[byte] |= static_cast<uint8_t>((v << 2) >> shift);
		if (shift > 2 && byte + 1 < length)
			out[byte + 1] |= static_cast<uint8_t>(v << (10 - shift));
		bits += 6;
	}
	// This is what makes padding compulsory: "TQ" alone leaves 12 bits and is refused.
	if (bits % 8)
		return ERR(EINVAL);
	if (bits / 8 > INT_MAX)
		return ERR(EINVAL);
	return static_cast<int>(bits / 8);
}

} // namespace nimb

/*
 * Prints the first ten bytes as big-endian groups and the last six singly, so the host's byte
 * order never shows in the text.
 */
#include "core/uuid.h"

#include "core/format.h"

namespace nimb {

namespace {

// 32 digits, 4 hyphens and the terminator.
constinit char uuid_text[37];

uint32_t be_read(const uint8_t* p, unsigned int bytes) {
	uint32_t v = 0;
	for (unsigned int i = 0; i < bytes; i++)
		v = (v << 8) | p[i];
	return v;
}

} // namespace

const char* uuid_format(const void* uuid) {
	const uint8_t* b = static_cast<const uint8_t*>(uuid);
	snprintf(uuid_text, sizeof(uuid_text), "%08x-%04x-%04x-%04x-%02x%02x%02x%02x%02x%02x",
		 be_read(b, 4), be_read(b + 4, 2), be_read(b + 6, 2), be_read(b + 8, 2), b[10], b[11],
		 b[12], b[13], b[14], b[15]);
	return uuid_text;
}

} // namespace nimb

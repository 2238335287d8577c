/*
 * Each byte is folded into the low end of the running value and shifted out over eight steps.
 */
#include "core/crc32.h"

namespace nimb {

uint32_t crc32_reflected_update(uint32_t crc, const void* bytes, size_t count) {
	const uint8_t* in = static_cast<const uint8_t*>(bytes);
	for (size_t i = 0; i < count; i++) {
		crc ^= in[i];
		for (unsigned int bit = 0; bit < 8; bit++)
			crc = (crc >> 1) ^ ((crc & 1) ? CRC32_REFLECTED_POLY : 0);
	}
	return crc;
}

} // namespace nimb

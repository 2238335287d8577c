// Stand-in for the small codecs the platform needs (calendar time, CRC-32,
// the UTF-8 decoder) until the codec library is part of this build: the
// same names and results.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday;
	int tm_mon;
	int tm_year;
	int tm_wday;
	int tm_yday;
};

// Seconds since 1970-01-01 00:00; also stores the weekday and the day of
// the year.  Fields out of range are not normalised.
int64_t tm_to_epoch_seconds(tm* time);

// Bitwise CRC-32 over the reflected polynomial; no inversion either side.
uint32_t crc32_reflected_update(uint32_t crc, const void* data, size_t count);

struct utf8_decoder {
	uint32_t value;
	uint32_t remaining;
	uint32_t min;
};

// 0 while a sequence is incomplete, else a code point (U+FFFD for a
// malformed one).
uint32_t utf8_decode_byte(utf8_decoder* decoder, uint8_t byte);

} // namespace nimb

// Stand-in for the small codecs (see the header).
#include "core/codec_standin.h"

namespace nimb {

int64_t tm_to_epoch_seconds(tm* t) {
	static constexpr int days_before[] = { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334 };
	static constexpr int weekday_offset[] = { 1, 4, 3, 6, 1, 4, 6, 2, 5, 0, 3, 5 };
	int64_t y = t->tm_year;
	// A month out of range counts as January, which keeps the table look-ups in bounds.
	int month = t->tm_mon >= 0 && t->tm_mon < 12 ? t->tm_mon : 0;
	// Years count from 1900, so 2000 is y = 100 and a leap year, while 1900 is y = 0 and not.
	bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 100;
	t->tm_yday = days_before[month] + t->tm_mday - 1 + (month > 1 && leap ? 1 : 0);
	int64_t yw = month < 2 ? y - 1 : y;
	t->tm_wday = static_cast<int>((yw + yw / 4 - yw / 100 + (yw + 300) / 400 + weekday_offset[month] + t->tm_mday) % 7);
	// 25567 is the number of days from 1900 to 1970: for y = 70, 25550 plus 17 leap days cancels
	// it to 0.
	int64_t days = 365 * y + t->tm_yday + (y - 1) / 4 - (y - 1) / 100 + (y + 299) / 400 - 25567;
	return days * 86400 + (static_cast<int64_t>(t->tm_hour) * 60 + t->tm_min) * 60 + t->tm_sec;
}

uint32_t crc32_reflected_update(uint32_t crc, const void* data, size_t count) {
	const uint8_t* bytes = static_cast<const uint8_t*>(data);
	while (count--) {
		crc ^= *bytes++;
		// Handles the low bit first. The returned value can be passed back in to continue over
		// further data.
		for (int bit = 0; bit < 8; bit++)
			crc = (crc >> 1) ^ (crc & 1 ? 0xedb88320u : 0);
	}
	return crc;
}

uint32_t utf8_decode_byte(utf8_decoder* d, uint8_t byte) {
	constexpr uint32_t replacement = 0xfffd;
	if ((byte & 0xc0) == 0x80) {
		// A continuation byte with no sequence open is malformed.
		if (!d->remaining)
			return replacement;
		d->value = d->value << 6 | (byte & 0x3f);
		if (--d->remaining)
			return 0;
		// Refuses overlong forms: C0 80 decodes to 0, below the minimum of 0x80. E2 82 AC passes
		// as 0x20AC.
		return d->value < d->min ? replacement : d->value;
	}
	// Any other byte drops an unfinished sequence without reporting it, then is decoded afresh.
	d->remaining = 0;
	if (byte < 0x80)
		return byte;
	if ((byte & 0xe0) == 0xc0) {
		*d = { static_cast<uint32_t>(byte & 0x1f), 1, 0x80 };
		return 0;
	}
	if ((byte & 0xf0) == 0xe0) {
		*d = { static_cast<uint32_t>(byte & 0x0f), 2, 0x800 };
		return 0;
	}
	if ((byte & 0xf8) == 0xf0) {
		*d = { static_cast<uint32_t>(byte & 0x07), 3, 0x10000 };
		return 0;
	}
	return replacement;
}

} // namespace nimb

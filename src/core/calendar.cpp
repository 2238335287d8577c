#include "core/calendar.h"

namespace nimb {

namespace {

constexpr int days_before_month[12] = { 0, 31, 59, 90, 120, 151, 181, 212, 243, 273, 304, 334 };
// Zeller-style month offsets for the weekday.
constexpr int weekday_month[12] = { 1, 4, 3, 6, 1, 4, 6, 2, 5, 0, 3, 5 };

// y counts from 1900, so the full year is divisible by 400 when y % 400 is 100.
bool is_leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 100; }

} // namespace

int64_t tm_to_epoch_seconds(tm* time) {
	// Sixty-four bits throughout: out-of-range fields are not normalised,
	// but they must not overflow either.
	int64_t y = time->tm_year;
	int month = time->tm_mon;
	// A month outside 0 to 11 would index past the tables: take it modulo 12
	// for the table look-ups only.
	int mi = ((month % 12) + 12) % 12;
	int64_t mday = time->tm_mday;

	int64_t yday = days_before_month[mi] + mday - 1;
	if (mi > 1 && is_leap(y))
		yday++;

	int64_t yw = mi < 2 ? y - 1 : y;
	int64_t wday = (yw + yw / 4 - yw / 100 + (yw + 300) / 400 + weekday_month[mi] + mday) % 7;
	time->tm_yday = static_cast<int>(yday);
	time->tm_wday = static_cast<int>(wday);

	int64_t days = 365 * y + yday + (y - 1) / 4 - (y - 1) / 100 + (y + 299) / 400 - 25567;
	return days * 86400 + (static_cast<int64_t>(time->tm_hour) * 60 + time->tm_min) * 60 + time->tm_sec;
}

} // namespace nimb

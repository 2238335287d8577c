// Calendar time to seconds since the epoch, for clocks and certificates.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct tm {
	int tm_sec;
	int tm_min;
	int tm_hour;
	int tm_mday; // 1 to 31
	int tm_mon;  // 0 to 11
	int tm_year; // counted from 1900
	int tm_wday; // 0 is Sunday; filled in
	int tm_yday; // 0 to 365; filled in
};

// Seconds since 1970-01-01 00:00 (UTC); also stores the weekday and day of
// the year.  Fields out of range are not normalised.
int64_t tm_to_epoch_seconds(tm* time);

} // namespace nimb

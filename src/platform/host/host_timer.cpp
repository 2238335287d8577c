// The host platform's tick source: the monotonic clock.
#include <time.h>

#include "core/timer.h"

namespace nimb {
namespace {

uint64_t host_currticks() {
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<uint64_t>(now.tv_sec) * TICKS_PER_SEC +
	       static_cast<uint64_t>(now.tv_nsec) * TICKS_PER_SEC / 1000000000u;
}

void host_udelay(uint64_t microseconds) {
	timespec delay = { static_cast<time_t>(microseconds / 1000000),
			   static_cast<long>((microseconds % 1000000) * 1000) };
	while (nanosleep(&delay, &delay) != 0) {
	}
}

TABLE_ENTRY(timer_sources, TIMER_KEY_PLATFORM) timer_source host_timer = {
	"host", nullptr, host_currticks, host_udelay,
};

} // namespace

// There is no interrupt to wait for: a short sleep keeps polling loops
// from spinning.
void cpu_halt() { host_udelay(1000); }

} // namespace nimb

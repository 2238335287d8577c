// The host platform's tick source: the monotonic clock, or a clock that
// tests move by hand.
#include <time.h>

#include "core/timer.h"
#include "platform/host/host_clock.h"
#include "platform/host/host_io.h"

namespace nimb {
namespace {

constinit bool manual;
constinit uint64_t manual_ticks;
// Of a tick, in millionths, left over from delays.
constinit uint64_t manual_fraction;
constinit uint64_t halt_step = 1;
constinit uint64_t read_step;
constinit uint64_t halts;

uint64_t monotonic_ticks() {
	timespec now;
	clock_gettime(CLOCK_MONOTONIC, &now);
	return static_cast<uint64_t>(now.tv_sec) * TICKS_PER_SEC +
	       static_cast<uint64_t>(now.tv_nsec) * TICKS_PER_SEC / 1000000000u;
}

uint64_t host_currticks() {
	if (!manual)
		return monotonic_ticks();
	uint64_t ticks = manual_ticks;
	manual_ticks += read_step;
	return ticks;
}

void sleep_us(uint64_t microseconds) {
	timespec delay = { static_cast<time_t>(microseconds / 1000000),
			   static_cast<long>((microseconds % 1000000) * 1000) };
	while (nanosleep(&delay, &delay) != 0) {
	}
}

void host_udelay(uint64_t microseconds) {
	host_io_delayed();
	if (!manual) {
		sleep_us(microseconds);
		return;
	}
	manual_ticks += microseconds / 1000000 * TICKS_PER_SEC;
	manual_fraction += microseconds % 1000000 * TICKS_PER_SEC;
	manual_ticks += manual_fraction / 1000000;
	manual_fraction %= 1000000;
}

TABLE_ENTRY(timer_sources, TIMER_KEY_PLATFORM) timer_source host_timer = {
	"host", nullptr, host_currticks, host_udelay,
};

} // namespace

void host_clock_manual(bool on) {
	if (on && !manual) {
		manual_ticks = monotonic_ticks();
		manual_fraction = 0;
		halt_step = 1;
		read_step = 0;
	}
	manual = on;
}

bool host_clock_is_manual() { return manual; }
void host_clock_set(uint64_t ticks) { manual_ticks = ticks; }
void host_clock_advance(uint64_t ticks) { manual_ticks += ticks; }
void host_clock_halt_step(uint64_t ticks) { halt_step = ticks; }
void host_clock_read_step(uint64_t ticks) { read_step = ticks; }
uint64_t host_clock_halts() { return halts; }

// There is no interrupt to wait for: a short sleep keeps polling loops
// from spinning, and the hand clock moves on instead.
void cpu_halt() {
	halts++;
	host_io_delayed();
	if (manual)
		manual_ticks += halt_step;
	else
		sleep_us(1000);
}

} // namespace nimb

namespace nimb {

int64_t wall_clock_read() { return static_cast<int64_t>(::time(nullptr)); }

} // namespace nimb

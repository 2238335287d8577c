// The host build's hardware access: every register access goes to the
// simulated device that registered its address range.  An access nobody
// owns is counted as a fault (and reads all ones); a driver that polls
// registers too long without delaying, or waits past the time budget,
// stops the test program with a message.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct host_io_handler {
	// width in bytes: 1, 2, 4 or 8; offset from the range's start.
	uint64_t (*read)(void* context, uint64_t offset, unsigned int width);
	void (*write)(void* context, uint64_t offset, unsigned int width, uint64_t value);
	void* context;
};

// Ranges stay until removed; the handler record must outlive them.
void host_io_map_memory(const volatile void* base, size_t length, const host_io_handler* handler);
void host_io_map_ports(uint16_t base, uint16_t count, const host_io_handler* handler);
void host_io_unmap(const host_io_handler* handler);
void host_io_reset();

struct host_io_fault {
	bool port;
	uint64_t address;
	unsigned int width;
	bool write;
};
uint32_t host_io_faults();
host_io_fault host_io_last_fault();

// The wait watchdog: at most this many register accesses between two
// delays (0: no limit), and at most this many ticks of the hand clock
// from now (0: no limit).
void host_io_watchdog(uint64_t accesses_per_delay, uint64_t tick_budget);
// The tick source's delays and halts report here.
void host_io_delayed();

// A simulated device that acts with time (a reply that comes late) is told
// of every delay; one observer at a time, none after host_io_reset.
void host_io_on_delay(void (*observer)(void* context), void* context);

} // namespace nimb

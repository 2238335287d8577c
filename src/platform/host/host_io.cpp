// Register access of the host build (see the header).
#include "platform/host/host_io.h"

#include <stdio.h>
#include <stdlib.h>

#include "core/timer.h"
#include "drivers/bus/io.h"

namespace nimb {
namespace {

// Register and port accesses all funnel into access_read() or access_write(), which feed the
// watchdog, look up the range holding the address and call its handler with an offset from the
// range's base. The pointers given to readb() and its kin are never dereferenced; they serve only
// as numbers to look up. Ranges, faults, watchdog and observer are global state, which
// host_io_reset() clears together.
struct io_range {
	bool port;
	uint64_t base;
	uint64_t length;
	const host_io_handler* handler;
};

constexpr unsigned int MAX_RANGES = 32;
constinit io_range ranges[MAX_RANGES] = {};
constinit unsigned int range_count;
constinit uint32_t faults;
constinit host_io_fault last_fault = {};
constinit uint64_t accesses_since_delay;
constinit uint64_t accesses_limit;
constinit uint64_t tick_deadline;
constinit void (*delay_observer)(void*) = nullptr;
constinit void* delay_context = nullptr;

void watch() {
	// With a limit of 100, the 101st access since the last delay aborts. Accesses that turn out to
	// be faults count too, as this runs before the lookup.
	if (accesses_limit && ++accesses_since_delay > accesses_limit) {
		fprintf(stderr, "host_io: %llu register accesses without a delay: a wait that never ends\n",
			static_cast<unsigned long long>(accesses_since_delay));
		abort();
	}
}

const io_range* find(bool port, uint64_t address, unsigned int width) {
	for (unsigned int i = 0; i < range_count; i++) {
		const io_range& r = ranges[i];
		// The whole access must fit: in a 4-byte range, a 4-byte read at offset 0 passes, but at
		// offset 2 it needs 6 bytes and is a fault. Ports and memory are separate spaces, so equal
		// numbers do not clash, and where ranges overlap the one added first wins.
		if (r.port == port && address >= r.base && address - r.base + width <= r.length)
			return &r;
	}
	return nullptr;
}

uint64_t access_read(bool port, uint64_t address, unsigned int width) {
	watch();
	const io_range* r = find(port, address, width);
	if (!r) {
		faults++;
		last_fault = { port, address, width, false };
		return ~uint64_t{0};
	}
	uint64_t value = r->handler->read(r->handler->context, address - r->base, width);
	// Bits beyond the width are cut off, so a 2-byte read keeps only 0xffff. Width 8 is taken
	// apart because shifting a 64-bit value by 64 is undefined.
	return width == 8 ? value : value & ((uint64_t{1} << (8 * width)) - 1);
}

void access_write(bool port, uint64_t address, unsigned int width, uint64_t value) {
	watch();
	const io_range* r = find(port, address, width);
	if (!r) {
		faults++;
		last_fault = { port, address, width, true };
		return;
	}
	r->handler->write(r->handler->context, address - r->base, width, value);
}

void add(bool port, uint64_t base, uint64_t length, const host_io_handler* handler) {
	if (range_count == MAX_RANGES)
		abort();
	ranges[range_count++] = { port, base, length, handler };
}

uint64_t mem(const volatile void* address) { return reinterpret_cast<uintptr_t>(address); }

} // namespace

void host_io_map_memory(const volatile void* base, size_t length, const host_io_handler* handler) {
	add(false, mem(base), length, handler);
}

void host_io_map_ports(uint16_t base, uint16_t count, const host_io_handler* handler) {
	add(true, base, count, handler);
}

void host_io_unmap(const host_io_handler* handler) {
	unsigned int kept = 0;
	for (unsigned int i = 0; i < range_count; i++) {
		// Survivors slide down in their old order, and every range of this handler goes, memory
		// and ports alike.
		if (ranges[i].handler != handler)
			ranges[kept++] = ranges[i];
	}
	range_count = kept;
}

void host_io_reset() {
	range_count = 0;
	faults = 0;
	last_fault = {};
	accesses_since_delay = 0;
	accesses_limit = 0;
	tick_deadline = 0;
	delay_observer = nullptr;
	delay_context = nullptr;
}

uint32_t host_io_faults() { return faults; }
host_io_fault host_io_last_fault() { return last_fault; }

void host_io_watchdog(uint64_t accesses_per_delay, uint64_t tick_budget) {
	accesses_limit = accesses_per_delay;
	accesses_since_delay = 0;
	// The budget becomes an absolute tick: 50 set at tick 1000 gives 1050, and 0 stays 0, which
	// means no deadline.
	tick_deadline = tick_budget ? timer_ticks() + tick_budget : 0;
}

void host_io_delayed() {
	// Cleared before the observer runs, so register accesses the observer makes count towards the
	// next stretch.
	accesses_since_delay = 0;
	// The deadline is looked at only here, so a loop that never delays is caught by the access
	// limit instead. Reaching the deadline exactly is still allowed.
	if (tick_deadline && timer_ticks() > tick_deadline) {
		fprintf(stderr, "host_io: a wait ran past its time budget\n");
		abort();
	}
	if (delay_observer)
		delay_observer(delay_context);
}

void host_io_on_delay(void (*observer)(void* context), void* context) {
	delay_observer = observer;
	delay_context = context;
}

uint8_t readb(const volatile void* a) { return static_cast<uint8_t>(access_read(false, mem(a), 1)); }
uint16_t readw(const volatile void* a) { return static_cast<uint16_t>(access_read(false, mem(a), 2)); }
uint32_t readl(const volatile void* a) { return static_cast<uint32_t>(access_read(false, mem(a), 4)); }
uint64_t readq(const volatile void* a) { return access_read(false, mem(a), 8); }
void writeb(uint8_t v, volatile void* a) { access_write(false, mem(a), 1, v); }
void writew(uint16_t v, volatile void* a) { access_write(false, mem(a), 2, v); }
void writel(uint32_t v, volatile void* a) { access_write(false, mem(a), 4, v); }
void writeq(uint64_t v, volatile void* a) { access_write(false, mem(a), 8, v); }

uint8_t inb(uint16_t p) { return static_cast<uint8_t>(access_read(true, p, 1)); }
uint16_t inw(uint16_t p) { return static_cast<uint16_t>(access_read(true, p, 2)); }
uint32_t inl(uint16_t p) { return static_cast<uint32_t>(access_read(true, p, 4)); }
void outb(uint8_t v, uint16_t p) { access_write(true, p, 1, v); }
void outw(uint16_t v, uint16_t p) { access_write(true, p, 2, v); }
void outl(uint32_t v, uint16_t p) { access_write(true, p, 4, v); }

// All three are the same full barrier, which also keeps the compiler from moving memory accesses
// across it.
void mb() { __sync_synchronize(); }
void wmb() { __sync_synchronize(); }
void rmb() { __sync_synchronize(); }

} // namespace nimb

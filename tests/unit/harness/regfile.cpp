// The declarative register file (see the header).
#include "harness/regfile.h"

#include "core/timer.h"

namespace hw_test {

namespace {
// Width 8 is a case of its own because shifting a 64-bit value by 64 is undefined; width 2 gives
// 0xffff.
uint64_t mask_of(unsigned int width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }
} // namespace

register_file::register_file(std::vector<reg_def> defs) {
	for (const reg_def& d : defs)
		regs.push_back({ d, d.reset & mask_of(d.width), 0, 0 });
	// The handler keeps a pointer to this object, which is why the class cannot be copied and the
	// destructor unmaps it.
	handler = { io_read, io_write, this };
}

register_file::~register_file() { nimb::host_io_unmap(&handler); }

void register_file::map_memory(size_t length) {
	// This may move the block, so base() must be taken after the call.
	window.assign(length, 0);
	nimb::host_io_map_memory(window.data(), length, &handler);
}

void register_file::map_ports(uint16_t base, uint16_t count) { nimb::host_io_map_ports(base, count, &handler); }

// Only register state goes back; the trace, the stray count and the callbacks stay.
void register_file::reset() {
	for (reg_state& r : regs)
		r = { r.def, r.def.reset & mask_of(r.def.width), 0, 0 };
}

register_file::reg_state* register_file::find(uint32_t offset, unsigned int width) {
	for (reg_state& r : regs) {
		if (r.def.offset == offset && r.def.width == width)
			return &r;
	}
	return nullptr;
}

const register_file::reg_state* register_file::find(uint32_t offset) const {
	for (const reg_state& r : regs) {
		if (r.def.offset == offset)
			return &r;
	}
	return nullptr;
}

uint64_t register_file::peek(uint32_t offset) const {
	const reg_state* r = find(offset);
	return r ? r->value : 0;
}

void register_file::poke(uint32_t offset, uint64_t value) {
	for (reg_state& r : regs) {
		if (r.def.offset == offset) {
			// Only bits going from clear to set restart the self-clear count and time, as in
			// write().
			uint64_t rising = value & ~r.value;
			r.value = value & mask_of(r.def.width);
			if (rising & r.def.self_clear) {
				r.reads_since_set = 0;
				r.set_at = nimb::timer_ticks();
			}
		}
	}
}

// The order matters: due self-clearing bits drop first, then the value is taken, then read-clear
// bits drop, so the reader still sees those once. An access that matches no register and that
// on_other declines reads as all ones and counts as stray.
uint64_t register_file::read(uint32_t offset, unsigned int width) {
	reg_state* r = find(offset, width);
	uint64_t value = ~uint64_t{0};
	if (!r && on_other && on_other(offset, width, false, &value))
		return value & mask_of(width);
	if (!r) {
		stray++;
	} else {
		const reg_def& d = r->def;
		if (d.self_clear && (r->value & d.self_clear)) {
			// With self_clear_reads of 2, two reads still see the bit set and the third finds it
			// clear.
			bool by_reads = d.self_clear_reads && ++r->reads_since_set > d.self_clear_reads;
			bool by_time = d.self_clear_ticks && nimb::timer_ticks() >= r->set_at + d.self_clear_ticks;
			if (by_reads || by_time)
				r->value &= ~d.self_clear;
		}
		value = r->value;
		// A supplied value goes to the reader alone and is not stored in the register.
		uint64_t supplied = 0;
		if (on_read && on_read(offset, &supplied))
			value = supplied;
		r->value &= ~d.read_clears;
	}
	value &= mask_of(width);
	if (tracing)
		trace.push_back({ offset, width, false, value });
	return value;
}

void register_file::write(uint32_t offset, unsigned int width, uint64_t value) {
	if (on_other && !find(offset, width) && on_other(offset, width, true, &value))
		return;
	// Traced before the lookup and unmasked, so stray writes show up too, with the value as the
	// driver gave it.
	if (tracing)
		trace.push_back({ offset, width, true, value });
	reg_state* r = find(offset, width);
	if (!r) {
		stray++;
		return;
	}
	const reg_def& d = r->def;
	uint64_t old = r->value;
	// Read-only bits come from the old value, plain writable bits from the new one. With old 0x0f,
	// all bits writable and write_one_clears 0x0f, writing 0x35 gives 0x30 from the plain bits and
	// 0x0a from the kept ones, so 0x3a.
	uint64_t kept = old & ~d.writable;
	uint64_t next = kept | (value & d.writable & ~d.write_one_clears);
	// Write-one-to-clear bits keep their value unless written with one.
	next = (next & ~d.write_one_clears) | (old & d.write_one_clears & ~value);
	r->value = next & mask_of(width);
	if ((r->value & ~old) & d.self_clear) {
		r->reads_since_set = 0;
		r->set_at = nimb::timer_ticks();
	}
	// Called last, so a callback that peeks or pokes works on the state after the write.
	if (on_write)
		on_write(offset, value);
}

uint64_t register_file::io_read(void* context, uint64_t offset, unsigned int width) {
	return static_cast<register_file*>(context)->read(static_cast<uint32_t>(offset), width);
}

void register_file::io_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<register_file*>(context)->write(static_cast<uint32_t>(offset), width, value);
}

bool register_file::trace_has(const std::vector<reg_access>& wanted) const { return trace_contains(trace, wanted); }

bool trace_contains(const std::vector<reg_access>& trace, const std::vector<reg_access>& wanted) {
	size_t at = 0;
	// Taking the earliest match for each wanted access is enough to find an ordered subsequence.
	// One trace entry serves one wanted access, so a repeated one must occur twice; an empty list
	// always matches.
	for (const reg_access& a : trace) {
		if (at == wanted.size())
			break;
		const reg_access& w = wanted[at];
		if (a.offset == w.offset && a.width == w.width && a.write == w.write && a.value == w.value)
			at++;
	}
	return at == wanted.size();
}

} // namespace hw_test

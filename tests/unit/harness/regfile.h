// A declarative register file for simulated devices: each register has a
// width, a reset value and masks for the bits software may write, the bits
// a write of one clears and the bits a read clears; bits may clear by
// themselves after a number of reads or at a virtual time; callbacks see
// writes (doorbells, command registers) and may supply reads.  Every
// access is traced in order, for tests that match register sequences.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/host/host_io.h"

namespace hw_test {

struct reg_def {
	uint32_t offset;
	unsigned int width;	// bytes
	uint64_t reset = 0;
	uint64_t writable = ~uint64_t{0};
	uint64_t write_one_clears = 0;
	uint64_t read_clears = 0;
	// These bits clear after this many reads once set (0: never)...
	uint64_t self_clear = 0;
	unsigned int self_clear_reads = 0;
	// ...or this many ticks after they were last written set (0: never).
	uint64_t self_clear_ticks = 0;
};

struct reg_access {
	uint32_t offset;
	unsigned int width;
	bool write;
	uint64_t value;
};

// Whether `wanted` occurs in `trace` in order (other accesses between).
bool trace_contains(const std::vector<reg_access>& trace, const std::vector<reg_access>& wanted);

class register_file {
public:
	explicit register_file(std::vector<reg_def> defs);
	~register_file();
	register_file(const register_file&) = delete;
	register_file& operator=(const register_file&) = delete;

	// Mapping as memory (a block of host addresses that stands for the
	// BAR) or as ports.
	void map_memory(size_t length);
	void map_ports(uint16_t base, uint16_t count);
	volatile uint8_t* base() { return window.data(); }

	void reset();
	// The device's side: no masks, no side effects.
	uint64_t peek(uint32_t offset) const;
	void poke(uint32_t offset, uint64_t value);

	std::function<void(uint32_t offset, uint64_t value)> on_write;
	std::function<bool(uint32_t offset, uint64_t* value)> on_read;
	// Accesses to no register (buffers and arrays in the window): handled
	// (and neither traced nor stray) when this returns true.
	std::function<bool(uint32_t offset, unsigned int width, bool write, uint64_t* value)> on_other;
	std::vector<reg_access> trace;
	// Clear: nothing is traced (a model that runs for long, under nimb-host).
	bool tracing = true;
	// Accesses to no register, or of the wrong width.
	unsigned int stray = 0;

	// Whether the trace holds these accesses in this order (others may
	// come between).
	bool trace_has(const std::vector<reg_access>& wanted) const;

private:
	struct reg_state {
		reg_def def;
		uint64_t value;
		unsigned int reads_since_set;
		uint64_t set_at;
	};
	std::vector<reg_state> regs;
	std::vector<uint8_t> window;
	nimb::host_io_handler handler{};
	reg_state* find(uint32_t offset, unsigned int width);
	const reg_state* find(uint32_t offset) const;
	uint64_t read(uint32_t offset, unsigned int width);
	void write(uint32_t offset, unsigned int width, uint64_t value);
	static uint64_t io_read(void* context, uint64_t offset, unsigned int width);
	static void io_write(void* context, uint64_t offset, unsigned int width, uint64_t value);
};

} // namespace hw_test

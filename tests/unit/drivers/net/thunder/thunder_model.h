// A register-level thunder node on the fake PCI bus: the NIC physical
// function (its 1 GiB window and the 2 MiB queue-set windows of its
// virtual functions, both found through Enhanced Allocation) and up to two
// BGX functions of four ports each.  Each queue set takes receive buffers
// from its buffer ring, writes received frames and completions through
// device addresses (see low_dma.h) and sends what its send queue holds
// when the doorbell is rung.
//
// Assumed where the hardware's behaviour is not described: every register
// not named below reads back what was written (all 64-bit); a queue set
// works only while its configuration in the NIC function's view has bit
// 31 set; the completion queue runs while its configuration has bit 42
// set, the send queue while bit 19 is set (its status shows bit 21 when
// it is not), the buffer ring while bit 44 is set, the receive queue while
// bit 1 is set; a reset bit (41, 17, 43) sets the queue's counters back to
// 0; the buffer-ring doorbell adds that many posted buffers, the send
// doorbell that many 16-byte subdescriptors (two per frame), the
// completion doorbell takes that many entries off the pending count the
// status register shows in bits 15-0; a sent frame is completed at once
// (unless held), its gather data padded with zeros to the header's total
// length; a port's link register shows bit 2 while its cable is in, and a
// change of the cable sets its event register to 1.  A queue made `stuck`
// keeps its running bit after it is told to stop; a stuck receive queue
// goes on filling posted buffers (without completions once the completion
// queue is stopped), whatever else was stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "drivers/bus/pci.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

// Registers anywhere in a reserved range of host addresses that are
// never touched: every access goes to the model.
class sparse_window {
public:
	explicit sparse_window(size_t length);
	~sparse_window();
	sparse_window(const sparse_window&) = delete;
	sparse_window& operator=(const sparse_window&) = delete;

	uint8_t* base() const { return base_; }
	uint64_t peek(uint64_t offset) const;
	void poke(uint64_t offset, uint64_t value) { values[offset] = value; }

	// After the value is stored; `before` is what the register held.
	std::function<void(uint64_t offset, uint64_t value, uint64_t before)> on_write;
	std::function<bool(uint64_t offset, uint64_t* value)> on_read;
	// Writes in order, while `tracing`.
	std::vector<std::pair<uint64_t, uint64_t>> writes;
	bool tracing = true;
	// Accesses narrower than 64 bits or not 8-byte aligned.
	unsigned int stray = 0;

private:
	uint8_t* base_;
	size_t length_;
	std::map<uint64_t, uint64_t> values;
	nimb::host_io_handler handler{};
	static uint64_t io_read(void* context, uint64_t offset, unsigned int width);
	static void io_write(void* context, uint64_t offset, unsigned int width, uint64_t value);
};

struct thunder_model {
	static constexpr uint64_t PF_BAR = 0x843000000000ull;
	static constexpr uint64_t VF_BAR = 0x844000000000ull;
	static constexpr uint64_t BGX_BAR = 0x87e0e0000000ull;
	static constexpr uint64_t VF_STRIDE = 2 << 20;
	static constexpr unsigned int QUEUE_SETS = 8;

	struct bgx_setup {
		unsigned int index;
		uint64_t type;		// bits 10-8 of port 0's configuration
		uint64_t count;		// register 0x468
		bool training;
	};

	// The functions of `node`: the NIC function and one BGX per setup.
	// `mapped_sets` of the queue-set windows are on the bus.
	explicit thunder_model(unsigned int node = 0, std::vector<bgx_setup> bgxs = { { 0, 3, 4, false } },
		uint64_t vf_stride = VF_STRIDE, unsigned int mapped_sets = QUEUE_SETS);
	thunder_model(const thunder_model&) = delete;
	thunder_model& operator=(const thunder_model&) = delete;
	~thunder_model();

	struct queue_set {
		uint32_t rbdr_posted = 0, rbdr_taken = 0;
		uint32_t cq_write = 0, pending = 0;
		uint32_t sq_read = 0;
		bool link = true;
		bool hold_sends = false;
		uint8_t send_error = 0;
		bool rq_stuck = false, sq_stuck = false, cq_stuck = false;
		std::vector<std::vector<uint8_t>> sent;
		std::vector<std::vector<uint8_t>> sq_entries;	// raw, as fetched, while kept
		bool keep_entries = true;
	};

	unsigned int node;
	nimb::host_pci_function* pf_fn = nullptr;
	nimb::host_pci_function* bgx_fn[2] = {};
	std::unique_ptr<sparse_window> pf, vf;
	std::unique_ptr<sparse_window> bgx[2];
	queue_set qs[QUEUE_SETS];
	// The status register shows this instead of the pending count, where set.
	int64_t pending_shown = -1;
	uint32_t dma_faults = 0;
	uint64_t vf_stride;

	static uint32_t pf_busdevfn() { return nimb::PCI_BUSDEVFN(0, 1, 0, 0); }
	static uint32_t bgx_busdevfn(unsigned int index) { return nimb::PCI_BUSDEVFN(0, 2 + index, 0, 0); }
	uint64_t pf_bar() const { return PF_BAR | uint64_t{node} << 44; }
	uint64_t vf_bar() const { return VF_BAR | uint64_t{node} << 44; }
	uint64_t bgx_bar(unsigned int index) const { return BGX_BAR | uint64_t{node} << 44 | uint64_t{index} << 24; }

	// A queue-set register, in the set's own window or in the NIC
	// function's view of it.
	uint64_t qs_reg(unsigned int v, uint32_t offset) const { return vf->peek(v * vf_stride + offset); }
	uint64_t pf_qs_reg(unsigned int v, uint32_t offset) const {
		return pf->peek(0x20000000ull + (uint64_t{v} << 21) + offset);
	}
	// A port register of BGX `index`.
	uint64_t port_reg(unsigned int index, unsigned int port, uint32_t offset) const {
		return bgx[index]->peek((uint64_t{port} << 20) + offset);
	}
	bool receiving(unsigned int v) const;
	// A frame into the next posted buffer, `padding` bytes in, and its
	// completion; false when the queue set cannot take it.
	bool receive(unsigned int v, const std::vector<uint8_t>& frame, unsigned int padding = 0, uint8_t error = 0);
	// A raw completion entry (its first 16 bytes).
	void write_completion(unsigned int v, const std::vector<uint8_t>& entry);
	// Completions for the sends held so far.
	void complete_sends(unsigned int v);
	void set_link(unsigned int v, bool up);

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	uint32_t held_sends[QUEUE_SETS] = {};
	void vf_written(unsigned int v, uint32_t offset, uint64_t value, uint64_t before);
	void send(unsigned int v, uint64_t subdescriptors);
	bool qs_enabled(unsigned int v) const { return pf_qs_reg(v, 0x10000) & 0x80000000u; }
};

} // namespace hw_test

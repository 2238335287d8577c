// A register-level nx adapter on the fake PCI bus: BAR 0 of 128, 32 or
// 2 MiB decoded through the window the way the driver must move it, the
// chip's internal registers behind it, and firmware that starts when
// kicked, answers the command mailbox, creates the receive and transmit
// contexts from the requests in host memory, sends what the command ring
// holds, fills posted receive buffers through the status ring and answers
// the clp interface, all through device addresses (see low_dma.h).
//
// Assumed where the adapter's behaviour is not described: the 128 and
// 32 MiB windows take the value of address bit 25 (0 or 1); a 2 MiB access
// outside the window's range, or through a window whose hub value is not
// in the table, reaches nothing (counted in `stray`); a mailbox command
// runs when the command register is written with bit 31 and answers at
// once, or never for the `silent` one, and a wrong signature is answered
// with 2 (failure); the request's buffer size and ring sizes are 32-bit
// fields; the firmware reports 0xff01 on the command processor after
// `boot_reads` reads once the start-up register got 0x31; the context's
// internal registers are 0x100 (receive-buffer producer), 0x104 (status
// consumer), 0x108 (status interrupt mask) and 0x10c (command producer)
// from 0x2202000; a command entry is taken when its producer is written
// (transmits sent, filter requests recorded) and the consumer word then
// written; a clp command runs when 1 is written to the control register
// and is ready at once, its opcode the low 7 bits, an input-carrying one
// stores the block's bytes, the others return the value kept for their
// opcode.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct nx_model {
	static constexpr uint64_t BAR = 0xc8000000;
	static constexpr uint32_t RX_PRODUCER = 0x2202100, STATUS_CONSUMER = 0x2202104, STATUS_MASK = 0x2202108,
				  CMD_PRODUCER = 0x220210c;
	static constexpr uint16_t RX_ID = 0x21, TX_ID = 0x31;

	explicit nx_model(size_t bar_size = size_t{128} << 20, unsigned int function = 0, bool initialised = true);
	nx_model(const nx_model&) = delete;
	nx_model& operator=(const nx_model&) = delete;
	~nx_model();

	nimb::host_pci_function* fn = nullptr;
	size_t bar_size;
	unsigned int port;
	uint8_t* bar = nullptr;

	// Internal registers and how often each was written.
	std::map<uint32_t, uint32_t> regs;
	std::map<uint32_t, unsigned int> writes;
	uint64_t window = 0;
	unsigned int window_writes = 0, stray = 0;
	std::vector<uint32_t> config_c8;

	// Behaviour a test asks for.
	unsigned int boot_reads = 3;	// reads before the command processor is up
	unsigned int rcv_late = 0;	// reads before the receive processor is up
	std::map<uint32_t, uint32_t> respond_with;	// command → response word
	uint32_t silent = 0;
	bool hold_tx = false;
	uint8_t data_offset = 0;
	bool clp_busy = false;
	uint8_t clp_error = 0;
	std::map<uint8_t, std::vector<uint8_t>> clp_values;	// fetch opcode → value
	std::map<uint8_t, std::vector<uint8_t>> clp_stored;	// store opcode → bytes
	std::vector<uint32_t> clp_commands;

	std::vector<uint32_t> commands;
	bool rx_context = false, tx_context = false;
	uint64_t rx_ring = 0, status_ring = 0, cmd_ring = 0, consumer = 0;
	uint32_t rx_posted = 0, rx_next = 0, status_next = 0, cmd_producer = 0, cmd_next = 0;
	std::vector<std::vector<uint8_t>> sent;
	// Filter requests: type (1 add, 2 delete) and address.
	std::vector<std::pair<unsigned int, std::array<uint8_t, 6>>> filters;
	uint32_t dma_faults = 0;

	static uint64_t status_word(uint64_t opcode, uint64_t length, uint64_t slot, uint64_t offset);
	bool receive(const std::vector<uint8_t>& frame);
	// A status entry as a hostile adapter would write it.
	bool complete(uint64_t word);
	// The slot of the next posted buffer, taken without a frame.
	uint64_t take_posted();
	void send_pending();
	void set_link(bool up);
	uint32_t internal_read(uint32_t address);
	void internal_write(uint32_t address, uint32_t value);

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	nimb::host_io_handler handler{};
	bool started = false;
	uint32_t clp_result = 0;
	bool decode(uint64_t offset, uint32_t* address, bool* is_window);
	void run_command(uint32_t command);
	void run_clp();
	static uint64_t io_read(void* context, uint64_t offset, unsigned int width);
	static void io_write(void* context, uint64_t offset, unsigned int width, uint64_t value);
};

} // namespace hw_test

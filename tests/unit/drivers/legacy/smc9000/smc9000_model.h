// A port-level SMC91C94: the bank register at base + 0x0e (high byte 0x33),
// banks 0 to 3, and the MMU with its packets of 2 KiB: allocation (result
// and the allocation interrupt), the pointer register (auto-increment,
// read, receive-area bits) and data register, the transmit FIFO (enqueue
// sends the packet and queues it as done, with the transmit interrupt), the
// receive FIFO (a received frame stored as status, byte count, data and a
// control word, bit 5 marking an odd length), release and reset.  The
// management register (bank 3 + 8: bit 0 data out, bit 1 data in, bit 2
// clock, bit 3 output enable) carries MII frames to a PHY at `phy_address`
// when `phy` is set (reads and writes of its 32 registers, bit 15 of
// register 0 clearing at once); without one the data-in line reads 1.
//
// A transmit packet is read as a received one is laid out: its byte count
// covers status, count, data and the control word, whose control byte comes
// last.  Checked (lines in `faults`): MMU commands other than the five; a
// transmit byte count that is odd or out of the packet, a frame longer than
// 1514 bytes; data access with no packet
// selected; frames received while the receiver is off are dropped.  Not
// checked: the transmit control bits other than enable, the interrupt
// mask, the configuration register.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <vector>

#include "platform/host/host_io.h"

namespace hw_test {

class smc9000_model {
public:
	using bytes = std::vector<uint8_t>;

	smc9000_model(uint16_t base, const uint8_t (&mac)[6], uint8_t revision = 0x46);
	~smc9000_model();

	bool receive(const bytes& frame);

	uint16_t base;
	uint8_t revision;
	uint16_t tcr = 0, rcr = 0, config = 0;
	uint8_t ia[6] = {};
	uint8_t int_status = 0, int_mask = 0;
	unsigned int packets_free = 4;
	std::vector<bytes> sent;
	std::vector<std::string> faults;
	std::vector<uint16_t> mmu_commands;
	// Hostile: the next received packet's status word and byte count
	// (0xffff: its own); allocations that never finish or that fail; a
	// transmit that fails or never completes.
	uint16_t rx_status_override = 0xffff;
	uint16_t rx_count_override = 0xffff;
	bool alloc_never = false, alloc_fails = false;
	bool tx_fails = false, tx_never = false;
	// The PHY and the PHY control register (bank 0 + 0x0a) as written.
	bool phy = false;
	unsigned int phy_address = 3;
	uint16_t phy_regs[32] = {};
	std::vector<std::pair<unsigned int, uint16_t>> phy_writes;
	std::vector<uint16_t> phy_control;

private:
	uint16_t read16(unsigned int offset);
	uint8_t read8(unsigned int offset);
	void write16(unsigned int offset, uint16_t value);
	void write8(unsigned int offset, uint8_t value);
	void mmu(uint16_t command);
	int allocate();
	uint8_t* at_pointer();
	uint64_t read(uint64_t offset, unsigned int width);
	void write(uint64_t offset, unsigned int width, uint64_t value);
	static uint64_t read_cb(void* context, uint64_t offset, unsigned int width);
	static void write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value);

	void mgmt_write(uint16_t value);
	unsigned int bank = 0;
	// MII frame state: ones seen, bits gathered after the start, the
	// data bits still to put out.
	uint16_t mgmt = 0;
	unsigned int mii_ones = 0, mii_bits = 0;
	bool mii_started = false;
	uint32_t mii_shift = 0;
	int mii_out_bit = -1;
	uint16_t mii_out_word = 0;
	bool mdi = true;
	std::map<uint8_t, bytes> packets;
	std::deque<uint8_t> rx_fifo, tx_done;
	uint8_t pnr = 0, alloc_result = 0x80;
	uint16_t pointer = 0;
	uint8_t next_number = 0;
	nimb::host_io_handler handler;
};

} // namespace hw_test

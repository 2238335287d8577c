// A port-level EtherExpress Pro/10: the command register choosing banks 0
// to 2 (bits 6-7) and giving commands (bits 0-5), the ID register whose top
// two bits count its reads, 32 KiB of adapter memory behind the host
// address and auto-incrementing data port, the receive ring between the
// bank-1 limits with its stop register, transmit frames taken from the
// transmit start, and a 64-word serial EEPROM (chip select, clock, data in
// and out) at bank 2's EEPROM register, 0x0a or, on the second variant,
// 0x0b.
//
// Received frames are stored {event 8, status, next, size, data}; a frame
// goes where the last one's next points, and the next pointer skips to the
// ring's start when less than a full frame fits before its end; a frame
// is unread until the stop register is set just before its next frame (or
// to the ring's last byte when that is the ring's start), and nothing is
// stored over an unread frame.  Checked (lines in `faults`): commands
// other than the five, a transmit frame whose command word is not 4 or that
// lies outside the transmit area, a received frame stored with the
// receiver disabled.  Not checked: the configuration bytes, the interrupt
// mask; the reset command keeps the registers.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "platform/host/host_io.h"

namespace hw_test {

class eepro_model {
public:
	using bytes = std::vector<uint8_t>;

	eepro_model(uint16_t base, const uint8_t (&mac)[6], bool second_variant);
	~eepro_model();

	bool receive(const bytes& frame, uint16_t status = 0x2000);

	uint16_t base;
	bool second_variant;
	uint16_t eeprom[64] = {};
	uint8_t mem[0x8000] = {};
	uint8_t bank1[16] = {}, bank2[16] = {};
	uint16_t rx_start = 0, rx_stop = 0, tx_start = 0, host_address = 0;
	bool rx_enabled = false;
	// The ID register's counter advances with each read.
	bool id_counts = true;
	uint8_t id_counter = 0;
	uint32_t rx_write = 0;
	// Hostile: the next frame's size field (0: its own) and next link
	// (0xffff: its own).
	uint16_t size_override = 0;
	uint16_t next_override = 0xffff;
	std::vector<bytes> sent;
	std::vector<std::string> faults;
	std::vector<uint8_t> commands;

	uint32_t rx_lo() const { return static_cast<uint32_t>(bank1[8]) << 8; }
	uint32_t rx_hi() const { return (static_cast<uint32_t>(bank1[9]) << 8) | 0xff; }

private:
	void command(uint8_t value);
	void eeprom_clock(uint8_t value);
	uint64_t read(uint64_t offset, unsigned int width);
	void write(uint64_t offset, unsigned int width, uint64_t value);
	static uint64_t read_cb(void* context, uint64_t offset, unsigned int width);
	static void write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value);
	uint16_t mem_word(uint32_t at) const { return static_cast<uint16_t>(mem[at & 0x7fff] | (mem[(at + 1) & 0x7fff] << 8)); }
	void put_word(uint32_t at, uint16_t v) {
		mem[at & 0x7fff] = static_cast<uint8_t>(v);
		mem[(at + 1) & 0x7fff] = static_cast<uint8_t>(v >> 8);
	}

	struct stored {
		uint32_t start, next;
	};
	// Frames stored and not yet given back by the stop register.
	std::deque<stored> pending;
	void stop_written(uint16_t stop);
	unsigned int bank = 0;
	uint8_t ee_reg = 0;
	bool ee_started = false;
	unsigned int ee_in_bits = 0;
	uint16_t ee_shift = 0;
	int ee_out_bit = -1;
	uint16_t ee_word = 0;
	nimb::host_io_handler handler, delay;
};

} // namespace hw_test

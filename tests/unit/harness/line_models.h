// Devices on bit-bashed lines, decoded edge by edge as the hardware would:
// a 24Cxx I2C EEPROM, an SPI EEPROM (mode 0, active-low select), a
// three-wire 93C46-style EEPROM (active-high select, zeros before the
// start bit ignored) and a PHY behind an
// MDIO line answering clause-22 and clause-45 frames.  Each is the target of one bitbash_operations table
// that a test gives to the helper under test.
#pragma once

#include <cstdint>
#include <map>
#include <vector>

#include "drivers/net/bitbash.h"

namespace hw_test {

struct line_model {
	virtual ~line_model();
	virtual void set(unsigned int line, bool high) = 0;
	virtual bool get(unsigned int line) = 0;
	// The table that drives whichever model is active.
	static const nimb::bitbash_operations operations;
	static line_model* active;
	unsigned int opens = 0, closes = 0;
	line_model() { active = this; }
};

struct i2c_eeprom_model : line_model {
	uint8_t address = 0x50;
	std::vector<uint8_t> memory = std::vector<uint8_t>(256, 0xff);
	bool never_ack = false;
	// SDA held low by a confused slave for this many clocks.
	unsigned int stuck_clocks = 0;
	// Decoded traffic.
	unsigned int starts = 0, stops = 0, address_bytes = 0;

	void set(unsigned int line, bool high) override;
	bool get(unsigned int line) override;

protected:
	// After a data byte from the master went into register `reg`.
	virtual void written(uint8_t) {}

private:
	bool scl = true, sda_master = true, sda_slave = true;
	enum class phase { idle, address, word, data_in, data_out } state = phase::idle;
	unsigned int bit = 0;
	uint8_t shift = 0;
	bool just_addressed = false;
	uint8_t pointer = 0;
	void byte_done();
};

// Select, data-in and clock lines of a serial EEPROM: select() and
// deselect() on a change of the select line (active high or low), the
// data-in line latched, clock(level) on each change of the clock while
// selected.
struct serial_eeprom_lines : line_model {
	void set(unsigned int line, bool high) override;

protected:
	explicit serial_eeprom_lines(bool select_active_high) : select_high(select_active_high) {}
	virtual void select() = 0;
	virtual void deselect() = 0;
	virtual void clock(bool high) = 0;
	bool sclk = false, mosi = false, selected = false;

private:
	bool select_high;
};

struct spi_eeprom_model : serial_eeprom_lines {
	spi_eeprom_model() : serial_eeprom_lines(false) {}
	std::vector<uint8_t> memory = std::vector<uint8_t>(512, 0xff);
	unsigned int address_bits = 16;
	// Status polls a write stays busy for.
	unsigned int busy_polls = 3;
	unsigned int status_reads = 0;

	bool get(unsigned int line) override;

private:
	bool miso = true, write_enabled = false;
	unsigned int busy = 0;
	std::vector<bool> in;
	std::vector<uint8_t> pending;
	unsigned int out_pos = 0;
	void select() override;
	void deselect() override;
	void clock(bool high) override;
	void rising();
	void falling();
};

struct eeprom3w_model : serial_eeprom_lines {
	eeprom3w_model() : serial_eeprom_lines(true) {}
	// 64 words of 16 bits: 6 address bits.
	std::vector<uint16_t> memory = std::vector<uint16_t>(64, 0xffff);
	unsigned int address_bits = 6;
	bool present = true;
	// Data words shifted out least significant bit first.
	bool lsb_first = false;

	// Writes are taken and dropped (as by a part that keeps none).
	bool write_protected = false;

	bool get(unsigned int line) override;

private:
	bool dout = true, write_enabled = false;
	std::vector<bool> in;
	unsigned int out_word = 0, out_bit = 0;
	bool outputting = false;
	void select() override;
	void deselect() override;
	void clock(bool high) override;
	void rising();
};

struct phy_model : line_model {
	unsigned int address = 1;
	uint16_t regs[32] = {};
	// The reset bit clears this many ticks after it was set.
	uint64_t reset_ticks = 3;
	uint64_t reset_until = 0;
	bool in_reset = false;
	std::vector<unsigned int> reads, writes;	// registers, in order
	// Clause-45 registers by MMD << 16 | register, each MMD's address.
	std::map<uint32_t, uint16_t> mmd;
	uint16_t mmd_address[32] = {};
	std::vector<unsigned int> mmd_reads;	// MMDs, in order
	unsigned int bad_frames = 0;
	// Takes frames without the 32-bit preamble (preamble suppression).
	bool no_preamble = false;

	phy_model();
	void set(unsigned int line, bool high) override;
	bool get(unsigned int line) override;

private:
	bool mdc = false, mdio_master = true, drive = false, phy_drives = false, phy_bit = true;
	std::vector<bool> frame;
	unsigned int ones = 0;
	uint16_t out = 0;
	unsigned int out_left = 0;
	void rising();
	uint16_t read_reg(unsigned int reg);
};

} // namespace hw_test

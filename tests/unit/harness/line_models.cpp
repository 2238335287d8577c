// Devices on bit-bashed lines (see the header).
#include "harness/line_models.h"

#include "core/timer.h"
#include "drivers/net/i2c_bit.h"
#include "drivers/net/mii.h"
#include "drivers/net/spi_bit.h"

namespace hw_test {

namespace {
// SPI EEPROM commands (eight bits) and the three-wire ones (start bit and
// two opcode bits); the MII registers and control bits of the PHY.
constexpr unsigned int SPI_WRITE_ENABLE = 0x06, SPI_WRITE = 0x02, SPI_READ = 0x03, SPI_READ_STATUS = 0x05;
constexpr unsigned int WIRE3_READ = 6, WIRE3_WRITE = 5, WIRE3_WRITE_ENABLE = 4;
constexpr unsigned int PHY_CONTROL = 0, PHY_STATUS = 1, PHY_ID1 = 2;
constexpr uint16_t CONTROL_RESET = 0x8000, CONTROL_RESTART_AUTONEG = 0x0200;
} // namespace

// The callbacks below ignore their device argument and reach the model through this pointer, so it
// must point at a live model before a driver touches a line.
line_model* line_model::active = nullptr;
// Clears the pointer only while it still names this model, so destroying an older model does not
// detach a newer one.
line_model::~line_model() {
	if (active == this)
		active = nullptr;
}

namespace {
void op_open(nimb::bitbash_device*) { line_model::active->opens++; }
void op_close(nimb::bitbash_device*) { line_model::active->closes++; }
void op_write(nimb::bitbash_device*, unsigned int line, uint32_t value) { line_model::active->set(line, value != 0); }
int op_read(nimb::bitbash_device*, unsigned int line) { return line_model::active->get(line) ? 1 : 0; }

// Reads the bits first-received first: 1, 1, 0 gives 6. Bits past the end are left out rather than
// padded, so callers check the size before they rely on the value.
uint32_t value_of(const std::vector<bool>& bits, size_t from, size_t count) {
	uint32_t v = 0;
	for (size_t i = from; i < from + count && i < bits.size(); i++)
		v = v << 1 | (bits[i] ? 1 : 0);
	return v;
}
} // namespace

const nimb::bitbash_operations line_model::operations = { op_open, op_close, op_write, op_read };

// ---- I2C EEPROM ----

void i2c_eeprom_model::set(unsigned int line, bool high) {
	if (line == nimb::I2C_BIT_SDA) {
		bool was = sda_master;
		sda_master = high;
		// SDA moving while SCL is high is a START or a STOP, not data. A START is taken in any
		// phase and leaves `pointer` alone, so a word address written before a repeated START is
		// where the read begins.
		if (scl && was && !high) {
			starts++;
			state = phase::address;
			bit = 0;
			shift = 0;
			sda_slave = true;
		} else if (scl && !was && high) {
			stops++;
			state = phase::idle;
			sda_slave = true;
		}
		return;
	}
	// Only edges count; writing the level SCL already has must not clock another bit.
	if (line != nimb::I2C_BIT_SCL || high == scl)
		return;
	scl = high;
	if (high) {
		// Each rising edge uses up one stuck clock without advancing the bit count; until they are
		// gone, get() shows SDA low.
		if (stuck_clocks) {
			stuck_clocks--;
			return;
		}
		if (state == phase::idle)
			return;
		// `bit` counts rising edges: up to 8 for the byte, 9 once the acknowledge clock is high.
		// While sending, `shift` holds the outgoing byte and must not take in SDA.
		if (bit < 8) {
			if (state != phase::data_out)
				shift = static_cast<uint8_t>(shift << 1 | (sda_master ? 1 : 0));
			bit++;
		} else if (bit == 8) {
			// The acknowledge clock.
			if (state == phase::data_out && !just_addressed && sda_master)
				state = phase::idle;	// no acknowledge: the master is done
			bit = 9;
		}
		return;
	}
	// Falling edge: the slave changes SDA only while SCL is low.
	if (state == phase::idle) {
		sda_slave = true;
		return;
	}
	if (bit == 8) {
		// After eight clocks of sent data the slave lets go of SDA so the master can acknowledge;
		// after a received byte, byte_done() drives the slave's own acknowledge.
		if (state == phase::data_out && !just_addressed)
			sda_slave = true;
		else
			byte_done();
	} else if (bit == 9) {
		bit = 0;
		sda_slave = true;
		if (state == phase::data_out) {
			// The acknowledge after the address byte is the slave's, and byte_done() has already
			// loaded the first data byte. Later bytes are fetched here: a read from word 5 sends
			// memory[5], then memory[6] if the master acknowledged.
			if (just_addressed)
				just_addressed = false;
			else
				shift = memory[pointer++ % memory.size()];
			sda_slave = (shift >> 7) & 1;
		}
	} else if (state == phase::data_out && bit > 0) {
		// Bit 7 went out when the acknowledge clock ended, so after one data clock this puts out
		// bit 6.
		sda_slave = (shift >> (7 - bit)) & 1;
	}
}

void i2c_eeprom_model::byte_done() {
	bool ack = true;
	switch (state) {
	case phase::address:
		address_bytes++;
		// The upper seven bits are the device address and the lowest is the read flag: 0xa1 is a
		// read from 0x50. A mismatch leaves SDA high and the model idle until the next START.
		if (never_ack || (shift >> 1) != address) {
			ack = false;
			state = phase::idle;
			break;
		}
		if (shift & 1) {
			state = phase::data_out;
			just_addressed = true;
			shift = memory[pointer++ % memory.size()];
		} else {
			state = phase::word;
		}
		break;
	case phase::word:
		pointer = shift;
		state = phase::data_in;
		break;
	case phase::data_in:
		memory[pointer % memory.size()] = shift;
		written(pointer++);
		break;
	default:
		break;
	}
	sda_slave = !ack;
}

bool i2c_eeprom_model::get(unsigned int line) {
	if (line != nimb::I2C_BIT_SDA)
		return scl;
	if (stuck_clocks)
		return false;
	// Open-drain line: it is high only when both sides release it.
	return sda_master && sda_slave;
}

// ---- select, data and clock lines of the serial EEPROMs ----

void serial_eeprom_lines::set(unsigned int line, bool high) {
	if (line == nimb::SPI_BIT_SS(0)) {
		bool now = high == select_high;
		if (now && !selected)
			select();
		else if (!now && selected)
			deselect();
		selected = now;
		return;
	}
	if (line == nimb::SPI_BIT_MOSI) {
		mosi = high;
		return;
	}
	if (line != nimb::SPI_BIT_SCLK || high == sclk)
		return;
	// The level is tracked even while deselected, so the first edge after a select is judged
	// against the real clock level.
	sclk = high;
	if (selected)
		clock(high);
}

// ---- SPI EEPROM ----

void spi_eeprom_model::select() {
	in.clear();
	pending.clear();
	out_pos = 0;
	miso = true;
}

void spi_eeprom_model::clock(bool high) {
	if (high)
		rising();
	else
		falling();
}

void spi_eeprom_model::rising() { in.push_back(mosi); }

// Commands are matched at an exact bit count so that each acts once, although `in` keeps growing
// while data is shifted out. The first output bit appears on the same falling edge that ends the
// command or address.
void spi_eeprom_model::falling() {
	size_t n = in.size();
	uint32_t command = value_of(in, 0, 8);
	if (n == 8 && command == SPI_READ_STATUS) {
		status_reads++;
		pending = { static_cast<uint8_t>(busy ? 1 : 0) };
		// The busy count falls with each status read: from 2, the driver sees busy, busy, then
		// ready.
		if (busy)
			busy--;
	} else if (n == 8 && command == SPI_WRITE_ENABLE) {
		write_enabled = true;
	} else if (n == 8 + address_bits && command == SPI_READ) {
		uint32_t address = value_of(in, 8, address_bits);
		pending.assign(memory.begin() + address % memory.size(), memory.end());
	}
	if (n < 8 || pending.empty())
		return;
	size_t byte = out_pos / 8;
	// Past the last pending byte the line reads as ones; a read does not wrap to the start of the
	// memory.
	miso = byte < pending.size() ? (pending[byte] >> (7 - out_pos % 8)) & 1 : true;
	out_pos++;
}

// A write takes effect only when the select is dropped, and only its whole bytes: with 16 address
// bits, 36 bits received store one byte and the last four are lost. It uses up the write enable,
// so the next write needs a new one.
void spi_eeprom_model::deselect() {
	uint32_t command = value_of(in, 0, 8);
	if (command == SPI_WRITE && write_enabled && in.size() > 8 + address_bits) {
		uint32_t address = value_of(in, 8, address_bits);
		for (size_t i = 8 + address_bits; i + 8 <= in.size(); i += 8)
			memory[(address++) % memory.size()] = static_cast<uint8_t>(value_of(in, i, 8));
		write_enabled = false;
		busy = busy_polls;
	}
	miso = true;
}

bool spi_eeprom_model::get(unsigned int line) { return line == nimb::SPI_BIT_MISO ? miso : false; }

// ---- three-wire EEPROM ----

void eeprom3w_model::select() {
	in.clear();
	outputting = false;
	dout = true;
}

void eeprom3w_model::clock(bool high) {
	if (high && present)
		rising();
}

void eeprom3w_model::rising() {
	// Output changes on rising edges here, unlike the SPI model. After 16 bits the next word
	// follows, for as long as the select is held.
	if (outputting) {
		dout = (memory[out_word % memory.size()] >> (lsb_first ? out_bit : 15 - out_bit)) & 1;
		if (++out_bit == 16) {
			out_bit = 0;
			out_word++;
		}
		return;
	}
	// Zeros before the start bit are not part of a command.
	if (in.empty() && !mosi)
		return;
	in.push_back(mosi);
	// The start bit is part of the value, so READ is 1 then 10, or 6. Data begins on the rising
	// edge after the one that took the last address bit.
	if (in.size() == 3 + address_bits && value_of(in, 0, 3) == WIRE3_READ) {
		outputting = true;
		out_word = value_of(in, 3, address_bits);
		out_bit = 0;
		dout = false;	// the dummy zero
	}
}

void eeprom3w_model::deselect() {
	uint32_t command = value_of(in, 0, 3);
	// This opcode enables writes only when the top two address bits are 11. The enable then
	// outlasts the write, while a write with fewer than 16 data bits changes nothing.
	if (command == WIRE3_WRITE_ENABLE && in.size() >= 3 + address_bits &&
		value_of(in, 3, 2) == 3)
		write_enabled = true;
	if (command == WIRE3_WRITE && write_enabled && !write_protected &&
		in.size() >= 3 + address_bits + 16) {
		uint32_t address = value_of(in, 3, address_bits);
		memory[address % memory.size()] = static_cast<uint16_t>(value_of(in, 3 + address_bits, 16));
	}
	dout = true;
	outputting = false;
}

bool eeprom3w_model::get(unsigned int line) {
	if (line != nimb::SPI_BIT_MISO)
		return false;
	return present ? dout : true;
}

// ---- PHY on MDIO ----

phy_model::phy_model() {
	regs[PHY_CONTROL] = 0x1140;
	regs[PHY_STATUS] = 0x7949;
	regs[PHY_ID1] = 0x0141;
	regs[3] = 0x0c20;
}

uint16_t phy_model::read_reg(unsigned int reg) {
	// The reset bit clears lazily, on the first read of the control register once the time is up,
	// so no timer has to run.
	if (reg == PHY_CONTROL && in_reset && nimb::timer_ticks() >= reset_until) {
		in_reset = false;
		regs[PHY_CONTROL] &= static_cast<uint16_t>(~CONTROL_RESET);
	}
	return regs[reg & 31];
}

void phy_model::set(unsigned int line, bool high) {
	if (line == nimb::MII_BIT_DRIVE) {
		drive = high;
		return;
	}
	if (line == nimb::MII_BIT_MDIO) {
		mdio_master = high;
		return;
	}
	if (line != nimb::MII_BIT_MDC || high == mdc)
		return;
	mdc = high;
	if (high) {
		rising();
	} else if (phy_drives) {
		// The next bit appears after the falling edge.
		if (out_left == 0) {
			phy_drives = false;
			phy_bit = true;
		} else {
			phy_bit = (out >> (out_left - 1)) & 1;
			out_left--;
		}
	}
}

void phy_model::rising() {
	// Checked before this edge changes `phy_drives`, so it sees who held the line when the bit was
	// sampled.
	if (drive && phy_drives)
		bad_frames++;	// both drive the line
	// The sample includes the PHY's own output, so read frames also count up to 32 bits.
	bool line = get(nimb::MII_BIT_MDIO);
	if (frame.empty()) {
		if (line) {
			ones++;
			return;
		}
		// The first zero starts a frame only after 32 ones, unless the model accepts frames
		// without a preamble. An undriven line reads as one and counts towards them.
		if (ones < 32 && !no_preamble) {
			ones = 0;
			return;
		}
		ones = 0;
	}
	frame.push_back(line);
	// Clause 22: ST 01, OP 10 read / 01 write.  Clause 45: ST 00, OP 00
	// address, 01 write, 11 read, 10 read and increment; the second field
	// is then the MMD.
	uint32_t st = value_of(frame, 0, 2), op = value_of(frame, 2, 2);
	// These fields are decoded on every edge but mean something only from 14 bits on (2 + 2 + 5 +
	// 5), where they are first used.
	unsigned int phy = value_of(frame, 4, 5), reg = value_of(frame, 9, 5);
	bool clause45 = st == 0;
	bool read = clause45 ? (op == 3 || op == 2) : op == 2;
	if (frame.size() == 14) {
		if (st > 1 || (!clause45 && op != 2 && op != 1)) {
			bad_frames++;
			frame.clear();
			return;
		}
		if (read && phy == address) {
			if (clause45) {
				mmd_reads.push_back(reg);
				// The key joins the device and its latched address: device 3 at 0x10 is 0x30010.
				// Only read and increment moves the address on, after the fetch.
				out = mmd[reg << 16 | mmd_address[reg]];
				if (op == 2)
					mmd_address[reg]++;
			} else {
				reads.push_back(reg);
				out = read_reg(reg);
			}
			// Turnaround: released, then 0, then the data.
			out_left = 16;
			phy_drives = false;
		}
	}
	if (frame.size() == 15 && read && phy == address) {
		phy_drives = true;	// drives 0 from the next falling edge
		phy_bit = false;
		// 17 rather than 16: the first falling edge puts out bit 16 of a 16-bit value, the
		// turnaround zero, and the next 16 give bits 15 to 0. The falling edge after those
		// releases the line.
		out_left = 17;
	}
	if (frame.size() == 32) {
		if (!read && phy == address) {
			// The master must drive 1 then 0 as the turnaround of a write; anything else is
			// counted, but the write still happens.
			if (value_of(frame, 14, 2) != 2)
				bad_frames++;
			uint16_t v = static_cast<uint16_t>(value_of(frame, 16, 16));
			if (clause45 && op == 0) {
				mmd_address[reg] = v;
			} else if (clause45) {
				mmd[reg << 16 | mmd_address[reg]] = v;
			} else {
				writes.push_back(reg);
				if (reg == PHY_CONTROL) {
					// The reset bit stays in the stored value, so the driver's polls see it set
					// until read_reg() clears it.
					if (v & CONTROL_RESET) {
						in_reset = true;
						reset_until = nimb::timer_ticks() + reset_ticks;
					}
					// Auto-negotiation restarts and completes at once.
					v &= static_cast<uint16_t>(~CONTROL_RESTART_AUTONEG);
				}
				regs[reg] = v;
			}
		}
		// Frames for another PHY are also followed to their end, so their data bits are not taken
		// for a new preamble or start.
		frame.clear();
	}
}

bool phy_model::get(unsigned int line) {
	if (line != nimb::MII_BIT_MDIO)
		return false;
	if (phy_drives)
		return phy_bit;
	return drive ? mdio_master : true;
}

} // namespace hw_test

// A register-level RTL8180/RTL8185 on the fake PCI bus, written from the
// adapter's documentation: the 256 I/O ports, the eight-entry receive and
// transmit rings walked through 32-bit device addresses (low_dma.h), the
// 93C46/93C66 EEPROM on the EEPROM command register's lines, the baseband
// register window with its read-back, and the radio's serial interface:
// 32-bit RF words (GCT, Maxim, Philips) or the rtl8225's three-wire line
// on the RF pins, with readable registers.  Every RF and baseband write is
// decoded and recorded in order, with the raw serial word.
//
// What the model checks of the driver's writes: transmit descriptors
// (owned, first and last segment, length equal to the frame length, byte
// 21 = 4, byte 23 = 0, the next pointers forming the ring), armed receive
// descriptors (0x80000930, 0xc0000930 on the eighth), ring addresses
// 256-byte aligned, the transmit poll value 0x20, the MAC address and
// configuration registers 2 and 4 written only under configuration write
// enable,
// the analog parameters only with configuration 3 bit 0x40 as well, and
// the serial words' fixed bits.  What it does not check: the fixed set-up
// values of the registers whose meaning is not documented (0x34, 0x5f,
// 0x78, 0x79, 0x90, 0x9c, 0xb0, 0xbc, 0xbe, 0xec, 0xf4), which it stores
// and shows to the tests; timing between pin writes; the radio's analog
// behaviour (frames go through whatever the radio was told).  Which of
// the two transmit interrupt bits it raises is its own choice: 0x0040 for
// a frame sent, 0x0080 for one that failed.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/line_models.h"
#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct rtl818x_model {
	static constexpr uint16_t IO_BASE = 0xc000;

	// hw_version: transmit configuration bits 0x0e000000; rf_type: the
	// EEPROM's word 6 low byte; big_eeprom: a 93C66 (receive configuration
	// bit 0x40).
	rtl818x_model(uint16_t vendor, uint16_t device, uint32_t hw_version, uint8_t rf_type, bool big_eeprom = false);
	~rtl818x_model();
	rtl818x_model(const rtl818x_model&) = delete;
	rtl818x_model& operator=(const rtl818x_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	eeprom3w_model eeprom;
	uint8_t rf_type;

	// The EEPROM image as the adapter lays it out: MAC at words 7-9, RF type in
	// word 6, threshold in word 0x17's high byte, analog parameters at
	// 0x0d-0x0e, RF parameter word 0x19, CCK power 0x10-0x16, OFDM power
	// 0x20-0x26.
	void set_word(unsigned int word, uint16_t value) { eeprom.memory.at(word) = value; }
	void load_defaults(const uint8_t (&mac)[6]);

	uint8_t reg8(uint16_t offset) const { return ports[offset]; }
	uint16_t reg16(uint16_t offset) const { return static_cast<uint16_t>(ports[offset] | ports[offset + 1] << 8); }
	uint32_t reg32(uint16_t offset) const {
		return static_cast<uint32_t>(reg16(offset)) | static_cast<uint32_t>(reg16(offset + 2)) << 16;
	}

	// Recorded in order.
	struct rf_write {
		unsigned int reg;
		uint32_t value;
		bool operator==(const rf_write&) const = default;
	};
	struct bb_write {
		bool cck;
		unsigned int reg;
		uint32_t value;
		bool operator==(const bb_write&) const = default;
	};
	struct port_write {
		uint16_t offset;
		unsigned int width;
		uint32_t value;
	};
	std::vector<rf_write> rf_writes;
	std::vector<uint32_t> rf_words;	// the raw serial words
	std::vector<bb_write> bb_writes;
	std::vector<port_write> io_writes;
	// rtl8225 registers as the radio answers reads (8 and 9 tell the variant).
	uint16_t rf_regs[16] = {};
	unsigned int rf_reads = 0;
	// The channel the radio was last tuned to (0: none yet), from the
	// radio's own tuning word.
	unsigned int channel = 0;
	// Driver writes that broke the documented rules (see above).
	std::vector<const char*> violations;

	// The chip never leaves reset, or never turns its receiver and
	// transmitter off.
	bool reset_stuck = false;
	bool never_stops = false;
	// Transmissions fail (retries counted) or stay owned.
	bool tx_fail = false;
	bool tx_hold = false;
	uint8_t tx_retries = 0;
	unsigned int resets = 0;

	uint32_t rx_ring = 0, tx_ring = 0;
	unsigned int rx_index = 0, tx_index = 0;
	struct sent_frame {
		std::vector<uint8_t> data;
		uint32_t flags;
		uint16_t rts_duration, plcp_len;
	};
	std::vector<sent_frame> sent;
	uint32_t dma_faults = 0;
	unsigned int rx_dropped = 0;

	bool rx_on() const { return ports[0x37] & 0x08; }
	// A frame in the next receive descriptor the chip owns, with its rate
	// code and signal; false when there is none.
	bool receive(const std::vector<uint8_t>& frame, unsigned int rate_code = 3, unsigned int signal = 40);
	// A raw flags word (and status word) in the next owned descriptor, as
	// a hostile chip writes it, with `fill` bytes of data in its buffer.
	bool write_back(uint32_t flags, uint32_t status = 0, size_t fill = 64);
	uint32_t rx_flags(unsigned int i) const;
	uint32_t rx_buffer(unsigned int i) const;

private:
	uint8_t ports[256] = {};
	uint8_t bb[2][128] = {};
	uint16_t rf_low = 0;
	// Three-wire state.
	uint16_t pins_out = 0;
	bool tw_active = false, tw_turned = false;
	unsigned int tw_bits = 0, tw_rises = 0;
	uint32_t tw_shift = 0;
	bool tw_drive = false;
	nimb::host_io_handler handler{};

	static uint64_t io_read(void* context, uint64_t offset, unsigned int width);
	static void io_write(void* context, uint64_t offset, unsigned int width, uint64_t value);
	uint64_t read(uint16_t offset, unsigned int width);
	void write(uint16_t offset, unsigned int width, uint32_t value);
	void store(uint16_t offset, unsigned int width, uint32_t value);
	void reset_chip();
	void eeprom_lines(uint8_t value);
	void rf_word(uint32_t word);
	void tuned(unsigned int reg, uint32_t value);
	void pins(uint16_t value);
	void phy(uint32_t word);
	void transmit();
	bool next_rx(uint32_t* at, uint32_t* buffer, uint32_t* armed);
	void complete_rx(uint32_t at, uint32_t flags, uint32_t status, uint32_t armed);
	bool desc_read(uint32_t address, void* out, size_t len);
	bool desc_write(uint32_t address, const void* in, size_t len);
};

} // namespace hw_test

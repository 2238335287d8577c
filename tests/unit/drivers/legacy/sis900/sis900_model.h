// A register-level SiS 900 / 7016 on the fake PCI bus: the I/O registers
// in a register file, the serial EEPROM and up to a few MII PHYs on the
// access register's lines (line models), the receive filter's station
// address and hash words, and the descriptor lists walked through device
// addresses (see low_dma.h).
//
// The registers, their bits and the descriptors are the chip's as
// documented: command 0x00 (bit 0 transmit enable, 1 transmit disable, 2
// receive enable, 3 receive disable, 4 and 5 transmit and receive reset,
// 8 reset, 9 access mode, 10 reload), configuration 0x04 (bit 13 read
// only, set by `edb_master`), access register 0x08 (EEPROM: bit 0 data
// in, 1 data out, 2 clock, 3 chip select; MII: bit 4 data, 5 direction, 6
// clock; 0x400 request, bit 8 grant, 0x200 done), interrupt status 0x10
// (cleared by reading; bits 24 and 25 the transmit and receive resets
// done), mask 0x14, enable 0x18, transmit list 0x20 and configuration
// 0x24, receive list 0x30 and configuration 0x34, filter control 0x48
// (bit 31 enable, 30 all broadcast, 29 all multicast, bits 16-19 the word
// selected: 0-2 the station address, 4 + n hash word n) and filter data
// 0x4c.  Descriptors are {link, command and status (bit 31 own/complete,
// bits 0-11 size or length), buffer}.
//
// Assumed where the chip's behaviour is not described: the command
// register reads back only its two running bits (0 while a transmit is
// in progress, 2 while the receiver runs) and the access-mode bit; resets
// complete at once (unless `reset_sticks`), stopping both units; the
// receiver takes a frame with its CRC into the current descriptor when
// its own bit is clear and its size holds it, then follows the link, and
// a frame for a descriptor still the driver's waits on the wire; the
// transmitter sends the descriptor at the list pointer on an enable and
// clears its own bit; a reload puts `mac` into the filter's station
// address words; the EEPROM grant comes at once unless `never_grant`;
// the filter's word selector takes bit 20 too (sixteen hash words at
// 4 + n need selectors up to 19).
// What it checks of the driver's words is in `violations`: an enable and
// a disable of one unit in one write, a unit enabled with its list
// pointer or configuration unwritten, a transmit descriptor longer than
// its buffer's 1536 bytes or shorter than 60, a filter data write while
// the filter is enabled, interrupt masks other than 0 and 0x10725.  It
// does not check the hash words' values nor the order of words within
// a bring-up beyond that.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness/line_models.h"
#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct sis900_model {
	static constexpr uint16_t IO_BASE = 0xc800;
	static constexpr uint16_t IO_SIZE = 0x100;

	explicit sis900_model(uint16_t device = 0x0900, uint8_t revision = 0x02, bool edb_master = false);
	~sis900_model();
	sis900_model(const sis900_model&) = delete;
	sis900_model& operator=(const sis900_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	eeprom3w_model eeprom;
	std::vector<std::unique_ptr<phy_model>> phys;
	uint8_t mac[6] = { 0x00, 0x07, 0x95, 0x9a, 0x0b, 0x1c };
	uint16_t filter[20] = {};

	// A PHY with these identifier words at `address`, link up.
	phy_model* add_phy(unsigned int address, uint16_t id2, uint16_t id3);
	// The EEPROM laid out with `mac` at words 8-10 and a signature.
	void load_eeprom();
	void set_link(bool up);

	bool rx_running = false, tx_busy = false;
	uint32_t rx_cur = 0;
	bool txdp_written = false, rxdp_written = false, txcfg_written = false, rxcfg_written = false;
	bool never_grant = false;
	bool reset_sticks = false;
	bool hold_tx = false;
	bool link = true;
	unsigned int resets = 0, reloads = 0;

	std::vector<std::vector<uint8_t>> sent;
	std::vector<std::string> violations;
	uint32_t dma_faults = 0;

	// A frame (its CRC added) into the current descriptor; false when the
	// receiver is off or the descriptor is the driver's.  A frame the
	// filter refuses is taken and dropped.
	bool receive(const std::vector<uint8_t>& frame);
	// A raw status word at the current descriptor, as a hostile chip
	// would write it, with `fill` bytes of data behind it.
	bool write_back(uint32_t status, size_t fill = 64);
	uint32_t reg(uint16_t offset) const { return static_cast<uint32_t>(regs.peek(offset)); }

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	bool granted = false;
	bool accepts(const std::vector<uint8_t>& frame) const;
	void transmit();
	void on_write(uint32_t offset, uint64_t value);
	bool on_read(uint32_t offset, uint64_t* value);
	void violation(const std::string& what) { violations.push_back(what); }
};

} // namespace hw_test

// A register-level Sundance controller on the fake PCI bus: the I/O
// registers in a register file, the EEPROM behind its control and data
// registers, MII PHYs on the management register's lines (line models),
// and the descriptor lists walked through device addresses (see
// low_dma.h).
//
// The registers and bits are the chip's as documented: transmit list
// 0x04 and receive list 0x10 (32-bit), 0x16 and 0x18 (16-bit), debug
// control 0x1c (8-bit), ASIC control 0x30 (32-bit; bit 7 forced media,
// bit 26 reset busy; a 16-bit write of 0x200 forces an interrupt), 0x32
// (16-bit; 0x7f global reset), EEPROM data 0x34 and control 0x36 (0x200
// | word reads; bit 15 busy), 0x46 (16-bit), interrupt enable 0x4c and
// status 0x4e (write one to clear), MAC control 0 0x50 (0x20 full duplex,
// 0x100 flow control) and 1 0x52 (0x100 transmit enable, 0x200 transmit
// disable, 0x800 receive enable, 0x1000 receive disable, 0x40 statistics
// disable), station address 0x54-0x58, maximum frame 0x5a, receive mode
// 0x5c (8-bit), MII 0x5e (8-bit: bit 0 clock, 1 data, 2 drive), hash
// words 0x60-0x66.  Descriptors are {next, status (receive: bit 15 done,
// bits 0-12 length, error bits 0x1f4000; transmit: bit 16 done), fragment
// address, fragment length (bit 31 last)}.
//
// Assumed where the chip's behaviour is not described: the receive mode's
// bits 0-2 accept frames to the station address, multicast frames (the
// hash is not computed: any multicast passes while a hash word is set)
// and broadcast; the receiver puts a frame without its CRC into the
// current descriptor when its done bit is clear and its fragment holds
// it, then follows the next pointer; the transmitter sends the descriptor
// at the list pointer when enabled (at the enable, or at a pointer write
// while enabled) and sets its done bit; a global reset stops both units
// and keeps the reset-busy bit set for `reset_reads` reads (for ever with
// `reset_sticks`); an EEPROM read is busy for `eeprom_busy_reads` polls
// (for ever with `eeprom_sticks`).
// What it checks of the driver's words is in `violations`: an enable and
// a disable of one unit in one write, a unit enabled before its list
// pointer, a receiver enabled before the station address, maximum frame
// size and receive mode 7, a receive descriptor without the last-fragment
// bit or shorter than 1536 bytes when a frame comes, a transmit fragment
// without the last-fragment bit, longer than 1536 or shorter than 60.  It
// does not check the words whose meaning is not documented (0x16, 0x18, 0x46)
// beyond the test's own expectations.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness/line_models.h"
#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct sundance_model {
	static constexpr uint16_t IO_BASE = 0xc400;
	static constexpr uint16_t IO_SIZE = 0x80;

	explicit sundance_model(uint16_t vendor = 0x13f0, uint16_t device = 0x0201, uint8_t revision = 0x14,
		bool forced_media = false);
	~sundance_model();
	sundance_model(const sundance_model&) = delete;
	sundance_model& operator=(const sundance_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	std::vector<uint16_t> eeprom = std::vector<uint16_t>(256, 0);
	std::vector<std::unique_ptr<phy_model>> phys;
	uint8_t mac[6] = { 0x00, 0x05, 0x5d, 0x42, 0x17, 0x29 };

	// A PHY at `address`: status (register 1), advertisement and partner.
	phy_model* add_phy(unsigned int address, uint16_t status = 0x786d, uint16_t advertise = 0x01e1,
		uint16_t partner = 0x45e1);
	void set_link(bool up);

	bool rx_on = false, tx_on = false;
	uint32_t rx_cur = 0;
	bool tx_list_written = false, rx_list_written = false, station_written = false;
	unsigned int reset_reads = 2;
	bool reset_sticks = false;
	unsigned int eeprom_busy_reads = 3;
	bool eeprom_sticks = false;
	bool hold_tx = false;
	bool link = true;
	unsigned int resets = 0, forced_interrupts = 0;

	std::vector<std::vector<uint8_t>> sent;
	std::vector<std::string> violations;
	uint32_t dma_faults = 0;

	// A frame into the current descriptor; false when the receiver is off
	// or the descriptor is the driver's.  A frame the receive mode refuses
	// is taken and dropped.
	bool receive(const std::vector<uint8_t>& frame);
	// A raw status word at the current descriptor, as a hostile chip
	// would write it, with `fill` bytes of data.
	bool write_back(uint32_t status, size_t fill = 64);
	uint32_t reg(uint16_t offset) const { return static_cast<uint32_t>(regs.peek(offset)); }
	// Writes of the management register so far.
	size_t mii_writes() const;

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	unsigned int reset_left = 0, eeprom_left = 0;
	bool accepts(const std::vector<uint8_t>& frame) const;
	void transmit();
	void on_write(uint32_t offset, uint64_t value);
	bool on_read(uint32_t offset, uint64_t* value);
	void violation(const std::string& what) { violations.push_back(what); }
};

} // namespace hw_test

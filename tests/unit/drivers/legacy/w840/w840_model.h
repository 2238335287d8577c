// A register-level Winbond 840 on the fake PCI bus: the 32-bit I/O
// registers in a register file, the serial EEPROM and MII PHYs on the
// access register's lines (line models), and the descriptor rings walked
// through device addresses (see low_dma.h).
//
// The registers, bits and descriptors are the chip's as documented: bus
// mode 0x00 (bit 0 reset, 0xe010 the run value), transmit poll 0x04,
// receive poll 0x08, receive ring 0x0c, transmit ring 0x10, operation
// mode 0x18, EEPROM and MII access 0x24 (EEPROM: 0x800 with 0x1 chip
// select, 0x2 clock, 0x4 data in, 0x8 data out; MII: 0x10000 clock,
// 0x20000 data out, 0x40000 write enable, 0x80000 data in), multicast
// filter 0x38 and 0x3c, station address bytes 0x40-0x45.  Descriptors are
// {status (bit 31 owned; receive bits 16-26 length with the CRC, bit 9
// first, bit 8 last, bit 15 error summary), control (bits 0-10 size;
// 0x60000000 first and last segment; 0x02000000 end of ring; 0x80000000
// interrupt), buffer, next}, in rings (end of ring back to the base,
// otherwise the next 16 bytes).
//
// Assumed where the chip's behaviour is not described: operation-mode
// bit 1 runs the receiver and bit 13 the transmitter; the receiver takes
// frames to the station address, broadcast, and multicast while a filter
// word is set; the MII data-in bit shows the line as it was at the last
// rising clock edge (which the documented 20-bit read relies on); a bus
// reset completes at once and stops both rings; the transmitter sends on
// a poll demand or its start, descriptor after descriptor while owned,
// and releases each.
// What it checks of the driver's words is in `violations`: the receiver
// or transmitter started before the rings, the station address and the
// run bus mode; a transmit descriptor without first and last segment,
// longer than 1536 or shorter than 60, or the second one without end of
// ring; a receive descriptor without end of ring at the ring's second
// entry or with a size below 1536.  It does not check the operation
// mode's filter bits.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "harness/line_models.h"
#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct w840_model {
	static constexpr uint16_t IO_BASE = 0xc000;
	static constexpr uint16_t IO_SIZE = 0x80;

	explicit w840_model(uint16_t vendor = 0x1050, uint16_t device = 0x0840);
	~w840_model();
	w840_model(const w840_model&) = delete;
	w840_model& operator=(const w840_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	eeprom3w_model eeprom;
	std::vector<std::unique_ptr<phy_model>> phys;
	uint8_t mac[6] = { 0x00, 0x80, 0x48, 0x2e, 0x61, 0x07 };

	phy_model* add_phy(unsigned int address, uint16_t advertise = 0x01e1, uint16_t partner = 0x45e1);
	void set_link(bool up);

	bool rx_on = false, tx_on = false;
	uint32_t rx_base = 0, tx_base = 0, rx_cur = 0, tx_cur = 0;
	bool hold_tx = false;
	bool link = true;
	unsigned int resets = 0;
	std::vector<unsigned int> tx_entries;	// which descriptor carried each frame

	std::vector<std::vector<uint8_t>> sent;
	std::vector<std::string> violations;
	uint32_t dma_faults = 0;

	bool receive(const std::vector<uint8_t>& frame);
	// A raw status word at the current receive descriptor, with `fill`
	// bytes of data; the receiver moves on.
	bool write_back(uint32_t status, size_t fill = 64);
	uint32_t reg(uint16_t offset) const { return static_cast<uint32_t>(regs.peek(offset)); }

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	bool latched_mdio = true;
	bool mdc = false;
	bool station_written = false;
	bool accepts(const std::vector<uint8_t>& frame) const;
	bool rx_descriptor(uint32_t* d);
	void rx_advance(uint32_t control);
	void transmit();
	void on_write(uint32_t offset, uint64_t value);
	bool on_read(uint32_t offset, uint64_t* value);
	void violation(const std::string& what) { violations.push_back(what); }
};

} // namespace hw_test

// A register-level SMC EPIC/100 on the fake PCI bus: the I/O registers in a
// register file, a register-level MII in front of PHYs kept as register
// arrays, and the two chained rings walked through device addresses (see
// low_dma.h).
//
// The registers, bits and descriptors are the chip's as documented:
// command 0x00 (0x04 transmit queued, 0x0a receive queued and start),
// interrupt status 0x04, mask 0x08, general control 0x0c (bit 0 soft
// reset), test 0x1c, MII control 0x30 (PHY << 9 | register << 4 | bit 0
// read) and data 0x34, station address words 0x40/0x44/0x48, multicast
// hash 0x50-0x5c (16-bit), receive control 0x60, transmit control 0x70,
// receive ring 0x84, transmit ring 0xc4, 0xdc.  Descriptors are four
// 32-bit fields {status (bit 15 owned; receive: bits 16-31 length with
// the CRC, bit 13 too long, bits 1-2 errors; transmit: bits 16-31 length),
// buffer, buffer length and control (0x600 receive; transmit 0x100000 |
// length), next}.
//
// Assumed where the chip's behaviour is not described: the station
// address registers hold `mac` (loaded by the chip); an MII read completes
// after `mii_reads` polls (never with `mii_sticks`); a PHY address without
// a PHY reads 0xffff; the receiver runs after a receive-queued command and
// takes frames to the station address and broadcast (and multicast, the
// hash being set) into owned descriptors, following the next pointers; a
// transmit-queued command sends owned transmit descriptors; a soft reset
// stops both.
// What it checks of the driver's words is in `violations`: the receiver
// started before general control 0x510, receive control 0x0c, the
// transmit control and both rings; a transmit descriptor whose status
// length differs from its control's, without 0x100000, longer than 1536
// or shorter than 60; a receive descriptor whose control is not 0x600.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct epic_model {
	static constexpr uint16_t IO_BASE = 0xb400;
	static constexpr uint16_t IO_SIZE = 0x100;

	explicit epic_model(uint16_t device = 0x0005);
	epic_model(const epic_model&) = delete;
	epic_model& operator=(const epic_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t mac[6] = { 0x00, 0xe0, 0x29, 0x11, 0x22, 0x44 };
	std::map<unsigned int, std::vector<uint16_t>> phys;

	// A PHY at `address` with its control word and partner ability.
	void add_phy(unsigned int address, uint16_t control = 0x3100, uint16_t partner = 0x45e1);
	void set_link(bool up);

	bool rx_on = false;
	uint32_t rx_cur = 0, tx_cur = 0;
	unsigned int mii_reads = 2;
	bool mii_sticks = false;
	bool hold_tx = false;
	bool link = true;
	unsigned int resets = 0;
	std::vector<unsigned int> tx_entries;

	std::vector<std::vector<uint8_t>> sent;
	std::vector<std::string> violations;
	uint32_t dma_faults = 0;

	bool receive(const std::vector<uint8_t>& frame);
	bool write_back(uint32_t status, size_t fill = 64);
	uint32_t reg(uint16_t offset) const { return static_cast<uint32_t>(regs.peek(offset)); }

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	unsigned int mii_left = 0;
	bool rx_descriptor(uint32_t* d);
	void transmit();
	void on_write(uint32_t offset, uint64_t value);
	bool on_read(uint32_t offset, uint64_t* value);
	void violation(const std::string& what) { violations.push_back(what); }
};

} // namespace hw_test

// A register-level AMD-8111 Ethernet controller on the fake PCI bus: the
// memory-mapped registers in a register file, the PHY access register in
// front of PHYs kept as register arrays, and the two rings walked through
// device addresses (see low_dma.h).
//
// The registers, bits and descriptors are the chip's as documented: 0x30
// status (bit 5 link, bit 6 full duplex, bits 7-9 speed, 3 = 100 Mbit/s),
// 0x38 interrupt status, 0x40 interrupt enable, 0x48 command 0, 0x50
// command 2, 0x54 command 3, 0x88 PHY auto-poll (16-bit), 0xd0 PHY access
// (0x20000000 | PHY << 21 | register << 16 reads; bit 31 busy, bit 28
// error), 0x100 and 0x120 the transmit and receive ring bases, 0x140 and
// 0x150 their lengths (16-bit), 0x160-0x165 the station address, and the
// others the stop sequence and set-up write.  Transmit descriptors are
// {16-bit byte count, 16-bit flags (bit 15 owned; 0xb300 to send), 32-bit
// reserved, 32-bit buffer, 32-bit reserved}; receive descriptors {32-bit
// reserved, 16-bit message length with the CRC, 16-bit reserved, 16-bit
// buffer size, 16-bit flags (bit 15 owned, bit 14 error, bits 8-9 start
// and end of packet), 32-bit buffer}.
//
// Assumed where the chip's behaviour is not described: status bit 4 is
// set with bit 5 while the cable is in (link and negotiation done); the
// station address registers hold `mac` at reset; command 0 = 0x810081
// runs both rings, and 1 or 2 stops them; a command 0 write with bits 8
// and 15 is a transmit demand; a PHY read completes after `phy_reads`
// polls, with the error bit where no PHY answers; the receiver takes a
// frame (padded to 60 bytes, as on the wire) with its CRC into the next
// owned descriptor (start and end of packet), wrapping at the ring length.
// What it checks of the driver's words is in `violations`: the rings run
// before their bases, lengths (2 and 4) and the station address were
// written; a transmit descriptor given with flags other than 0xb300 or a
// byte count above 1514; a receive descriptor with a buffer size other
// than 0x600; a ring base outside a live mapping.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct amd8111e_model {
	static constexpr uint64_t BAR = 0xfe600000;
	static constexpr uint32_t BAR_SIZE = 0x1000;

	amd8111e_model();
	amd8111e_model(const amd8111e_model&) = delete;
	amd8111e_model& operator=(const amd8111e_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t mac[6] = { 0x00, 0x0c, 0x87, 0x81, 0x11, 0x23 };
	std::map<unsigned int, std::vector<uint16_t>> phys;

	void add_phy(unsigned int address, uint16_t id2 = 0x0022, uint16_t id3 = 0x5610);
	void set_link(bool up, bool full = true, bool fast = true);

	bool running = false;
	unsigned int rx_cur = 0, tx_cur = 0;
	unsigned int phy_reads = 2;
	bool hold_tx = false;
	bool link = true;
	unsigned int stops = 0;
	bool station_written = false;

	std::vector<std::vector<uint8_t>> sent;
	std::vector<std::string> violations;
	uint32_t dma_faults = 0;

	bool receive(const std::vector<uint8_t>& frame);
	// A raw message length and flags word at the next receive descriptor.
	bool write_back(uint16_t length, uint16_t flags, size_t fill = 64);
	uint32_t reg(uint32_t offset) const { return static_cast<uint32_t>(regs.peek(offset)); }
	// The transmitter goes on by itself (after `hold_tx` is cleared).
	void resume() { transmit(); }

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	unsigned int phy_left = 0;
	bool rx_descriptor(uint64_t* at, uint8_t* d);
	void transmit();
	void on_write(uint32_t offset, uint64_t value);
	bool on_read(uint32_t offset, uint64_t* value);
	void violation(const std::string& what) { violations.push_back(what); }
};

} // namespace hw_test

// A register-level Atheros L1E on the fake PCI bus: a byte-addressed
// register window in a memory BAR with the registers the driver uses
// given behaviour (soft reset and idle status, MAC address load from the
// EEPROM, MDIO control in front of a clause-22 register file, write-one-
// to-clear interrupt status), a transmit engine that takes descriptors up
// to the producer index, and a receive engine that writes records into
// the two pages and their write-offset words through device addresses
// (see low_dma.h).
//
// Assumed where the chip's behaviour is not described: the reset is idle
// at once (never with `reset_sticks`, when the engines also run on); the
// engines run from the write that sets master control bit 3 until the
// next reset; an MDIO command completes as it is written; the receive
// engine writes a record while the page's write offset is below 8192 and
// the page is valid, then clears the page's valid flag and goes on in the
// other page; a frame that finds no valid page is not taken; sequence
// numbers start at 0 at each reset; transmit completions raise status bit
// 8, receptions bit 4 and link changes bit 2, which the start of the
// engines also raises while the PHY has its link.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host/host_io.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct atl1e_model {
	static constexpr uint64_t BAR = 0xfe600000;
	static constexpr size_t SIZE = 0x2000;

	explicit atl1e_model(uint8_t revision = 0xb0, bool type0 = true);
	~atl1e_model();
	atl1e_model(const atl1e_model&) = delete;
	atl1e_model& operator=(const atl1e_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	nimb::host_io_handler handler{};
	std::vector<uint8_t> regs = std::vector<uint8_t>(SIZE, 0);
	std::vector<uint8_t> window;	// the host addresses that stand for the BAR
	uint8_t mac[6] = { 0x00, 0x1f, 0xc6, 0x10, 0x26, 0x01 };
	uint16_t phy[32] = {};
	std::vector<std::pair<unsigned int, uint16_t>> phy_writes;
	// Every register write, in order: offset and value.
	std::vector<std::pair<uint32_t, uint64_t>> writes;
	// Clear: nothing is recorded (a model that runs for long, under nimb-host).
	bool recording = true;
	uint32_t isr = 0;
	bool running = false;
	unsigned int page = 0;
	uint16_t sequence = 0;
	uint16_t tx_consumer = 0;

	// Behaviour a test asks for.
	bool hold_tx = false;
	bool reset_sticks = false;

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint32_t resets = 0;

	uint32_t reg32(uint32_t offset) const;
	void set_reg32(uint32_t offset, uint32_t value);
	void set_link(bool up, uint16_t phy_status = 0xac00);
	bool receive(const std::vector<uint8_t>& frame);
	// A raw record (header fields, then `body` bytes) at the current page's
	// write offset, which then moves on by `advance` bytes (0: as the
	// record's length says).
	bool write_record(uint16_t seq, uint16_t length, uint8_t flags, uint8_t errors, const std::vector<uint8_t>& body,
		uint32_t advance = 0);
	void transmit();
	void reset();

	uint64_t read(uint32_t offset, unsigned int width);
	void write(uint32_t offset, unsigned int width, uint64_t value);
	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);
};

} // namespace hw_test

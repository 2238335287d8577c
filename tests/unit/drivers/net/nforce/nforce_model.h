// A register-level nForce MAC on the fake PCI bus: 32-bit registers in a
// memory BAR, the MDIO command registers in front of a clause-22 PHY, a
// write-one-to-clear interrupt status, the management unit's semaphore and
// request handshake in the transmitter control register, and transmit and
// receive units that walk their rings of 8-byte descriptors through device
// addresses (see low_dma.h).
//
// Assumed where the chip's behaviour is not described, all here:
// - a unit runs while bit 0 of its control register is set and its stop
//   request bit (24) clear; its status register's bit 0 reads 1 while it
//   runs, and a stop shows at once (never with `stop_sticks`, when the
//   unit goes on running and reaching memory);
// - the ring registers, when written, put the unit back at slot 0; the ring
//   lengths are taken from the ring-size register;
// - writing 1 to the TX/RX control register (0x144) makes the transmit
//   unit send every owned descriptor from its slot; it sends the length in
//   the descriptor and pads a shorter frame to 60 bytes on the wire; a
//   sent descriptor is handed back with bit 31 cleared, the rest kept;
// - a received frame goes into the owned descriptor at the receive slot
//   when the buffer length in its word holds it (else it is lost); the
//   word is handed back as the frame's length; received frames raise
//   interrupt bit 0, sent ones bit 4, a cable change bit 6;
// - the TX/RX logic is ready at once (0x130 bit 31 always set); the MAC
//   reset (0x034 := 0xF3) clears the station address and 0x10C;
// - an MDIO command completes as it is written (unless `mdio_sticks`);
//   the PHY answers at `phy_address` (and at `second_phy` when that is
//   not -1, with the same registers), every other address reads 0xFFFF;
//   the PHY's reset bit clears as it is written;
// - the management unit, when `mgmt_present`, answers a request toggle
//   (0x084 bit 20) at once by toggling the reply bit (16), adding the
//   error bit (17) when `mgmt_error`; it holds its semaphore (bits 11-8)
//   when `mgmt_holds_sema`; the host's semaphore bits (15-12) read back as
//   written.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct nforce_model {
	static constexpr uint64_t BAR = 0xfe400000;
	static constexpr size_t SIZE = 0x1000;

	// The adapter with this device id; its memory BAR of `bar_size` bytes
	// is BAR 1, after a memory BAR of 256 bytes (too short for any row).
	explicit nforce_model(uint16_t device_id = 0x0372, uint64_t bar_size = SIZE, bool correct_order = false);
	nforce_model(const nforce_model&) = delete;
	nforce_model& operator=(const nforce_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t mac[6] = { 0x00, 0x04, 0x4b, 0x12, 0x34, 0x56 };
	unsigned int phy_address = 1;
	int second_phy = -1;
	uint16_t phy[32] = {};
	std::vector<std::pair<unsigned int, uint16_t>> phy_writes;

	bool tx_on = false, rx_on = false;
	unsigned int tx_index = 0, rx_index = 0;
	unsigned int mac_resets = 0;
	uint32_t last_tx_word = 0;

	// Behaviour a test asks for.
	bool hold_tx = false;
	bool stop_sticks = false;
	bool mdio_sticks = false;
	bool mgmt_present = false;
	bool mgmt_error = false;
	bool mgmt_holds_sema = false;

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;

	// A management unit present (bits 30 and 18 of 0x084), holding its
	// semaphore where asked.
	void set_management(bool holds_sema);
	// The station address into 0x0A8/0x0AC in the given order.
	void store_mac(bool correct_order);
	// The cable: link bits in the PHY and a link-change event; `partner`
	// is the link partner's ability word (register 5).
	void set_link(bool up, uint16_t partner = 0x0de1);
	bool receive(const std::vector<uint8_t>& frame);
	// A raw word into the descriptor at the receive slot, as a hostile
	// device would write it; the unit moves on by one.
	void write_back(uint32_t word);
	void transmit();
	void raise(uint32_t bits);
	uint32_t reg32(uint32_t offset) const { return static_cast<uint32_t>(regs.peek(offset)); }

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	void mdio_command(uint32_t value);
	void control_written(uint32_t offset, uint32_t value);
	uint32_t last_084 = 0;
};

} // namespace hw_test

// A register-level IP1000A on the fake PCI bus: registers in a memory BAR
// (self-clearing reset-busy bit, write-one-to-clear interrupt status), the
// EEPROM read interface over 32 words, the PHY control register's MDIO
// lines decoded by a clause-22 PHY (line_models.h) and its link bits, and
// transmit and receive units that follow the descriptors' next pointers
// through device addresses (see low_dma.h).
//
// Assumed where the chip's behaviour is not described: a non-zero MAC
// control runs both units and a reset stops them; reading the transmit
// status register clears the transmit-done status; the reset-busy bit
// reads set twice and the EEPROM's busy bit once; the receive unit takes
// a frame only into a descriptor handed over whose length holds it (the
// CRC is not stored), else the frame is lost; the link bits (0xc0) read
// set while `link` is.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/line_models.h"
#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct ip1000_model {
	static constexpr uint64_t BAR = 0xfe400000;

	explicit ip1000_model(bool phy_quirk = false);
	ip1000_model(const ip1000_model&) = delete;
	ip1000_model& operator=(const ip1000_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	phy_model phy;
	uint16_t eeprom[32] = {};
	uint8_t mac[6] = { 0x00, 0x0e, 0xa6, 0x10, 0x00, 0xa1 };
	bool link = true;
	bool units_on = false;
	uint64_t tx_cur = 0, rx_cur = 0;	// device addresses of the units' descriptors

	// Behaviour a test asks for.
	bool hold_tx = false;	     // transmit descriptors stay with the chip
	bool tx_silent = false;	     // transmits complete without the transmit-done status
	bool reset_sticks = false;   // the reset stays busy (and the units run on)
	bool eeprom_sticks = false;  // EEPROM reads stay busy

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint32_t resets = 0;
	uint32_t rx_polls = 0;

	void set_link(bool up);
	bool receive(const std::vector<uint8_t>& frame);
	// A raw length and error byte into the receive unit's descriptor, as a
	// hostile device would write them; the unit moves on.
	void write_back(uint16_t length, uint8_t errors);
	void transmit();
	void reset();
	void raise(uint16_t bits);

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);
};

} // namespace hw_test

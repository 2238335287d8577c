// A register-level DP83815 or DP83820 on the fake PCI bus: registers in a
// memory BAR (self-clearing reset and reload bits, read-to-clear interrupt
// status, the receive filter's station address words), a 93C46-style
// EEPROM on the access lines of register 0x08 (least significant bit
// first on the DP83815, its address shifted by one bit in words 6-9 as
// that chip keeps it; words 10-12 on the DP83820), and transmit and
// receive units that walk the descriptor chain in the chip's layout
// through device addresses (see low_dma.h).
//
// Assumed where the chip's behaviour is not described: the enable
// commands start the units (a transmit enable also runs the transmit
// unit) and the disable command or a reset stops them at once; the reset
// bit reads set once; the receive unit takes a frame only into a
// descriptor the driver gave it (own bit clear) whose size holds it with
// its CRC, else the frame is lost; configuration bit 31 (link) reads as
// `link`.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/line_models.h"
#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct dp8381x_model {
	static constexpr uint64_t BAR = 0xfe500000;

	explicit dp8381x_model(bool dp83820);
	dp8381x_model(const dp8381x_model&) = delete;
	dp8381x_model& operator=(const dp8381x_model&) = delete;

	bool wide;
	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	eeprom3w_model eeprom;
	uint8_t mac[6] = { 0x00, 0x09, 0x8b, 0x38, 0x15, 0x21 };
	uint16_t filter[3] = {};	// station address words from the receive filter
	bool link = true;
	bool tx_on = false, rx_on = false;
	uint64_t tx_cur = 0, rx_cur = 0;

	// Behaviour a test asks for.
	bool hold_tx = false;
	bool tx_fails = false;	     // transmits complete without the OK bit
	bool reset_sticks = false;   // the reset bit never clears (nor do the units stop)

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint32_t resets = 0;

	// The EEPROM words that give `mac` as the chip reads it.
	void store_mac();
	void set_link(bool up) { link = up; }
	bool receive(const std::vector<uint8_t>& frame);
	// A raw command/status into the receive unit's descriptor, as a hostile
	// device would write it; the unit moves on.
	void write_back(uint32_t cmdsts);
	void transmit();
	void reset();
	void raise(uint32_t bits);

	// The descriptor at a chip address: link, buffer, command/status.
	bool read_desc(uint64_t at, uint64_t* link_out, uint64_t* buffer, uint32_t* cmdsts);
	uint64_t cmdsts_address(uint64_t at) const { return at + (wide ? 16 : 4); }

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);
};

} // namespace hw_test

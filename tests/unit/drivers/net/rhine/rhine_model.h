// A register-level VIA Rhine on the fake PCI bus: byte registers in a
// memory BAR and a few of them again in an I/O BAR (command 1 with its
// self-clearing reset bit, the EEPROM reload bit, the two configuration
// registers the probe sets), write-one-to-clear interrupt statuses, the
// MII management registers in front of one clause-22 PHY, and transmit and
// receive units that follow the descriptors' next pointers through device
// addresses (see low_dma.h).
//
// Assumed where the chip's behaviour is not described: the station
// address registers hold the EEPROM's address only after a reload (zero
// before); a reload completes after `reload_reads` reads of its bit; a
// reset completes at once, clears both commands and the interrupt
// registers and stops both units, as does the stop bit of command 0 (the
// start bit runs them); MII reads and writes complete as they are written
// and reach the PHY whatever address it has; setting up the automatic
// polling keeps the busy bit of the MII address register set for
// `autopoll_reads` reads; the MII status register shows the cable at any
// time; the receive unit takes a frame with its CRC into an owned
// descriptor when the 1536 bytes of the buffer hold it, and a frame for
// which no descriptor is owned is kept back by the wire (the no-buffer
// status is raised only by `miss`).
#pragma once

#include <cstdint>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct rhine_model {
	static constexpr uint64_t BAR = 0xfe400000;
	static constexpr uint16_t IO_BASE = 0xe000;

	explicit rhine_model(uint16_t device = 0x3106, uint8_t revision = 0x86);
	rhine_model(const rhine_model&) = delete;
	rhine_model& operator=(const rhine_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;	// the memory BAR
	register_file ports;	// the I/O BAR
	uint8_t mac[6] = { 0x00, 0x40, 0x63, 0x61, 0x06, 0x05 };
	uint16_t phy[32] = {};
	bool link = true;

	bool units_on = false;
	uint32_t tx_cur = 0, rx_cur = 0;	// device addresses of the units' descriptors

	// Behaviour a test asks for.
	unsigned int reload_reads = 2;	  // ~0u: the reload never completes
	unsigned int autopoll_reads = 3;  // ~0u: polling set-up never completes
	bool hold_tx = false;		  // transmit descriptors stay owned
	bool tx_error = false;		  // transmit descriptors come back with the error bit
	bool reset_sticks = false;	  // the reset bit never reads clear (nor do the units stop)
	bool mii_sticks = false;	  // MII commands stay busy
	bool phy_reset_sticks = false;	  // the PHY's reset bit stays set
	bool mii_error = false;		  // the MII status's error bit

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint32_t resets = 0;
	uint32_t reloads = 0;

	bool running() const { return units_on; }
	void set_link(bool up);
	// A frame into the receive unit's descriptor: false when it has none.
	bool receive(const std::vector<uint8_t>& frame);
	// A raw status word into the receive unit's descriptor, as a hostile
	// device would write it; the unit moves on.
	void write_back(uint32_t status);
	// The chip found no receive descriptor for a frame.
	void miss();
	void transmit();
	void reset();
	void raise0(uint8_t bits);
	void raise1(uint8_t bits);

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	unsigned int reload_left = 0, autopoll_left = 0;
	void mii_command(uint8_t value);
	void command1(uint8_t value);
	void show_link();
};

} // namespace hw_test

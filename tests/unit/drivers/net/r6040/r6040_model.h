// A register-level R6040 on the fake PCI bus: 16-bit registers in a memory
// BAR (station address, self-clearing reset bit, read-to-clear interrupt
// status), the MDIO command registers in front of one clause-22 PHY, and
// transmit and receive units that follow the descriptors' next pointers
// through device addresses (see low_dma.h).
//
// Assumed where the chip's behaviour is not described: MAC control 0 not
// zero runs both units and 0 stops them at once, as does a reset; an MDIO
// command completes as it is written (unless `mdio_sticks`); the PHY at
// `phy_address` answers, every other address reads all ones; its reset bit
// clears as soon as it is read back; the receive unit takes a frame only
// into a descriptor it owns whose length field holds it with its CRC.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct r6040_model {
	static constexpr uint64_t BAR = 0xfe300000;

	r6040_model();
	r6040_model(const r6040_model&) = delete;
	r6040_model& operator=(const r6040_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t mac[6] = { 0x00, 0x14, 0x0b, 0x60, 0x40, 0x01 };
	unsigned int phy_address = 1;
	uint16_t phy[32] = {};

	bool units_on = false;
	uint32_t tx_cur = 0, rx_cur = 0;	// device addresses of the units' descriptors

	// Behaviour a test asks for.
	bool hold_tx = false;	     // transmit descriptors stay owned
	bool reset_sticks = false;   // the reset bit never reads clear (nor do the units stop)
	bool mdio_sticks = false;    // MDIO commands stay busy
	bool phy_reset_sticks = false;	// the PHY's reset bit stays set

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint32_t resets = 0;

	bool running() const;
	void set_link(bool up);
	// A frame into the receive unit's descriptor: false when it has none.
	bool receive(const std::vector<uint8_t>& frame);
	// A raw status and length into the receive unit's descriptor, as a
	// hostile device would write them; the unit moves on.
	void write_back(uint16_t status, uint16_t length);
	void transmit();
	void reset();
	void raise(uint16_t bits);
	// Device addresses of the rings, as the halves in the registers say.
	uint32_t tx_ring() const;
	uint32_t rx_ring() const;

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	void mdio_command(uint16_t value);
};

} // namespace hw_test

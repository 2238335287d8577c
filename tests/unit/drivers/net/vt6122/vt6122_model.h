// A register-level VT6122 on the fake PCI bus: byte registers in a memory
// BAR, command registers reached through a set and a clear address, a
// write-one-to-clear interrupt status, the MII management registers in
// front of one clause-22 PHY, and transmit and receive units that walk
// their rings (sized by the count registers) through device addresses
// (see low_dma.h).
//
// Assumed where the chip's behaviour is not described: the station
// address registers hold the EEPROM's address only after a reload (zero
// before), which completes after two reads of its bit; a reset completes
// at once, clears the commands, queue controls and interrupt registers and
// stops both units; the units run while command 0 has start and not stop,
// each also with its own on bit; the receive unit fills a descriptor only
// when it owns it and the residue written so far credits it (each
// descriptor filled uses one credit), writing the frame with its CRC when
// the 1536 bytes hold it; transmit runs on each wake while descriptors are
// owned; MII reads and writes complete as they are written (unless
// `mii_sticks`), and one made while the chip polls the PHY is counted in
// `mii_while_polling`; switching polling on or off shows in the idle bit
// at once (unless `autopoll_switch_sticks`); the PHY status register shows
// the cable at any time.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct vt6122_model {
	static constexpr uint64_t BAR = 0xfe500000;

	vt6122_model();
	vt6122_model(const vt6122_model&) = delete;
	vt6122_model& operator=(const vt6122_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t mac[6] = { 0x00, 0x40, 0x63, 0x61, 0x22, 0x01 };
	uint16_t phy[32] = {};
	bool link = true;

	uint8_t cr0 = 0;
	uint32_t rx_index = 0, tx_index = 0;	// the units' next descriptors
	uint32_t rx_credit = 0;

	// Behaviour a test asks for.
	bool hold_tx = false;		      // transmit descriptors stay owned
	bool reset_sticks = false;	      // the reset bit never reads clear (nor do the units stop)
	bool reload_sticks = false;	      // the EEPROM reload never completes
	bool mii_sticks = false;	      // MII commands stay busy
	bool autopoll_switch_sticks = false;  // the idle bit never changes
	bool phy_reset_sticks = false;	      // the PHY's reset bit stays set

	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint32_t resets = 0;
	uint32_t mii_while_polling = 0;

	bool running() const;
	void set_link(bool up);
	// A frame into the receive unit's descriptor: false when it has none.
	bool receive(const std::vector<uint8_t>& frame);
	// A raw status word into the receive unit's descriptor, as a hostile
	// device would write it; the unit moves on.  False when it has none.
	bool write_back(uint32_t status);
	// The transmit unit's next descriptor comes back with this status.
	void complete_tx(uint32_t status);
	void transmit();
	void reset();

	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	unsigned int reload_left = 0;
	bool polling = false;
	bool rx_descriptor(uint64_t* address, uint32_t* buffer);
	void mii_command(uint8_t value);
	void show_link();
};

} // namespace hw_test

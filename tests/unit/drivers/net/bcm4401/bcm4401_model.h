// A register-level BCM4401 on the fake PCI bus: the Ethernet core's
// registers in an 8 KiB memory BAR with its configuration image at 0x1000,
// the PCI bridge core's few registers shown instead while configuration
// dword 0x80 selects it, the backplane core control and status, the MDIO
// command register in front of one clause-22 PHY, the CAM, and transmit and
// receive engines that walk eight-entry rings through the 1 GiB window
// (device address + 0x40000000, see low_dma.h).
//
// Assumed where the chip's behaviour is not described:
// - any window value but the bridge core's shows the Ethernet core
//   (0x18000000 at power-on); touching one core's registers while the other
//   is shown counts in `wrong_core`;
// - at power-on the core is held in reset (core control 0x1), the PHY is
//   internal (device control bit 10) and held in reset (bit 15);
// - writing core control with bit 0 set resets the core: both engines stop
//   at once, the Ethernet core's registers (not the image, device control
//   or the backplane's) go back to zero and the engines to descriptor 0;
// - the core runs while core control reads 0x10000 (clock on, no reset, no
//   disable) and Ethernet control bit 0 is set; an engine runs while the
//   core does and its DMA control bit 0 is set;
// - the Ethernet disable bit reads clear on the second read; an MDIO
//   frame, a CAM write and the core's busy bit complete at once (unless a
//   test makes them stick); the PHY's reset bit clears as it is written;
// - the transmit engine sends descriptors from its current one up to the
//   one the TX pointer names; the receive engine takes a frame into its
//   current descriptor unless that is the one the RX pointer names (0x40
//   names none, so all eight are open), writes the header (length with the
//   4-byte CRC, flags 0) at the buffer's start and the frame at the
//   header offset of RX DMA control bits 7-1, and drops a frame longer than
//   the descriptor's length allows; both move to descriptor 0 after one
//   marked end of table;
// - the interrupt status register is a plain one: the chip sets bits in it
//   and a write replaces it.
#pragma once

#include <cstdint>
#include <vector>

#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct bcm4401_model {
	static constexpr uint64_t BAR = 0xfe400000;
	static constexpr uint32_t WINDOW = 0x40000000;

	explicit bcm4401_model(uint16_t device = 0x4401);
	bcm4401_model(const bcm4401_model&) = delete;
	bcm4401_model& operator=(const bcm4401_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file regs;
	uint8_t mac[6] = { 0x00, 0x10, 0x18, 0x44, 0x01, 0x07 };
	unsigned int phy_address = 1;
	uint16_t phy[32] = {};
	struct cam_entry {
		uint32_t low, high;
	};
	cam_entry cam[64] = {};

	uint32_t tx_cur = 0, rx_cur = 0;

	// Behaviour a test asks for.
	bool hold_tx = false;	      // the transmit engine sends nothing
	bool disable_sticks = false;  // the Ethernet disable bit never clears
	bool core_busy_sticks = false;	// core status bit 2 stays set
	bool cam_sticks = false;      // CAM writes stay busy
	bool mdio_sticks = false;     // MDIO frames never complete
	bool rx_busy = false;	      // the receive engine never reads idle

	std::vector<std::vector<uint8_t>> sent;
	std::vector<uint32_t> mdio_frames;
	uint32_t dma_faults = 0;
	uint32_t core_resets = 0;
	uint32_t phy_resets = 0;
	uint32_t wrong_core = 0;
	uint32_t rx_dropped = 0;

	bool bridge_shown() const;
	bool core_running() const;
	bool tx_on() const;
	bool rx_on() const;
	// A frame into the receive engine: false while it has no room.
	bool receive(const std::vector<uint8_t>& frame);
	// A raw header into the current receive buffer, as a hostile chip
	// would write it; the engine moves on.
	void write_back(uint16_t length, uint16_t flags);
	// The engines' current descriptors as the status registers report
	// them, set as a hostile chip would.
	void set_rx_current(uint32_t index);
	void set_tx_current(uint32_t index);
	void transmit();
	void raise(uint32_t bits);

	bool dma_read(uint32_t window_address, void* out, size_t length);
	bool dma_write(uint32_t window_address, const void* in, size_t length);

private:
	void core_reset();
	void update_status();
	void mdio_frame(uint32_t value);
	bool rx_descriptor(uint32_t* buffer, uint32_t* length);
	void rx_advance(bool eot);
	bool rx_eot = false;
};

} // namespace hw_test

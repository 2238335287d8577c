// The configuration-space side of a Broadcom gigabit controller on the
// fake PCI bus: the register window (offset at 0x78, value at 0x80), the
// chip-memory window (0x7C, 0x84), the two mailbox dwords (0x9C, 0xA4),
// the chip id in 0x68 and the product-id registers, and a memory BAR whose
// mailbox block is memory-mapped.  Registers and chip memory are sparse
// (unset words read 0).
//
// Assumed where the chip's behaviour is not described: a write of the
// window's offset or address fills the data dword at once with the value
// there; an EEPROM command (register 0x6838 written with bit 31) completes
// as it is written, unless `eeprom_sticks` (then a command clears bit 30
// and nothing sets it), with bit 30 set and the four
// bytes at the command's offset (bits 15-0) in register 0x683C, the first
// byte in bits 31-24.
//
// The rest of the chip, as far as the driver's reset, PHY and data path
// reach it, assumed likewise:
// - registers are plain words (an enable bit reads back as written, so an
//   engine stops or starts at once), except the buffer manager (0x4400)
//   whose enable bit stays clear while `manager_sticks`;
// - a write of 0x6804 with bit 0 resets the core: both data engines stop
//   and the boot code, unless `boot_silent`, answers a driver-state word
//   0x4B657654 (NIC memory 0xB50) with its complement at once;
// - the MDIO command register (0x44C) completes a frame as it is written
//   (unless `mdio_sticks`) on one clause-22 PHY at address `phy_address`;
//   the PHY's reset bit clears as written, its status shows `link` on
//   every read (no latching), register 0x19 reports 1000 full duplex while
//   the link is up, and the auxiliary-control shadows (register 0x18) and
//   DSP words (0x17 address, 0x15 data) are kept as written;
// - the receive engine runs while RX mode (0x468) bit 1 is set, the
//   transmit engine while TX mode (0x45C) bit 1 is; the TX engine sends at
//   each write of the TX producer mailbox; a received frame goes into the
//   next posted standard descriptor with a 4-byte frame check sequence of
//   zeros, is dropped when the descriptor's length does not allow it, and
//   gets a return entry that copies the standard descriptor (length, opaque)
//   with error word 0; every status-block update sets the updated bit;
// - the test-pattern channels of the PHY's DSP: with register 0x16 at 2
//   words written to 0x15 fill channel (0x17 >> 13)'s six-word pattern, with
//   0x16 at 0x802 reads of 0x15 give them back in order (the first word of
//   channel 0 wrong for the first `pattern_mismatches` read-backs), and the
//   macro busy bit (0x16 bit 12) is never set;
// - the MAC status register (0x404) shows `pcs_sync` in bit 0 and, while
//   the fibre partner sends configuration words, bit 2; a write clears its
//   event bits (all the others); the partner's word (0x448) is
//   `partner_ability`, plus the acknowledge bit (0x40) once the driver's
//   own word (0x444) carries an ability (0x2000); the partner falls silent
//   after `partner_silent_after` acknowledged words (0: never);
// - the firmware's event bit (0x6810 bit 14) clears as it is set, unless
//   `firmware_deaf`; a reset of revision 0x0C sets its boot-done bit
//   (0x5100 bit 26) unless `boot_silent`;
// - the DMA test engine (descriptor queued at 0x5C28 or 0x5C78) copies the
//   descriptor's length between host memory and NIC memory and marks its
//   completion register, corrupting the first word of the first
//   `dma_test_corrupt` host-bound copies;
// - the PHY's one-time-programmable word: with `otp` non-zero every command
//   (0x7504) is done at once (0x7508 bit 0) and register 0x7514 reads the
//   word's high half in bits 15-0 after 0x750C = 0xA0, its low half in bits
//   31-16 after 0x80; with `otp` 0 no command ever completes.
#pragma once

#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "harness/regfile.h"
#include <cstddef>
#include "platform/host/host_pci.h"

namespace hw_test {

struct bcmgb_model {
	static constexpr uint64_t BAR = 0xfe500000;

	// The memory BAR sits at BAR + 64 KiB times the slot and function,
	// `bar_length` long.
	bcmgb_model(uint16_t device, uint32_t busdevfn, uint32_t bar_length = 0x10000);
	// A chip as the lab and the data-path tests use it: device 0x1659
	// (chip id 0x4001, PCI Express), station address in the firmware's
	// mailbox, a link partner that advertises pause.
	static constexpr uint32_t LAB_BUSDEVFN = 0x58;	// slot 11
	explicit bcmgb_model(uint32_t busdevfn = LAB_BUSDEVFN);
	// What the lab chip adds to a device 0x1659 function.
	void lab_chip();
	~bcmgb_model();
	bcmgb_model(const bcmgb_model&) = delete;
	bcmgb_model& operator=(const bcmgb_model&) = delete;

	nimb::host_pci_function* fn = nullptr;
	register_file bar;
	std::map<uint32_t, uint32_t> reg, mem;
	std::vector<uint8_t> eeprom = std::vector<uint8_t>(0x400, 0);
	bool eeprom_sticks = false;
	// Configuration writes to the mailbox dwords: offset, value.
	std::vector<std::pair<uint32_t, uint32_t>> config_mailbox;

	void set_config32(uint32_t offset, uint32_t value);
	uint32_t config32(uint32_t offset) const;
	// A PCI Express capability with this link control, or PCI-X.
	void add_pcie(uint16_t link_control);
	void add_pcix();
	// A power-management capability; its offset.
	uint8_t add_pm(uint16_t pmcsr);

	// PHY.
	unsigned int phy_address = 1;
	uint32_t phy_id = 0x60008180;
	uint16_t phy[32] = {};
	bool link = true;
	uint16_t aux_status = 0x0700;	// 1000 full duplex
	uint16_t shadow[8] = {};
	std::map<uint16_t, uint16_t> dsp;
	uint16_t dsp_address = 0;
	unsigned int phy_resets = 0;
	// MDIO writes while `tracing`: register, value.
	std::vector<std::pair<unsigned int, uint16_t>> mdio_writes;

	// Test patterns.
	uint16_t pattern[4][6] = {};
	unsigned int pattern_mismatches = 0;
	// Fibre.
	bool pcs_sync = false;
	bool partner_configs = false;
	uint32_t partner_ability = 0xa000;	// full duplex, pause
	unsigned int partner_silent_after = 0;
	unsigned int partner_acks = 0;
	// Times the driver's configuration word went back to 0 after carrying
	// an ability: starts of the software autonegotiation.
	unsigned int autoneg_restarts = 0;
	unsigned int firmware_pauses = 0;

	// Behaviour a test asks for.
	bool firmware_deaf = false;
	bool mdio_sticks = false;
	bool boot_silent = false;
	bool manager_sticks = false;
	unsigned int dma_test_corrupt = 0;
	uint32_t otp = 0;

	unsigned int core_resets = 0;
	unsigned int dma_tests = 0;
	// Register writes through the window, in order, while `tracing`.
	bool tracing = true;
	std::vector<std::pair<uint32_t, uint32_t>> reg_writes;
	// Whether the window writes hold these in this order (others between).
	bool writes_have(const std::vector<std::pair<uint32_t, uint32_t>>& wanted) const;

	// Data path.
	uint8_t mac[6] = { 0x00, 0x10, 0x18, 0x59, 0x40, 0x01 };
	uint32_t std_producer = 0, std_consumer = 0;
	uint32_t ret_producer = 0, ret_consumer = 0;
	uint32_t tx_consumer = 0;
	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	uint32_t rx_dropped = 0;
	bool rx_on() const;
	bool tx_on() const;
	// A frame from the wire: false while nothing is posted or the return
	// ring is full.
	bool receive(const std::vector<uint8_t>& frame);
	// The cable: the PHY's link and the status block's link-change bit.
	void set_link(bool up);
	// As a hostile chip: a raw return entry (taking the next posted
	// buffer's descriptor unless `opaque` is given), or raw status-block
	// indices.
	void write_return(uint32_t length, uint32_t error, int64_t opaque = -1);
	void set_status_indices(uint16_t rx_return_producer, uint16_t tx_consumer);
	void transmit();
	bool dma_read(uint64_t address, void* out, size_t length);
	bool dma_write(uint64_t address, const void* in, size_t length);

private:
	static void written(void* context, uint32_t offset, unsigned int width, uint32_t value);
	void written(uint32_t offset);
	void reg_written(uint32_t address, uint32_t value);
	void mdio(uint32_t command);
	uint16_t phy_read(unsigned int reg);
	void phy_write(unsigned int reg, uint16_t value);
	void dma_test(bool to_device);
	void core_reset();
	uint32_t reg_read(uint32_t address);
	uint16_t dsp_control = 0;
	unsigned int pattern_index = 0;
	bool sent_ability = false;
	uint64_t reg64(uint32_t high) { return uint64_t{ reg[high] } << 32 | reg[high + 4]; }
	uint64_t mem64(uint32_t high) { return uint64_t{ mem[high] } << 32 | mem[high + 4]; }
	void status_update(uint32_t set_bits);
};

} // namespace hw_test

// A register-level Realtek Ethernet chip of each generation on the fake PCI
// bus: the plain RTL8139 with its 8 KiB receive ring buffer and four
// transmit slots, the RTL8139 with descriptor rings (transmit poll at
// 0xd9) and the RTL8169 family (transmit poll at 0x38, PHY access at 0x60,
// PHY status at 0x6c).  Registers sit in a 256-byte memory BAR; the
// three-wire EEPROM hangs on 0x50's line bits.  The chip walks its
// descriptor rings as hardware does, back to the first descriptor only
// after one marked end of ring.
//
// Checked on every write (a wrong one is noted in `wrong`): the command
// register takes only reset, receiver-and-transmitter on, or off; the
// multicast filter all ones; the transmit configuration only its burst
// bits added; the receive configuration its old value with bits 8-15 and
// 24 cleared, OR 0xe78f; the mask 0x2f or 0; the EEPROM control 0x80 with
// line bits, or 0; the PHY access word's layout; the receive maximum 1526;
// the descriptor-mode command register its old value with 0x1b set; a ring
// address high half before low; the transmit poll 0x40 at the generation's
// register; legacy transmit status the length with the early-transmit
// threshold 8, the length at least 60; every descriptor the driver hands
// over (flags, unused word zero, receive length 1526).
// Not checked: the interrupt status acknowledgements (any bits may be
// written back), the order of the two zeroed ring halves at close, and
// the legacy current-read pointer beyond the offset it sets.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "harness/line_models.h"
#include "harness/regfile.h"
#include "platform/host/host_pci.h"

namespace hw_test {

struct realtek_model {
	enum class generation { legacy, cplus, gigabit };

	// Registers, by offset in the 256-byte window.
	static constexpr uint32_t IDR0 = 0x00, MAR0 = 0x08, MAR4 = 0x0c, TSD0 = 0x10, TSAD0 = 0x20, TNPDS = 0x20,
				  RBSTART = 0x30, CR = 0x37, CAPR = 0x38, TPPOLL_GIGABIT = 0x38, IMR = 0x3c, ISR = 0x3e,
				  TCR = 0x40, RCR = 0x44, EECR = 0x50, CONFIG1 = 0x52, MSR = 0x58, PHYAR = 0x60,
				  PHYSTATUS = 0x6c, TPPOLL_CPLUS = 0xd9, RMS = 0xda, CPCR = 0xe0, RDSAR = 0xe4;
	// Command register bits.
	static constexpr uint8_t CR_RESET = 0x10, CR_RX_ON = 0x08, CR_TX_ON = 0x04, CR_BUFFER_EMPTY = 0x01;
	// Interrupt status bits.
	static constexpr uint16_t ISR_RX_OK = 0x01, ISR_RX_ERROR = 0x02, ISR_TX_OK = 0x04, ISR_LINK = 0x20;
	// Descriptor flags (bytes 2-3).
	static constexpr uint16_t DESC_OWN = 0x8000, DESC_EOR = 0x4000, DESC_FIRST = 0x2000, DESC_LAST = 0x1000,
				  DESC_ERROR = 0x0020;
	static constexpr size_t RING_BUFFER = 8192, RING_PADDING = 2038, RX_BUFFER = 1526;
	// Receive descriptors the driver posts: 64, not four, so that the
	// chip meets a full ring during a TCP window's burst (the chips take up
	// to 1024); the last one carries the end-of-ring bit.
	static constexpr uint32_t RX_RING = 64;
	static constexpr uint16_t EEPROM_VALID = 0x8129;
	static constexpr uint64_t BAR = 0xfebf0000;

	// Device addresses are windows of the low DMA device (low_dma.h) or,
	// where none holds them, host addresses moved up by `dma_offset`.
	realtek_model(generation kind, uint16_t device, uint32_t busdevfn, uint64_t dma_offset);
	realtek_model(const realtek_model&) = delete;
	realtek_model& operator=(const realtek_model&) = delete;

	generation kind;
	uint64_t dma_offset;
	register_file regs;
	nimb::host_pci_function* fn = nullptr;
	eeprom3w_model eeprom;
	uint16_t phy[32] = {};
	std::vector<uint32_t> phy_writes;	// register << 16 | value

	// Behaviour a test asks for.
	bool phy_stuck = false;	 // the PHY access flag never changes
	bool hold_tx = false;	 // the transmitter takes nothing

	unsigned int tx_cur = 0, rx_cur = 0;
	uint32_t legacy_read = 0, legacy_write = 0;
	std::vector<std::vector<uint8_t>> sent;
	uint32_t dma_faults = 0;
	std::vector<std::string> wrong;

	void raise(uint16_t bits);
	// The cable, in the generation's link bit, with a link event.
	void set_link(bool up);
	void transmit();
	// A frame (its CRC added by the chip) into the next receive descriptor.
	bool receive_ring(const std::vector<uint8_t>& frame);
	// Raw length and flags at the next receive descriptor, as a hostile
	// chip would write them.
	void write_back(uint16_t length, uint16_t flags);
	// A header and a frame at the legacy write offset, the frame running on
	// into the padding where it passes the end; a negative length is the
	// frame's own plus the CRC.  False when the ring has no room before
	// what the driver has not read.
	bool receive_legacy(const std::vector<uint8_t>& frame, uint16_t status = 1, int length = -1);
	bool legacy_empty() const { return legacy_read == legacy_write; }
	// Where the chip thinks the next descriptor is, on the host; null and a
	// fault when the driver does not hold that memory.
	uint8_t* descriptor(uint32_t ring_register, unsigned int slot);
	// The chip's answer to a register read (false: the register's value).
	bool read(uint32_t offset, uint64_t* value);

private:
	uint32_t last_rcr = 0, last_tcr = 0, last_cpcr = 0;
	bool high_half_written[2] = {};
	void written(uint32_t offset, uint32_t value);
	void note(const std::string& what);
	uint8_t* buffer(uint64_t address, size_t length);
	uint8_t* ring_buffer();
	void check_tx_descriptor(const uint8_t* d, unsigned int slot);
};

} // namespace hw_test

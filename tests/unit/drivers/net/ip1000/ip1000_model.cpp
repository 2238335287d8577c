/*
 * Plays the chip's side of the registers and descriptor chains that the driver works with.
 * Register writes reach the on_write hook, which starts transmission, resets, EEPROM reads and PHY
 * line changes, while on_read supplies values that depend on live state. transmit() walks from
 * tx_cur, and receive() and write_back() fill the descriptor at rx_cur; they report to the driver
 * through status bits in ISR. Writing a list register reloads the matching pointer, so the lists
 * must be written before traffic can flow.
 */
#include "ip1000_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "drivers/net/mii.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t DMA_CTRL = 0x00, TX_LIST = 0x10, RX_LIST = 0x1c, ASIC = 0x30, EE_DATA = 0x48, EE_CTRL = 0x4a,
		   ISR = 0x5e, TX_STATUS = 0x60, MAC_CTRL = 0x6c, PHY_CTRL = 0x76, RX_MODE = 0x88;
constexpr uint32_t RESET_BUSY = 1u << 26;
constexpr uint8_t DONE = 0x80;
// Bounds one walk of the chain. A ring normally ends the walk sooner, at a descriptor whose byte
// 11 is already DONE.
constexpr unsigned int CHAIN_MAX = 64;

std::vector<reg_def> ip1000_regs(bool phy_quirk) {
	uint64_t asic = phy_quirk ? 0x40 : 0;
	return {
		{ DMA_CTRL, 2 }, { TX_LIST, 4 }, { TX_LIST + 4, 4 }, { RX_LIST, 4 }, { RX_LIST + 4, 4 },
		{ ASIC, 4, asic, ~uint64_t{RESET_BUSY | 0x40}, 0, 0, RESET_BUSY, 2 }, { EE_DATA, 2, 0, 0 },
		{ EE_CTRL, 2, 0, 0x7fff, 0, 0, 0x8000, 1 }, { ISR, 2, 0, 0, 0xffff }, { TX_STATUS, 4 },
		{ MAC_CTRL, 4 }, { PHY_CTRL, 1, 0, 0x07 }, { RX_MODE, 2 },
	};
}

} // namespace

ip1000_model::ip1000_model(bool phy_quirk) : regs(ip1000_regs(phy_quirk)) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 8, 0), 0x13f0, 0x1023, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 1, BAR, 512);
	regs.map_memory(512);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), 512);
	// Each word holds two address bytes, the lower one first: 0x00 and 0x0e become 0x0e00 in word
	// 0x10.
	for (unsigned int i = 0; i < 3; i++)
		eeprom[0x10 + i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
	phy.regs[1] = 0x796d;
	phy.regs[2] = 0x0243;
	phy.regs[3] = 0x0c54;
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		switch (offset) {
		case DMA_CTRL:
			if (value & 0x1000)
				transmit();
			if (value & 0x0010)
				rx_polls++;
			break;
		case ASIC:
			// Every bit of the pattern must be set to start a reset; other writes just change the
			// register.
			if ((value & 0x00f90000) == 0x00f90000) {
				regs.poke(ASIC, regs.peek(ASIC) | RESET_BUSY);
				reset();
			}
			break;
		case EE_CTRL:
			if (value & 0x0200) {
				regs.poke(EE_DATA, eeprom[value & 0x1f]);
				regs.poke(EE_CTRL, regs.peek(EE_CTRL) | 0x8000);
			}
			break;
		case MAC_CTRL:
			// With a stuck reset, writing zero does not stop units that are running, so a test can
			// see traffic after a close.
			units_on = value != 0 || (reset_sticks && units_on);
			break;
		case PHY_CTRL:
			phy.set(nimb::MII_BIT_DRIVE, value & 0x04);
			phy.set(nimb::MII_BIT_MDIO, value & 0x02);
			phy.set(nimb::MII_BIT_MDC, value & 0x01);
			break;
		// Either half reloads the whole pointer, so the halves may be written in any order; the
		// address is complete after the second.
		case TX_LIST:
		case TX_LIST + 4:
			tx_cur = regs.peek(TX_LIST) | regs.peek(TX_LIST + 4) << 32;
			break;
		case RX_LIST:
		case RX_LIST + 4:
			rx_cur = regs.peek(RX_LIST) | regs.peek(RX_LIST + 4) << 32;
			break;
		default:
			break;
		}
	};
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		switch (offset) {
		case ASIC:
			if (!reset_sticks)
				return false;
			*value = regs.peek(ASIC) | RESET_BUSY;
			return true;
		case EE_CTRL:
			if (!eeprom_sticks)
				return false;
			*value = regs.peek(EE_CTRL) | 0x8000;
			return true;
		case TX_STATUS:
			regs.poke(ISR, regs.peek(ISR) & ~0x0004u);
			return false;
		// Bit 1 comes from the PHY's side of the MDIO line, not from the value last written, which
		// lets the driver shift in register data.
		case PHY_CTRL:
			*value = (regs.peek(PHY_CTRL) & 0x05) | (phy.get(nimb::MII_BIT_MDIO) ? 0x02 : 0) | (link ? 0x40 : 0);
			return true;
		default:
			return false;
		}
	};
}

void ip1000_model::reset() {
	resets++;
	if (reset_sticks)
		return;
	units_on = false;
	regs.poke(MAC_CTRL, 0);
	regs.poke(ISR, 0);
}

void ip1000_model::raise(uint16_t bits) { regs.poke(ISR, regs.peek(ISR) | bits); }

void ip1000_model::set_link(bool up) {
	link = up;
	raise(0x0100);
}

bool ip1000_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool ip1000_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void ip1000_model::transmit() {
	for (unsigned int n = 0; n < CHAIN_MAX && units_on && !hold_tx && tx_cur; n++) {
		uint8_t d[32];
		if (!dma_read(tx_cur, d, sizeof(d)))
			return;
		// Exactly 1 means handed to the chip; a finished or unused descriptor ends the walk.
		if (d[11] != 1)
			return;
		uint64_t next, buffer;
		std::memcpy(&next, d, 8);
		std::memcpy(&buffer, d + 16, 8);
		// The top 16 bits of the buffer word are the length and the low 48 the address, so 0x0040
		// on top means 64 bytes.
		std::vector<uint8_t> frame(buffer >> 48);
		if (!frame.empty() && !dma_read(buffer & 0xffffffffffffull, frame.data(), frame.size()))
			return;
		sent.push_back(frame);
		uint8_t done = DONE;
		dma_write(tx_cur + 11, &done, 1);
		if (!tx_silent)
			raise(0x0004);
		tx_cur = next;
	}
}

// False means there was no running unit or free descriptor. An oversized frame returns true, yet
// writes nothing and raises no status.
bool ip1000_model::receive(const std::vector<uint8_t>& frame) {
	if (!units_on || !rx_cur)
		return false;
	uint8_t d[32];
	if (!dma_read(rx_cur, d, sizeof(d)) || (d[11] & DONE))
		return false;
	uint64_t buffer;
	std::memcpy(&buffer, d + 16, 8);
	if (frame.size() > (buffer >> 48))
		return true;
	dma_write(buffer & 0xffffffffffffull, frame.data(), frame.size());
	write_back(static_cast<uint16_t>(frame.size()), 0);
	return true;
}

void ip1000_model::write_back(uint16_t length, uint8_t errors) {
	uint8_t d[32];
	if (!dma_read(rx_cur, d, sizeof(d)))
		return;
	uint64_t next;
	std::memcpy(&next, d, 8);
	// These bytes land at offsets 8 to 11, so DONE falls on byte 11. A length of 1515 (0x05eb) is
	// stored as 0xeb, 0x05.
	uint8_t tail[4] = { static_cast<uint8_t>(length), static_cast<uint8_t>(length >> 8), errors, DONE };
	dma_write(rx_cur + 8, tail, sizeof(tail));
	raise(0x0400);
	rx_cur = next;
}

} // namespace hw_test

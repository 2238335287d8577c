/*
 * Plays the chip's side of the driver tests: register writes run the model's actions at once,
 * inside the driver's own store. Ring address writes set tx_cur and rx_cur, and a transmit kick
 * walks owned descriptors from tx_cur, collecting frames in `sent`. Incoming frames enter when a
 * test calls receive(), which fills the descriptor at rx_cur and finishes through write_back().
 * Both directions raise event bits that wait in MISR for the driver's poll. Ring addresses must be
 * written and MCR0 set before either direction moves a frame.
 */
#include "r6040_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t MCR0 = 0x00, MCR1 = 0x04, MTPR = 0x14, MRBSR = 0x18, MMDIO = 0x20, MMRD = 0x24, MMWD = 0x28,
		   MTDSA = 0x2c, MRDSA = 0x34, MISR = 0x3c, MIER = 0x40, MID0 = 0x68, PHYCFG = 0x88, TAIL = 0xac;
constexpr uint16_t OWN = 0x8000, RX_OK = 0x4000;
// Limits one transmit pass to 64 descriptors, even if the chain keeps leading to owned ones.
constexpr unsigned int CHAIN_MAX = 64;

std::vector<reg_def> r6040_regs() {
	std::vector<reg_def> defs = {
		{ MCR0, 2 }, { MCR1, 2, 0, 0xffff, 0, 0, 1, 1 }, { MTPR, 2 }, { MRBSR, 2 }, { MMDIO, 2 }, { MMRD, 2, 0, 0 },
		{ MMWD, 2 }, { MTDSA, 2 }, { MTDSA + 4, 2 }, { MRDSA, 2 }, { MRDSA + 4, 2 },
		{ MISR, 2, 0, 0, 0, 0xffff }, { MIER, 2 }, { MID0, 2 }, { MID0 + 2, 2 }, { MID0 + 4, 2 }, { PHYCFG, 2 },
		{ TAIL, 2 },
	};
	return defs;
}

} // namespace

r6040_model::r6040_model() : regs(r6040_regs()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 7, 0), 0x17f3, 0x6040, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 1, BAR, 256);
	regs.map_memory(256);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), 256);
	phy[0] = 0x1000;
	// Bit 0x0004, the link bit set_link() changes, is already set here, so the link starts up.
	phy[1] = 0x782d;
	phy[2] = 0x0193;
	phy[3] = 0xb800;
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		switch (offset) {
		case MCR0:
			if (value)
				units_on = true;
			else if (!reset_sticks)
				units_on = false;
			break;
		case MCR1:
			if (value & 1)
				reset();
			break;
		case MTPR:
			if (value & 1)
				transmit();
			break;
		case MMDIO:
			mdio_command(static_cast<uint16_t>(value));
			break;
		// Either half reloads the position from both registers, so the order of the halves does
		// not matter; the address is complete after the second.
		case MTDSA:
		case MTDSA + 4:
			tx_cur = tx_ring();
			break;
		case MRDSA:
		case MRDSA + 4:
			rx_cur = rx_ring();
			break;
		default:
			break;
		}
	};
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		if (offset != MCR1 || !reset_sticks)
			return false;
		*value = regs.peek(MCR1) | 1;
		return true;
	};
	for (unsigned int i = 0; i < 3; i++)
		regs.poke(MID0 + 2 * i, mac[2 * i] | mac[2 * i + 1] << 8);
}

void r6040_model::reset() {
	resets++;
	if (reset_sticks)
		return;
	// The ring registers and the units' positions survive a reset; only the run state, pending
	// events and interrupt mask are cleared.
	units_on = false;
	regs.poke(MCR0, 0);
	regs.poke(MISR, 0);
	regs.poke(MIER, 0);
}

bool r6040_model::running() const { return units_on; }

uint32_t r6040_model::tx_ring() const {
	return static_cast<uint32_t>(regs.peek(MTDSA) | regs.peek(MTDSA + 4) << 16);
}

uint32_t r6040_model::rx_ring() const {
	return static_cast<uint32_t>(regs.peek(MRDSA) | regs.peek(MRDSA + 4) << 16);
}

void r6040_model::raise(uint16_t bits) { regs.poke(MISR, regs.peek(MISR) | bits); }

void r6040_model::set_link(bool up) {
	phy[1] = static_cast<uint16_t>(up ? phy[1] | 0x0004 : phy[1] & ~0x0004);
	raise(0x0200);
}

void r6040_model::mdio_command(uint16_t value) {
	// For example 0x2502 reads register 2 of the PHY at address 5.
	unsigned int address = (value >> 8) & 0x1f, reg = value & 0x1f;
	if (mdio_sticks)
		return;
	if (value & 0x2000) {
		uint16_t data = 0xffff;
		if (address == phy_address) {
			// The value is taken before the reset bit is cleared, so the first read still shows
			// the reset and the next one shows it done.
			data = phy[reg];
			if (reg == 0 && !phy_reset_sticks)
				phy[0] = static_cast<uint16_t>(phy[0] & ~0x8000);
		}
		regs.poke(MMRD, data);
	}
	if ((value & 0x4000) && address == phy_address)
		phy[reg] = static_cast<uint16_t>(regs.peek(MMWD));
	regs.poke(MMDIO, value & ~0x6000u);
}

bool r6040_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool r6040_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void r6040_model::transmit() {
	for (unsigned int n = 0; n < CHAIN_MAX && running() && !hold_tx && tx_cur; n++) {
		uint8_t d[16];
		if (!dma_read(tx_cur, d, sizeof(d)))
			return;
		uint16_t status, length;
		uint32_t buffer, next;
		std::memcpy(&status, d, 2);
		std::memcpy(&length, d + 2, 2);
		std::memcpy(&buffer, d + 4, 4);
		std::memcpy(&next, d + 8, 4);
		// tx_cur stays on a descriptor that is not owned, so the next kick resumes there.
		if (!(status & OWN))
			return;
		std::vector<uint8_t> frame(length);
		if (!frame.empty() && !dma_read(buffer, frame.data(), frame.size()))
			return;
		sent.push_back(frame);
		status = 0;
		dma_write(tx_cur, &status, 2);
		raise(0x0010);
		tx_cur = next;
	}
}

bool r6040_model::receive(const std::vector<uint8_t>& frame) {
	if (!running() || !rx_cur)
		return false;
	uint8_t d[16];
	if (!dma_read(rx_cur, d, sizeof(d)))
		return false;
	uint16_t status, length;
	uint32_t buffer;
	std::memcpy(&status, d, 2);
	std::memcpy(&length, d + 2, 2);
	std::memcpy(&buffer, d + 4, 4);
	if (!(status & OWN))
		return false;
	// Too long for the buffer: the frame is dropped without a write-back, yet the result is true
	// because a descriptor was available. With a length of 1522, a 1518-byte frame just fits.
	if (frame.size() + 4 > length)
		return true;
	uint8_t crc[4] = { 0x12, 0x34, 0x56, 0x78 };
	dma_write(buffer, frame.data(), frame.size());
	dma_write(buffer + frame.size(), crc, 4);
	write_back(RX_OK, static_cast<uint16_t>(frame.size() + 4));
	return true;
}

void r6040_model::write_back(uint16_t status, uint16_t length) {
	uint8_t d[16];
	if (!dma_read(rx_cur, d, sizeof(d)))
		return;
	uint32_t next;
	std::memcpy(&next, d + 8, 4);
	// The length goes in before the status, since the status write is what gives the descriptor
	// back to the driver.
	dma_write(rx_cur + 2, &length, 2);
	dma_write(rx_cur, &status, 2);
	raise(0x0001);
	rx_cur = next;
}

} // namespace hw_test

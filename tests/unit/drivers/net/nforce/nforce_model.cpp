/*
 * Acts out the MAC behind a register file: a write hook turns register writes into transmits, MDIO
 * commands, unit starts and resets, and a read hook lays live state over stored values. Transmit
 * and receive each walk a descriptor ring in host memory by DMA from their own slot index, which a
 * write to the ring's address register puts back to 0. They take a descriptor only while its bit
 * 31 is set, and hand it back with the bit clear. Events collect in register 0 through raise(), so
 * a driver must write the ring addresses and sizes before it starts the units.
 */
#include "nforce_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

// OWN belongs to a descriptor's second word, STOP to the control registers 0x084 and 0x094, where
// it overrides the run bit.
constexpr uint32_t OWN = 0x80000000, STOP = 0x1000000;

std::vector<reg_def> nforce_regs() {
	std::vector<reg_def> defs;
	static constexpr uint32_t PLAIN[] = { 0x004, 0x008, 0x00c, 0x034, 0x080, 0x084, 0x088, 0x08c, 0x090, 0x094,
		0x098, 0x09c, 0x0a0, 0x0a4, 0x0a8, 0x0ac, 0x0b0, 0x0b4, 0x0b8, 0x0bc, 0x0c0, 0x100, 0x104, 0x108, 0x10c,
		0x110, 0x13c, 0x144, 0x170, 0x174, 0x184, 0x188, 0x18c, 0x190, 0x194, 0x200, 0x204, 0x208, 0x26c,
		0x278, 0x300, 0x600 };
	for (uint32_t offset : PLAIN)
		defs.push_back({ offset, 4 });
	defs.push_back({ 0x000, 4, 0, 0, 0x83ff });
	defs.push_back({ 0x130, 4, 0x80000000, 0 });
	defs.push_back({ 0x180, 4, 0, 0, 0xf });
	return defs;
}

} // namespace

nforce_model::nforce_model(uint16_t device_id, uint64_t bar_size, bool correct_order)
	: regs(nforce_regs()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 10, 0), 0x10de, device_id, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR + SIZE, 256);
	nimb::host_pci_set_bar(fn, 1, BAR, bar_size);
	regs.map_memory(SIZE);
	// The mapping keeps SIZE bytes whatever `bar_size` the BAR declares.
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), SIZE);
	// A generic gigabit-less PHY (no identifier the driver treats apart).
	phy[0] = 0x1000;
	// The cable is in, the partner offering 10/100 and pause.
	phy[1] = 0x786d;
	phy[5] = 0x0de1;
	phy[2] = 0x0022;
	phy[3] = 0x1619;
	phy[4] = 0x01e1;
	store_mac(correct_order);
	// Both hooks capture `this`, so a copied model would still act on the first one; copying is
	// deleted in the header.
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		uint32_t v = static_cast<uint32_t>(value);
		switch (offset) {
		case 0x034:
			if (v == 0xf3) {
				mac_resets++;
				regs.poke(0x0a8, 0);
				regs.poke(0x0ac, 0);
				regs.poke(0x10c, 0);
			}
			break;
		case 0x084:
		case 0x094:
			control_written(offset, v);
			break;
		case 0x100:
			tx_index = 0;
			break;
		case 0x104:
			rx_index = 0;
			break;
		case 0x144:
			if (v == 1)
				transmit();
			break;
		case 0x190:
			mdio_command(v);
			break;
		default:
			break;
		}
	};
	// Worked out at each read and not stored, so bit 0 of 0x088 and 0x098 follows `tx_on` and
	// `rx_on` at once.
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		switch (offset) {
		case 0x084:
			*value = mgmt_holds_sema ? regs.peek(0x084) | 0x0f00 : regs.peek(0x084);
			return true;
		case 0x088:
			*value = (regs.peek(0x088) & ~1ull) | (tx_on ? 1 : 0);
			return true;
		case 0x098:
			*value = (regs.peek(0x098) & ~1ull) | (rx_on ? 1 : 0);
			return true;
		default:
			return false;
		}
	};
}

void nforce_model::set_management(bool holds_sema) {
	mgmt_present = true;
	mgmt_holds_sema = holds_sema;
	// Must match the stored register, or the first request toggle would be judged against a stale
	// bit 20.
	last_084 = 0x40040000;
	regs.poke(0x084, last_084);
}

// For 00:04:4b:12:34:56 the correct order stores 0x124b0400 and 0x5634, the reversed one
// 0x4b123456 and 0x0004.
void nforce_model::store_mac(bool correct_order) {
	const uint8_t* m = mac;
	if (correct_order) {
		regs.poke(0x0a8, m[0] | m[1] << 8 | m[2] << 16 | static_cast<uint32_t>(m[3]) << 24);
		regs.poke(0x0ac, m[4] | m[5] << 8);
	} else {
		regs.poke(0x0a8, m[5] | m[4] << 8 | m[3] << 16 | static_cast<uint32_t>(m[2]) << 24);
		regs.poke(0x0ac, m[1] | m[0] << 8);
	}
}

void nforce_model::control_written(uint32_t offset, uint32_t v) {
	bool on = (v & 1) && !(v & STOP);
	bool& unit = offset == 0x084 ? tx_on : rx_on;
	// With `stop_sticks` a start still takes effect and only a stop is ignored.
	if (on || !stop_sticks)
		unit = on;
	if (offset != 0x084)
		return;
	uint32_t stored = v;
	// A change of bit 20 since the last stored word is a request. After 0x40040000, writing
	// 0x40140000 stores 0x40150000, or 0x40170000 with `mgmt_error`.
	if (mgmt_present && ((v ^ last_084) & 0x100000)) {
		stored ^= 0x10000;
		if (mgmt_error)
			stored |= 0x20000;
	}
	stored |= mgmt_present ? 0x40040000u : 0;
	last_084 = stored;
	regs.poke(0x084, stored);
}

void nforce_model::raise(uint32_t bits) { regs.poke(0x000, regs.peek(0x000) | bits); }

// Down turns a status of 0x786d into 0x7849 and clears the partner's word. The event is raised
// even if the state did not change.
void nforce_model::set_link(bool up, uint16_t partner) {
	phy[1] = static_cast<uint16_t>(up ? phy[1] | 0x0024 : phy[1] & ~0x0024);
	phy[5] = up ? partner : 0;
	raise(0x40);
}

void nforce_model::mdio_command(uint32_t value) {
	if (mdio_sticks) {
		regs.poke(0x190, value | 0x8000);
		return;
	}
	// Bits 9-5 are the PHY address, 4-0 the register, and bit 10 marks a write: 0x421 writes
	// register 1 of PHY 1. The data must already be in 0x194. A `second_phy` of -1 matches no
	// address.
	unsigned int address = (value >> 5) & 0x1f, reg = value & 0x1f;
	bool present = address == phy_address || static_cast<int>(address) == second_phy;
	if (value & 0x400) {
		if (present) {
			uint16_t data = static_cast<uint16_t>(regs.peek(0x194));
			phy_writes.emplace_back(reg, data);
			phy[reg] = reg == 0 ? static_cast<uint16_t>(data & ~0x8000) : data;
		}
	} else {
		regs.poke(0x194, present ? phy[reg] : 0xffff);
	}
	regs.poke(0x190, value & ~0x8000u);
}

bool nforce_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool nforce_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void nforce_model::transmit() {
	// The low half of 0x108 holds the transmit count less one, the high half the receive count
	// less one; the length in a transmit descriptor is also one less than the frame's.
	unsigned int count = (reg32(0x108) & 0xffff) + 1;
	for (unsigned int n = 0; n < count && tx_on && !hold_tx; n++) {
		uint32_t address = reg32(0x100) + 8 * tx_index, d[2];
		if (!dma_read(address, d, sizeof(d)) || !(d[1] & OWN))
			return;
		last_tx_word = d[1];
		std::vector<uint8_t> frame((d[1] & 0xffff) + 1);
		if (!dma_read(d[0], frame.data(), frame.size()))
			return;
		if (frame.size() < 60)
			frame.resize(60, 0);
		sent.push_back(frame);
		d[1] &= ~OWN;
		// Only the second word goes back, so the buffer address in the descriptor survives.
		dma_write(address + 4, &d[1], 4);
		tx_index = (tx_index + 1) % count;
		raise(0x10);
	}
}

bool nforce_model::receive(const std::vector<uint8_t>& frame) {
	if (!rx_on)
		return false;
	unsigned int count = (reg32(0x108) >> 16) + 1;
	uint32_t address = reg32(0x104) + 8 * rx_index, d[2];
	if (!dma_read(address, d, sizeof(d)) || !(d[1] & OWN))
		return false;
	// The frame is written before the word that hands the descriptor back. A frame too long raises
	// nothing and leaves the descriptor owned, yet the slot moves on and the result is true.
	if (frame.size() <= (d[1] & 0xffff)) {
		dma_write(d[0], frame.data(), frame.size());
		d[1] = static_cast<uint32_t>(frame.size());
		dma_write(address + 4, &d[1], 4);
		raise(0x01);
	}
	rx_index = (rx_index + 1) % count;
	return true;
}

// Checks neither `rx_on` nor ownership, so a test can place any word at the slot.
void nforce_model::write_back(uint32_t word) {
	unsigned int count = (reg32(0x108) >> 16) + 1;
	dma_write(reg32(0x104) + 8 * rx_index + 4, &word, 4);
	rx_index = (rx_index + 1) % count;
	raise(0x01);
}

} // namespace hw_test

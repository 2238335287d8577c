/*
 * Simulates the chip behind a 256-byte register window. Register hooks turn the driver's writes
 * into model state: control bits, ring positions, receive credit and PHY commands. The transmit
 * and receive paths then walk the descriptor rings in DMA memory from the bases and counts the
 * driver programmed, and hand a descriptor back by writing its status with the own bit clear. Ring
 * bases have to be written before credit is given, because a new base restarts the position. The
 * sticking flags make single steps never finish.
 */
#include "vt6122_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t RCR = 0x06, CR0S = 0x08, CR1S = 0x09, CR3S = 0x0b, CR0C = 0x0c, CR3C = 0x0f, ISR = 0x24,
		   IMR0 = 0x28, IMR1 = 0x29, TXQ = 0x30, RXQ = 0x32, RXRING = 0x38, TXRING = 0x40, RXCOUNT = 0x50,
		   TXCOUNT = 0x52, RESIDUE = 0x5e, MIISR = 0x6d, PHYSR = 0x6e, MIICR = 0x70, MIIAD = 0x71,
		   MIIDATA = 0x72, CFGA = 0x78, CFGD = 0x83, EEPROM = 0x93;
constexpr uint32_t OWN = 0x80000000u, RX_OK = 0x8000;
constexpr size_t RX_BUFFER = 1536;

std::vector<reg_def> vt6122_regs() {
	std::vector<reg_def> defs;
	for (uint32_t i = 0; i < 6; i++)
		defs.push_back({ i, 1 });
	for (uint32_t r : { RCR, CR0S, CR1S, CR3S, CR0C, CR3C, IMR0, IMR1, MIISR, PHYSR, MIICR, MIIAD, CFGA, CFGD,
		     EEPROM })
		defs.push_back({ r, 1 });
	defs.push_back({ ISR, 2, 0, 0, 0xffff });
	for (uint32_t r : { TXQ, RXQ, RXCOUNT, TXCOUNT, RESIDUE, MIIDATA })
		defs.push_back({ r, 2 });
	defs.push_back({ RXRING, 4 });
	defs.push_back({ TXRING, 4 });
	return defs;
}

} // namespace

vt6122_model::vt6122_model() : regs(vt6122_regs()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 10, 0), 0x1106, 0x3119, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, 256);
	regs.map_memory(256);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), 256);
	phy[0] = 0x1000;
	phy[1] = 0x7949;
	phy[2] = 0x0143;
	phy[3] = 0xbc40;
	regs.poke(CFGA, 0x01);
	regs.poke(CFGD, 0x03);
	regs.poke(MIISR, 0x80);
	show_link();
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		switch (offset) {
		// 0x08 sets bits and 0x0c clears them, and both read back the same cr0. Writing 0x0d to
		// the first and then 0x0c to the second leaves 0x01.
		case CR0S:
			// A chip whose reset sticks does not stop either.
			cr0 = static_cast<uint8_t>(cr0 | (value & (reset_sticks ? ~0x02u : ~0u)));
			regs.poke(CR0S, cr0);
			regs.poke(CR0C, cr0);
			break;
		case CR0C:
			cr0 = static_cast<uint8_t>(cr0 & ~(value & (reset_sticks ? ~0x0cu : ~0u)));
			regs.poke(CR0S, cr0);
			regs.poke(CR0C, cr0);
			break;
		case CR1S:
			if (value & 0x80)
				reset();
			break;
		case CR3S:
		case CR3C: {
			// The old value is taken from the twin register, which this write did not touch.
			uint64_t cr3 = regs.peek(offset == CR3S ? CR3C : CR3S);
			cr3 = offset == CR3S ? cr3 | value : cr3 & ~value;
			regs.poke(CR3S, cr3);
			regs.poke(CR3C, cr3);
			break;
		}
		case TXQ:
			if (value & 0x04) {
				// The wake bit clears itself, and the frames go out before the driver's write
				// returns.
				regs.poke(TXQ, value & ~0x04u);
				transmit();
			}
			break;
		case RXRING:
			// Credit from an earlier ring must not carry over to new descriptors.
			rx_index = 0;
			rx_credit = 0;
			break;
		case TXRING:
			tx_index = 0;
			break;
		case RESIDUE:
			rx_credit += static_cast<uint32_t>(value);
			break;
		case MIICR:
			mii_command(static_cast<uint8_t>(value));
			break;
		case EEPROM:
			if (value & 0x20) {
				for (uint32_t i = 0; i < 6; i++)
					regs.poke(i, mac[i]);
				// Two reads still show the busy bit; the third sees it clear.
				reload_left = 2;
			}
			break;
		default:
			break;
		}
	};
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		if (offset == CR1S && reset_sticks) {
			*value = 0x80;
			return true;
		}
		if (offset == EEPROM && regs.peek(EEPROM) & 0x20) {
			if (!reload_sticks && reload_left && --reload_left == 0)
				regs.poke(EEPROM, regs.peek(EEPROM) & ~0x20u);
			*value = regs.peek(EEPROM) | 0x20;
			return true;
		}
		if (offset == PHYSR)
			show_link();
		return false;
	};
}

bool vt6122_model::running() const { return (cr0 & 0x01) && !(cr0 & 0x02); }

// The attempt is counted even when it sticks. Ring bases and counts survive a reset, so the driver
// has to clear them itself.
void vt6122_model::reset() {
	resets++;
	if (reset_sticks)
		return;
	cr0 = 0;
	for (uint32_t r : { CR0S, CR1S, CR0C, CR3S, CR3C, ISR, IMR0, IMR1, TXQ, RXQ })
		regs.poke(r, 0);
	rx_credit = 0;
}

void vt6122_model::show_link() {
	regs.poke(PHYSR, link ? 0x40 : 0);
	phy[1] = static_cast<uint16_t>(link ? phy[1] | 0x0004 : phy[1] & ~0x0004);
}

// The event bit is added to whatever is already pending.
void vt6122_model::set_link(bool up) {
	link = up;
	show_link();
	regs.poke(ISR, regs.peek(ISR) | 0x8000);
}

void vt6122_model::mii_command(uint8_t value) {
	if (!autopoll_switch_sticks) {
		polling = value & 0x80;
		regs.poke(MIISR, polling ? 0 : 0x80);
	}
	if (!(value & 0x60))
		return;
	// Judged after the polling bit of this same write has taken effect, so a command that also
	// turns polling on counts too.
	if (polling)
		mii_while_polling++;
	// The command bit stays set in the register, so the driver's wait runs out.
	if (mii_sticks)
		return;
	unsigned int reg = regs.peek(MIIAD) & 0x1f;
	if (value & 0x40) {
		if (reg == 1)
			show_link();
		regs.poke(MIIDATA, phy[reg]);
		// The reset bit is cleared after the value is handed over: after 0x9000 is written, the
		// first read gives 0x9000 and the next 0x1000.
		if (reg == 0 && !phy_reset_sticks)
			phy[0] = static_cast<uint16_t>(phy[0] & ~0x8000);
	}
	if (value & 0x20)
		phy[reg] = static_cast<uint16_t>(regs.peek(MIIDATA));
	regs.poke(MIICR, value & ~0x60u);
}

bool vt6122_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool vt6122_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void vt6122_model::transmit() {
	// The register holds the count less one. The loop makes at most one lap and stops at the first
	// descriptor the chip does not own.
	uint32_t count = static_cast<uint32_t>(regs.peek(TXCOUNT)) + 1;
	uint64_t base = regs.peek(TXRING);
	for (unsigned int n = 0; n < count && running() && (cr0 & 0x08) && !hold_tx && base; n++) {
		uint64_t address = base + 64 * (tx_index % count);
		uint32_t d[4];
		if (!dma_read(address, d, sizeof(d)) || !(d[0] & OWN))
			return;
		std::vector<uint8_t> frame((d[3] >> 16) & 0x1fff);
		if (!frame.empty() && !dma_read(d[2], frame.data(), frame.size()))
			return;
		sent.push_back(frame);
		uint32_t status = d[0] & ~OWN;
		dma_write(address, &status, 4);
		tx_index++;
	}
}

// Finishes the next descriptor with a chosen status, without checking ownership or recording a
// frame; meant for use while hold_tx keeps transmit() away.
void vt6122_model::complete_tx(uint32_t status) {
	uint32_t count = static_cast<uint32_t>(regs.peek(TXCOUNT)) + 1;
	uint64_t address = regs.peek(TXRING) + 64 * (tx_index++ % count);
	status &= ~OWN;
	dma_write(address, &status, 4);
}

// Only looks at the next descriptor and moves nothing, so receive() and the write_back() it calls
// both find the same one.
bool vt6122_model::rx_descriptor(uint64_t* address, uint32_t* buffer) {
	uint64_t base = regs.peek(RXRING);
	if (!running() || !(cr0 & 0x04) || !base || !rx_credit)
		return false;
	uint32_t count = static_cast<uint32_t>(regs.peek(RXCOUNT)) + 1;
	*address = base + 16 * (rx_index % count);
	uint32_t d[4];
	if (!dma_read(*address, d, sizeof(d)) || !(d[0] & OWN))
		return false;
	*buffer = d[2];
	return true;
}

bool vt6122_model::receive(const std::vector<uint8_t>& frame) {
	uint64_t address;
	uint32_t buffer;
	if (!rx_descriptor(&address, &buffer))
		return false;
	// The buffer must also hold the CRC: 1532 bytes fit, while 1533 are taken off the wire and
	// dropped without using a descriptor.
	if (frame.size() + 4 > RX_BUFFER)
		return true;
	uint8_t crc[4] = { 0x12, 0x34, 0x56, 0x78 };
	dma_write(buffer, frame.data(), frame.size());
	dma_write(buffer + frame.size(), crc, 4);
	return write_back(RX_OK | static_cast<uint32_t>(frame.size() + 4) << 16);
}

bool vt6122_model::write_back(uint32_t status) {
	uint64_t address;
	uint32_t buffer;
	if (!rx_descriptor(&address, &buffer))
		return false;
	status &= ~OWN;
	dma_write(address, &status, 4);
	// Credit returns only when the driver writes 0x5e again, so a refilled but unannounced
	// descriptor stays out of reach.
	rx_credit--;
	rx_index++;
	regs.poke(ISR, regs.peek(ISR) | 0x0001);
	return true;
}

} // namespace hw_test

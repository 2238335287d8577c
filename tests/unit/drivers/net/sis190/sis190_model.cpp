/*
 * Plays the network function, its PHYs and the bridge's CMOS through callbacks on two register
 * files. Register writes switch the units on and off, start transmit(), and answer EEPROM and MII
 * commands at once by poking the result into the register that was written. transmit() and
 * receive() walk 16-byte descriptors in host memory, hand each back by clearing its ownership bit,
 * and collect interrupt bits through raise(). A ring address must be set and its unit switched on
 * before frames pass; a reset returns both units to descriptor 0 but leaves the ring registers as
 * they were.
 */
#include "sis190_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t TXC = 0x00, TXRING = 0x04, RXC = 0x10, RXRING = 0x14, ISR = 0x20, IMR = 0x24, INTC = 0x28,
		   EECTL = 0x38, EEIF = 0x3c, STATION = 0x40, MII = 0x44, R50 = 0x50, R58 = 0x58, RXMAC = 0x60,
		   HASH0 = 0x68, HASH1 = 0x6c, R70 = 0x70, R74 = 0x74;
// The same bit in different words of a descriptor: OWN belongs to word 1, EOR to word 3.
constexpr uint32_t OWN = 0x80000000u, EOR = 0x80000000u;

std::vector<reg_def> memory_regs() {
	std::vector<reg_def> defs;
	for (uint32_t r : { TXC, TXRING, RXC, RXRING, IMR, INTC, EECTL, EEIF, STATION, MII, R50, R58, HASH0, HASH1,
		     R70, R74 })
		defs.push_back({ r, 4 });
	// Writing a one clears that bit, so the model sets bits with poke() in raise() and not by an
	// ordinary write.
	defs.push_back({ ISR, 4, 0, ~uint64_t{0}, 0xffffffffu });
	defs.push_back({ RXMAC, 2 });
	for (uint32_t i = 0; i < 6; i++)
		defs.push_back({ 0x62 + i, 1 });
	return defs;
}

// Index (0x78) and data (0x79), from the ports' base.
std::vector<reg_def> cmos_regs() { return { { 0, 1 }, { 1, 1 } }; }

} // namespace

sis190_model::sis190_model(uint16_t device) : regs(memory_regs()), cmos_ports(cmos_regs()) {
	fn = nimb::host_pci_add(ADAPTER, 0x1039, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, 128);
	regs.map_memory(128);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), 128);
	eeprom[0] = 0x0001;
	for (unsigned int i = 0; i < 3; i++)
		eeprom[3 + i] = static_cast<uint16_t>(mac[2 * i] | mac[2 * i + 1] << 8);
	add_phy(1, 0x0141, 0x0cc2);	// a Marvell 88E1111
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		auto v = static_cast<uint32_t>(value);
		switch (offset) {
		case TXC:
			// With mask_sticks a write that clears bit 0 is ignored, so the unit goes on running.
			if (!mask_sticks || (v & 1))
				tx_on = v & 1;
			if (v == 0x1a11)
				transmit();
			break;
		case RXC:
			if (!mask_sticks || (v & 1))
				rx_on = v & 1;
			break;
		case INTC:
			if (v & 0x8000) {
				resets++;
				if (!mask_sticks) {
					tx_on = rx_on = false;
					tx_index = rx_index = 0;
				}
			}
			break;
		case EEIF:
			// The word number is in bits 10 to 15 and the answer goes into the upper half with the
			// command bits cleared. Writing 0xe80 reads word 3, which holds 0x0a00 for the default
			// address, and leaves 0x0a000000.
			if ((v & 0x3ff) == 0x280 && !eeprom_sticks)
				regs.poke(EEIF, static_cast<uint32_t>(eeprom[(v >> 10) & 0x3f]) << 16);
			break;
		case MII:
			mii(v);
			break;
		default:
			break;
		}
	};
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		if (offset == EECTL) {
			*value = eeprom_present ? 0x02 : 0;
			return true;
		}
		if (offset == IMR && mask_sticks) {
			*value = 0x000100d7;
			return true;
		}
		return false;
	};
	cmos_ports.on_write = [this](uint32_t offset, uint64_t value) {
		if (offset == 0)
			cmos_index = static_cast<uint8_t>(value & 0x7f);
	};
	cmos_ports.on_read = [this](uint32_t offset, uint64_t* value) {
		if (offset != 1)
			return false;
		*value = (bridge && !(bridge->config[0x48] & 0x02)) ? cmos[cmos_index] : 0xff;
		return true;
	};
}

sis190_model::~sis190_model() = default;

void sis190_model::add_bridge(uint16_t device, bool cmos_flag) {
	bridge = nimb::host_pci_add(BRIDGE, 0x1039, device, 0x060100, 0);
	// Bit 1 starts set, so the CMOS reads 0xff until the driver clears it; the writable mask below
	// lets that write through.
	bridge->config[0x48] = 0x06;
	bridge->writable[0x48] = 0xff;
	cmos_ports.map_ports(0x78, 2);
	for (unsigned int i = 0; i < 6; i++)
		cmos[9 + i] = mac[i];
	eeprom_present = false;
	fn->config[0x73] = cmos_flag ? 0x01 : 0;
}

void sis190_model::add_phy(uint32_t address, uint16_t id2, uint16_t id3) {
	std::vector<uint16_t> r(32, 0);
	r[0] = 0x1140;
	r[1] = 0x7949;
	r[2] = id2;
	r[3] = id3;
	r[4] = 0x01e1;
	r[5] = 0xc1e1;	// partner: 100 full and below, acknowledge, next page
	r[6] = 0x0001;
	r[9] = 0x0200;
	r[10] = 0x0000;
	phys[address] = r;
	show_link();
}

// Only the PHY at link_phy shows link and finished negotiation (0x0004 and 0x0020 of register 1);
// the others stay down even while the cable is in.
void sis190_model::show_link() {
	for (auto& [address, r] : phys) {
		bool up = link && address == link_phy;
		r[1] = static_cast<uint16_t>(up ? r[1] | 0x0024 : r[1] & ~0x0024);
	}
}

void sis190_model::set_link(bool up) {
	link = up;
	show_link();
	raise(0x10000);
}

void sis190_model::raise(uint32_t bits) { regs.poke(ISR, regs.peek(ISR) | bits); }

// Bits 0x30 together write a register and 0x10 alone reads one; 0x10 is cleared when done, and
// stays set with mii_sticks. With the link up, 0x850 reads register 1 of PHY 1 and leaves
// 0x796d0840.
void sis190_model::mii(uint32_t value) {
	if (mii_sticks) {
		regs.poke(MII, value | 0x10);
		return;
	}
	uint32_t phy = (value >> 6) & 0x1f, reg = (value >> 11) & 0x1f;
	auto it = phys.find(phy);
	uint32_t data = 0xffff;
	if ((value & 0x30) == 0x30) {
		if (it != phys.end())
			it->second[reg] = static_cast<uint16_t>(value >> 16);
		data = 0;
	} else if (value & 0x10) {
		if (it != phys.end()) {
			if (reg == 1)
				show_link();
			// Taken before the reset bit is cleared, so a driver sees that bit set exactly once.
			data = it->second[reg];
			if (reg == 0)
				it->second[0] = static_cast<uint16_t>(it->second[0] & ~0x8000);
		}
	}
	regs.poke(MII, (data << 16) | (value & 0xffef));
}

bool sis190_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool sis190_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

uint64_t sis190_model::desc_address(uint32_t ring_reg, uint32_t index) const {
	return regs.peek(ring_reg) + 16ull * index;
}

void sis190_model::advance(uint32_t* index, const uint32_t d[4]) {
	*index = (d[3] & EOR) || *index == 7 ? 0 : *index + 1;
}

// Handles at most one lap of eight per call and stops at the first descriptor the host still owns.
// With tx_error set the descriptor is completed with those status bits, but the frame is not added
// to `sent`.
void sis190_model::transmit() {
	for (unsigned int n = 0; n < 8 && tx_on && !hold_tx && regs.peek(TXRING); n++) {
		uint64_t at = desc_address(TXRING, tx_index);
		uint32_t d[4];
		if (!dma_read(at, d, sizeof(d)) || !(d[1] & OWN))
			return;
		std::vector<uint8_t> frame(d[0] & 0xffff);
		if (!frame.empty() && !dma_read(d[2], frame.data(), frame.size()))
			return;
		if (!tx_error)
			sent.push_back(frame);
		uint32_t status = (d[1] & ~OWN & ~0x000f0000u) | (tx_error & 0x000f0000u);
		dma_write(at + 4, &status, 4);
		raise(0x04);
		advance(&tx_index, d);
	}
}

// False means the wire keeps the frame for later. A frame too big for the buffer with its 4 CRC
// bytes is lost instead: the answer is true and the descriptor stays owned and current.
bool sis190_model::receive(const std::vector<uint8_t>& frame) {
	if (!rx_on || !regs.peek(RXRING))
		return false;
	uint32_t d[4];
	if (!dma_read(desc_address(RXRING, rx_index), d, sizeof(d)) || !(d[1] & OWN))
		return false;
	if (frame.size() + 4 > (d[3] & 0xffff))
		return true;
	uint8_t crc[4] = { 0x12, 0x34, 0x56, 0x78 };
	dma_write(d[2], frame.data(), frame.size());
	dma_write(d[2] + frame.size(), crc, 4);
	// Length with CRC in the low half and a descriptor count of 1 at bit 16, so a 60-byte frame
	// gives 0x10040. The data is written first, as this call gives the descriptor back to the
	// host.
	write_back(static_cast<uint32_t>(frame.size() + 4) | 1u << 16);
	return true;
}

void sis190_model::write_back(uint32_t word) {
	uint64_t at = desc_address(RXRING, rx_index);
	uint32_t d[4];
	if (!dma_read(at, d, sizeof(d)))
		return;
	uint32_t out[2] = { word, d[1] & ~OWN };
	dma_write(at, out, sizeof(out));
	raise(0x40);
	advance(&rx_index, d);
}

} // namespace hw_test

/*
 * Plays the chip by reacting to register writes: a ring address write loads the current descriptor
 * address, and a command write starts the receiver or sends owned transmit descriptors. Tests put
 * frames in through receive or raw status words through write_back, and both pass the same
 * descriptor check. A finished descriptor gets its status written back, then the current address
 * follows its next pointer. Wrong driver set-up is recorded as a violation and the work goes on,
 * so a test sees both the frame and the complaint.
 */
#include "epic_model.h"

#include <algorithm>
#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"

namespace hw_test {

namespace {

// Registers (I/O offsets) and bits, as the chip documents them.
constexpr uint32_t COMMAND = 0x00, INT_STATUS = 0x04, INT_MASK = 0x08, GENCTL = 0x0c, TEST = 0x1c, MII_CTRL = 0x30,
		   MII_DATA = 0x34, STATION = 0x40, HASH = 0x50, RX_CTRL = 0x60, TX_CTRL = 0x70, RX_RING = 0x84,
		   TX_RING = 0xc4, REG_DC = 0xdc;
constexpr uint32_t TX_QUEUED = 0x04, RX_QUEUED = 0x08, RX_START = 0x02, SOFT_RESET = 0x1;
constexpr uint32_t OWNED = 0x8000, TX_CONTROL = 0x100000;
constexpr size_t BUFFER = 1536;

std::vector<reg_def> epic_registers() {
	std::vector<reg_def> defs = { { COMMAND, 4 }, { INT_STATUS, 4 }, { INT_MASK, 4 }, { GENCTL, 4 }, { TEST, 4 },
		{ MII_CTRL, 4 }, { MII_DATA, 4 }, { RX_CTRL, 4 }, { TX_CTRL, 4 }, { RX_RING, 4 }, { TX_RING, 4 },
		{ REG_DC, 4 } };
	for (uint32_t i = 0; i < 3; i++)
		defs.push_back({ STATION + 4 * i, 4 });
	// The hash words lie four bytes apart but are only two bytes wide.
	for (uint32_t i = 0; i < 4; i++)
		defs.push_back({ HASH + 4 * i, 2 });
	return defs;
}

} // namespace

epic_model::epic_model(uint16_t device) : regs(epic_registers()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 11, 0), 0x10b8, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, IO_BASE | nimb::PCI_BASE_ADDRESS_SPACE_IO, IO_SIZE);
	regs.map_ports(IO_BASE, IO_SIZE);
	regs.on_write = [this](uint32_t offset, uint64_t value) { on_write(offset, value); };
	regs.on_read = [this](uint32_t offset, uint64_t* value) { return on_read(offset, value); };
	// The low byte of each word is the earlier address byte: 00 e0 29 11 22 44 becomes 0xe000,
	// 0x1129, 0x4422.
	for (uint32_t i = 0; i < 3; i++)
		regs.poke(STATION + 4 * i, static_cast<uint64_t>(mac[2 * i] | mac[2 * i + 1] << 8));
}

void epic_model::add_phy(unsigned int address, uint16_t control, uint16_t partner) {
	std::vector<uint16_t> r(32, 0);
	r[0] = control;
	r[1] = 0x786d;
	r[4] = 0x01e1;
	r[5] = partner;
	phys[address] = r;
	// The status word 0x786d already has the link bit 0x4 set, so a PHY added while the link is
	// down needs it cleared.
	set_link(link);
}

void epic_model::set_link(bool up) {
	link = up;
	for (auto& [address, r] : phys)
		r[1] = static_cast<uint16_t>(up ? r[1] | 0x4 : r[1] & ~0x4);
}

bool epic_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool epic_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

// False means the receiver is off, the descriptor cannot be read or the driver still holds it. A
// wrong control word is only recorded.
bool epic_model::rx_descriptor(uint32_t* d) {
	if (!rx_on || !dma_read(rx_cur, d, 16) || !(d[0] & OWNED))
		return false;
	if (d[2] != BUFFER)
		violation("receive control " + std::to_string(d[2]));
	return true;
}

// False means no descriptor was available. A frame filtered out or too long for the buffer returns
// true, and the descriptor stays owned by the chip. The frame must hold at least its six
// destination bytes.
bool epic_model::receive(const std::vector<uint8_t>& frame) {
	uint32_t d[4];
	if (!rx_descriptor(d))
		return false;
	bool broadcast = std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; });
	// A non-zero first hash word lets every group address in; no hash is computed.
	bool multicast = (frame[0] & 1) && reg(HASH);
	bool ours = true;
	for (uint32_t i = 0; i < 3; i++) {
		uint32_t w = reg(STATION + 4 * i);
		ours = ours && frame[2 * i] == static_cast<uint8_t>(w) && frame[2 * i + 1] == static_cast<uint8_t>(w >> 8);
	}
	if (!broadcast && !multicast && !ours)
		return true;
	std::vector<uint8_t> data = frame;
	data.resize(frame.size() + 4, 0);	// the CRC
	if (data.size() > (d[2] & 0xffff))
		return true;
	dma_write(d[1], data.data(), data.size());
	// A 1514-byte frame gives 1518 << 16 | 1 = 0x05ee0001. Bit 15 is clear, which hands the
	// descriptor back, so this is written after the data.
	uint32_t status = static_cast<uint32_t>(data.size()) << 16 | 0x1;
	dma_write(rx_cur, &status, 4);
	rx_cur = d[3];
	return true;
}

bool epic_model::write_back(uint32_t raw, size_t fill) {
	uint32_t d[4];
	if (!rx_descriptor(d))
		return false;
	// The fill is capped by the descriptor's buffer length, so a huge length in the raw status
	// never makes the model write past the buffer.
	std::vector<uint8_t> data(std::min<size_t>(fill, d[2] & 0xffff), 0xee);
	dma_write(d[1], data.data(), data.size());
	dma_write(rx_cur, &raw, 4);
	rx_cur = d[3];
	return true;
}

void epic_model::transmit() {
	// One command sends at most four descriptors and stops at the first not owned. With hold_tx
	// the descriptor stays owned and tx_cur stays put, so a later command resumes there.
	for (unsigned int n = 0; n < 4 && !hold_tx; n++) {
		uint32_t d[4];
		if (!dma_read(tx_cur, d, sizeof(d)) || !(d[0] & OWNED))
			return;
		uint32_t length = d[2] & 0xfff;
		if ((d[0] >> 16) != length || !(d[2] & TX_CONTROL) || length > BUFFER || length < 60)
			violation("transmit descriptor " + std::to_string(d[0]) + " " + std::to_string(d[2]));
		std::vector<uint8_t> data(std::min<size_t>(length, BUFFER));
		dma_read(d[1], data.data(), data.size());
		// Without a link the frame is lost, but its descriptor is still released.
		if (link) {
			sent.push_back(data);
			tx_entries.push_back((tx_cur - reg(TX_RING)) / 16);
		}
		uint32_t status = d[0] & ~OWNED;
		dma_write(tx_cur, &status, 4);
		tx_cur = d[3];
	}
}

void epic_model::on_write(uint32_t offset, uint64_t value) {
	uint32_t v = static_cast<uint32_t>(value);
	switch (offset) {
	case GENCTL:
		if (v & SOFT_RESET) {
			resets++;
			rx_on = false;
		}
		break;
	case COMMAND:
		// Both bits are needed: 0x0a starts the receiver, while 0x08 alone leaves it as it was.
		if ((v & (RX_QUEUED | RX_START)) == (RX_QUEUED | RX_START)) {
			if (reg(GENCTL) != 0x510 || reg(RX_CTRL) != 0x0c || !reg(RX_RING) || !reg(TX_RING) ||
				(reg(TX_CTRL) != 0x79 && reg(TX_CTRL) != 0x7f))
				violation("receiver started before its set-up");
			rx_on = true;
		}
		if (v & TX_QUEUED)
			transmit();
		break;
	case RX_RING:
		rx_cur = v;
		break;
	case TX_RING:
		tx_cur = v;
		break;
	case MII_CTRL:
		if (v & 1) {
			// Reading register 5 of PHY 1 is written as 1 << 9 | 5 << 4 | 1 = 0x251.
			unsigned int phy = (v >> 9) & 0x1f, r = (v >> 4) & 0x1f;
			auto it = phys.find(phy);
			regs.poke(MII_DATA, it == phys.end() ? 0xffff : it->second[r]);
			// The data is in place at once; only the busy bit is delayed. The value ~0u marks a
			// read that never ends, since on_read does not count it down.
			mii_left = mii_sticks ? ~0u : mii_reads;
		}
		break;
	default:
		break;
	}
}

bool epic_model::on_read(uint32_t offset, uint64_t* value) {
	if (offset != MII_CTRL)
		return false;
	uint64_t v = regs.peek(MII_CTRL) & ~uint64_t{1};
	// With mii_reads at 2, two polls show bit 0 set and the third shows it clear.
	if (mii_left) {
		v |= 1;
		if (mii_left != ~0u)
			mii_left--;
	}
	*value = v;
	return true;
}

} // namespace hw_test

/*
 * Register writes from the driver drive a simulated network controller that walks two descriptor
 * rings in host memory. Command 0 starts, stops or kicks the rings, while frames from the wire
 * enter through receive and end in write_back. The owned bit in a descriptor's flags says whose
 * turn it is, and rx_cur and tx_cur count the descriptors finished since the last start. Ring
 * bases, lengths and the station address must be written before the run command; a breach is
 * logged as a violation and the model carries on.
 */
#include "amd8111e_model.h"

#include <algorithm>
#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"

namespace hw_test {

namespace {

// Registers (offsets in the memory BAR) and bits, as the chip documents
// them.
constexpr uint32_t STATUS = 0x30, CMD0 = 0x48, PHY_ACCESS = 0xd0, TX_RING = 0x100,
		   RX_RING = 0x120, TX_LEN = 0x140, RX_LEN = 0x150, STATION = 0x160;
constexpr uint32_t LINK = 0x20, NEGOTIATED = 0x10, FULL = 0x40, SPEED_100 = 3u << 7;
constexpr uint32_t PHY_BUSY = 0x80000000, PHY_ERROR = 0x10000000, PHY_READ = 0x20000000;
constexpr uint16_t OWNED = 0x8000, START_END = 0x0300, SEND = 0xb300;

std::vector<reg_def> amd8111e_registers() {
	std::vector<reg_def> defs;
	const uint32_t words[] = { 0x30, 0x38, 0x40, 0x48, 0x50, 0x54, 0x64, 0x6c, 0x70, 0x7c, 0xa8, 0xac, 0xc8, 0xd0,
		0xd8, 0x100, 0x108, 0x110, 0x118, 0x120, 0x144, 0x148, 0x14c, 0x168, 0x16c, 0x178 };
	for (uint32_t offset : words)
		defs.push_back({ offset, 4 });
	const uint32_t halves[] = { 0x14, 0x88, 0x140, 0x150, 0x18c, 0x18e };
	for (uint32_t offset : halves)
		defs.push_back({ offset, 2 });
	for (uint32_t i = 0; i < 6; i++)
		defs.push_back({ STATION + i, 1 });
	// Index 1 is the second entry of `words`, so 0x38 must keep that place in the list.
	defs[1].write_one_clears = ~uint64_t{0};	// interrupt status (0x38)
	return defs;
}

} // namespace

amd8111e_model::amd8111e_model() : regs(amd8111e_registers()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 12, 0), 0x1022, 0x7462, 0x020000, 0);
	fn->config[nimb::PCI_INTERRUPT_LINE] = 10;
	nimb::host_pci_set_bar(fn, 0, BAR, BAR_SIZE);
	regs.map_memory(BAR_SIZE);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), BAR_SIZE);
	regs.on_write = [this](uint32_t offset, uint64_t value) { on_write(offset, value); };
	regs.on_read = [this](uint32_t offset, uint64_t* value) { return on_read(offset, value); };
	for (uint32_t i = 0; i < 6; i++)
		regs.poke(STATION + i, mac[i]);
	set_link(true);
}

void amd8111e_model::add_phy(unsigned int address, uint16_t id2, uint16_t id3) {
	std::vector<uint16_t> r(32, 0);
	r[1] = 0x786d;
	r[2] = id2;
	r[3] = id3;
	phys[address] = r;
}

void amd8111e_model::set_link(bool up, bool full, bool fast) {
	link = up;
	// Up, full and fast gives 0x20 + 0x10 + 0x40 + 0x180 = 0x1f0; up, half and slow gives 0xb0;
	// down clears the whole word.
	uint32_t status = up ? LINK | NEGOTIATED | (full ? FULL : 0) | (fast ? SPEED_100 : 1u << 7) : 0;
	regs.poke(STATUS, status);
}

bool amd8111e_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool amd8111e_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

// Fetches the current receive descriptor without moving rx_cur, so receive and then write_back see
// the same one. It fails while stopped, on a failed read or when the driver still holds the
// descriptor; the zero-length test also guards the modulo.
bool amd8111e_model::rx_descriptor(uint64_t* at, uint8_t* d) {
	unsigned int count = reg(RX_LEN);
	if (!running || !count)
		return false;
	*at = reg(RX_RING) + 16ull * (rx_cur % count);
	if (!dma_read(*at, d, 16))
		return false;
	uint16_t flags, size;
	std::memcpy(&size, d + 8, 2);
	std::memcpy(&flags, d + 10, 2);
	if (!(flags & OWNED))
		return false;
	if (size != 0x600)
		violation("receive buffer size " + std::to_string(size));
	return true;
}

bool amd8111e_model::receive(const std::vector<uint8_t>& frame) {
	uint64_t at;
	uint8_t d[16];
	if (!rx_descriptor(&at, d))
		return false;
	bool broadcast = std::all_of(frame.begin(), frame.begin() + 6, [](uint8_t b) { return b == 0xff; });
	bool ours = true;
	for (uint32_t i = 0; i < 6; i++)
		ours = ours && frame[i] == reg(STATION + i);
	// A frame for another station counts as taken from the wire, but uses up no descriptor. The
	// frame must hold at least 6 bytes.
	if (!broadcast && !(frame[0] & 1) && !ours)
		return true;
	// On the wire a frame has at least 60 bytes (its sender pads it),
	// then the CRC.
	std::vector<uint8_t> data = frame;
	// A 42-byte frame becomes 64 bytes and a 1514-byte one 1518; the CRC bytes are zeros.
	data.resize(std::max<size_t>(frame.size(), 60) + 4, 0);
	uint32_t buffer;
	std::memcpy(&buffer, d + 12, 4);
	dma_write(buffer, data.data(), data.size());
	// A fill of 0 keeps write_back from overwriting the frame just stored.
	return write_back(static_cast<uint16_t>(data.size()), START_END, 0);
}

bool amd8111e_model::write_back(uint16_t length, uint16_t flags, size_t fill) {
	uint64_t at;
	uint8_t d[16];
	if (!rx_descriptor(&at, d))
		return false;
	if (fill) {
		uint32_t buffer;
		std::memcpy(&buffer, d + 12, 4);
		std::vector<uint8_t> data(std::min<size_t>(fill, 0x600), 0xee);
		dma_write(buffer, data.data(), data.size());
	}
	// The length goes in before the flags, because clearing the owned bit is what hands the
	// descriptor back.
	dma_write(at + 4, &length, 2);
	uint16_t done = static_cast<uint16_t>(flags & ~OWNED);
	dma_write(at + 10, &done, 2);
	rx_cur++;
	return true;
}

void amd8111e_model::transmit() {
	unsigned int count = reg(TX_LEN);
	// At most 4 descriptors go out per call, and the first one not owned ends the walk.
	for (unsigned int n = 0; n < 4 && running && count && !hold_tx; n++) {
		uint64_t at = reg(TX_RING) + 16ull * (tx_cur % count);
		uint8_t d[16];
		if (!dma_read(at, d, 16))
			return;
		uint16_t bytes, flags;
		uint32_t buffer;
		std::memcpy(&bytes, d, 2);
		std::memcpy(&flags, d + 2, 2);
		std::memcpy(&buffer, d + 8, 4);
		if (!(flags & OWNED))
			return;
		if (flags != SEND || bytes > 1514)
			violation("transmit descriptor " + std::to_string(bytes) + " " + std::to_string(flags));
		std::vector<uint8_t> data(std::min<size_t>(bytes, 1536));
		dma_read(buffer, data.data(), data.size());
		// Without a cable the descriptor is still completed, but the frame is lost.
		if (link)
			sent.push_back(data);
		uint16_t done = static_cast<uint16_t>(flags & ~OWNED);
		dma_write(at + 2, &done, 2);
		tx_cur++;
	}
}

void amd8111e_model::on_write(uint32_t offset, uint64_t value) {
	uint32_t v = static_cast<uint32_t>(value);
	switch (offset) {
	case CMD0:
		// Only a stop that finds the rings running is counted, so repeated stop commands add
		// nothing.
		if (v == 1 || v == 2) {
			if (running)
				stops++;
			running = false;
		} else if (v == 0x810081) {
			if (!reg(TX_RING) || !reg(RX_RING) || reg(TX_LEN) != 2 || reg(RX_LEN) != 4 || !station_written)
				violation("rings run before their set-up");
			// 32 and 64 bytes are 2 and 4 descriptors of 16 bytes.
			if (!low_dma_translate(reg(TX_RING), 32) || !low_dma_translate(reg(RX_RING), 64))
				violation("a ring base outside a live mapping");
			running = true;
			// Both cursors go back to the first descriptor, so the driver must restart its own
			// indices as well.
			rx_cur = tx_cur = 0;
		} else if ((v & 0x8100) == 0x8100) {
			transmit();
		}
		break;
	case PHY_ACCESS:
		if (v & PHY_READ) {
			// 0x20220000 reads register 2 of PHY 1.
			unsigned int phy = (v >> 21) & 0x1f, r = (v >> 16) & 0x1f;
			auto it = phys.find(phy);
			regs.poke(PHY_ACCESS, it == phys.end() ? PHY_ERROR : it->second[r]);
			phy_left = phy_reads;
		}
		break;
	case STATION + 5:
		station_written = true;
		break;
	default:
		break;
	}
}

bool amd8111e_model::on_read(uint32_t offset, uint64_t* value) {
	if (offset != PHY_ACCESS)
		return false;
	uint64_t v = regs.peek(PHY_ACCESS);
	// With phy_reads at 2, two reads show the busy bit and the third shows the bare result.
	if (phy_left) {
		v |= PHY_BUSY;
		phy_left--;
	}
	*value = v;
	return true;
}

} // namespace hw_test

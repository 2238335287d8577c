/*
 * Gives a plain register file the behaviour of the chip through two hooks set in the constructor.
 * The read hook can replace a value; the write hook runs after the value is stored, starts what
 * the register triggers (core reset, transmission, MDIO frame, CAM write) and then recomputes the
 * status registers. The engines keep their positions in `tx_cur` and `rx_cur` and reach
 * descriptors and buffers only through dma_read() and dma_write(), which count faults. A test
 * delivers frames with receive() and finds transmitted ones in `sent`.
 */
#include "bcm4401_model.h"

#include <algorithm>
#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t DEVCTL = 0x000, ISTAT = 0x020, IMASK = 0x024, MAC_CTRL = 0x0a8, RX_LAZY = 0x100,
		   TX_CTRL = 0x200, TX_ADDR = 0x204, TX_PTR = 0x208, TX_STATUS = 0x20c, RX_CTRL = 0x210,
		   RX_ADDR = 0x214, RX_PTR = 0x218, RX_STATUS = 0x21c, RX_CONFIG = 0x400, RX_MAXLEN = 0x404,
		   TX_MAXLEN = 0x408, MDIO_CTRL = 0x410, MDIO_DATA = 0x414, EMAC_ISTAT = 0x41c, CAM_LOW = 0x420,
		   CAM_HIGH = 0x424, CAM_CTRL = 0x428, ENET_CTRL = 0x42c, TX_WM = 0x434, MIB_CTRL = 0x438,
		   BRIDGE_CTRL = 0x108, CORE_STATE = 0xf90, CORE_INTVEC = 0xf94, CORE_CTRL = 0xf98,
		   CORE_STATUS = 0xf9c, CORE_ID = 0xffc, IMAGE = 0x1000;
constexpr uint32_t BRIDGE_CORE = 0x18002000, ETHERNET_CORE = 0x18000000;
constexpr uint32_t EOT = 0x10000000;

// The Ethernet core's registers that a core reset clears.
constexpr uint32_t CORE_REGS[] = { ISTAT, IMASK, MAC_CTRL, RX_LAZY, TX_CTRL, TX_ADDR, TX_PTR, TX_STATUS, RX_CTRL,
	RX_ADDR, RX_PTR, RX_STATUS, RX_CONFIG, RX_MAXLEN, TX_MAXLEN, MDIO_CTRL, MDIO_DATA, EMAC_ISTAT, CAM_LOW,
	CAM_HIGH, CAM_CTRL, ENET_CTRL, TX_WM, MIB_CTRL };

// The other backplane registers (0xf90, 0xf98, 0xf9c) count as the Ethernet core's, so touching
// them while the bridge is shown is counted as a wrong access.
bool bridge_register(uint32_t offset) { return offset == BRIDGE_CTRL || offset == CORE_INTVEC || offset == CORE_ID; }

std::vector<reg_def> bcm4401_regs() {
	std::vector<reg_def> defs;
	for (uint32_t offset : CORE_REGS)
		defs.push_back({ offset, 4 });
	// Runs before the remaining registers are added, so the special cases apply to the core's own
	// registers only. The status registers refuse writes from the bus; update_status() sets them
	// with poke().
	for (reg_def& d : defs) {
		if (d.offset == TX_STATUS || d.offset == RX_STATUS)
			d.writable = 0;
		if (d.offset == EMAC_ISTAT)
			d.write_one_clears = 1;
		if (d.offset == ENET_CTRL) {
			d.self_clear = 2;
			d.self_clear_reads = 1;
		}
	}
	defs.push_back({ DEVCTL, 4, 0x8400 });
	defs.push_back({ BRIDGE_CTRL, 4 });
	defs.push_back({ CORE_STATE, 4, 0x60000 });
	defs.push_back({ CORE_INTVEC, 4 });
	defs.push_back({ CORE_CTRL, 4, 0x1 });
	defs.push_back({ CORE_STATUS, 4 });
	defs.push_back({ CORE_ID, 4, 0x08040000, 0 });
	// 64 read-only words of 16 bits; the constructor fills in the few that matter.
	for (uint32_t i = 0; i < 64; i++)
		defs.push_back({ IMAGE + 2 * i, 2, 0, 0 });
	return defs;
}

} // namespace

bcm4401_model::bcm4401_model(uint16_t device) : regs(bcm4401_regs()) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 9, 0), 0x14e4, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, 8192);
	std::memcpy(&fn->config[0x80], &ETHERNET_CORE, 4);
	// The window dword must be writable, or the driver could never bring the bridge core into
	// view.
	std::memset(&fn->writable[0x80], 0xff, 4);
	regs.map_memory(8192);
	nimb::host_pci_map_memory(BAR, const_cast<uint8_t*>(regs.base()), 8192);
	phy[0] = 0x3100;
	// In clause 22 terms, bits 2 and 5 of 0x782d say link up and autonegotiation complete, so the
	// PHY starts with a link.
	phy[1] = 0x782d;
	phy[2] = 0x0040;
	phy[3] = 0x61e0;
	// The address fills words 39 to 41, the first byte of each pair in the high half: 00 10 18 44
	// 01 07 becomes 0x0010, 0x1844, 0x0107.
	for (unsigned int i = 0; i < 3; i++)
		regs.poke(IMAGE + 2 * (39 + i), uint32_t{ mac[2 * i] } << 8 | mac[2 * i + 1]);
	// Copied once; a later change of `phy_address` moves the PHY but not what the image says.
	regs.poke(IMAGE + 0x5a, phy_address);

	// Returning true hands out `*value` in place of the register's own; false leaves the read to
	// the register file.
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		if (bridge_register(offset) != bridge_shown())
			wrong_core++;
		if (offset == ENET_CTRL && disable_sticks) {
			*value = regs.peek(ENET_CTRL) | 2;
			return true;
		}
		if (offset == CORE_STATUS && core_busy_sticks) {
			*value = regs.peek(CORE_STATUS) | 4;
			return true;
		}
		return false;
	};
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		// A wrong access is counted but still takes effect.
		if (bridge_register(offset) != bridge_shown())
			wrong_core++;
		switch (offset) {
		case CORE_CTRL:
			if (value & 1)
				core_reset();
			break;
		case ENET_CTRL:
			// Disabling drops the enable bit, so core_running() turns false and both engines stop.
			if (value & 2)
				regs.poke(ENET_CTRL, regs.peek(ENET_CTRL) & ~uint64_t{1});
			break;
		case TX_PTR:
			transmit();
			break;
		case MDIO_DATA:
			mdio_frame(static_cast<uint32_t>(value));
			break;
		case CAM_CTRL:
			// Bit 3 starts the write and bits 21-16 name the entry; CAM_LOW and CAM_HIGH must be
			// loaded first. 0x50008 fills entry 5 and leaves 0x50000, or 0x80050000 when the busy
			// bit sticks.
			if (value & 8) {
				unsigned int index = (value >> 16) & 0x3f;
				cam[index] = { static_cast<uint32_t>(regs.peek(CAM_LOW)),
					static_cast<uint32_t>(regs.peek(CAM_HIGH)) };
				regs.poke(CAM_CTRL, (value & ~uint64_t{8}) | (cam_sticks ? 0x80000000u : 0));
			}
			break;
		case TX_CTRL:
		case TX_ADDR:
			// Writing control or ring address while the engine is off sends it back to descriptor
			// 0; a running engine keeps its place.
			if (!tx_on())
				tx_cur = 0;
			break;
		case RX_CTRL:
		case RX_ADDR:
			if (!rx_on()) {
				rx_cur = 0;
				rx_eot = false;
			}
			break;
		default:
			break;
		}
		update_status();
	};
	update_status();
}

bool bcm4401_model::bridge_shown() const {
	uint32_t window;
	std::memcpy(&window, &fn->config[0x80], 4);
	return window == BRIDGE_CORE;
}

bool bcm4401_model::core_running() const {
	return (regs.peek(CORE_CTRL) & 0x10003) == 0x10000 && (regs.peek(ENET_CTRL) & 1);
}
bool bcm4401_model::tx_on() const { return core_running() && (regs.peek(TX_CTRL) & 1); }
bool bcm4401_model::rx_on() const { return core_running() && (regs.peek(RX_CTRL) & 1); }

void bcm4401_model::core_reset() {
	core_resets++;
	// This clears the status registers too; the write hook computes them anew right after.
	for (uint32_t offset : CORE_REGS)
		regs.poke(offset, 0);
	std::memset(cam, 0, sizeof(cam));
	tx_cur = rx_cur = 0;
	rx_eot = false;
}

void bcm4401_model::update_status() {
	// The position is reported as a byte offset into the ring: descriptor 5 reads 0x28. The mask
	// keeps it within eight entries, so an index of 9 shows as descriptor 1.
	regs.poke(TX_STATUS, (tx_cur & 7) << 3);
	uint32_t rx = (rx_cur & 7) << 3;
	if (rx_on())
		rx |= 0x10000;
	if (!rx_busy)
		rx |= 0x2000;
	regs.poke(RX_STATUS, rx);
}

// Bits gather whatever IMASK says.
void bcm4401_model::raise(uint32_t bits) { regs.poke(ISTAT, regs.peek(ISTAT) | bits); }

void bcm4401_model::set_rx_current(uint32_t index) {
	rx_cur = index;
	update_status();
	raise(0x10000);
}

void bcm4401_model::set_tx_current(uint32_t index) {
	tx_cur = index;
	update_status();
	raise(0x01000000);
}

void bcm4401_model::mdio_frame(uint32_t value) {
	mdio_frames.push_back(value);
	// The frame is recorded first, so a test sees it even when its completion bit never comes.
	if (mdio_sticks)
		return;
	// 0x60860000 decodes to op 2 (read), PHY 1, register 1, and leaves 0x6086782d in the data
	// register at power-on values.
	unsigned int op = (value >> 28) & 3, address = (value >> 23) & 0x1f, reg = (value >> 18) & 0x1f;
	// An address without a PHY reads all ones, and its frame still completes.
	uint16_t data = 0xffff;
	if (address == phy_address) {
		if (op == 1) {
			phy[reg] = static_cast<uint16_t>(value);
			if (reg == 0 && (value & 0x8000)) {
				phy_resets++;
				phy[0] = static_cast<uint16_t>(phy[0] & ~0x8000);
			}
		}
		data = phy[reg];
	}
	if (op == 2)
		regs.poke(MDIO_DATA, (value & 0xffff0000u) | data);
	regs.poke(EMAC_ISTAT, regs.peek(EMAC_ISTAT) | 1);
}

bool bcm4401_model::dma_read(uint32_t window_address, void* out, size_t length) {
	void* host = window_address >= WINDOW ? low_dma_translate(window_address - WINDOW, length) : nullptr;
	if (!host || !nimb::host_dma_owned(host, length)) {
		dma_faults++;
		// Zeroed so that no caller works on uninitialised bytes after a fault.
		std::memset(out, 0, length);
		return false;
	}
	std::memcpy(out, host, length);
	return true;
}

bool bcm4401_model::dma_write(uint32_t window_address, const void* in, size_t length) {
	void* host = window_address >= WINDOW ? low_dma_translate(window_address - WINDOW, length) : nullptr;
	if (!host || !nimb::host_dma_owned(host, length)) {
		dma_faults++;
		return false;
	}
	std::memcpy(host, in, length);
	return true;
}

void bcm4401_model::transmit() {
	// The limit of 64 ends the walk when TX_PTR names no descriptor, such as 0x40 or a value that
	// is not a multiple of 8. With 0x18, descriptors 0 to 2 are sent and the engine stops at 3.
	for (unsigned int n = 0; n < 64 && tx_on() && !hold_tx; n++) {
		if (tx_cur * 8 == regs.peek(TX_PTR))
			break;
		uint32_t d[2];
		if (!dma_read(static_cast<uint32_t>(regs.peek(TX_ADDR)) + tx_cur * 8, d, sizeof(d)))
			break;
		std::vector<uint8_t> frame(d[0] & 0x1fff);
		// A fault leaves `tx_cur` in place, so the next run starts at the same descriptor. A zero
		// length needs no buffer and is recorded as an empty frame.
		if (!frame.empty() && !dma_read(d[1], frame.data(), frame.size()))
			break;
		sent.push_back(frame);
		tx_cur = (d[0] & EOT) ? 0 : tx_cur + 1;
		update_status();
		raise(0x01000000);
	}
}

bool bcm4401_model::rx_descriptor(uint32_t* buffer, uint32_t* length) {
	uint32_t d[2];
	if (!dma_read(static_cast<uint32_t>(regs.peek(RX_ADDR)) + rx_cur * 8, d, sizeof(d)))
		return false;
	*length = d[0] & 0x1fff;
	*buffer = d[1];
	// Kept for rx_advance(), which goes back to descriptor 0 after the entry that ends the table.
	rx_eot = (d[0] & EOT) != 0;
	return true;
}

void bcm4401_model::rx_advance(bool eot) {
	rx_cur = eot ? 0 : rx_cur + 1;
	update_status();
	raise(0x10000);
}

bool bcm4401_model::receive(const std::vector<uint8_t>& frame) {
	if (!rx_on() || rx_cur * 8 == regs.peek(RX_PTR))
		return false;
	uint32_t buffer, length;
	if (!rx_descriptor(&buffer, &length))
		return false;
	uint32_t offset = (regs.peek(RX_CTRL) >> 1) & 0x7f;
	// With a header offset of 30, a 1514-byte frame needs 1548 bytes. One that does not fit is
	// taken off the wire and counted, but the descriptor stays current.
	if (frame.size() + 4 + offset > length) {
		rx_dropped++;
		return true;
	}
	std::vector<uint8_t> data(offset + frame.size() + 4, 0);
	// The length covers frame and CRC but not the header offset: 64 for a 60-byte frame.
	uint16_t header[2] = { static_cast<uint16_t>(frame.size() + 4), 0 };
	std::memcpy(data.data(), header, sizeof(header));
	std::copy(frame.begin(), frame.end(), data.begin() + offset);
	const uint8_t crc[4] = { 0xde, 0xad, 0xbe, 0xef };
	std::copy(crc, crc + 4, data.end() - 4);
	dma_write(buffer, data.data(), data.size());
	rx_advance(rx_eot);
	return true;
}

// Writes just the four header bytes and leaves the rest of the buffer as it was, so the length may
// claim more than the buffer holds. Neither the engine's state nor RX_PTR is checked.
void bcm4401_model::write_back(uint16_t length, uint16_t flags) {
	uint32_t buffer, size;
	if (!rx_descriptor(&buffer, &size))
		return;
	uint16_t header[2] = { length, flags };
	dma_write(buffer, header, sizeof(header));
	rx_advance(rx_eot);
}

} // namespace hw_test

/*
 * Emulates a two-port network adapter for driver tests, with register accesses steering an
 * in-memory byte store. Mapped accesses arrive through io_read and io_write and go to read and
 * write, which act on the offsets that have side effects and treat the rest as plain bytes. A
 * write to a transmit put index walks that list through device memory and then reports progress on
 * the status list. Tests drive the other direction with receive, receive_raw and set_link. List
 * bases and sizes are fetched from the store at the time of use, so they must be programmed before
 * a unit is put to work.
 */
#include "mvsl_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

// Register offsets of the queues, in the same order as `units`: receive 0 and 1, then transmit 0
// and 1. Adding an L_ offset gives the register, e.g. 0x280 + 0x464 = 0x6e4 is transmit 0's put
// index.
constexpr uint32_t QUEUES[4] = { 0x000, 0x080, 0x280, 0x380 };
constexpr uint32_t L_CONTROL = 0x450, L_LAST = 0x454, L_LOW = 0x458, L_HIGH = 0x45c, L_GET = 0x460,
		   L_PUT = 0x464;
constexpr uint32_t MAC_WINDOW = 0x2800, PHY_COMMAND = 0x80, PHY_DATA = 0x84;

// Matches the exact register offset; an access starting inside a register gives -1, which callers
// treat as no unit.
int unit_of(uint32_t offset, uint32_t reg) {
	for (int i = 0; i < 4; i++) {
		if (offset == QUEUES[i] + reg)
			return i;
	}
	return -1;
}

} // namespace

mvsl_model::mvsl_model(const mvsl_model_config& config) : store(SIZE), window(SIZE) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 12, 0), 0x11ab, config.device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, SIZE);
	if (config.pcie) {
		uint8_t body[58] = {};
		nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_EXP, body, sizeof(body));
	}
	// The handler carries `this`, so the object must stay at one address while mapped; the
	// destructor unmaps it before the members go.
	handler = { io_read, io_write, this };
	nimb::host_io_map_memory(window.data(), SIZE, &handler);
	nimb::host_pci_map_memory(BAR, window.data(), SIZE);
	for (unsigned int p = 0; p < 2; p++) {
		for (unsigned int i = 0; i < 6; i++)
			store[0x100 + 8 * p + i] = mac[p][i];
		// Bit 0x1000 is set here, so link changes start out reported as 0x0800 rather than 0x0400.
		phy[p][0] = 0x1140;
		phy[p][2] = 0x0141;
		phy[p][3] = 0x0c91;
	}
	store[0x119] = config.pmd;
	store[0x11a] = static_cast<uint8_t>(config.chip_rev << 4);
	store[0x11b] = config.chip_id;
	store[0x11c] = config.ram;
	store[0x11e] = config.ports == 2 ? 3 : 0;
}

mvsl_model::~mvsl_model() { nimb::host_io_unmap(&handler); }

// Assembles bytes lowest address first, whatever the host's byte order. The caller keeps offset +
// width within SIZE and width at most 8.
uint64_t mvsl_model::peek(uint32_t offset, unsigned int width) const {
	uint64_t value = 0;
	for (unsigned int i = 0; i < width; i++)
		value |= uint64_t{ store[offset + i] } << (8 * i);
	return value;
}

void mvsl_model::poke(uint32_t offset, unsigned int width, uint64_t value) {
	for (unsigned int i = 0; i < width; i++)
		store[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

uint64_t mvsl_model::io_read(void* context, uint64_t offset, unsigned int width) {
	return static_cast<mvsl_model*>(context)->read(static_cast<uint32_t>(offset), width);
}

void mvsl_model::io_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<mvsl_model*>(context)->write(static_cast<uint32_t>(offset), width, value);
}

bool mvsl_model::trace_has(const std::vector<reg_access>& wanted) const { return trace_contains(trace, wanted); }

uint64_t mvsl_model::read(uint32_t offset, unsigned int width) {
	uint64_t value = peek(offset, width);
	int u;
	if (offset == 0x024 && width == 4) {
		// Computed on the spot instead of stored, so a PHY interrupt drops out once register 0x13
		// has been read or its mask in 0x12 is cleared.
		value = irq_extra;
		if (phy[0][0x13] & phy[0][0x12])
			value |= 0x10;
		if (phy[1][0x13] & phy[1][0x12])
			value |= 0x1000;
	} else if (offset == 0xe9c) {
		value = status_put;
	} else if ((u = unit_of(offset, L_GET)) >= 0) {
		value = units[u].get;
	} else if (offset == 0x84a || offset == 0x84a + 0x80) {
		unsigned int p = offset == 0x84a ? 0 : 1;
		// Flipping bit 0 of the other level byte guarantees that the two differ, so a wait for
		// them to match cannot finish.
		value = drain_sticks[p] ? peek(offset - 4, 1) ^ 1 : peek(offset - 4, 1);
	} else if (offset >= MAC_WINDOW && (offset - MAC_WINDOW) % 0x1000 == PHY_COMMAND && width == 2) {
		unsigned int p = (offset - MAC_WINDOW) / 0x1000;
		value = phy_gone ? 0xffff : phy_command_status[p];
	}
	if (tracing)
		trace.push_back({ offset, width, false, value });
	return value;
}

void mvsl_model::write(uint32_t offset, unsigned int width, uint64_t value) {
	if (tracing)
		trace.push_back({ offset, width, true, value });
	// Stored before the dispatch below, because transmit and phy_command fetch their registers
	// back from the store.
	poke(offset, width, value);
	int u;
	if (offset == 0x004 && width == 1) {
		// Bit 0x01 is handled before 0x02, so writing 0x03 stops the units and leaves the chip
		// running with them still off.
		if (value & 0x01) {
			in_reset = true;
			status_on = false;
			for (unit& each : units)
				each.on = false;
		}
		if (value & 0x02)
			in_reset = false;
	} else if (offset == 0xe80) {
		if (value & 0x01) {
			status_on = false;
			status_put = 0;
		}
		if ((value & 0x08) && !in_reset)
			status_on = true;
	} else if ((u = unit_of(offset, L_CONTROL)) >= 0) {
		// The u < 2 test also keeps the two-entry `drain_sticks` from being indexed by a transmit
		// unit.
		if ((value & 0x01) && !(u < 2 && drain_sticks[u])) {
			units[u].on = false;
			units[u].get = 0;
			units[u].high = 0;
			units[u].pending.clear();
		}
		if ((value & 0x08) && !in_reset)
			units[u].on = true;
	} else if ((u = unit_of(offset, L_PUT)) >= 2) {
		// Receive put indices need no action here; rx_element looks them up when a frame arrives.
		transmit(static_cast<unsigned int>(u - 2));
	} else if (offset >= MAC_WINDOW && (offset - MAC_WINDOW) % 0x1000 == PHY_COMMAND && width == 2) {
		phy_command((offset - MAC_WINDOW) / 0x1000, static_cast<uint16_t>(value));
	}
}

void mvsl_model::phy_command(unsigned int p, uint16_t command) {
	if (phy_sticks) {
		phy_command_status[p] = 0x08;
		return;
	}
	// Bits 6 to 10 select the register and 0x20 means read: 0x04e0 reads register 0x13 and leaves
	// the result in the data register. For a write, the data register must be filled before the
	// command.
	unsigned int reg = (command >> 6) & 0x1f;
	uint32_t data = MAC_WINDOW + 0x1000 * p + PHY_DATA;
	if (command & 0x20) {
		poke(data, 2, phy_read(p, reg));
		phy_command_status[p] = 0x10;
	} else {
		phy_write(p, reg, static_cast<uint16_t>(peek(data, 2)));
		phy_command_status[p] = 0;
	}
}

uint16_t mvsl_model::phy_read(unsigned int p, unsigned int reg) {
	// Taken before the clear below, so the reader still gets the pending bits.
	uint16_t value = phy[p][reg];
	if (reg == 0x13)
		phy[p][0x13] = 0;
	if (reg == 0x11)
		value = link[p] ? phy_status : 0;
	if (reg == 5)
		value = link[p] ? partner : 0;
	return value;
}

void mvsl_model::phy_write(unsigned int p, unsigned int reg, uint16_t value) {
	if (reg == 0x13 || reg == 0x11)
		return;
	if (reg == 0) {
		// The reset and restart bits clear themselves: writing 0x9140 stores 0x1140 and, with the
		// cable in, raises 0x0800.
		phy[p][0] = static_cast<uint16_t>(value & ~0x8200u);
		if ((value & 0x8200) && link[p])
			phy[p][0x13] |= (value & 0x1000) ? 0x0800 : 0x0400;
		return;
	}
	phy[p][reg] = value;
}

void mvsl_model::set_link(unsigned int p, bool up) {
	link[p] = up;
	// Bits are ORed in, so events not yet read accumulate.
	phy[p][0x13] |= (up && (phy[p][0] & 0x1000)) ? 0x0800 : 0x0400;
}

bool mvsl_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool mvsl_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

bool mvsl_model::write_status(uint32_t address, uint16_t length, uint8_t control, uint8_t opcode) {
	if (!status_on || in_reset)
		return false;
	uint64_t base = peek(0xe88, 4) | peek(0xe8c, 4) << 32;
	// The register holds the last index, hence the + 1; the put index wraps to 0 after that slot.
	uint32_t count = static_cast<uint32_t>(peek(0xe84, 2)) + 1;
	uint8_t element[8];
	std::memcpy(element, &address, 4);
	std::memcpy(element + 4, &length, 2);
	element[6] = control;
	element[7] = static_cast<uint8_t>(opcode | 0x80);
	dma_write(base + 8 * (status_put % count), element, 8);
	status_put = (status_put + 1) % count;
	return true;
}

void mvsl_model::report_tx() {
	uint32_t get0 = units[2].get, get1 = units[3].get;
	// Transmit 1's index is split across two fields: get0 = 0x045 and get1 = 0x123 give address
	// 0x23000045 and length 0x0001.
	write_status(get0 | (get1 & 0xff) << 24, static_cast<uint16_t>(get1 >> 8), 0, 0x68);
}

void mvsl_model::transmit(unsigned int p) {
	unit& tx = units[2 + p];
	uint32_t q = QUEUES[2 + p];
	if (!tx.on || in_reset || hold_tx)
		return;
	uint64_t base = peek(q + L_LOW, 4) | peek(q + L_HIGH, 4) << 32;
	uint32_t count = static_cast<uint32_t>(peek(q + L_LAST, 2)) + 1;
	uint32_t put = static_cast<uint32_t>(peek(q + L_PUT, 2));
	bool moved = false;
	while (tx.get != put % count) {
		uint8_t element[8];
		// An element not yet owned ends the walk without moving `get`, so the next put write tries
		// the same slot again.
		if (!dma_read(base + 8 * tx.get, element, 8) || !(element[7] & 0x80))
			break;
		uint32_t address;
		uint16_t length;
		std::memcpy(&address, element, 4);
		std::memcpy(&length, element + 4, 2);
		if (element[7] == 0xa1) {
			tx.high = address;
		} else if (element[7] == 0xc1) {
			// Fragments are appended to `pending`, which outlives the call, so a frame may be
			// spread over several put writes.
			size_t at = tx.pending.size();
			tx.pending.resize(at + length);
			if (length)
				dma_read(uint64_t{ tx.high } << 32 | address, tx.pending.data() + at, length);
			if (element[6] & 0x80) {
				sent[p].push_back(tx.pending);
				tx.pending.clear();
			}
		}
		tx.get = (tx.get + 1) % count;
		moved = true;
	}
	// One report covers the whole walk, however many elements were taken.
	if (moved)
		report_tx();
}

bool mvsl_model::rx_element(unsigned int p, uint32_t* address, uint16_t* length) {
	unit& rx = units[p];
	uint32_t q = QUEUES[p];
	// The status unit must be on too, so that no buffer is used up when its completion could not
	// be written.
	if (!rx.on || in_reset || !status_on)
		return false;
	uint64_t base = peek(q + L_LOW, 4) | peek(q + L_HIGH, 4) << 32;
	uint32_t count = static_cast<uint32_t>(peek(q + L_LAST, 2)) + 1;
	uint32_t put = static_cast<uint32_t>(peek(q + L_PUT, 2)) % count;
	while (rx.get != put) {
		uint8_t element[8];
		if (!dma_read(base + 8 * rx.get, element, 8) || !(element[7] & 0x80))
			return false;
		// Advances before the opcode test, so elements other than 0xc1 are consumed while
		// searching for a buffer.
		rx.get = (rx.get + 1) % count;
		if (element[7] == 0xc1) {
			std::memcpy(address, element, 4);
			std::memcpy(length, element + 4, 2);
			return true;
		}
	}
	return false;
}

bool mvsl_model::receive(unsigned int p, const std::vector<uint8_t>& frame) {
	uint32_t address;
	uint16_t room;
	if (!rx_element(p, &address, &room))
		return false;
	// The element is already consumed at this point, so the result is true although no data or
	// status is written.
	if (frame.size() > room)
		return true;
	// The data goes out before the status element that announces it. A 60-byte frame gives status
	// 0x003c0100 and length 60, with the port in the control byte.
	dma_write(address, frame.data(), frame.size());
	uint32_t size = static_cast<uint32_t>(frame.size());
	return write_status(size << 16 | 0x100, static_cast<uint16_t>(size), static_cast<uint8_t>(p), 0x60);
}

bool mvsl_model::receive_raw(unsigned int p, uint16_t length, uint32_t status) {
	uint32_t address;
	uint16_t room;
	if (!rx_element(p, &address, &room))
		return false;
	// Uses up a posted buffer without touching its contents; length and status pass through
	// unchecked against the room.
	return write_status(status, length, static_cast<uint8_t>(p), 0x60);
}

} // namespace hw_test

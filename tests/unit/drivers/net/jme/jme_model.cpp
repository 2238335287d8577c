/*
 * Simulates a network chip's registers, its PHY and two rings of 16 descriptors behind one memory
 * window. Driver accesses come through the mapped handler to read() and write(); write() stores
 * the bytes and then acts on the offset, switching a unit, starting transmission or running a PHY
 * access. Tests deliver frames with receive() or a raw status word with write_back(). Finished
 * work and link changes set bits in events, which the driver reads and clears at 0x820.
 */
#include "jme_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

uint64_t read_cb(void* context, uint64_t offset, unsigned int width) {
	return static_cast<jme_model*>(context)->read(static_cast<uint32_t>(offset), width);
}

void write_cb(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<jme_model*>(context)->write(static_cast<uint32_t>(offset), width, value);
}

} // namespace

jme_model::jme_model(uint16_t device_id, uint8_t revision) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 12, 0), 0x197b, device_id, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, SIZE);
	handler = { read_cb, write_cb, this };
	window.assign(SIZE, 0);
	nimb::host_io_map_memory(window.data(), SIZE, &handler);
	nimb::host_pci_map_memory(BAR, window.data(), SIZE);
	set_reg32(0x844, static_cast<uint32_t>(revision) << 8);
	set_reg32(0x038, mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<uint32_t>(mac[3]) << 24);
	set_reg32(0x03c, mac[4] | mac[5] << 8);
	phy[1] = 0x796d;
	phy[2] = 0x001b;
}

// The handler holds a pointer to this object, so the mapping must end before the object does.
jme_model::~jme_model() { nimb::host_io_unmap(&handler); }

uint32_t jme_model::reg32(uint32_t offset) const {
	uint32_t v;
	std::memcpy(&v, &regs[offset], 4);
	return v;
}

void jme_model::set_reg32(uint32_t offset, uint32_t value) { std::memcpy(&regs[offset], &value, 4); }

void jme_model::set_link(uint32_t status) {
	// The status is stored before the event is set, so whoever sees the event reads the new link
	// state.
	set_reg32(0x430, status);
	events |= 0x20000000;
}

uint64_t jme_model::read(uint32_t offset, unsigned int width) {
	if (offset == 0x820)
		return events;
	// Bit 0 shows whether the unit really runs, not what was last written, so with stop_sticks a
	// driver waiting for the stop keeps seeing it set.
	if (offset == 0x000)
		return (reg32(0x000) & ~1u) | (tx_on ? 1 : 0);
	if (offset == 0x020)
		return (reg32(0x020) & ~1u) | (rx_on ? 1 : 0);
	if (offset == 0x440 && reload_sticks)
		return 0x20 | 0x10000;
	// Builds the value with the lowest byte first and stops at the end of the register space.
	uint64_t v = 0;
	for (unsigned int i = 0; i < width && offset + i < SIZE; i++)
		v |= uint64_t{regs[offset + i]} << (8 * i);
	return v;
}

void jme_model::write(uint32_t offset, unsigned int width, uint64_t value) {
	auto v = static_cast<uint32_t>(value);
	// Writing a one clears that event. Returning here keeps the written mask out of regs.
	if (offset == 0x820) {
		events &= ~v;
		return;
	}
	for (unsigned int i = 0; i < width && offset + i < SIZE; i++)
		regs[offset + i] = static_cast<uint8_t>(value >> (8 * i));
	switch (offset) {
	case 0x000:
		if (v & 1)
			tx_on = true;
		else if (!stop_sticks)
			tx_on = false;
		// Tested after the enable bit, so a single write of 0x101 both starts the unit and sends
		// what is queued.
		if (v & 0x100)
			transmit();
		break;
	// Writing the low half of the ring address rewinds the index to the first descriptor; writing
	// the high half does not.
	case 0x004:
		tx_index = 0;
		break;
	case 0x020:
		if (v & 1)
			rx_on = true;
		else if (!stop_sticks)
			rx_on = false;
		break;
	case 0x024:
		rx_index = 0;
		break;
	case 0x054:
		if (v & 0x40000000)
			mac_resets++;
		break;
	case 0x050: {
		unsigned int reg = (v >> 11) & 0x1f, address = (v >> 6) & 0x1f;
		// A read from a PHY address other than 1 returns all ones, as an MDIO bus with no device
		// answering does.
		uint16_t data = 0xffff;
		if (v & 0x20) {
			if (address == 1) {
				phy[reg] = static_cast<uint16_t>(v >> 16);
				phy_writes.push_back({ reg, static_cast<uint16_t>(v >> 16) });
				// The PHY's reset bit clears itself at once, so a driver polling for the end of
				// the reset finds it done.
				if (reg == 0)
					phy[0] = static_cast<uint16_t>(phy[0] & ~0x8000);
				if (reg == 0 && (v >> 16 & 0x0200) && autoneg_reports)
					set_link(cable);
			}
			data = static_cast<uint16_t>(v >> 16);
		} else if (address == 1) {
			data = phy[reg];
		}
		// Puts the data in the upper half and drops bit 4, so the access reads back as finished.
		set_reg32(0x050, (v & 0xffef) | static_cast<uint32_t>(data) << 16);
		break;
	}
	default:
		break;
	}
}

bool jme_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool jme_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void jme_model::transmit() {
	uint64_t ring = reg32(0x004) | uint64_t{reg32(0x008)} << 32;
	for (unsigned int n = 0; n < 16 && tx_on && !hold_tx && ring; n++) {
		// Descriptors are 16 bytes, so index 3 lies 48 bytes into the ring.
		uint64_t at = ring + 16u * tx_index;
		uint32_t d[4];
		if (!dma_read(at, d, sizeof(d)) || !(d[0] & 0x80000000))
			return;
		std::vector<uint8_t> frame(d[1] & 0xffff);
		if (!frame.empty() && !dma_read(d[3], frame.data(), frame.size()))
			return;
		sent.push_back(frame);
		// Clearing the top bit alone returns the descriptor to the driver with its other flags
		// intact.
		uint32_t flags = d[0] & ~0x80000000u;
		dma_write(at, &flags, 4);
		tx_index = (tx_index + 1) % 16;
		events |= 0x1;
	}
}

bool jme_model::receive(const std::vector<uint8_t>& frame) {
	uint64_t ring = reg32(0x024) | uint64_t{reg32(0x028)} << 32;
	if (!rx_on || !ring)
		return false;
	uint64_t at = ring + 16u * rx_index;
	uint32_t d[4];
	if (!dma_read(at, d, sizeof(d)) || !(d[0] & 0x80000000))
		return false;
	// The frame is lost without an event, but the descriptor stays available for the next one.
	if (frame.size() > (d[1] & 0xffff))
		return true;
	uint64_t buffer = uint64_t{d[2]} << 32 | d[3];
	dma_write(buffer, frame.data(), frame.size());
	// The length goes in the low 16 bits: 60 bytes give 0x8100003c.
	write_back(0x80000000 | 1u << 24 | static_cast<uint32_t>(frame.size()));
	return true;
}

void jme_model::write_back(uint32_t word1) {
	uint64_t ring = reg32(0x024) | uint64_t{reg32(0x028)} << 32;
	uint64_t at = ring + 16u * rx_index;
	uint32_t zero = 0;
	// The status goes in before word 0 is cleared, because that clearing hands the descriptor over
	// and the driver may then read the status.
	dma_write(at + 4, &word1, 4);
	dma_write(at, &zero, 4);
	rx_index = (rx_index + 1) % 16;
	events |= 0x100;
}

} // namespace hw_test

/*
 * Simulates a two-port network adapter whose register accesses arrive through io_read and io_write
 * and end in read and write. Register bytes live in `mem`; a write is stored first and then acted
 * on, either as a PHY command or as control of one of four queues. Starting a queue makes it take
 * up the descriptor address programmed before, and a transmit queue then sends at once. Tests feed
 * the receive side through receive, which fills a buffer and finishes in write_back. Control words
 * that differ from the expected ones are collected in `wrong`.
 */
#include "mvge_model.h"

#include <cstring>
#include <string>

#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t SPECIAL_IRQ = 0x018, CONTROL = 0x004, TIMER = 0x138, REG_123 = 0x123;
constexpr uint32_t XM = 0x2000, GM = 0x2800, STRIDE = 0x1000, WINDOW = 0x800;
constexpr uint32_t Q_DESC_LOW = 0x420, Q_DESC_HIGH = 0x424, Q_CSR = 0x434;
constexpr uint32_t OWN = 0x80000000u, SET_RESET = 0x155500, CLEAR_RESET = 0x2aaa00;

// A width of 8 is handled apart because shifting a 64-bit value by 64 is undefined; a width of 2
// gives 0xffff.
uint64_t mask_of(unsigned int width) { return width >= 8 ? ~uint64_t{0} : (uint64_t{1} << (8 * width)) - 1; }

} // namespace

mvge_model::mvge_model(const mvge_chip& c) : chip(c), mem(SIZE, 0) {
	fn = nimb::host_pci_add(ADAPTER, chip.vendor, chip.device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, BAR, SIZE);
	fn->config[0x43] = 0x08;
	for (unsigned int i = 0x40; i < 0x44; i++)
		fn->writable[i] = 0xff;
	fn->writable[0x06] = fn->writable[0x07] = 0xff;
	handler = { io_read, io_write, this };
	nimb::host_io_map_memory(mem.data(), SIZE, &handler);
	nimb::host_pci_map_memory(BAR, mem.data(), SIZE);
	// The order matters: entries 0 and 1 are the receive queues of ports 0 and 1, entries 2 and 3
	// their transmit queues. write() works out port and direction from the index alone.
	const uint32_t bases[4] = { 0x000, 0x080, 0x280, 0x380 };
	for (unsigned int i = 0; i < 4; i++)
		queues[i].base = bases[i];
	mem[0x119] = static_cast<uint8_t>(chip.pmd);
	mem[0x11a] = chip.mac_config;
	mem[0x11b] = chip.chip_id;
	mem[0x11c] = chip.ram_code;
	mem[0x11d] = chip.phy_type;
	for (unsigned int p = 0; p < 2; p++) {
		std::memcpy(&mem[0x100 + 8 * p], mac[p], 6);
		phy[p][0] = 0x1140;
		phy[p][2] = 0x0141;
		phy[p][3] = 0x0c20;
		set_link(p, true);
	}
	// The set_link calls above raised an event; dropping it means that the driver does not begin
	// with a link interrupt pending.
	phy_event = false;
}

mvge_model::~mvge_model() { nimb::host_io_unmap(&handler); }

// Reads the stored bytes, low byte first, without the trace entries and side effects of read().
// The offset is not checked against the window.
uint64_t mvge_model::peek(uint32_t offset, unsigned int width) const {
	uint64_t value = 0;
	for (unsigned int i = 0; i < width; i++)
		value |= uint64_t{mem[offset + i]} << (8 * i);
	return value;
}

void mvge_model::poke(uint32_t offset, unsigned int width, uint64_t value) {
	for (unsigned int i = 0; i < width; i++)
		mem[offset + i] = static_cast<uint8_t>(value >> (8 * i));
}

bool mvge_model::trace_has(const std::vector<reg_access>& wanted) const { return trace_contains(trace, wanted); }

void mvge_model::set_link(uint32_t port, bool up) {
	uint16_t* r = phy[port];
	r[1] = static_cast<uint16_t>(up ? 0x796d : 0x7949);	// link 0x4, autonegotiation done 0x20
	r[5] = up ? 0x41e0 : 0;					// partner: pause bits 0x180 clear, no fault
	if (!family_a()) {
		// Specific status: resolved, link, full duplex, 1000 Mb/s, symmetric pause.
		r[0x11] = static_cast<uint16_t>(up ? 0x8000 | 0x2000 | 0x0800 | 0x0400 | 0x000c : 0);
		r[0x13] = static_cast<uint16_t>(up ? 0x0800 : 0x0400);
	} else if (chip.phy_type == 1) {
		r[0x19] = static_cast<uint16_t>(up ? 0x0700 | 3 : 0);
		r[0x1a] = 0x0002;
	} else {
		r[0x10] = static_cast<uint16_t>(up ? 0x20 : 0);
	}
	phy_event = true;
}

// Only family A with PHY type 1 answers at address 1; the port makes no difference.
uint32_t mvge_model::phy_address(uint32_t) const { return family_a() && chip.phy_type == 1 ? 1 : 0; }

// A wrong address reads as all ones and is counted, so a test can tell it from a real value.
uint16_t mvge_model::phy_read(uint32_t port, uint32_t address, uint32_t reg) {
	if (address != phy_address(port)) {
		phy_wrong_address++;
		return 0xffff;
	}
	uint16_t value = phy[port][reg];
	// These are the event registers, which clear when read: a second read finds nothing new.
	if ((!family_a() && reg == 0x13) || (family_a() && chip.phy_type == 1 && reg == 0x1a))
		phy[port][reg] = 0;
	return value;
}

void mvge_model::phy_write(uint32_t port, uint32_t address, uint32_t reg, uint16_t value) {
	if (address != phy_address(port)) {
		phy_wrong_address++;
		return;
	}
	// The log packs the register above the value: 0x01e1 written to register 4 is kept as
	// 0x000401e1.
	phy_writes[port].push_back(reg << 16 | value);
	// The reset bit of register 0 is dropped, so a driver that waits for it to clear sees the
	// reset done on its first read.
	phy[port][reg] = static_cast<uint16_t>(reg == 0 ? value & ~0x8000 : value);
	// Autonegotiation restarted (or the PHY reset) with the cable in: it
	// completes at once and says so.
	if (reg == 0 && (value & 0x8200) && (phy[port][1] & 0x4)) {
		if (!family_a())
			phy[port][0x13] |= 0x0800;
		else if (chip.phy_type == 1)
			phy[port][0x1a] |= 0x0002;
		phy_event = true;
	}
}

mvge_model::queue* mvge_model::find_queue(uint32_t offset) {
	for (queue& q : queues)
		if (offset == q.base + Q_CSR)
			return &q;
	return nullptr;
}

const mvge_model::queue* mvge_model::find_queue_at(uint32_t q) const {
	for (const queue& x : queues)
		if (x.base == q)
			return &x;
	return nullptr;
}

// Zero means no such queue, one that was reset, or one not started yet.
uint64_t mvge_model::queue_place(uint32_t q) const {
	const queue* x = find_queue_at(q);
	return x ? x->current : 0;
}

bool mvge_model::queue_running(uint32_t q) const {
	const queue* x = find_queue_at(q);
	return x && x->running;
}

// Carries out the resets that stop_sticks held back. The driver's write is still in `mem`, though
// reads hide it, so the queues it asked to reset can be found here.
void mvge_model::finish_stop() {
	for (queue& q : queues) {
		if ((peek(q.base + Q_CSR, 4) & SET_RESET) == SET_RESET) {
			q.running = false;
			q.current = 0;
			q.in_reset = true;
		}
	}
}

uint64_t mvge_model::read(uint32_t offset, unsigned int width) {
	uint64_t value = peek(offset, width);
	for (uint32_t p = 0; p < 2; p++) {
		// The busy and data-valid bits come from the model's state, not from what was last stored;
		// phy_read_stuck keeps the valid bit from ever showing.
		if (family_a() && offset == XM + STRIDE * p && width == 2)
			value = (value & ~0x1800u) | (phy_busy ? 0x800 : 0) | (read_valid[p] && !phy_read_stuck ? 0x1000 : 0);
		if (!family_a() && offset == GM + STRIDE * p + 0x80 && width == 2)
			value = (value & ~0x18u) | (phy_busy ? 0x8 : 0) | (read_valid[p] && !phy_read_stuck ? 0x10 : 0);
	}
	if (offset == SPECIAL_IRQ && width == 4) {
		// The timer interrupt stays pending for as long as its byte holds 1, whereas a PHY event
		// is used up by a single read of this register.
		bool timer = family_a() && chip.phy_type == 0 && mem[TIMER] == 1;
		if (phy_event || timer)
			value |= 0x00800000;
		phy_event = false;
	}
	// Hiding the reset bits denies the driver its confirmation that the queue has stopped.
	if (stop_sticks && find_queue(offset))
		value &= ~uint64_t{SET_RESET};
	if (offset == REG_123 && width == 1 && reg123_zero)
		value = 0;
	if (tracing)
		trace.push_back({ offset, width, false, value });
	return value;
}

void mvge_model::write(uint32_t offset, unsigned int width, uint64_t value) {
	if (tracing)
		trace.push_back({ offset, width, true, value });
	// Stored before anything reacts, because the code below looks up command and data registers
	// with peek().
	poke(offset, width, value & mask_of(width));
	auto v = static_cast<uint32_t>(value);
	if (offset == CONTROL && width == 1 && (v & 1))
		board_resets++;
	for (uint32_t p = 0; p < 2; p++) {
		uint32_t xm = XM + STRIDE * p, gm = GM + STRIDE * p;
		if (family_a() && offset >= xm && offset < xm + WINDOW) {
			uint32_t reg = (offset - xm) / 2;
			// The command holds the PHY address from bit 8 and the register in its low five bits:
			// 0x0104 is register 4 at address 1. Writing it performs a read at once. A PHY write
			// follows only when data goes to 0x38, so the command has to come first.
			uint16_t command = static_cast<uint16_t>(peek(xm + 2 * 0x34, 2));
			if (reg == 0x34) {
				poke(xm + 2 * 0x38, 2, phy_read(p, (command >> 8) & 0x1f, command & 0x1f));
				read_valid[p] = true;
			} else if (reg == 0x38) {
				phy_write(p, (command >> 8) & 0x1f, command & 0x1f, static_cast<uint16_t>(v));
				read_valid[p] = false;
				phy_busy = phy_busy || phy_busy_on_data;
			}
		}
		if (!family_a() && offset == gm + 0x80) {
			// Here one word holds it all: 0x0460 has bit 0x20 set and so reads register 0x11 at
			// address 0. Without that bit it is a write, whose data must already be in the
			// register at 0x84.
			uint32_t address = (v >> 11) & 0x1f, reg = (v >> 6) & 0x1f;
			if (v & 0x20) {
				poke(gm + 0x84, 2, phy_read(p, address, reg));
				read_valid[p] = true;
			} else {
				phy_write(p, address, reg, static_cast<uint16_t>(peek(gm + 0x84, 2)));
				read_valid[p] = false;
			}
		}
	}
	if (queue* q = find_queue(offset)) {
		auto index = static_cast<uint32_t>(q - queues);
		queue_write(q, index % 2, index >= 2, width, v);
	}
}

// The width tells the two uses apart: four-byte writes put the queue into reset or take it out,
// narrower ones start it with 0x10 and stop it with 0x20.
void mvge_model::queue_write(queue* q, uint32_t port, bool tx, unsigned int width, uint32_t value) {
	if (width == 4) {
		if ((value & SET_RESET) == SET_RESET && !stop_sticks) {
			q->running = false;
			q->current = 0;
			q->in_reset = true;
		}
		if ((value & CLEAR_RESET) == CLEAR_RESET)
			q->in_reset = false;
		return;
	}
	if ((value & 0x20) && !stop_sticks)
		q->running = false;
	// A start is ignored while the queue is in reset, so the driver has to clear the reset first.
	if ((value & 0x10) && !q->in_reset) {
		q->running = true;
		// The programmed address is used only when the queue has no place yet. After a plain stop
		// it goes on where it was; only a reset makes it load the address again.
		if (!q->current)
			q->current = peek(q->base + Q_DESC_LOW, 4) | peek(q->base + Q_DESC_HIGH, 4) << 32;
		if (tx)
			transmit(port);
	}
}

bool mvge_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool mvge_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

namespace {

// Matches the 32 bytes of a descriptor in memory, so the order and sizes of the fields must stay:
// write_back relies on the status being at byte 16.
struct desc_words {
	uint32_t control, next, low, high, status, timestamp;
	uint16_t sum[2], start[2];
};

// Control words the driver hands over: receive with a 1536-byte buffer,
// receive without one, and transmit (OR the length).
constexpr uint32_t RX_FILLED = 0xC8560600u, RX_EMPTY = 0xC8560000u, TX_CONTROL = 0xE9550000u;

// A descriptor gives only the low half of the next address, so a ring has to stay within one 4 GiB
// region: from 0x100000020, a next of 0x40 leads to 0x100000040.
uint64_t next_of(uint64_t current, const desc_words& d) { return (current & ~uint64_t{0xffffffff}) | d.next; }

} // namespace

void mvge_model::transmit(uint32_t port) {
	queue* q = &queues[2 + port];
	for (unsigned int n = 0; n < 8 && q->running && q->current && !hold_tx; n++) {
		desc_words d;
		if (!dma_read(q->current, &d, sizeof(d)) || !(d.control & OWN))
			return;
		// An unexpected control word is noted and the queue stays on that descriptor, so no later
		// frame gets past it.
		if ((d.control & 0xffff0000u) != TX_CONTROL) {
			wrong.push_back("transmit control " + std::to_string(d.control));
			return;
		}
		std::vector<uint8_t> frame(d.control & 0xffff);
		if (!frame.empty() && !dma_read(uint64_t{d.high} << 32 | d.low, frame.data(), frame.size()))
			return;
		sent[port].push_back(frame);
		uint32_t control = d.control & ~OWN;
		dma_write(q->current, &control, 4);
		q->current = next_of(q->current, d);
	}
}

bool mvge_model::receive(uint32_t port, const std::vector<uint8_t>& frame) {
	queue* q = &queues[port];
	if (!q->running || !q->current)
		return false;
	desc_words d;
	if (!dma_read(q->current, &d, sizeof(d)) || !(d.control & OWN))
		return false;
	// A descriptor without a buffer is allowed, but its control word must then give a size of 0.
	// Any frame with data is too long for it and comes back as an error of length 0.
	bool empty = d.low == 0 && d.high == 0;
	if (d.control != (empty ? RX_EMPTY : RX_FILLED) || (!empty && (d.start[0] != 14 || d.start[1] != 14 || d.sum[0] || d.sum[1]))) {
		wrong.push_back("receive control " + std::to_string(d.control));
		return false;
	}
	if (frame.size() > (d.control & 0xffff))
		return write_back(port, family_a() ? 0x2 : 0, 0);
	dma_write(uint64_t{d.high} << 32 | d.low, frame.data(), frame.size());
	auto length = static_cast<uint32_t>(frame.size());
	// The families place the length differently: 100 bytes give 0x01900000 for family A and
	// 0x00640100 for the other.
	return write_back(port, family_a() ? length << 18 : length << 16 | 0x0100, length);
}

bool mvge_model::write_back(uint32_t port, uint32_t status, uint32_t length) {
	queue* q = &queues[port];
	if (!q->running || !q->current)
		return false;
	desc_words d;
	if (!dma_read(q->current, &d, sizeof(d)) || !(d.control & OWN))
		return false;
	// The status goes in before the control word clears OWN, since from then on the driver may
	// read the descriptor.
	dma_write(q->current + 16, &status, 4);
	// The length replaces the buffer size and the other bits stay: 0xC8560600 with 100 bytes
	// becomes 0x48560064.
	uint32_t control = (d.control & ~OWN & ~0xffffu) | (length & 0xffff);
	dma_write(q->current, &control, 4);
	q->current = next_of(q->current, d);
	return true;
}

uint64_t mvge_model::io_read(void* context, uint64_t offset, unsigned int width) {
	return static_cast<mvge_model*>(context)->read(static_cast<uint32_t>(offset), width);
}

void mvge_model::io_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	static_cast<mvge_model*>(context)->write(static_cast<uint32_t>(offset), width, value);
}

} // namespace hw_test

/*
 * Emulates the shared half of the adapter by hooking a register file: register accesses and
 * accesses to the memory ranges beyond them become packets, DMA and EEPROM line changes. Outbound,
 * other() gathers the words of a PIO buffer until the packet is whole, launch() records it in
 * sent, and write_avail() reports the buffer to the driver. Inbound, deliver_to_context() fills a
 * payload buffer, then write_raw_entry() adds the header entry and moves the tail. Derived models
 * supply buffer layout, control checks and context enables; driver mistakes gather in wrong.
 */
#include "pio_hca_model.h"

#include <cstring>

#include "drivers/bus/pci.h"
#include "drivers/net/i2c_bit.h"
#include "harness/be_bytes.h"
#include "harness/heap_dma.h"
#include "platform/host/host_io.h"

namespace hw_test {

namespace {

constexpr uint32_t SEND_AVAIL = 0x1e0;
constexpr uint32_t HDR_HEAD = 0x08, PAYLOAD_HEAD = 0x18;
// Ring heads and tails count 32-bit words, not entries: one entry is 24 words and the ring of 8
// wraps at 192.
constexpr uint32_t ENTRY = 96, RING = 8 * ENTRY, RING_WORDS = RING / 4;
constexpr size_t PIO_END = 0x200000;
constexpr size_t PAYLOAD_BYTES = 0x24000;
constexpr size_t MAX_PAYLOAD = 2048;

std::vector<reg_def> with_common(std::vector<reg_def> defs, const pio_hca_layout& l) {
	for (unsigned int c = 0; c < l.contexts; c++) {
		defs.push_back({ l.hdr_addr + 8 * c, 8 });
		defs.push_back({ l.tail_addr + 8 * c, 8 });
		defs.push_back({ pio_hca_model::USER + 0x10000 * c + HDR_HEAD, 8 });
		defs.push_back({ pio_hca_model::USER + 0x10000 * c + PAYLOAD_HEAD, 8 });
	}
	return defs;
}

} // namespace

// The hooks capture this, so the model must stay at one address for as long as they can run.
pio_hca_model::pio_hca_model(const pio_hca_layout& l, std::vector<reg_def> defs)
	: regs(with_common(std::move(defs), l)), layout(l), pio(PIO_END), payload(PAYLOAD_BYTES / 8),
	  written_to(256), generation(256), eager(l.contexts), tail(l.contexts), enabled(l.contexts) {
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 12, 0), 0x1077, l.device, 0x0c0600, 0);
	nimb::host_pci_set_bar(fn, 0, BAR0, WINDOW);
	regs.map_memory(WINDOW);
	nimb::host_pci_map_memory(BAR0, const_cast<uint8_t*>(regs.base()), WINDOW);
	regs.on_other = [this](uint32_t offset, unsigned int width, bool write, uint64_t* value) {
		return other(offset, width, write, value);
	};
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		// GPIO writes end here and never reach the derived model's written().
		if (offset == layout.gpio_enable || offset == layout.gpio_out) {
			if (offset == layout.gpio_out && (value & 3))
				note("GPIO output value of an I2C pin set: the pins are driven open drain");
			gpio_changed();
			return;
		}
		for (unsigned int c = 0; c < layout.contexts; c++) {
			if (offset == layout.hdr_addr + 8 * c && value % 64)
				note("header ring of context " + std::to_string(c) + " not 64-byte aligned");
			// A valid head has bit 32 set and, in its low half, a multiple of 24 below 192:
			// 0x100000018 means entry 1.
			if (offset == user_reg(c, HDR_HEAD) && (!(value >> 32 & 1) || (value & 0xffffffff) >= RING_WORDS ||
								       (value & 0xffffffff) % (ENTRY / 4)))
				note("header head of context " + std::to_string(c) + " written as " + std::to_string(value));
			if (offset == user_reg(c, PAYLOAD_HEAD) && value >= layout.payload_counts[c])
				note("payload head of context " + std::to_string(c) + " past its array");
		}
		// The derived model acts first, so the enable check below sees any register it changes.
		written(offset, value);
		// A context starts over, at its ring's first entry and its first
		// payload buffer, when it is enabled.
		for (unsigned int c = 0; c < layout.contexts; c++) {
			// Only the step from off to on resets the positions; a rewrite that leaves a context
			// on must not lose its place in the ring.
			bool on = context_enabled(c);
			if (on && !enabled[c])
				tail[c] = eager[c] = 0;
			enabled[c] = on;
		}
	};
	regs.on_read = [this](uint32_t offset, uint64_t* value) {
		if (offset == layout.gpio_in) {
			// The two pin bits come from the EEPROM's line levels at the moment of reading,
			// whatever the register holds.
			uint64_t v = regs.peek(offset) & ~(uint64_t{3} << 48);
			if (eeprom.get(nimb::I2C_BIT_SCL))
				v |= uint64_t{1} << 48;
			if (eeprom.get(nimb::I2C_BIT_SDA))
				v |= uint64_t{1} << 49;
			*value = v;
			return true;
		}
		return read_hook(offset, value);
	};
}

pio_hca_model::~pio_hca_model() = default;

// Bits 48 and 49 of the enable register belong to SCL and SDA. A disabled output lets its line go
// high, which is how the driver sends a 1 and lets the EEPROM answer.
void pio_hca_model::gpio_changed() {
	uint64_t enables = regs.peek(layout.gpio_enable) >> 48;
	// An enabled output drives its pin low (the value stays 0).
	eeprom.set(nimb::I2C_BIT_SCL, !(enables & 1));
	eeprom.set(nimb::I2C_BIT_SDA, !(enables & 2));
}

// Takes the payload arrays and the PIO buffers; false means the offset belongs to neither.
bool pio_hca_model::other(uint32_t offset, unsigned int width, bool write, uint64_t* value) {
	if (offset >= PAYLOAD_BASE && offset + width <= PAYLOAD_BASE + PAYLOAD_BYTES) {
		if (width != 8 || offset % 8) {
			note("payload array accessed other than as 64-bit words");
			return true;
		}
		uint64_t& entry = payload[(offset - PAYLOAD_BASE) / 8];
		if (!write) {
			*value = entry;
			return true;
		}
		uint64_t v = *value;
		// A non-zero entry needs bit 37, nothing above it, and 2048 bytes of live heap behind its
		// address: a buffer at 0x12345800 is written as 0x200002468b. A bad entry is noted but
		// stored all the same.
		if (v && (!(v >> 37 & 1) || v >> 38 || !heap_range_live(reinterpret_cast<void*>((v & ((uint64_t{1} << 37) - 1)) << 11),
								   MAX_PAYLOAD)))
			note("payload entry written as " + std::to_string(v));
		entry = v;
		return true;
	}
	unsigned int number;
	uint32_t start, size;
	if (offset + width > PIO_END || !buffer_at(offset, &number, &start, &size))
		return false;
	if (!write) {
		note("PIO send buffer read");
		*value = 0;
		return true;
	}
	if (offset + width > start + size) {
		note("write across the end of send buffer " + std::to_string(number));
		return true;
	}
	std::memcpy(pio.data() + offset, value, width);
	uint32_t at = offset - start;
	// Writing the control word starts the buffer over, whatever was gathered before. Each later
	// write must begin exactly where the last one ended; after a slip nothing launches until a new
	// control word arrives.
	if (at == 0) {
		if (width != 8)
			note("send control word not written as one 64-bit word");
		written_to[number] = 8;
	} else if (at != written_to[number]) {
		note("send buffer " + std::to_string(number) + " written out of order");
		written_to[number] = 0;
		return true;
	} else {
		written_to[number] = at + width;
	}
	uint64_t control;
	std::memcpy(&control, pio.data() + start, 8);
	uint32_t words = control & 0x7ff;
	// The length counts one word for the CRC that the driver does not write, so with 10 words the
	// packet is whole at 8 + 36 = 44 bytes. The match is exact: a write that runs past the end
	// does not launch it.
	if (written_to[number] >= 8 && words && written_to[number] == 8 + 4 * (words - 1)) {
		written_to[number] = 0;
		launch(number, start);
	}
	return true;
}

void pio_hca_model::launch(unsigned int number, uint32_t start) {
	uint64_t control;
	std::memcpy(&control, pio.data() + start, 8);
	uint32_t words = control & 0x7ff;
	packet p(pio.begin() + start + 8, pio.begin() + start + 8 + 4 * (words - 1));
	if (p.size() < 8 || (be16(p.data() + 4) & 0x7ff) != words) {
		note("send control word length " + std::to_string(words) + " unlike the route header's");
		return;
	}
	// A refused packet returns before the generation flips, so the driver sees no change for its
	// buffer.
	int port = check_control(number, control, p);
	if (port < 0)
		return;
	// The adapter's invariant and variant CRCs (zero here).
	p.insert(p.end(), 6, 0);
	if (link_up(port))
		sent[port].push_back({ std::move(p), number, control });
	generation[number] ^= 1;
	if (hold_sends) {
		held.push_back(number);
		write_avail(number, true);
	} else {
		write_avail(number, false);
	}
}

// Buffer 37 has bits 10 and 11 of the block's second word. The word is read back first so that the
// other 31 buffers sharing it keep their bits.
void pio_hca_model::write_avail(unsigned int number, bool busy) {
	uint64_t base = regs.peek(SEND_AVAIL);
	if (!base || base % 64) {
		note("send-available block not set or not 64-byte aligned");
		return;
	}
	uint64_t word = 0;
	heap_dma_read(base + 8 * (number / 32), &word, 8, dma_faults);
	unsigned int shift = 2 * (number % 32);
	word &= ~(uint64_t{3} << shift);
	word |= uint64_t{ generation[number] } << shift | uint64_t{ busy ? 2u : 0u } << shift;
	heap_dma_write(base + 8 * (number / 32), &word, 8, dma_faults);
}

// The generation already flipped at launch, so this only drops the busy bits. Later sends complete
// at once again.
void pio_hca_model::release_sends() {
	for (unsigned int n : held)
		write_avail(n, false);
	held.clear();
	hold_sends = false;
}

bool pio_hca_model::route_index(const packet& p, unsigned int* index) {
	if (p.size() < 8 + 12)
		return false;
	// A global route header, marked by 3 in the low two bits of byte 1, pushes the transport
	// header from byte 8 to byte 48.
	size_t bth = 8 + ((p[1] & 3) == 3 ? 40 : 0);
	if (p.size() < bth + 12)
		return false;
	uint32_t qpn = static_cast<uint32_t>(p[bth + 5] << 16 | p[bth + 6] << 8 | p[bth + 7]);
	if (qpn <= 1 || qpn == 0xffffff || be16(p.data() + 2) >= 0xc000) {
		*index = 0;
		return true;
	}
	*index = qpn / 2;
	// QPN 6 goes to index 3; an odd QPN such as 7 matches no context.
	return qpn % 2 == 0;
}

// Searches the access trace from its newest end, so a result of 0 can also mean that 0 was
// written.
uint64_t pio_hca_model::last_written(uint32_t offset) const {
	for (auto a = regs.trace.rbegin(); a != regs.trace.rend(); ++a)
		if (a->write && a->offset == offset)
			return a->value;
	return 0;
}

unsigned int pio_hca_model::pending(unsigned int c) const {
	uint32_t head = static_cast<uint32_t>(regs.peek(user_reg(c, HDR_HEAD)) & 0xffffffff);
	// Adding the ring size before subtracting keeps the unsigned value right after a wrap: tail 24
	// and head 168 give 48 words, 2 entries.
	return ((tail[c] + RING_WORDS - head) % RING_WORDS) / (ENTRY / 4);
}

uint64_t pio_hca_model::payload_entry(unsigned int c, uint32_t index) const {
	return payload[(layout.payload_offsets[c] + 8 * index) / 8];
}

// True means finished with the packet, whether stored or dropped; false means a full ring or an
// empty payload entry, and the same packet can be delivered again once the driver catches up.
bool pio_hca_model::deliver_to_context(unsigned int c, const packet& p, uint64_t error_flags) {
	if (c >= layout.contexts || !context_enabled(c))
		return true;
	uint64_t ring = regs.peek(layout.hdr_addr + 8 * c), tail_at = regs.peek(layout.tail_addr + 8 * c);
	if (!ring || !tail_at)
		return true;
	// An eighth unread entry would bring the tail round to the head, and a full ring would look
	// empty.
	if (pending(c) >= 7)
		return false;
	if (p.size() < 8 + 12 + 6)
		return true;
	bool grh = (p[1] & 3) == 3;
	size_t bth = 8 + (grh ? 40 : 0);
	if (p.size() < bth + 12 + 6)
		return true;
	uint8_t opcode = p[bth];
	// The extended header depends on the opcode: 8 bytes for a datagram SEND (0x64), 16 for an
	// RDMA WRITE (0x0a) or READ request (0x0c), none for others.
	size_t header = bth + 12 + (opcode == 0x64 ? 8 : opcode == 0x0a || opcode == 0x0c ? 16 : 0);
	if (p.size() < header + 6)
		return true;
	size_t on_wire = p.size() - header - 6;
	size_t by_route = 4 * size_t{ be16(p.data() + 4) & 0x7ffu };
	// The route header's length includes the 4-byte invariant CRC but not the 2-byte variant one.
	// It can only shorten the payload: with a 28-byte header and 8 bytes on the wire, 9 words give
	// 36 - 28 - 4 = 4, while a larger or impossible length leaves 8.
	size_t length = by_route >= header + 4 && by_route - header - 4 < on_wire ? by_route - header - 4 : on_wire;
	if (length > MAX_PAYLOAD || header > 88)
		return true;
	uint32_t index = eager[c];
	uint64_t entry = payload_entry(c, index);
	if (!entry)
		return false;
	if (length) {
		uint64_t address = (entry & ((uint64_t{1} << 37) - 1)) << 11;
		heap_dma_write(address, p.data() + header, length, dma_faults);
	}
	eager[c] = (index + 1) % layout.payload_counts[c];
	uint8_t e[ENTRY] = {};
	// Headers are packed against byte 88: a 28-byte header starts at byte 60, and the offset field
	// in the flags then holds 15.
	size_t offset = 88 - header;
	std::memcpy(e + offset, p.data(), header);
	uint64_t flags = uint64_t{ index } << 16 | (length ? uint64_t{1} << 31 : 0) | uint64_t{ offset / 4 } << 36 |
		error_flags << 55;
	std::memcpy(e + 88, &flags, 8);
	write_raw_entry(c, e);
	return true;
}

// Does not look for room in the ring or an enabled context; a bench calling this directly has to
// see to both. deliver_to_context() leaves takes_buffer false because it has already moved the
// payload index.
void pio_hca_model::write_raw_entry(unsigned int c, const uint8_t* entry, bool takes_buffer) {
	if (takes_buffer)
		eager[c] = (eager[c] + 1) % layout.payload_counts[c];
	uint64_t ring = regs.peek(layout.hdr_addr + 8 * c), tail_at = regs.peek(layout.tail_addr + 8 * c);
	heap_dma_write(ring + 4 * tail[c], entry, ENTRY, dma_faults);
	tail[c] = (tail[c] + ENTRY / 4) % RING_WORDS;
	uint64_t t = tail[c];
	// The tail goes out after the entry, so a driver that sees it move finds the entry filled in.
	heap_dma_write(tail_at, &t, 8, dma_faults);
}

packet ud_packet(uint16_t dlid, uint16_t slid, uint32_t dqpn, uint32_t sqpn, uint32_t qkey,
	const std::vector<uint8_t>& payload, uint16_t words) {
	// The payload is padded to whole words: 5 bytes get 3 of pad, making 40 bytes with headers and
	// invariant CRC, so 10 words.
	size_t pad = (4 - payload.size() % 4) % 4;
	size_t length = 8 + 12 + 8 + payload.size() + pad + 4;
	if (!words)
		words = static_cast<uint16_t>(length / 4);
	// QPN 0 traffic is marked for virtual lane 15, the lane InfiniBand keeps for subnet
	// management.
	packet p = { static_cast<uint8_t>(dqpn == 0 ? 0xf0 : 0), 0x02, static_cast<uint8_t>(dlid >> 8),
		static_cast<uint8_t>(dlid), static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words),
		static_cast<uint8_t>(slid >> 8), static_cast<uint8_t>(slid) };
	const uint8_t bth[12] = { 0x64, static_cast<uint8_t>(pad << 4), 0xff, 0xff, 0, static_cast<uint8_t>(dqpn >> 16),
		static_cast<uint8_t>(dqpn >> 8), static_cast<uint8_t>(dqpn), 0, 0, 0, 1 };
	p.insert(p.end(), bth, bth + 12);
	const uint8_t deth[8] = { static_cast<uint8_t>(qkey >> 24), static_cast<uint8_t>(qkey >> 16),
		static_cast<uint8_t>(qkey >> 8), static_cast<uint8_t>(qkey), 0, static_cast<uint8_t>(sqpn >> 16),
		static_cast<uint8_t>(sqpn >> 8), static_cast<uint8_t>(sqpn) };
	p.insert(p.end(), deth, deth + 8);
	p.insert(p.end(), payload.begin(), payload.end());
	// The 6 zero bytes after the pad stand for both CRCs, of which the length above counts only
	// the first 4.
	p.insert(p.end(), pad + 6, 0);
	return p;
}

} // namespace hw_test

/*
 * Stands in for the device end of two driver tests: registers, command and event queues,
 * descriptor rings and interrupt table. A driver's write to a tail register runs the work at once
 * through regs.on_write: process_commands() takes descriptors and passes each to the derived
 * class's command(), deliver_events() fills waiting event slots, and transmit() collects frames.
 * The shared base reaches registers through the offset tables and bases that each derived
 * constructor sets, so these must be in place before the first write. Replies with a delay wait in
 * one list until on_delay() finds them due.
 */
#include "xl710_model.h"

#include <cstring>
#include <string>

#include "core/timer.h"
#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

// Shares the length register with the entry count in the low ten bits; while it is clear, neither
// queue moves.
constexpr uint32_t LEN_ENABLE = 0x80000000;
constexpr uint16_t DONE = 0x0001, READ = 0x0400, BUF = 0x1000;
// Indexes into the five-entry offset tables, whose order must match: TAIL of VF_COMMAND is 0x6000
// + 0x2400 = 0x8400.
enum : unsigned int { BAL, BAH, LEN, HEAD, TAIL };

// These helpers work byte by byte in little-endian order, so descriptor fields need no alignment.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint32_t get32(const uint8_t* p) { return get16(p) | static_cast<uint32_t>(get16(p + 2)) << 16; }
uint64_t get64(const uint8_t* p) { return get32(p) | static_cast<uint64_t>(get32(p + 4)) << 32; }
void put16(uint8_t* p, uint32_t v) {
	p[0] = static_cast<uint8_t>(v);
	p[1] = static_cast<uint8_t>(v >> 8);
}
void put32(uint8_t* p, uint32_t v) {
	put16(p, v);
	put16(p + 2, v >> 16);
}

// Physical function.
constexpr uint32_t PF_AQ[5] = { 0x000, 0x100, 0x200, 0x300, 0x400 };
constexpr uint32_t PF_COMMAND = 0x80000, PF_EVENT = 0x80080;
constexpr uint32_t INTR0 = 0x38480, INTR0_LIST = 0x38500, INTR0_CAUSE = 0x38800, RX_INTR = 0x3a000,
		   TX_INTR = 0x3c000, PF_CONTROL = 0x92400, PF_FUNCTION = 0x9c000, TX_ENABLE = 0x100000,
		   TX_CONTROL = 0x104000, TX_TAIL = 0x108000, CONTEXT_DATA = 0x10c100, CONTEXT_CONTROL = 0x10c300,
		   CONTEXT_STATUS = 0x10c380, RX_ENABLE = 0x120000, RX_TAIL = 0x128000, LAN_RX = 0x12a500,
		   QUEUES = 0x1c0400, PORT = 0x1c0480, MAC_LOW = 0x1e2120, MAC_HIGH = 0x1e2140, PERM_LOW = 0x1e4440,
		   PERM_HIGH = 0x1e44c0, TX_HEAD = 0xe4000, PREQUEUE = 0xe6500;
// Queue registers exist for queues 0 to 7 only, so first_queue has to stay below this.
constexpr uint32_t QUEUES_MODELLED = 8;

std::vector<reg_def> pf_regs() {
	std::vector<reg_def> defs = {
		{ INTR0, 4 }, { INTR0_LIST, 4 }, { INTR0_CAUSE, 4 }, { PF_CONTROL, 4 }, { PF_FUNCTION, 4 },
		{ CONTEXT_CONTROL, 4 }, { CONTEXT_STATUS, 4 }, { LAN_RX, 4 }, { QUEUES, 4 }, { PORT, 4 },
		{ MAC_LOW, 4 }, { MAC_HIGH, 4, 1522u << 16 }, { PERM_LOW, 4 }, { PERM_HIGH, 4 },
	};
	for (uint32_t base : { PF_COMMAND, PF_EVENT })
		for (uint32_t r : PF_AQ)
			defs.push_back({ base + r, 4 });
	for (uint32_t w = 0; w < 4; w++)
		defs.push_back({ CONTEXT_DATA + 0x80 * w, 4 });
	for (uint32_t q = 0; q < QUEUES_MODELLED; q++)
		for (uint32_t r : { RX_INTR, TX_INTR, TX_ENABLE, TX_CONTROL, TX_TAIL, RX_ENABLE, RX_TAIL, TX_HEAD })
			defs.push_back({ r + 4 * q, 4 });
	for (uint32_t n = 0; n < 16; n++)
		defs.push_back({ PREQUEUE + 4 * n, 4 });
	return defs;
}

// Virtual function.
constexpr uint32_t VF_AQ = 0x6000;
constexpr uint32_t VF_COMMAND[5] = { 0x1c00, 0x1800, 0x0800, 0x0400, 0x2400 };
constexpr uint32_t VF_EVENT[5] = { 0x0c00, 0x0000, 0x2000, 0x1400, 0x1000 };
constexpr uint32_t VF_TX_TAIL = 0x0000, VF_RX_TAIL = 0x2000, VF_INTR0 = 0x5c00, VF_RESET_STATUS = 0x8800;

std::vector<reg_def> vf_regs() {
	std::vector<reg_def> defs = { { VF_TX_TAIL, 4 }, { VF_RX_TAIL, 4 }, { VF_INTR0, 4 }, { VF_RESET_STATUS, 4, 2 } };
	for (uint32_t r : VF_COMMAND)
		defs.push_back({ VF_AQ + r, 4 });
	for (uint32_t r : VF_EVENT)
		defs.push_back({ VF_AQ + r, 4 });
	return defs;
}

void add_msix(nimb::host_pci_function* fn, uint64_t bar, uint8_t* memory, size_t len) {
	nimb::host_pci_set_bar(fn, 3, bar, 0x8000);
	// One vector; table in BAR 3 at 0, pending bits at 0x1000.
	const uint8_t body[10] = { 0x00, 0x00, 0x03, 0x00, 0x00, 0x00, 0x03, 0x10, 0x00, 0x00 };
	uint8_t cap = nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_MSIX, body, sizeof(body));
	// The capability's control word starts at byte 2, so this is its high byte: only the enable
	// and function mask bits accept writes.
	fn->writable[cap + 3] = 0xc0;
	nimb::host_pci_map_memory(bar, memory, len);
}

} // namespace

xl710_model_base::xl710_model_base(uint32_t busdevfn, uint64_t bar, uint32_t bar_size, uint16_t device,
	std::vector<reg_def> defs)
	: regs(std::move(defs)) {
	fn = nimb::host_pci_add(busdevfn, 0x8086, device, 0x020000, 0);
	nimb::host_pci_set_bar(fn, 0, bar, bar_size);
	regs.map_memory(bar_size);
	nimb::host_pci_map_memory(bar, const_cast<uint8_t*>(regs.base()), bar_size);
	nimb::host_io_on_delay(on_delay, this);
}

// The delay hook holds a bare pointer to this object, so it has to be cleared before the object
// goes.
xl710_model_base::~xl710_model_base() { nimb::host_io_on_delay(nullptr, nullptr); }

namespace {

// Ticks run at 1024 a second and the result is rounded up, so a reply never comes early: 1990 ms
// is 2037.76 ticks and becomes 2038.
uint64_t ticks_after(uint64_t ms) { return nimb::timer_ticks() + (ms * 1024 + 999) / 1000; }

} // namespace

void xl710_model_base::on_delay(void* context) {
	auto* m = static_cast<xl710_model_base*>(context);
	uint64_t now = nimb::timer_ticks();
	// The index moves only past entries not yet due, since an erase shifts the next entry into the
	// same place.
	for (size_t i = 0; i < m->later.size();) {
		if (m->later[i].due > now) {
			i++;
			continue;
		}
		// Copied, because the erase below destroys the entry it came from.
		held h = m->later[i];
		m->later.erase(m->later.begin() + static_cast<long>(i));
		// A held event joins the ordinary queue and can wait there for a slot. A held command
		// reply is written only if the command queue is still enabled; otherwise it is discarded,
		// as the ring's memory may have been given back.
		if (!h.command) {
			m->events.push_back(h.e);
			m->deliver_events();
		} else if (m->regs.peek(m->reg(m->command_regs, m->command_base, LEN)) & LEN_ENABLE) {
			// The buffer goes first, so that its contents are there once the descriptor says done.
			if (!h.buffer.empty())
				m->dma_write(h.buffer_address, h.buffer.data(), h.buffer.size());
			m->dma_write(h.desc_address, h.desc.data(), h.desc.size());
		}
	}
}

// The false marks an event rather than a command reply, so the address and descriptor fields stay
// empty.
void xl710_model_base::post_later(uint64_t ms, uint16_t opcode, uint32_t cookie, uint32_t value,
	const std::vector<uint8_t>& buffer) {
	later.push_back({ ticks_after(ms), false, 0, 0, {}, {}, { opcode, cookie, value, buffer } });
}

uint32_t xl710_model_base::reg(const uint32_t* offsets, uint32_t base, unsigned int which) const {
	return base + offsets[which];
}

bool xl710_model_base::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool xl710_model_base::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

// Takes descriptors from head up to tail, at most one lap per call. Without the enable bit or with
// a zero count it does nothing, which also keeps the modulo by count valid.
void xl710_model_base::process_commands() {
	uint32_t len = static_cast<uint32_t>(regs.peek(reg(command_regs, command_base, LEN)));
	uint32_t count = len & 0x3ff;
	if (!(len & LEN_ENABLE) || !count)
		return;
	uint64_t ring = regs.peek(reg(command_regs, command_base, BAL)) |
		regs.peek(reg(command_regs, command_base, BAH)) << 32;
	for (uint32_t n = 0; n < count; n++) {
		uint32_t head = static_cast<uint32_t>(regs.peek(reg(command_regs, command_base, HEAD)));
		if (head == regs.peek(reg(command_regs, command_base, TAIL)) % count)
			break;
		// The head moves before the descriptor is read, so a command that is unreadable, silent or
		// delayed still uses up its slot.
		regs.poke(reg(command_regs, command_base, HEAD), (head + 1) % count);
		uint8_t d[32];
		if (!dma_read(ring + 32 * head, d, sizeof(d)))
			continue;
		xl710_command c{ get16(d + 2), get16(d), get32(d + 8), std::vector<uint8_t>(d + 16, d + 32), {} };
		// The high half comes first. These eight bytes are also the last eight of the parameters
		// handed to command().
		uint64_t buffer_address = static_cast<uint64_t>(get32(d + 24)) << 32 | get32(d + 28);
		std::vector<uint8_t> buffer;
		// An indirect buffer above 4096 bytes, or one that can't be read, gets no reply and is not
		// recorded in commands.
		if (c.flags & BUF) {
			buffer.resize(get16(d + 4));
			if (buffer.size() > 4096 || !dma_read(buffer_address, buffer.data(), buffer.size()))
				continue;
			c.buffer = buffer;
		}
		commands.push_back(c);
		if (silent.count(c.opcode))
			continue;
		uint8_t params[16];
		std::memcpy(params, d + 16, 16);
		// command() may change params and buffer in place. For the virtual function it may also
		// post the channel's reply, which can reach the event ring before this descriptor is
		// marked done.
		uint16_t ret = command(c, params, buffer);
		// The override replaces only the return code; whatever command() did stays done.
		if (fail.count(c.opcode))
			ret = fail[c.opcode];
		// A buffer is written back only if the driver lent it to be filled. Flags 0x1400 contain
		// READ, so nothing returns; 0x1000 alone gets the buffer back.
		bool write_buffer = (c.flags & BUF) && !(c.flags & READ) && !buffer.empty();
		put16(d, c.flags | DONE);
		// Changes the length reported, not the number of buffer bytes written.
		if (reply_len.count(c.opcode))
			put16(d + 4, reply_len[c.opcode]);
		put16(d + 6, ret);
		if (wrong_cookie.count(c.opcode))
			put32(d + 8, c.cookie + 1);
		std::memcpy(d + 16, params, 16);
		// The finished reply is stored with its addresses, so later commands can go ahead and
		// complete before it.
		if (delay_ms.count(c.opcode)) {
			later.push_back({ ticks_after(delay_ms[c.opcode]), true, ring + 32 * head, buffer_address,
				std::vector<uint8_t>(d, d + 32), write_buffer ? buffer : std::vector<uint8_t>{}, {} });
			continue;
		}
		if (write_buffer)
			dma_write(buffer_address, buffer.data(), buffer.size());
		dma_write(ring + 32 * head, d, sizeof(d));
	}
	deliver_events();
}

void xl710_model_base::post(uint16_t opcode, uint32_t cookie, uint32_t value, const std::vector<uint8_t>& buffer) {
	events.push_back({ opcode, cookie, value, buffer });
	deliver_events();
}

// Events stay queued in order until the queue is enabled and has a slot, and a write to the event
// tail tries again. Head equal to tail means no slot: with head 0 and tail 3, three events fit.
void xl710_model_base::deliver_events() {
	uint32_t len = static_cast<uint32_t>(regs.peek(reg(event_regs, event_base, LEN)));
	uint32_t count = len & 0x3ff;
	if (!(len & LEN_ENABLE) || !count)
		return;
	uint64_t ring = regs.peek(reg(event_regs, event_base, BAL)) | regs.peek(reg(event_regs, event_base, BAH)) << 32;
	while (!events.empty()) {
		uint32_t head = static_cast<uint32_t>(regs.peek(reg(event_regs, event_base, HEAD)));
		if (head == regs.peek(reg(event_regs, event_base, TAIL)) % count)
			return;
		uint8_t d[32];
		if (!dma_read(ring + 32 * head, d, sizeof(d)))
			return;
		event e = events.front();
		events.erase(events.begin());
		uint64_t buffer_address = static_cast<uint64_t>(get32(d + 24)) << 32 | get32(d + 28);
		// The descriptor's length field gives the size of the driver's buffer; a longer event is
		// cut to it.
		size_t room = get16(d + 4);
		if (e.buffer.size() > room)
			e.buffer.resize(room);
		if (!e.buffer.empty())
			dma_write(buffer_address, e.buffer.data(), e.buffer.size());
		put16(d, get16(d) | DONE);
		put16(d + 2, e.opcode);
		// This overwrites the buffer size with the bytes delivered. The driver has to set it again
		// before returning the slot, or the next event there is cut to this length.
		put16(d + 4, static_cast<uint32_t>(e.buffer.size()));
		put16(d + 6, 0);
		put32(d + 8, e.cookie);
		put32(d + 12, e.value);
		dma_write(ring + 32 * head, d, sizeof(d));
		regs.poke(reg(event_regs, event_base, HEAD), (head + 1) % count);
	}
}

// Sends from the model's own head up to the tail register. A descriptor or frame that can't be
// read ends the run without moving the head, so the next tail write tries it again.
void xl710_model_base::transmit() {
	if (!tx.running || !tx.count)
		return;
	uint32_t tail = static_cast<uint32_t>(regs.peek(tx_tail)) % tx.count;
	for (uint32_t n = 0; n < tx.count && tx.head != tail; n++) {
		uint64_t desc = tx.address + 16 * tx.head;
		uint8_t d[16];
		if (!dma_read(desc, d, sizeof(d)))
			return;
		uint32_t command = get32(d + 8);
		// The length sits above the two low bits: a word of 0x100 means 64 bytes.
		std::vector<uint8_t> frame(get32(d + 12) >> 2);
		if (frame.size() > 16384 || (!frame.empty() && !dma_read(get64(d), frame.data(), frame.size())))
			return;
		// A frame is recorded only with the link up and exactly this command word, but its
		// descriptor is completed either way.
		if (link_up && command == 0x70)
			sent.push_back(frame);
		uint32_t done = command | 1;
		dma_write(desc + 8, &done, 4);
		tx.head = (tx.head + 1) % tx.count;
	}
}

// False means the queue is stopped, has no free descriptor or its descriptor can't be read.
bool xl710_model_base::receive(const std::vector<uint8_t>& frame, uint16_t tag, bool present) {
	if (!rx.running || !rx.count)
		return false;
	// Equal positions mean nothing is posted: from head 0, a tail of 16 offers descriptors 0 to
	// 15.
	if (rx.head == regs.peek(rx_tail) % rx.count)
		return false;
	uint8_t d[32];
	if (!dma_read(rx.address + 32 * rx.head, d, sizeof(d)))
		return false;
	// An oversized frame counts as taken but is dropped, leaving the descriptor for the next one.
	if (frame.size() > rx.buffer)
		return true;
	dma_write(get64(d), frame.data(), frame.size());
	// The tag is written even when present is false; only status bit 0x4 tells the driver to use
	// it. Tag 5 without present gives status 0x1.
	write_back(0x1 | (tag && present ? 0x4 : 0), static_cast<uint16_t>(frame.size()), tag);
	return true;
}

// Completes the descriptor at the head with whatever it is given, without comparing the length
// with the buffer, so impossible lengths can be reported. The length starts at bit 6: 64 becomes
// 0x1000. Status is written last because it carries the done flag.
void xl710_model_base::write_back(uint32_t status, uint16_t length, uint16_t tag) {
	if (!rx.count)
		return;
	uint64_t desc = rx.address + 32 * rx.head;
	uint32_t word = static_cast<uint32_t>(length & 0x3fff) << 6;
	dma_write(desc + 2, &tag, 2);
	dma_write(desc + 12, &word, 4);
	dma_write(desc + 8, &status, 4);
	rx.head = (rx.head + 1) % rx.count;
}

// Addresses and counts survive; only the running flags and positions are cleared.
void xl710_model_base::stop_queues() {
	tx.running = rx.running = false;
	tx.head = rx.head = 0;
}

uint64_t xl710_model_base::msix_address() const { return get64(msix_memory); }

// In a table entry the vector control word follows the eight address bytes and four data bytes;
// its bit 0 masks the vector.
uint32_t xl710_model_base::msix_control() const { return get32(msix_memory + 12); }

// The physical function and its firmware.

xl710_model::xl710_model(uint16_t device)
	: xl710_model_base(nimb::PCI_BUSDEVFN(0, 0, 0x1e, 0), BAR, 0x200000, device, pf_regs()) {
	command_base = PF_COMMAND;
	event_base = PF_EVENT;
	command_regs = event_regs = PF_AQ;
	tx_tail = TX_TAIL + 4 * first_queue;
	rx_tail = RX_TAIL + 4 * first_queue;
	add_msix(fn, MSIX_BAR, msix_memory, sizeof(msix_memory));
	regs.poke(PF_FUNCTION, function);
	regs.poke(QUEUES, base_queue);
	regs.poke(PORT, port);
	regs.poke(PERM_LOW, mac[0] | mac[1] << 8 | mac[2] << 16 | static_cast<uint32_t>(mac[3]) << 24);
	regs.poke(PERM_HIGH, mac[4] | mac[5] << 8);
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		auto v = static_cast<uint32_t>(value);
		if (offset == PF_COMMAND + PF_AQ[TAIL])
			process_commands();
		else if (offset == PF_EVENT + PF_AQ[TAIL])
			deliver_events();
		else if (offset == CONTEXT_CONTROL)
			context_line(v);
		else if (offset == PF_CONTROL && (v & 1)) {
			// The reset bit reads back as clear at once. Queue enables are dropped, while stored
			// contexts and the admin queue registers are left alone.
			pf_resets++;
			regs.poke(PF_CONTROL, 0);
			for (uint32_t q = 0; q < QUEUES_MODELLED; q++) {
				regs.poke(TX_ENABLE + 4 * q, 0);
				regs.poke(RX_ENABLE + 4 * q, 0);
			}
			stop_queues();
		} else if ((offset >= TX_ENABLE && offset < TX_ENABLE + 4 * QUEUES_MODELLED) ||
			(offset >= RX_ENABLE && offset < RX_ENABLE + 4 * QUEUES_MODELLED))
			queue_enable(offset, v);
		else if (offset == TX_TAIL + 4 * first_queue) {
			// Worked out again here and in queue_enable(), so that a first_queue changed after
			// construction takes effect.
			tx_tail = offset;
			rx_tail = RX_TAIL + 4 * first_queue;
			transmit();
		}
	};
}

void xl710_model::context_line(uint32_t control) {
	regs.poke(CONTEXT_STATUS, 0);
	if (!(control & 0x20000))
		return;
	uint32_t key = (control & 0x8000 ? 1u << 16 : 0) | (control & 0x7ff);
	uint32_t line = (control >> 12) & 7;
	auto& lines = contexts[key];
	if (lines.size() < 16 * (line + 1))
		lines.resize(16 * (line + 1));
	for (uint32_t w = 0; w < 4; w++)
		put32(&lines[16 * line + 4 * w], static_cast<uint32_t>(regs.peek(CONTEXT_DATA + 0x80 * w)));
	// When stuck, the line is stored all the same but the driver never sees it finish.
	if (!context_stuck)
		regs.poke(CONTEXT_STATUS, 1);
}

// Contexts are keyed by absolute queue number, base_queue plus first_queue, whereas the enable and
// tail registers use first_queue alone. A missing or too short context leaves the ring empty and
// not running.
void xl710_model::start_queue(bool transmit) {
	uint32_t key = (transmit ? 1u << 16 : 0) | (base_queue + first_queue);
	auto it = contexts.find(key);
	ring& r = transmit ? tx : rx;
	r = ring{};
	if (it == contexts.end() || it->second.size() < (transmit ? 128u : 32u))
		return;
	const uint8_t* c = it->second.data();
	// The low 57 bits are the ring address in units of 128 bytes, so 0x246 means 0x12300. For
	// receive, the top seven bits are the count, at most 127 here. A transmit count is stored
	// doubled, and the receive buffer size in units of four bytes: 384 means 1536.
	uint64_t word = get64(c + 4);
	r.address = (word & ((uint64_t{1} << 57) - 1)) << 7;
	r.count = transmit ? get16(c + 20) >> 1 : static_cast<uint32_t>(word >> 57);
	r.buffer = transmit ? 0 : get16(c + 22) * 4u;
	r.running = true;
}

// Bit 0 is the driver's request and bit 2 the state the device reports. A failed enable shows the
// request without the state; a stop that sticks shows the state without the request, and the ring
// keeps running.
void xl710_model::queue_enable(uint32_t offset, uint32_t value) {
	bool transmit = offset < RX_ENABLE;
	uint32_t q = (offset - (transmit ? TX_ENABLE : RX_ENABLE)) / 4;
	if (value & 1) {
		if (enable_fails) {
			regs.poke(offset, value & 1);
			return;
		}
		regs.poke(offset, 1 | 4);
		// Other queues report the state but have no ring behind them.
		if (q == first_queue) {
			tx_tail = TX_TAIL + 4 * first_queue;
			rx_tail = RX_TAIL + 4 * first_queue;
			start_queue(transmit);
		}
		return;
	}
	if (stop_sticks) {
		regs.poke(offset, 4);
		return;
	}
	regs.poke(offset, 0);
	if (q == first_queue)
		(transmit ? tx : rx).running = false;
}

uint16_t xl710_model::command(xl710_command& c, uint8_t* params, std::vector<uint8_t>& buffer) {
	switch (c.opcode) {
	case 0x0001:
		put16(params + 12, api_major);
		put16(params + 14, 7);
		return 0;
	case 0x0002:
		// The name need not end in a zero byte, so the search stops at the buffer's end.
		driver_name.assign(reinterpret_cast<const char*>(buffer.data()),
			strnlen(reinterpret_cast<const char*>(buffer.data()), buffer.size()));
		return 0;
	case 0x0110:
		regs.poke(LAN_RX, regs.peek(LAN_RX) & ~uint64_t{1});
		return 0;
	// Returns one element per call and the index to ask for next, with 0 for the end: three
	// elements give 1, 2, 0. With endless set the next index is always 1, so the walk never
	// finishes.
	case 0x0200: {
		uint16_t index = get16(params);
		if (index >= elements.size() || buffer.size() < 20)
			return 2;
		buffer[16] = elements[index].first;
		put16(&buffer[18], elements[index].second);
		put16(params, endless ? 1u : (index + 1u < elements.size() ? index + 1u : 0u));
		return 0;
	}
	case 0x0212:
		if (buffer.size() < 98)
			return 2;
		put16(&buffer[30], first_queue);
		put16(&buffer[96], qset);
		return 0;
	case 0x0607:
		params[4] = link ? 1 : 0;
		return 0;
	default:
		return 0;
	}
}

// The event carries no link state; that comes from the reply to command 0x0607. link_up also
// decides whether transmit() records frames.
void xl710_model::set_link(bool up) {
	link = link_up = up;
	post(0x0607, 0, 0, {});
}

std::vector<uint16_t> xl710_model::opcodes() const {
	std::vector<uint16_t> out;
	for (auto& c : commands)
		out.push_back(c.opcode);
	return out;
}

// The virtual function and its physical function's side of the channel.

xl710vf_model::xl710vf_model(uint16_t device, bool with_exp)
	: xl710_model_base(nimb::PCI_BUSDEVFN(0, 0, 0x1f, 0), BAR, 0x10000, device, vf_regs()) {
	command_base = event_base = VF_AQ;
	command_regs = VF_COMMAND;
	event_regs = VF_EVENT;
	tx_tail = VF_TX_TAIL;
	rx_tail = VF_RX_TAIL;
	if (with_exp) {
		const uint8_t body[10] = { 0x02, 0x00 };
		exp_cap = nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_EXP, body, sizeof(body));
		fn->writable[exp_cap + 8] = 0xff;
		fn->writable[exp_cap + 9] = 0xff;
	}
	add_msix(fn, MSIX_BAR, msix_memory, sizeof(msix_memory));
	fn->config_write = config_write;
	fn->config_context = this;
	regs.on_write = [this](uint32_t offset, uint64_t) {
		if (offset == VF_AQ + VF_COMMAND[TAIL])
			process_commands();
		else if (offset == VF_AQ + VF_EVENT[TAIL])
			deliver_events();
		else if (offset == VF_TX_TAIL)
			transmit();
	};
}

// A two-byte write to the Express device control register with bit 15 set starts a function-level
// reset. The bit is cleared in config space because it must read back as zero.
void xl710vf_model::config_write(void* context, uint32_t offset, unsigned int width, uint32_t value) {
	auto* m = static_cast<xl710vf_model*>(context);
	if (m->exp_cap && offset == m->exp_cap + 8 && width == 2 && (value & 0x8000)) {
		m->fn->config[offset + 1] &= 0x7f;
		m->flr();
	}
}

// Clearing both length registers disables the admin queues, so the driver has to set them up again
// before any command or event moves.
void xl710vf_model::flr() {
	flrs++;
	stop_queues();
	for (uint32_t r : { VF_COMMAND[LEN], VF_EVENT[LEN] })
		regs.poke(VF_AQ + r, 0);
}

// Byte 0 holds the kind of event, 1 for a link change, and byte 8 whether the link is up.
void xl710vf_model::link_event() {
	std::vector<uint8_t> b(16);
	put32(b.data(), 1);
	b[8] = link ? 1 : 0;
	post(0x0802, 17, 0, b);
}

// The request number travels in the cookie and its contents in the buffer. The command itself
// returns 0 even for a refused request; the status arrives separately in a 0x0802 event.
uint16_t xl710vf_model::command(xl710_command& c, uint8_t*, std::vector<uint8_t>&) {
	if (c.opcode != 0x0801)
		return 0;
	uint32_t op = c.cookie;
	requests.emplace_back(op, c.buffer);
	const std::vector<uint8_t>& b = c.buffer;
	uint32_t status = vc_status.count(op) ? vc_status[op] : 0;
	std::vector<uint8_t> reply;
	switch (op) {
	case 2:
		// A reset gets no reply. The driver sees it in the event queue's cleared enable bit and in
		// the reset status, and must enable that queue again before later replies can arrive.
		stop_queues();
		if (!reset_stuck)
			regs.poke(VF_AQ + VF_EVENT[LEN], regs.peek(VF_AQ + VF_EVENT[LEN]) & ~uint64_t{LEN_ENABLE});
		regs.poke(VF_RESET_STATUS, reset_status_never ? 1 : 2);
		return 0;
	case 3:
		reply.resize(64);
		put16(&reply[20], vsi);
		std::memcpy(&reply[30], mac, 6);
		if (resources_len)
			reply.resize(resources_len);
		break;
	case 6:
		// The transmit queue's count and address lie at 12 and 16, the first receive queue's
		// count, buffer size and address at 36, 44 and 56, hence the 64-byte minimum. Neither ring
		// runs until request 8 succeeds.
		if (!status && b.size() >= 64) {
			tx = ring{ get64(&b[16]), get16(&b[12]), 0, 0, false };
			rx = ring{ get64(&b[56]), get32(&b[36]), 0, get32(&b[44]), false };
		}
		break;
	case 8:
		if (!status)
			tx.running = rx.running = true;
		break;
	case 9:
		// A refused disable leaves both queues running, so the driver can't release their memory
		// yet.
		if (!status)
			stop_queues();
		break;
	default:
		break;
	}
	// The decoy always names a different request, 6 for request 3 and 3 for the others. It goes
	// out before the silence check, so an unanswered request still sees it.
	if (unrelated_first)
		post(0x0802, op == 3 ? 6 : 3, 1, std::vector<uint8_t>(64, 0xee));
	if (link_event_first)
		link_event();
	// The request has already taken effect here: a silent request 8 leaves the queues running
	// although the driver hears nothing.
	if (vc_silent.count(op))
		return 0;
	if (vc_delay_ms.count(op))
		post_later(vc_delay_ms[op], 0x0802, op, status, reply);
	else
		post(0x0802, op, status, reply);
	// Follows an immediate reply to the enable, but overtakes a delayed one.
	if (op == 8 && !status)
		link_event();
	return 0;
}

void xl710vf_model::set_link(bool up) {
	link = link_up = up;
	link_event();
}

std::vector<uint32_t> xl710vf_model::vc_opcodes() const {
	std::vector<uint32_t> out;
	for (auto& r : requests)
		out.push_back(r.first);
	return out;
}

} // namespace hw_test

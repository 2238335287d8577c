/*
 * Simulates the controller as a few doorbell registers in front of a command processor and three
 * rings in host memory. A write to DB_LO, joined with the DB_HI written before it, gives the
 * address of a command, which is read, compared with its documented request, carried out and
 * answered in place. Commands tell the model where the event, receive and transmit rings are, and
 * the other doorbells say how far the driver has filled them. Frames then move by DMA and are
 * reported through the event ring, so that ring must exist before completions can be seen.
 * Requests that do not match are collected in `wrong`.
 */
#include "sfc_model.h"

#include <cstdio>
#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/heap_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t INT_ACK = 0x090, DB_HI = 0x200, DB_LO = 0x204, EVQ_READ = 0x400, EVQ_TIMER = 0x420,
		   RX_WRITE = 0x830, TX_WRITE = 0xa18;
// Must stay a power of two, because ring positions are cut down with RING - 1.
constexpr uint32_t RING = 512;
constexpr size_t BAR_SIZE = 0x4000;

// The top byte is cast before the shift, since a value of 0x80 or more would not fit a signed int.
uint32_t get32(const uint8_t* b) { return b[0] | b[1] << 8 | b[2] << 16 | static_cast<uint32_t>(b[3]) << 24; }
uint64_t get64(const uint8_t* b) { return get32(b) | static_cast<uint64_t>(get32(b + 4)) << 32; }
void put32(uint8_t* b, uint32_t v) { std::memcpy(b, &v, 4); }

const uint8_t BROADCAST[6] = { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff };

// A request as the command table lays it out: 32-bit words, and bytes at
// their offsets.
struct request_layout {
	// The calls return the object itself so that a request can be written as one chain. No offset
	// is checked, so the length given at construction has to cover each field.
	std::vector<uint8_t> bytes;
	explicit request_layout(size_t length) : bytes(length, 0) {}
	request_layout& word(size_t at, uint32_t v) {
		put32(&bytes[at], v);
		return *this;
	}
	request_layout& at(size_t offset, const uint8_t* b, size_t n) {
		std::memcpy(&bytes[offset], b, n);
		return *this;
	}
	request_layout& words(std::initializer_list<uint32_t> list) {
		size_t at = 0;
		for (uint32_t v : list) {
			word(at, v);
			at += 4;
		}
		return *this;
	}
};

} // namespace

// The documented request of a command (false: a request of a kind the
// model does not know).  Ring addresses are taken from the request itself
// and only have to be non-zero.
bool sfc_model::documented_request(uint32_t cmd, const uint8_t* req, uint32_t length, std::vector<uint8_t>& want) {
	// Takes the address from the request so that it compares equal to itself. A zero or missing
	// address becomes all ones, which makes the comparison fail.
	auto ring = [&](size_t at) {
		uint8_t a[8];
		std::memcpy(a, req + at, 8);
		return length >= at + 8 && get64(a) ? get64(a) : ~uint64_t{0};
	};
	switch (cmd) {
	case 0x1c:
		// The first word may be 0 or 3. Anything else is compared with 3 and so does not match.
		want = request_layout(12).words({ length >= 4 && get32(req) == 0 ? 0u : 3u, 1, 0xffffffff }).bytes;
		return true;
	case 0x20:
		want = request_layout(4).words({ 1 }).bytes;
		return true;
	case 0x117:
		want = request_layout(68).words({ 1 }).bytes;
		return true;
	case 0x59:
	case 0xb8:
	case 0x55:
	case 0x24:
	case 0x8c:
	case 0x29:
		// An empty expectation means that the request must carry no bytes at all.
		want.clear();
		return true;
	case 0x4a:
		want = request_layout(8).words({ 2, 1 }).bytes;
		return true;
	case 0x8b:
		want = request_layout(8).words({ 1, 1 }).bytes;
		return true;
	case 0x80: {
		uint64_t a = ring(36);
		// The 64-bit address goes in as two words, low half first.
		want = request_layout(44).words({ 512, 0, 0, 0, 1, 0, 0, 0, 0 }).word(36, static_cast<uint32_t>(a)).word(40,
			static_cast<uint32_t>(a >> 32)).bytes;
		return true;
	}
	case 0x81:
	case 0x82: {
		uint64_t a = ring(28);
		// Both commands share one layout and differ in the word at 16.
		want = request_layout(36)
			       .words({ 512, 0, 0, 0, cmd == 0x81 ? 0x100u : 6u, 0, 0x01000000 })
			       .word(28, static_cast<uint32_t>(a))
			       .word(32, static_cast<uint32_t>(a >> 32))
			       .bytes;
		return true;
	}
	case 0x83:
	case 0x84:
	case 0x85:
		want = request_layout(4).words({ 0 }).bytes;
		return true;
	case 0x8a: {
		// Operations 0 and 2 add a filter and must name the own or the broadcast address at byte
		// 52. Operations 1 and 3 remove one; their handle is copied from the request, so it passes
		// here and is checked when the command is carried out.
		uint32_t op = length >= 4 ? get32(req) : ~0u;
		request_layout r(108);
		r.word(0, op);
		if (op == 0 || op == 2)
			r.word(12, 0x01000000).word(16, 0x10).word(20, 1).word(40, 0xffffffff).at(52, op == 0 ? mac : BROADCAST, 6);
		else if (op == 1 || op == 3)
			r.at(4, req + 4, length >= 12 ? 8 : 0);
		else
			return false;
		want = r.bytes;
		return true;
	}
	case 0x2c:
		// The last word depends on the capability the model announces: 3 with bit 10 of `caps`
		// set, else 2.
		want = request_layout(28).words({ 0x600, 0 }).at(8, mac, 6).word(16, 0).word(20, caps & (1u << 10) ? 3 : 2).bytes;
		return true;
	default:
		return false;
	}
}

namespace {

} // namespace

sfc_model::sfc_model(uint16_t device, uint32_t busdevfn, bool io_bar0, uint64_t bar)
	: regs({ { INT_ACK, 4, 0, 0 }, { DB_HI, 4 }, { DB_LO, 4 }, { EVQ_READ, 4 }, { EVQ_TIMER, 4 }, { RX_WRITE, 4 },
		{ TX_WRITE, 4 } }) {
	fn = nimb::host_pci_add(busdevfn, 0x1924, device, 0x020000, 0);
	// The set low bit of 0xc001 marks an I/O window, so the registers move to BAR 2 and the driver
	// has to look for the memory window.
	if (io_bar0) {
		nimb::host_pci_set_bar(fn, 0, 0xc001, 256);
		nimb::host_pci_set_bar(fn, 2, bar, BAR_SIZE);
	} else {
		nimb::host_pci_set_bar(fn, 0, bar, BAR_SIZE);
	}
	regs.map_memory(BAR_SIZE);
	nimb::host_pci_map_memory(bar, const_cast<uint8_t*>(regs.base()), BAR_SIZE);
	regs.on_write = [this](uint32_t offset, uint64_t value) {
		// The low half starts the command, so the high half must already be stored. On TX_WRITE,
		// bit 0x800 lies above the 9-bit ring index and marks an indirect write, which is recorded
		// and sends nothing.
		if (offset == DB_LO)
			command(regs.peek(DB_HI) << 32 | (value & 0xffffffff));
		else if (offset == RX_WRITE)
			rx_posted = static_cast<uint32_t>(value) & (RING - 1);
		else if (offset == TX_WRITE && (value & 0x800))
			ev_read_indirect = static_cast<uint32_t>(value);
		else if (offset == TX_WRITE)
			transmit(static_cast<uint32_t>(value) & (RING - 1));
	};
}

bool sfc_model::dma_read(uint64_t address, void* out, size_t length) {
	return heap_dma_read(address, out, length, dma_faults);
}

bool sfc_model::dma_write(uint64_t address, const void* in, size_t length) {
	return heap_dma_write(address, in, length, dma_faults);
}

void sfc_model::command(uint64_t address) {
	if (address < 4096)
		return;
	uint8_t buf[1032];
	if (!dma_read(address, buf, 8))
		return;
	uint32_t w0 = get32(buf), w1 = get32(buf + 4);
	uint32_t cmd = w1 & 0xffff, req_len = (w1 >> 16) & 0x3ff;
	if (req_len > 1024 || !dma_read(address + 8, buf + 8, req_len))
		return;
	const uint8_t* req = buf + 8;
	// Logged before any check, so refused and unanswered commands appear in the list too.
	commands.push_back(cmd);
	uint8_t ans[1024] = {};
	uint32_t len = 0;
	bool error = false;
	uint32_t seq = (w0 >> 16) & 0xf;
	std::vector<uint8_t> want;
	auto it = script.find(cmd);
	// Runs before the script is consulted: a malformed request gets error 22 and leaves the
	// scripted reply waiting for the next correct one.
	if (!documented_request(cmd, req, req_len, want) || want.size() != req_len || (req_len &&
		std::memcmp(want.data(), req, req_len) != 0)) {
		char line[80];
		std::snprintf(line, sizeof(line), "command 0x%x: request of %u bytes unlike the documented one", cmd, req_len);
		wrong.push_back(line);
		error = true;
		put32(ans, 22);
		len = 4;
		goto answer;
	}
	if (it != script.end()) {
		sfc_reply r = it->second;
		// A scripted reply serves once; a retry of the same command gets the normal answer.
		script.erase(it);
		if (r.kind == sfc_reply::SILENT)
			return;
		if (r.kind == sfc_reply::ERROR) {
			error = true;
			put32(ans, r.value);
			len = 4;
			goto answer;
		}
		// The command is still carried out, but the answer carries the next sequence number, 15
		// wrapping to 0.
		if (r.kind == sfc_reply::BAD_SEQUENCE)
			seq = (seq + 1) & 0xf;
		// Answers with `value` bytes of zeros and skips the command's effect.
		if (r.kind == sfc_reply::SHORT) {
			len = r.value;
			goto answer;
		}
	}
	switch (cmd) {
	case 0x1c:
		attached = get32(req) == 3;
		put32(ans + 4, function_flags);
		len = 8;
		break;
	case 0x20:
		// Forgets the rings but keeps the installed filters and their handles.
		ev_ring = rx_ring = tx_ring = 0;
		break;
	case 0x117:
		put32(ans, answer_0117);
		len = 4;
		break;
	case 0x59:
		put32(ans, options_available);
		put32(ans + 4, options_enabled);
		len = 8;
		break;
	case 0x4a:
		if (get32(req) == 2 && get32(req + 4) == 1) {
			indirect_set = true;
			// Later answers to 0x59 show the option as enabled.
			options_enabled |= 4;
		}
		break;
	case 0xb8:
		put32(ans, port);
		len = 4;
		break;
	case 0x55:
		std::memcpy(ans, mac, 6);
		len = 16;
		break;
	case 0x24:
		put32(ans + 8, caps);
		len = 72;
		break;
	case 0x80:
		ev_ring = get64(req + 36);
		// A new ring starts at slot 0; a position kept from the old one would put events where the
		// driver is not looking.
		ev_write = 0;
		len = 4;
		break;
	case 0x81:
		rx_ring = get64(req + 28);
		rx_head = rx_posted = 0;
		break;
	case 0x82:
		tx_ring = get64(req + 28);
		tx_head = tx_written = 0;
		break;
	case 0x83:
		ev_ring = 0;
		break;
	case 0x84:
		rx_ring = 0;
		break;
	case 0x85:
		tx_ring = 0;
		break;
	case 0x8a: {
		uint32_t op = get32(req);
		if (op == 0 || op == 2) {
			// Handles count up and are not reused, so a removed one cannot come to name a newer
			// filter.
			uint64_t handle = next_handle++;
			filters[handle] = std::vector<uint8_t>(req + 52, req + 58);
			put32(ans + 4, static_cast<uint32_t>(handle));
			put32(ans + 8, static_cast<uint32_t>(handle >> 32));
			len = 12;
		} else if (auto f = filters.find(get64(req + 4));
			   f == filters.end() || std::memcmp(f->second.data(), op == 1 ? mac : BROADCAST, 6) != 0) {
			// Operation 1 removes the own-address filter, 3 the broadcast one.
			wrong.push_back(op == 1 ? "filter operation 1 on a handle not of the own-address filter"
						: "filter operation 3 on a handle not of the broadcast filter");
			error = true;
			put32(ans, 2);
			len = 4;
		} else {
			filters.erase(f);
		}
		break;
	}
	case 0x29:
		put32(ans + 8, link_up ? 10000 : 0);
		put32(ans + 16, link_up ? 1 : 0);
		len = 28;
		break;
	case 0x2c:
		set_mac_mode = get32(req + 20);
		break;
	default:
		break;
	}
answer:
	uint8_t head[8];
	// Keeps the low byte, echoes the sequence in bits 16 to 19, sets bit 23 for an answer and bit
	// 22 for an error.
	put32(head, (w0 & 0xff) | seq << 16 | 1u << 23 | (error ? 1u << 22 : 0));
	put32(head + 4, cmd | len << 16);
	// The first header word goes last: a driver waiting for bit 23 then finds the length and the
	// data already in place.
	dma_write(address + 8, ans, len);
	dma_write(address + 4, head + 4, 4);
	dma_write(address, head, 4);
}

bool sfc_model::event(uint64_t value) {
	if (!ev_ring)
		return false;
	uint64_t at = ev_ring + (ev_write & (RING - 1)) * 8;
	uint64_t old;
	// A slot of all ones is free. Anything else is an event not yet consumed, so the new one is
	// refused and `ev_write` stays put.
	if (!dma_read(at, &old, 8) || old != ~uint64_t{0})
		return false;
	ev_write++;
	return dma_write(at, &value, 8);
}

void sfc_model::transmit(uint32_t write) {
	// Stored even when sending is held or no ring exists, so the position is not lost.
	tx_written = write;
	if (!tx_ring || hold_tx)
		return;
	bool any = false;
	for (unsigned int n = 0; n < RING && (tx_head & (RING - 1)) != tx_written; n++) {
		uint64_t d;
		if (!dma_read(tx_ring + (tx_head & (RING - 1)) * 8, &d, 8))
			return;
		// The top 16 bits of a descriptor are the length and the low 48 the address.
		std::vector<uint8_t> frame(d >> 48);
		if (!frame.empty() && !dma_read(d & 0xffffffffffffull, frame.data(), frame.size()))
			return;
		// With the link down a frame is consumed and completed like any other but does not reach
		// `sent`.
		if (link_up)
			sent.push_back(frame);
		tx_head++;
		any = true;
	}
	// One event covers the whole batch and names its last descriptor: with `tx_head` at 5 it
	// reports 4, at 512 it reports 511.
	if (any)
		event(uint64_t{2} << 60 | ((tx_head - 1) & (RING - 1)));
}

bool sfc_model::rx_event(uint32_t length, bool continued) {
	if (!rx_ring || (rx_head & (RING - 1)) == rx_posted)
		return false;
	// Takes a posted buffer without writing to it, so a test can report any length. The buffer
	// stays used even if the event is refused.
	rx_head++;
	return event(length | (continued ? 1u << 14 : 0));
}

bool sfc_model::receive(const std::vector<uint8_t>& frame) {
	if (!link_up || !rx_ring || (rx_head & (RING - 1)) == rx_posted)
		return false;
	uint64_t d;
	if (!dma_read(rx_ring + (rx_head & (RING - 1)) * 8, &d, 8))
		return false;
	// The 14-byte prefix counts against the buffer. A frame too long is dropped with true and uses
	// up no descriptor.
	if (frame.size() + 14 > (d >> 48))
		return true;
	uint64_t buffer = d & 0xffffffffffffull;
	uint8_t prefix[14] = {};
	dma_write(buffer, prefix, sizeof(prefix));
	dma_write(buffer + 14, frame.data(), frame.size());
	// The reported length includes the prefix: 74 for a 60-byte frame.
	return rx_event(static_cast<uint32_t>(frame.size() + 14));
}

} // namespace hw_test

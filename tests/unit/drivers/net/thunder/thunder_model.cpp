/*
 * Simulates a node's NIC function, its queue sets and up to two BGXs behind register windows that
 * hold no real memory, so each access by the driver runs through a handler. Values written are
 * kept in a map, and writes to the queue registers also act: resets clear ring positions,
 * doorbells post buffers, acknowledge completions or start sends. Frames are moved by DMA through
 * the ring bases the driver programmed, and each finished transfer adds a completion and raises
 * the pending count until the driver acknowledges it. Flags in a queue set make it misbehave on
 * request.
 */
#include "thunder_model.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstring>

#include "drivers/bus/pci.h"
#include "harness/low_dma.h"
#include "platform/host/host_dma.h"

namespace hw_test {

namespace {

// Offsets within one queue set's window; the set itself is the offset divided by the stride.
constexpr uint32_t CQ_CONFIG = 0x10400, CQ_BASE = 0x10420, CQ_DOORBELL = 0x10438, CQ_STATUS = 0x10440,
		   RQ_CONFIG = 0x10600, SQ_CONFIG = 0x10800, SQ_BASE = 0x10820, SQ_DOORBELL = 0x10838,
		   SQ_STATUS = 0x10840, RBDR_CONFIG = 0x10c00, RBDR_BASE = 0x10c20, RBDR_DOORBELL = 0x10c38;
constexpr uint64_t CQ_RESET = 1ull << 41, CQ_RUNNING = 1ull << 42, SQ_RESET = 1u << 17, SQ_RUNNING = 1u << 19,
		   RBDR_RESET = 1ull << 43, RBDR_RUNNING = 1ull << 44, RQ_RUNNING = 2;
// The driver's rings must have these sizes, or the model wraps at another place than the driver. A
// send entry is a pair of 16-byte subdescriptors, so 512 of them take 16 KiB.
constexpr uint32_t CQ_ENTRIES = 256, CQ_ENTRY = 512, SQ_ENTRIES = 512, RBDR_ENTRIES = 8192;

// Writes an Enhanced Allocation capability: the number of entries, then for each a header
// (enabled, BAR equivalent, four words to follow) and a 64-bit base and last offset, low halves
// first. The range holds a length, so 1 << 30 becomes the last offset 0x3fffffff, stored as
// 0x3ffffffe with the 64-bit flag in bit 1.
void add_ea(nimb::host_pci_function* fn, std::vector<std::pair<unsigned int, std::pair<uint64_t, uint64_t>>> entries) {
	std::vector<uint8_t> body = { static_cast<uint8_t>(entries.size()), 0 };
	auto le32 = [&body](uint64_t v) {
		for (int i = 0; i < 4; i++)
			body.push_back(static_cast<uint8_t>(v >> (8 * i)));
	};
	for (const auto& [bei, range] : entries) {
		uint64_t base = range.first, max = range.second - 1;
		le32(0x80000000u | bei << 4 | 4);
		le32((base & 0xfffffffc) | 2);
		le32((max & 0xfffffffc) | 2);
		le32(base >> 32);
		le32(max >> 32);
	}
	nimb::host_pci_add_capability(fn, nimb::PCI_CAP_ID_EA, body.data(), body.size());
}

uint64_t le(const uint8_t* p, unsigned int bytes) {
	uint64_t v = 0;
	for (unsigned int i = bytes; i-- > 0;)
		v = v << 8 | p[i];
	return v;
}

} // namespace

sparse_window::sparse_window(size_t length) : length_(length) {
	// Reserves addresses without access or memory behind them: a gigabyte costs nothing, and a
	// plain pointer access faults instead of slipping past the handlers.
	void* p = ::mmap(nullptr, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
	base_ = p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
	handler = { io_read, io_write, this };
	if (base_)
		nimb::host_io_map_memory(base_, length_, &handler);
}

sparse_window::~sparse_window() {
	if (!base_)
		return;
	nimb::host_io_unmap(&handler);
	::munmap(base_, length_);
}

uint64_t sparse_window::peek(uint64_t offset) const {
	auto it = values.find(offset);
	return it == values.end() ? 0 : it->second;
}

uint64_t sparse_window::io_read(void* context, uint64_t offset, unsigned int width) {
	auto* w = static_cast<sparse_window*>(context);
	// Registers are eight bytes wide and aligned. Anything else is counted for the test to see,
	// reads as all ones and changes nothing.
	if (width != 8 || (offset & 7)) {
		w->stray++;
		return ~uint64_t{0};
	}
	uint64_t value = w->peek(offset);
	if (w->on_read)
		(void)w->on_read(offset, &value);
	return value;
}

void sparse_window::io_write(void* context, uint64_t offset, unsigned int width, uint64_t value) {
	auto* w = static_cast<sparse_window*>(context);
	if (width != 8 || (offset & 7)) {
		w->stray++;
		return;
	}
	// The value is stored before the handler runs, so the handler can put the old one back and so
	// refuse a change.
	uint64_t before = w->peek(offset);
	w->values[offset] = value;
	if (w->tracing)
		w->writes.emplace_back(offset, value);
	if (w->on_write)
		w->on_write(offset, value, before);
}

thunder_model::thunder_model(unsigned int node_, std::vector<bgx_setup> bgxs, uint64_t stride, unsigned int mapped_sets)
	: node(node_), vf_stride(stride) {
	pf = std::make_unique<sparse_window>(1ull << 30);
	vf = std::make_unique<sparse_window>(QUEUE_SETS * vf_stride);
	pf_fn = nimb::host_pci_add(pf_busdevfn(), 0x177d, 0xa01e, 0x020000, 0);
	// The second entry describes the first queue set's window; the others follow it at multiples
	// of its length.
	add_ea(pf_fn, { { 0, { pf_bar(), 1ull << 30 } }, { 9, { vf_bar(), vf_stride } } });
	nimb::host_pci_map_memory(pf_bar(), pf->base(), 1ull << 30);
	// With fewer sets mapped than exist, the driver fails to reach the later ones, which is how
	// tests make a port's set-up fail.
	if (mapped_sets)
		nimb::host_pci_map_memory(vf_bar(), vf->base(), mapped_sets * vf_stride);
	vf->on_write = [this](uint64_t offset, uint64_t value, uint64_t before) {
		vf_written(static_cast<unsigned int>(offset / vf_stride), static_cast<uint32_t>(offset % vf_stride),
			value, before);
	};
	vf->on_read = [this](uint64_t offset, uint64_t* value) {
		unsigned int v = static_cast<unsigned int>(offset / vf_stride);
		uint32_t r = static_cast<uint32_t>(offset % vf_stride);
		if (r == CQ_STATUS) {
			*value = pending_shown >= 0 ? static_cast<uint64_t>(pending_shown) : qs[v].pending;
			return true;
		}
		if (r == SQ_STATUS) {
			*value = (qs_reg(v, SQ_CONFIG) & SQ_RUNNING) ? 0 : 1u << 21;
			return true;
		}
		return false;
	};
	for (const bgx_setup& b : bgxs) {
		unsigned int i = b.index & 1;
		bgx_fn[i] = nimb::host_pci_add(bgx_busdevfn(i), 0x177d, 0xa026, 0x020000, 0);
		add_ea(bgx_fn[i], { { 0, { bgx_bar(i), 4u << 20 } } });
		bgx[i] = std::make_unique<sparse_window>(4u << 20);
		nimb::host_pci_map_memory(bgx_bar(i), bgx[i]->base(), 4u << 20);
		bgx[i]->poke(0, b.type << 8);
		bgx[i]->poke(0x468, b.count);
		bgx[i]->poke(0x10068, b.training ? 2 : 0);
		bgx[i]->on_read = [this, i](uint64_t offset, uint64_t* value) {
			// Each port has 1 MiB of the window; the rest of the offset names the register. Port 2
			// of BGX 1 reads the link of queue set 6.
			if ((offset & 0xfffff) != 0x10008 || (offset >> 20) >= 4)
				return false;
			*value = qs[i * 4 + (offset >> 20)].link ? 4 : 0;
			return true;
		};
	}
}

thunder_model::~thunder_model() = default;

void thunder_model::vf_written(unsigned int v, uint32_t r, uint64_t value, uint64_t before) {
	if (v >= QUEUE_SETS)
		return;
	queue_set& q = qs[v];
	uint64_t at = v * vf_stride + r;
	switch (r) {
	case CQ_CONFIG:
		// A stuck queue undoes the write that would clear its running bit, so a driver polling for
		// the stop goes on seeing it run.
		if (q.cq_stuck && !(value & CQ_RUNNING) && (before & CQ_RUNNING))
			vf->poke(at, before);
		else if (value & CQ_RESET)
			q.cq_write = q.pending = 0;
		break;
	case RQ_CONFIG:
		if (q.rq_stuck && !(value & RQ_RUNNING) && (before & RQ_RUNNING))
			vf->poke(at, before);
		break;
	case SQ_CONFIG:
		if (q.sq_stuck && !(value & SQ_RUNNING) && (before & SQ_RUNNING))
			vf->poke(at, before);
		else if (value & SQ_RESET)
			q.sq_read = 0;
		break;
	case RBDR_CONFIG:
		if (value & RBDR_RESET)
			q.rbdr_posted = q.rbdr_taken = 0;
		break;
	case RBDR_DOORBELL:
		q.rbdr_posted += static_cast<uint32_t>(value);
		break;
	case CQ_DOORBELL:
		// Limited to what is pending, so that acknowledging too much gives zero instead of
		// wrapping round.
		q.pending -= std::min<uint32_t>(q.pending, static_cast<uint32_t>(value));
		break;
	case SQ_DOORBELL:
		send(v, value);
		break;
	default:
		break;
	}
}

bool thunder_model::dma_read(uint64_t address, void* out, size_t length) {
	return low_dma_read(address, out, length, dma_faults);
}

bool thunder_model::dma_write(uint64_t address, const void* in, size_t length) {
	return low_dma_write(address, in, length, dma_faults);
}

void thunder_model::send(unsigned int v, uint64_t subdescriptors) {
	queue_set& q = qs[v];
	if (!qs_enabled(v) || !(qs_reg(v, SQ_CONFIG) & SQ_RUNNING))
		return;
	// The doorbell counts subdescriptors, two to a frame; an odd one left over is ignored.
	for (uint64_t n = 0; n + 2 <= subdescriptors; n += 2) {
		uint8_t e[32];
		dma_read(qs_reg(v, SQ_BASE) + 32ull * (q.sq_read % SQ_ENTRIES), e, sizeof(e));
		q.sq_read++;
		if (q.keep_entries)
			q.sq_entries.emplace_back(e, e + 32);
		if (e[6] != 1 || e[7] != 0x14 || e[23] != 0x40)
			continue;
		size_t total = le(e, 4), length = le(e + 16, 2);
		// The vector starts as zeros and only length bytes are read, so a 20-byte frame with a
		// total of 60 goes out with 40 zeros behind it.
		std::vector<uint8_t> f(std::max(total, length));
		dma_read(le(e + 24, 8), f.data(), length);
		q.sent.push_back(f);
		if (q.hold_sends)
			held_sends[v]++;
		else
			write_completion(v, { q.send_error, 0, 0, 0, 0, 0, 0, 0x80 });
	}
}

void thunder_model::complete_sends(unsigned int v) {
	for (; held_sends[v]; held_sends[v]--)
		write_completion(v, { qs[v].send_error, 0, 0, 0, 0, 0, 0, 0x80 });
}

// Entries under 16 bytes are filled up with zeros. There is no check for a stopped or full queue,
// so tests can write completions the device would not; entry 257 goes to slot 1, 512 bytes into
// the ring.
void thunder_model::write_completion(unsigned int v, const std::vector<uint8_t>& entry) {
	queue_set& q = qs[v];
	uint8_t e[16] = {};
	std::memcpy(e, entry.data(), std::min<size_t>(entry.size(), sizeof(e)));
	dma_write(qs_reg(v, CQ_BASE) + uint64_t{CQ_ENTRY} * (q.cq_write % CQ_ENTRIES), e, sizeof(e));
	q.cq_write++;
	q.pending++;
}

bool thunder_model::receiving(unsigned int v) const {
	const queue_set& q = qs[v];
	if (!(qs_reg(v, RQ_CONFIG) & RQ_RUNNING) || q.rbdr_taken == q.rbdr_posted)
		return false;
	// A receive queue that will not stop keeps taking buffers even after the rest of its set is
	// off.
	if (q.rq_stuck)
		return true;
	return qs_enabled(v) && (qs_reg(v, CQ_CONFIG) & CQ_RUNNING) && (qs_reg(v, RBDR_CONFIG) & RBDR_RUNNING) &&
	       q.pending < CQ_ENTRIES;
}

bool thunder_model::receive(unsigned int v, const std::vector<uint8_t>& frame, unsigned int padding, uint8_t error) {
	if (!receiving(v))
		return false;
	queue_set& q = qs[v];
	uint64_t buffer = 0;
	dma_read(qs_reg(v, RBDR_BASE) + 8ull * (q.rbdr_taken % RBDR_ENTRIES), &buffer, sizeof(buffer));
	q.rbdr_taken++;
	dma_write(buffer + padding, frame.data(), frame.size());
	// The frame is already in memory, but with the completion queue stopped the driver is not told
	// of it.
	if (!(qs_reg(v, CQ_CONFIG) & CQ_RUNNING))
		return true;
	write_completion(v, { error, 0, 0, 0, 0, 0, 0, 0x20, 0, static_cast<uint8_t>(padding << 5), 0, 0, 0, 0,
				    static_cast<uint8_t>(frame.size()), static_cast<uint8_t>(frame.size() >> 8) });
	return true;
}

void thunder_model::set_link(unsigned int v, bool up) {
	// An event is raised on a change alone. Set 3 belongs to BGX 0, port 3, so its event is at
	// 0x310220.
	if (qs[v].link == up)
		return;
	qs[v].link = up;
	if (bgx[v / 4])
		bgx[v / 4]->poke((uint64_t{v % 4} << 20) + 0x10220, 1);
}

} // namespace hw_test

/*
 * Simulates a network controller whose mapped BARs react to the driver's writes. Writing 1 to the
 * channel doorbell makes channel() fetch a request, let execute() update the tables of rings,
 * groups, vnics and filters, and write the reply to driver memory. Ring doorbells in BAR 2 move
 * the producer and consumer counts, and a transmit doorbell also takes the queued frames and
 * completes them. Receive traffic and link changes are started by calls from the test and need the
 * rings that the driver created before. Protocol mistakes are counted in protocol_errors, mostly
 * without stopping the model.
 */
#include "bnxt_model.h"

#include <cstring>

#include "core/timer.h"
#include "drivers/bus/pci.h"
#include "harness/heap_dma.h"

namespace hw_test {

namespace {

constexpr uint32_t CHANNEL_DOORBELL = 0x100, DB_OLDER = 0, DB_VF = 0x4000, DB_PF = 0x10000;

// Covers offsets 0 to 0x100 inclusive: 64 words of request window, which channel() reads back, and
// the channel doorbell right behind them.
std::vector<reg_def> bar0_regs() {
	std::vector<reg_def> defs;
	for (uint32_t at = 0; at <= CHANNEL_DOORBELL; at += 4)
		defs.push_back({ at, 4 });
	return defs;
}

uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
// The top byte is widened before its shift, since as an int a value of 0x80 or more would run into
// the sign bit.
uint32_t le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint64_t le64(const uint8_t* p) { return le32(p) | uint64_t{ le32(p + 4) } << 32; }
void set16(std::vector<uint8_t>& b, size_t at, uint32_t v) {
	b[at] = static_cast<uint8_t>(v);
	b[at + 1] = static_cast<uint8_t>(v >> 8);
}
void set16(uint8_t* b, uint32_t v) {
	b[0] = static_cast<uint8_t>(v);
	b[1] = static_cast<uint8_t>(v >> 8);
}
void set32(uint8_t* b, uint32_t v) {
	set16(b, v);
	set16(b + 2, v >> 16);
}

// Request lengths by type.
size_t request_length(uint16_t type) {
	// Serves both as the number of bytes taken from the window and as the length that a short form
	// has to state. The default also covers types that execute() refuses.
	switch (type) {
	case 0x001d: return 112;
	case 0x0193: return 256;
	case 0x0194: return 16;
	case 0xfff1: case 0x0021: case 0x0042: return 40;
	case 0x0017: case 0x0050: return 88;
	case 0x0020: case 0x000f: case 0x0093: return 56;
	case 0x00b0: return 32;
	case 0x0090: return 96;
	default: return 24;
	}
}

bool is_vf_device(uint16_t device) {
	return device == 0x16c1 || device == 0x16dc || (device >= 0x1806 && device <= 0x1809);
}

} // namespace

bnxt_model::bnxt_model(uint16_t device, uint16_t chip_number)
    : bar0(bar0_regs()), bar2({ { DB_OLDER, 4 }, { DB_VF, 8 }, { DB_PF, 8 } }), bar4({}), chip(chip_number) {
	vf = is_vf_device(device);
	fn = nimb::host_pci_add(nimb::PCI_BUSDEVFN(0, 0, 10, 0), 0x14e4, device, 0x020000, 0);
	// A 64-bit BAR takes up two BAR registers, hence the numbers 0, 2 and 4.
	nimb::host_pci_set_bar(fn, 0, BAR0 | nimb::PCI_BASE_ADDRESS_MEM_TYPE_64, BAR0_SIZE);
	nimb::host_pci_set_bar(fn, 2, BAR2 | nimb::PCI_BASE_ADDRESS_MEM_TYPE_64, BAR2_SIZE);
	nimb::host_pci_set_bar(fn, 4, BAR4 | nimb::PCI_BASE_ADDRESS_MEM_TYPE_64, BAR4_SIZE);
	fn->config[0x2c] = 0xe4;
	fn->config[0x2d] = 0x14;
	fn->config[0x2e] = 0x01;
	fn->config[0x2f] = 0x42;
	bar0.map_memory(BAR0_SIZE);
	bar2.map_memory(BAR2_SIZE);
	bar4.map_memory(BAR4_SIZE);
	nimb::host_pci_map_memory(BAR0, const_cast<uint8_t*>(bar0.base()), BAR0_SIZE);
	nimb::host_pci_map_memory(BAR2, const_cast<uint8_t*>(bar2.base()), BAR2_SIZE);
	nimb::host_pci_map_memory(BAR4, const_cast<uint8_t*>(bar4.base()), BAR4_SIZE);
	// The handlers capture this, so the model has to stay at the address where it was constructed.
	bar0.on_write = [this](uint32_t offset, uint64_t value) {
		if (offset == CHANNEL_DOORBELL && value == 1)
			channel();
	};
	bar2.on_write = [this](uint32_t offset, uint64_t value) {
		// The older 32-bit form names a kind of ring but no ring id, so the one ring of that type
		// is looked up. 0x24000005 becomes type 0x60000000, the completion ring, with index 5.
		if (offset == DB_OLDER) {
			if (newer()) {
				protocol_errors++;
				return;
			}
			auto v = static_cast<uint32_t>(value);
			uint32_t top = v & 0xff000000;
			uint32_t type = top == 0x10000000 ? 0x20000000 : top == 0x24000000 ? 0x60000000 : 0;
			if (top != 0 && type == 0) {
				protocol_errors++;
				return;
			}
			uint8_t ring_type = type == 0 ? 1 : type == 0x20000000 ? 2 : 0;
			doorbell(type, ring_of(ring_type), v & 0xffffff);
			return;
		}
		// The newer 64-bit form carries the ring id and needs bit 56 set. 0x2100000300000005
		// splits into type 0x20000000, ring 3 and index 5.
		if (!newer() || offset != (vf ? DB_VF : DB_PF) || !(value & (uint64_t{ 1 } << 56))) {
			protocol_errors++;
			return;
		}
		auto upper = static_cast<uint32_t>(value >> 32);
		doorbell(upper & 0xf0000000, static_cast<uint16_t>(upper & 0xffffff), static_cast<uint32_t>(value) & 0xffffff);
	};
}

bool bnxt_model::dma_read(uint64_t address, void* out, size_t length) {
	return heap_dma_read(address, out, length, dma_faults);
}

bool bnxt_model::dma_write(uint64_t address, const void* in, size_t length) {
	return heap_dma_write(address, in, length, dma_faults);
}

// Returns 0 when there is no such ring, which callers test for. The answer is unambiguous because
// execute() refuses a second ring of the same type.
uint16_t bnxt_model::ring_of(uint8_t type) const {
	for (const auto& [id, r] : rings) {
		if (r.type == type)
			return id;
	}
	return 0;
}

void bnxt_model::channel() {
	uint8_t window[256];
	for (uint32_t i = 0; i < 64; i++)
		set32(window + 4 * i, static_cast<uint32_t>(bar0.peek(4 * i)));
	// Larger than the longest request and zero-filled, so execute() can read fields at fixed
	// offsets even when the request was shorter.
	std::vector<uint8_t> req(1024, 0);
	// In the short form the window holds only a marker, the length at byte 6 and the address at
	// byte 8; the request itself is fetched from driver memory.
	bool short_form = le16(window + 2) == 0x4321;
	size_t length;
	if (short_form) {
		length = le16(window + 6);
		if (length > req.size() || !dma_read(le64(window + 8), req.data(), length)) {
			protocol_errors++;
			return;
		}
	} else {
		length = request_length(le16(window));
		std::memcpy(req.data(), window, length);
	}
	uint16_t type = le16(req.data());
	// The short form is required exactly when the request exceeds driver_max. With a limit of 128,
	// the 256-byte type 0x0193 must use it and the 112-byte 0x001d must not. A mismatch is
	// counted, but the request is still processed.
	size_t expected = request_length(type);
	if (length != expected || short_form != (expected > driver_max))
		protocol_errors++;
	if (le16(req.data() + 2) != 0xffff || le16(req.data() + 6) != 0xffff)
		protocol_errors++;
	requests.push_back(type);
	request_ticks.push_back(nimb::timer_ticks());
	if (short_form)
		short_forms.push_back(type);
	last[type] = std::vector<uint8_t>(req.begin(), req.begin() + static_cast<long>(length));
	uint16_t sequence = le16(req.data() + 4);
	uint64_t response = le64(req.data() + 8);

	bnxt_reply reply;
	bool scripted = false;
	auto it = script.find(type);
	if (it != script.end()) {
		// A scripted reply lets the given number of requests of its type pass first, then applies
		// once and is erased.
		if (it->second.skip) {
			it->second.skip--;
		} else {
			reply = it->second;
			scripted = true;
			script.erase(it);
		}
	}
	if (scripted && reply.kind == bnxt_reply::SILENT)
		return;
	uint16_t error = 0;
	std::vector<uint8_t> body;
	// Only a normal or short answer comes from a request carried out.
	if (scripted && reply.kind != bnxt_reply::SHORT && reply.kind != bnxt_reply::HEADER_ONLY) {
		error = reply.kind == bnxt_reply::ERROR ? reply.value : 0;
		body.assign(16, 0);
	} else {
		body = execute(req, &error);
	}
	if (scripted && reply.kind == bnxt_reply::SHORT)
		body.resize(reply.value);
	// Only the header is written. It claims 2048 bytes, and no valid byte follows.
	if (scripted && reply.kind == bnxt_reply::OVERLONG) {
		uint8_t header[8];
		set16(header, error);
		set16(header + 2, type);
		set16(header + 4, sequence);
		set16(header + 6, 2048);
		dma_write(response, header, sizeof(header));
		return;
	}
	set16(body, 0, error);
	set16(body, 2, scripted && reply.kind == bnxt_reply::WRONG_TYPE ? type ^ 1u : type);
	set16(body, 4, scripted && reply.kind == bnxt_reply::STALE ? sequence - 1u : sequence);
	set16(body, 6, static_cast<uint32_t>(body.size()));
	// The last byte marks the reply as complete and is written last. For 16 bytes the order is
	// bytes 8 to 14, the header, then byte 15. Written earlier, it could let the driver read a
	// half-filled reply. A shortened body needs at least 9 bytes for this split.
	body.back() = 1;
	if (!(scripted && reply.kind == bnxt_reply::HEADER_ONLY))
		dma_write(response + 8, body.data() + 8, body.size() - 9);
	dma_write(response, body.data(), 8);
	if (scripted && reply.kind == bnxt_reply::HEADER_ONLY)
		return;
	dma_write(response + body.size() - 1, &body.back(), 1);
}

std::vector<uint8_t> bnxt_model::execute(const std::vector<uint8_t>& req, uint16_t* error) {
	const uint8_t* q = req.data();
	uint16_t type = le16(q);
	std::vector<uint8_t> r(16, 0);
	auto fail = [&](uint16_t code) {
		*error = code;
		return r;
	};
	// Rings, statistics contexts, groups and vnics draw from one counter, so an id of one kind
	// passed in place of another is not found. Filters have a counter of their own.
	auto new_id = [&] { return next_id++; };
	switch (type) {
	case 0x0000:
		r.assign(128, 0);
		r[8] = major;
		r[9] = 10;
		set16(r, 112, chip);
		set16(r, 118, max_request);
		set16(r, 122, timeout_ms);
		// Sets the limit that channel() applies from the next request on; the current one was
		// already checked against the old value.
		driver_max = major > 0 ? max_request : 128;
		return r;
	case 0x0011:
		rings.clear();
		stats.clear();
		groups.clear();
		vnics.clear();
		filters.clear();
		event_ring_set = false;
		return r;
	case 0x001d:
		registered = true;
		return r;
	case 0x001a:
		if (!registered)
			return fail(4);
		registered = false;
		return r;
	case 0x0015:
		r.assign(24, 0);
		set16(r, 8, fid);
		r[10] = port;
		std::memcpy(r.data() + 16, mac, 6);
		return r;
	case 0x0193:
	case 0x0194:
		return newer() ? r : fail(3);
	case 0x0190:
		r.assign(48, 0);
		for (unsigned int i = 0; i < 19; i++)
			set16(r, 8 + 2 * i, resources[i]);
		return r;
	case 0x0016:
		r.assign(48, 0);
		set16(r, 8, fid);
		r[10] = port;
		set16(r, 12, vf_vlan);
		r[14] = link_elsewhere ? 0x20 : 0;
		std::memcpy(r.data() + 16, mac, 6);
		r[22] = static_cast<uint8_t>(0xf0 | nvm_index);
		set16(r, 40, 0x77);
		return r;
	case 0xfff1: {
		uint16_t bits = le16(q + 24);
		auto it = nvm.find({ le16(q + 26), le16(q + 30) });
		uint32_t value = it == nvm.end() ? 0 : it->second;
		uint8_t bytes[4];
		set32(bytes, value);
		// Accepts 1 to 32 bits, and the length is rounded up to whole bytes, so 12 bits write 2
		// bytes.
		if (le16(q + 28) != 1 || bits == 0 || bits > 32)
			return fail(5);
		dma_write(le64(q + 16), bytes, (bits + 7u) / 8);
		return r;
	}
	case 0x0021:
	case 0x0020:
		return r;
	case 0x0017:
		if (le32(q + 24) & 0x4000) {
			uint16_t ring = le16(q + 80);
			if (!rings.count(ring))
				return fail(6);
			event_ring = ring;
			event_ring_set = true;
		}
		return r;
	case 0x000f:
		if (!rings.count(le16(q + 24)))
			return fail(6);
		event_ring = le16(q + 24);
		event_ring_set = true;
		return r;
	case 0x0027:
		r.assign(32, 0);
		// The link comes up only after link_after_queries queries: with 2, the third query is the
		// first to report it.
		phy_queries++;
		r[8] = link_up && phy_queries > link_after_queries ? 2 : 0;
		set16(r, 10, speed);
		set16(r, 14, supported_speeds);
		r[27] = media;
		return r;
	case 0x00b0: {
		uint16_t id = new_id();
		stats.insert(id);
		set16(r, 8, id);
		return r;
	}
	case 0x00b1:
		return stats.erase(le16(q + 16)) ? r : fail(7);
	case 0x0030:
		r.assign(24, 0);
		r[15] = queue_id;
		return r;
	case 0x0050: {
		ring g{ q[20], le64(q + 24), le32(q + 40), le16(q + 46) };
		bool completion = g.type == 0 || g.type == 5;
		if ((g.type > 2 && g.type != 5) || (g.type == 5 && !newer()) || ring_of(g.type))
			return fail(8);
		// Entries are 16 bytes, so 64 entries need 1024 bytes of live heap and 16 entries need
		// 256.
		if (g.entries != (completion ? 64u : 16u) || !heap_range_live(reinterpret_cast<void*>(g.base), g.entries * 16))
			return fail(9);
		// A transmit or receive ring refers to a completion ring, which therefore has to be
		// created first.
		if (!completion && (!rings.count(g.cq) || rings[g.cq].type != 0))
			return fail(10);
		uint16_t id = new_id();
		rings[id] = g;
		// The counts belong to the ring type rather than to a ring, so a new ring must start them
		// again from zero.
		if (g.type == 0)
			cq_produced = cq_consumed = 0;
		else if (g.type == 5)
			nq_produced = nq_consumed = 0;
		else if (g.type == 1)
			tx_taken = tx_producer = 0;
		else
			rx_taken = rx_producer = 0;
		set16(r, 8, id);
		return r;
	}
	case 0x0051: {
		if (refuse_ring_free)
			return fail(2);
		auto it = rings.find(le16(q + 18));
		if (it == rings.end() || it->second.type != q[16])
			return fail(11);
		// The event ring is forgotten together with its ring, so set_link() will not report to a
		// freed one.
		if (event_ring_set && event_ring == it->first)
			event_ring_set = false;
		rings.erase(it);
		return r;
	}
	case 0x0060: {
		if (!rings.count(le16(q + 16)) || !rings.count(le16(q + 18)))
			return fail(12);
		uint16_t id = new_id();
		groups.insert(id);
		set16(r, 8, id);
		return r;
	}
	case 0x0061:
		return groups.erase(le16(q + 16)) ? r : fail(13);
	case 0x0040: {
		uint16_t id = new_id();
		vnics.insert(id);
		set16(r, 8, id);
		return r;
	}
	case 0x0041:
		return vnics.erase(le16(q + 16)) ? r : fail(14);
	case 0x0042:
		return vnics.count(le16(q + 24)) ? r : fail(15);
	case 0x0090: {
		if (!vnics.count(le16(q + 78)))
			return fail(16);
		uint64_t id = next_filter++;
		filters.insert(id);
		r.assign(24, 0);
		for (unsigned int i = 0; i < 8; i++)
			r[8 + i] = static_cast<uint8_t>(id >> (8 * i));
		return r;
	}
	case 0x0091:
		return filters.erase(le64(q + 16)) ? r : fail(17);
	case 0x0093:
		if (!vnics.count(static_cast<uint16_t>(le32(q + 16))))
			return fail(18);
		rx_mask = le32(q + 20);
		return r;
	default:
		return fail(19);
	}
}

// The counts run on without wrapping, so their difference is the fill level. With 64 entries, 70
// produced and 7 consumed, one more entry fits but two do not.
bool bnxt_model::room(uint16_t id, uint64_t produced, uint64_t consumed, unsigned int n) const {
	auto it = rings.find(id);
	return it != rings.end() && produced - consumed + n <= it->second.entries;
}

bool bnxt_model::ring_write(uint16_t id, uint64_t* produced, uint64_t consumed, const uint8_t* entry, bool valid_last) {
	if (!room(id, *produced, consumed, 1))
		return false;
	const ring& g = rings.at(id);
	uint8_t e[16];
	std::memcpy(e, entry, 16);
	// The valid bit changes with each lap: on a 64-entry ring entries 0 to 63 carry 1 and entries
	// 64 to 127 carry 0. That is how the driver tells new entries from old ones without clearing
	// them.
	e[8] = static_cast<uint8_t>((e[8] & ~1u) | (((*produced / g.entries) & 1) ? 0 : 1));
	uint64_t at = g.base + (*produced % g.entries) * 16;
	(*produced)++;
	// The word with the valid bit goes out last, so an entry that looks valid is already complete.
	dma_write(at, e, 8);
	dma_write(at + 12, e + 12, 4);
	if (valid_last)
		dma_write(at + 8, e + 8, 4);
	return true;
}

// Turns a ring index into an advance of the running count. With 64 entries, 62 consumed and index
// 3, the advance is (3 + 64 - 62) % 64 = 5, giving 67. An index beyond what was produced is
// counted as an error and leaves the count unchanged.
void bnxt_model::consumer(uint64_t* consumed, uint64_t produced, uint32_t index, uint32_t entries) {
	uint64_t delta = (index + entries - *consumed % entries) % entries;
	if (index >= entries || *consumed + delta > produced) {
		protocol_errors++;
		return;
	}
	*consumed += delta;
}

void bnxt_model::doorbell(uint32_t type, uint16_t id, uint32_t index) {
	uint8_t ring_type = type == 0 ? 1 : type == 0x20000000 ? 2 : type == 0x60000000 ? 0 : type == 0xb0000000 ? 5 : 0xff;
	auto it = rings.find(id);
	if (it == rings.end() || it->second.type != ring_type) {
		protocol_errors++;
		return;
	}
	switch (ring_type) {
	case 1:
		tx_producer = index;
		transmit();
		break;
	case 2:
		rx_producer = index;
		break;
	case 0:
		consumer(&cq_consumed, cq_produced, index, it->second.entries);
		break;
	default:
		consumer(&nq_consumed, nq_produced, index, it->second.entries);
		break;
	}
}

void bnxt_model::transmit() {
	uint16_t id = ring_of(1);
	if (!id || hold_tx)
		return;
	const ring g = rings.at(id);
	// Equal positions mean an empty ring, so at most 15 of the 16 descriptors can be outstanding.
	while (tx_taken % g.entries != tx_producer % g.entries) {
		// Without room for a completion the descriptor is left in the ring and is taken up again
		// by a later call.
		if (!room(g.cq, cq_produced, cq_consumed, 1))
			return;
		uint8_t d[16];
		if (!dma_read(g.base + (tx_taken % g.entries) * 16, d, sizeof(d)))
			return;
		if ((le16(d) & 0x9fff) != 0x8140)
			protocol_errors++;
		std::vector<uint8_t> frame(le16(d + 2));
		if (!frame.empty() && !dma_read(le64(d + 8), frame.data(), frame.size()))
			return;
		tx_taken++;
		// With the link down the frame is lost, but the driver still gets its completion and can
		// release the buffer.
		if (link_up)
			sent.push_back(frame);
		uint8_t c[16] = {};
		std::memcpy(c + 4, d + 4, 4);
		ring_write(g.cq, &cq_produced, cq_consumed, c);
	}
}

// Writes a transmit completion with any chosen opaque value, without taking a descriptor, so it
// need not match a frame that was queued.
bool bnxt_model::tx_write_back(uint32_t opaque) {
	uint8_t c[16] = {};
	set32(c + 4, opaque);
	return cq_entry(c);
}

bool bnxt_model::cq_entry(const uint8_t (&entry)[16]) {
	uint16_t cq = ring_of(0);
	return cq && ring_write(cq, &cq_produced, cq_consumed, entry);
}

// Takes the next posted buffer. It asks for two free completion entries beforehand, because each
// received frame is reported in two.
bool bnxt_model::rx_take(uint32_t* slot, uint64_t* address) {
	uint16_t id = ring_of(2);
	if (!id || !link_up)
		return false;
	const ring& g = rings.at(id);
	if (rx_taken % g.entries == rx_producer % g.entries || !room(g.cq, cq_produced, cq_consumed, 2))
		return false;
	uint8_t d[16];
	if (!dma_read(g.base + (rx_taken % g.entries) * 16, d, sizeof(d)))
		return false;
	if (le32(d) != 0x06000004)
		protocol_errors++;
	rx_taken++;
	*slot = le32(d + 4);
	*address = le64(d + 8);
	return true;
}

bool bnxt_model::receive_split(const std::vector<uint8_t>& frame) {
	uint32_t slot;
	uint64_t address;
	if (!rx_take(&slot, &address))
		return false;
	// A frame larger than the buffer uses up the posted buffer without a completion, and the call
	// still reports success.
	if (frame.size() > 1536)
		return true;
	std::vector<uint8_t> data = frame;
	uint8_t first[16] = {}, second[16] = {};
	// The tag moves from the frame into the second entry, so the data gets 4 bytes shorter: a
	// tagged frame of 64 bytes is reported as 60.
	if (strip_vlan && data.size() >= 18 && data[12] == 0x81 && data[13] == 0x00) {
		set32(second, 0x10);
		set32(second + 4, static_cast<uint32_t>(data[14] << 8 | data[15]));
		data.erase(data.begin() + 12, data.begin() + 16);
	}
	dma_write(address, data.data(), data.size());
	first[0] = 0x11;
	set16(first + 2, static_cast<uint32_t>(data.size()));
	set32(first + 4, slot);
	ring_write(ring_of(0), &cq_produced, cq_consumed, first);
	std::memcpy(split_second, second, 16);
	split_pending = true;
	// The second entry's place, its valid bit not yet written.
	uint16_t cq = ring_of(0);
	const ring& g = rings.at(cq);
	uint8_t e[16];
	std::memcpy(e, second, 16);
	// This is the opposite of the bit that ring_write() would set on this lap, so the driver must
	// still see the entry as not valid. cq_produced is not advanced, and finish_split() later
	// fills the same place.
	e[8] = static_cast<uint8_t>(((cq_produced / g.entries) & 1) ? 1 : 0);
	dma_write(g.base + (cq_produced % g.entries) * 16, e, 16);
	return true;
}

void bnxt_model::finish_split() {
	if (!split_pending)
		return;
	split_pending = false;
	ring_write(ring_of(0), &cq_produced, cq_consumed, split_second);
	uint16_t nq = ring_of(5);
	// Where a type 5 ring exists, the driver is notified there only after both completion entries
	// are valid.
	if (nq) {
		uint8_t notice[16] = { 0x30 };
		ring_write(nq, &nq_produced, nq_consumed, notice);
	}
}

bool bnxt_model::receive(const std::vector<uint8_t>& frame) {
	if (!receive_split(frame))
		return false;
	finish_split();
	return true;
}

// Reports a frame with a length, slot and error bits chosen by the test. No data is written to the
// buffer and no notification is sent.
bool bnxt_model::rx_write_back(uint16_t length, std::optional<uint32_t> slot, uint16_t errors) {
	uint32_t posted_slot;
	uint64_t address;
	if (!rx_take(&posted_slot, &address))
		return false;
	uint8_t first[16] = {}, second[16] = {};
	first[0] = 0x11;
	set16(first + 2, length);
	set32(first + 4, slot.value_or(posted_slot));
	set16(second + 8, errors);
	ring_write(ring_of(0), &cq_produced, cq_consumed, first);
	ring_write(ring_of(0), &cq_produced, cq_consumed, second);
	return true;
}

// The new state holds even if no event ring is set; only the notification is skipped then.
void bnxt_model::set_link(bool up) {
	link_up = up;
	if (!event_ring_set || !rings.count(event_ring))
		return;
	uint8_t e[16] = { 0x2e };
	e[12] = up ? 1 : 0;
	// The event ring may be of either completion type, and each has its own pair of counts, so the
	// matching pair must be used.
	if (rings[event_ring].type == 5)
		ring_write(event_ring, &nq_produced, nq_consumed, e);
	else
		ring_write(event_ring, &cq_produced, cq_consumed, e);
}

} // namespace hw_test

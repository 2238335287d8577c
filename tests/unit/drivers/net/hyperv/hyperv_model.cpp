// The fake Hyper-V hypervisor and VMBus host (see the header).
#include "hyperv_model.h"

#include <time.h>

#include <algorithm>
#include <cstring>

#include "harness/heap_dma.h"

namespace hw_test {

// Declared ahead because on_hypercall passes posted messages to it, while its definition comes
// after the model's members.
void hyperv_model_vmbus(hyperv_model* hv, const hv_bytes& m);

namespace {

// Counts in units of 100 ns. SIMP holds the message page's address with an enable flag in bit 0,
// and the guest writes EOM once it has emptied a message slot.
constexpr uint32_t MSR_REFERENCE = 0x40000020;
constexpr uint32_t MSR_SIMP = 0x40000083;
constexpr uint32_t MSR_EOM = 0x40000084;
constexpr size_t PAGE = 4096;

// Copied with memcpy because message fields and ring bytes need not be aligned for their type.
uint32_t get32(const uint8_t* p) {
	uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}
uint16_t get16(const uint8_t* p) {
	uint16_t v;
	std::memcpy(&v, p, 2);
	return v;
}
uint64_t get64(const uint8_t* p) {
	uint64_t v;
	std::memcpy(&v, p, 8);
	return v;
}
// Grows the buffer with zeros when the field lies past its end, so a caller may write fields
// without sizing first.
void put32(hv_bytes& b, size_t at, uint32_t v) {
	if (b.size() < at + 4)
		b.resize(at + 4);
	std::memcpy(b.data() + at, &v, 4);
}

hv_bytes message(uint32_t type, size_t size) {
	hv_bytes m(size);
	put32(m, 0, type);
	return m;
}

// Leaf 1 carries the hypervisor-present flag in ECX bit 31. Leaves not handled here keep the
// values already in r.
void on_cpuid(void* context, uint32_t leaf, uint32_t r[4]) {
	auto* hv = static_cast<hyperv_model*>(context);
	if (leaf == 1)
		r[2] = hv->hypervisor_bit ? 1u << 31 : 0;
	else if (leaf == 0x40000000)
		r[0] = 0x40000005;
	else if (leaf == 0x40000001)
		r[0] = hv->signature;
	else if (leaf == 0x40000003) {
		r[0] = hv->features_eax;
		r[1] = hv->features_ebx;
	}
}

uint64_t read_register(void* context, uint32_t msr) {
	auto* hv = static_cast<hyperv_model*>(context);
	if (msr == MSR_REFERENCE) {
		if (hv->monotonic_reference) {
			timespec now;
			clock_gettime(CLOCK_MONOTONIC, &now);
			// Seconds times ten million plus nanoseconds over 100: 1.5 s gives 15,000,000.
			return static_cast<uint64_t>(now.tv_sec) * 10000000u + static_cast<uint64_t>(now.tv_nsec) / 100;
		}
		// Without the real clock, time moves only when it is read, by reference_step each time. A
		// step of 0 gives a clock that stands still.
		uint64_t value = hv->reference;
		hv->reference += hv->reference_step;
		return value;
	}
	return hv->msrs[msr];
}

bool on_rdmsr(void* context, uint32_t msr, uint64_t* value) {
	*value = read_register(context, msr);
	return true;
}

bool on_wrmsr(void* context, uint32_t msr, uint64_t value) {
	auto* hv = static_cast<hyperv_model*>(context);
	// Stored before deliver runs, since deliver reads the page address from msrs. Either write can
	// make room for a waiting message: SIMP by enabling the page, EOM by reporting the slot free.
	hv->msrs[msr] = value;
	if (msr == MSR_EOM || msr == MSR_SIMP)
		hv->deliver();
	return true;
}

uint64_t on_hypercall(void* context, uint64_t control, uint64_t input, uint64_t output) {
	(void)output;
	auto* hv = static_cast<hyperv_model*>(context);
	const auto* in = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(input));
	// The low 16 bits of the control word select the call: 0x5c posts a message and 0x5d signals
	// an event.
	switch (control & 0xffff) {
	case 0x5c:
		// The whole 256-byte input block must be live heap memory and aligned to 256 bytes; a bad
		// one counts as a driver fault.
		if (!heap_range_live(in, 256) || (input & 0xff)) {
			hv->faults++;
			return 5;	 // invalid parameter
		}
		// Connection 1, message type 1 and at most 240 payload bytes, which is the 256-byte block
		// less its 16-byte header. Refusal here is an ordinary error and not a fault.
		if (get32(in) != 1 || get32(in + 8) != 1 || get32(in + 12) > 240)
			return 5;
		{
			hv_bytes m(in + 16, in + 16 + get32(in + 12));
			hv->posted.push_back(m);
			// The message is taken before the host looks at the rings.
			hv->service_channels();
			hyperv_model_vmbus(hv, m);
		}
		hv->deliver();
		return 0;
	case 0x5d:
		if (input & 7) {
			hv->faults++;
			return 5;
		}
		if ((get64(in) & 0xffffffff) != 2)
			return 0x12;	// invalid connection id
		hv->signal_events++;
		hv->service_channels();
		hv->deliver();
		return 0;
	default:
		return 2;	// invalid hypercall code
	}
}

} // namespace

hyperv_model::hyperv_model() {
	handler_ = { on_cpuid, on_rdmsr, on_wrmsr, nullptr, on_hypercall, this };
	nimb::host_hypervisor_install(&handler_);
}

// Uninstalls only its own handler, so a model created later keeps working when an older one goes
// away.
hyperv_model::~hyperv_model() {
	if (nimb::host_hypervisor_installed() == &handler_)
		nimb::host_hypervisor_install(nullptr);
}

size_t hyperv_model::posted_count(uint32_t type) const {
	return static_cast<size_t>(std::count_if(posted.begin(), posted.end(), [&](const hv_bytes& m) {
		return m.size() >= 4 && get32(m.data()) == type;
	}));
}

// The size byte is given apart from the payload, so a test can announce a length that does not
// match. Type is at byte 0, size at 4 and payload from 16, cut at 240 bytes.
void hyperv_model::inject(uint32_t type, uint8_t size, const hv_bytes& payload) {
	hv_bytes m(256);
	put32(m, 0, type);
	m[4] = size;
	std::copy(payload.begin(), payload.begin() + std::min<size_t>(payload.size(), 240), m.begin() + 16);
	pending.push_back(m);
	deliver();
}

void hyperv_model::reply(const hv_bytes& payload) { inject(1, static_cast<uint8_t>(payload.size()), payload); }

// Moves at most one message into the guest's slot; the rest wait in order for the next call.
void hyperv_model::deliver() {
	uint64_t simp = msrs[MSR_SIMP];
	// A flood message is made only when nothing is waiting, so genuine replies go first and the
	// queue cannot grow while the slot is full.
	if (pending.empty() && !flood.empty()) {
		hv_bytes m(256);
		put32(m, 0, 1);
		m[4] = static_cast<uint8_t>(flood.size());
		std::copy(flood.begin(), flood.end(), m.begin() + 16);
		pending.push_back(m);
		floods++;
	}
	if (!(simp & 1) || pending.empty())
		return;
	// Slot 2 of the message page, each slot being 256 bytes: a SIMP of 0x12345001 gives
	// 0x12345200.
	auto* slot = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>((simp & ~uint64_t{0xfff}) + 2 * 256));
	if (!heap_range_live(slot, 256)) {
		faults++;
		return;
	}
	// A non-zero type means the guest has not taken the last message. The new one stays queued
	// until EOM is written.
	if (get32(slot) != 0)
		return;
	// The body goes in before the type, because the guest polls the type and could otherwise read
	// a half-written message.
	std::memcpy(slot + 4, pending.front().data() + 4, 252);
	__atomic_store_n(reinterpret_cast<uint32_t*>(slot), get32(pending.front().data()), __ATOMIC_SEQ_CST);
	pending.pop_front();
}

// The range must lie wholly inside one GPADL. With base 0x10000 and length 0x4000, 16 bytes at
// 0x13ff0 are reachable and 17 are not.
bool hyperv_model::reachable(const void* address, size_t length) const {
	auto a = reinterpret_cast<uintptr_t>(address);
	for (const auto& [id, g] : gpadls) {
		if (a >= g.base && a + length <= g.base + g.length)
			return true;
	}
	return false;
}

void hyperv_model::service_channels() {
	for (auto& [id, ch] : channels) {
		if (!ch.open || !ch.service)
			continue;
		// take returns copies and has already advanced the read index, so on_packet may write to
		// the rings. Channels without a service keep their packets.
		for (const hv_packet& p : ch.take())
			ch.service->on_packet(ch, p);
	}
}

void hyperv_model_vmbus(hyperv_model* hv, const hv_bytes& m) {
	if (m.size() < 8) {
		hv->faults++;
		return;
	}
	uint32_t type = get32(m.data());
	// A silenced type is still processed but gets no answer. GPADL creation, teardown and channel
	// opening also leave the state as it was.
	bool silent = std::find(hv->silent_types.begin(), hv->silent_types.end(), type) != hv->silent_types.end();
	auto answer = [&](const hv_bytes& r) {
		if (!silent)
			hv->reply(r);
	};
	const uint8_t* p = m.data();
	switch (type) {
	case 14: {	// initiate contact
		if (m.size() < 40) {
			hv->faults++;
			return;
		}
		hv->contacts++;
		uint32_t version = get32(p + 8);
		hv_bytes r = message(15, 16);
		// Version 13 is always accepted, 0x30000 only when the test allows it; a refusal leaves
		// the current version alone.
		bool ok = version == 13 || (version == 0x30000 && hv->accept_version_probe);
		r[8] = ok ? 1 : 0;
		if (ok)
			hv->version = version;
		hv->interrupt_page = get64(p + 16);
		hv->monitor_out = get64(p + 32);
		answer(r);
		return;
	}
	case 16:	// unload
		for (auto& [id, ch] : hv->channels) {
			// on_close runs while the channel is still marked open and its GPADL still exists,
			// because live() needs both. The GPADLs are dropped only after this loop.
			if (ch.open && ch.service)
				ch.service->on_close(ch);
			ch.open = false;
		}
		hv->gpadls.clear();
		hv->version = 0;
		answer(message(17, 8));
		return;
	case 3:		// request offers
		for (const hv_offer& o : hv->offers) {
			hv_bytes r = message(1, 196);
			std::copy(o.type, o.type + 16, r.begin() + 8);
			std::copy(o.instance, o.instance + 16, r.begin() + 24);
			put32(r, 184, o.channel);
			r[188] = o.monitor;
			r[189] = o.monitor_allocated ? 1 : 0;
			// The channel is recorded before its offer is sent, so an open request that follows
			// will find it. Asking again reuses the same entry.
			hv_channel& ch = hv->channels[o.channel];
			ch.hv = hv;
			ch.id = o.channel;
			ch.service = o.service;
			answer(r);
		}
		if (!hv->among_offers.empty())
			answer(hv->among_offers);
		answer(message(4, 8));
		return;
	case 8: {	// GPADL header
		if (m.size() < 28) {
			hv->faults++;
			return;
		}
		uint32_t channel = get32(p + 8), id = get32(p + 12);
		uint16_t range_len = get16(p + 16);
		// The range length covers an 8-byte head and 8 bytes per page number, so four pages give
		// 40. A 240-byte message can therefore describe at most 26 pages.
		size_t pages = range_len >= 8 ? (range_len - 8) / 8 : 0;
		if (get16(p + 18) != 1 || pages == 0 || m.size() < 28 + 8 * pages) {
			hv->faults++;
			return;
		}
		hv_gpadl g;
		g.channel = channel;
		g.length = get32(p + 20);
		g.pages = pages;
		uint64_t first = get64(p + 28);
		g.base = first * PAGE + get32(p + 24);
		for (size_t i = 1; i < pages; i++) {
			// The page numbers must be consecutive, since the model reaches the memory through a
			// single base address.
			if (get64(p + 28 + 8 * i) != first + i)
				hv->faults++;
		}
		if (pages * PAGE < get32(p + 24) + uint64_t{g.length} || hv->gpadls.count(id))
			hv->faults++;
		hv_bytes r = message(10, 20);
		put32(r, 8, channel);
		put32(r, 12, id);
		put32(r, 16, hv->gpadl_status);
		// Recorded only when the guest will be told of success, so a refused or silenced request
		// gives the host no access.
		if (hv->gpadl_status == 0 && !silent)
			hv->gpadls[id] = g;
		answer(r);
		return;
	}
	case 11: {	// GPADL teardown
		uint32_t id = get32(p + 12);
		auto it = hv->gpadls.find(id);
		if (it == hv->gpadls.end()) {
			hv->faults++;
		} else {
			// Withdrawing memory that an open channel's rings still use is a fault; the channel
			// has to be closed first.
			for (auto& [cid, ch] : hv->channels) {
				if (ch.open && ch.gpadl == id)
					hv->faults++;	// the ring of an open channel
			}
			if (!silent)
				hv->gpadls.erase(it);
		}
		hv_bytes r = message(12, 12);
		put32(r, 8, id);
		answer(r);
		return;
	}
	case 5: {	// open channel
		if (m.size() < 148) {
			hv->faults++;
			return;
		}
		uint32_t channel = get32(p + 8), open_id = get32(p + 12), gpadl = get32(p + 16);
		uint32_t offset = get32(p + 24);
		hv_bytes r = message(6, 20);
		put32(r, 8, channel);
		put32(r, 12, open_id);
		uint32_t status = hv->open_status;
		auto g = hv->gpadls.find(gpadl);
		auto c = hv->channels.find(channel);
		// The offset is the page where the incoming ring starts. Each ring needs a control page
		// and at least one data page, hence at least 2 pages before it and 2 after.
		if (g == hv->gpadls.end() || c == hv->channels.end() || offset < 2 ||
		    uint64_t{offset} * PAGE + 2 * PAGE > g->second.length)
			status = 0xc0000001;
		if (status == 0 && !silent) {
			hv_channel& ch = c->second;
			auto* base = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(g->second.base));
			ch.open = true;
			ch.gpadl = gpadl;
			ch.out = base;
			// One page of each ring holds its indices. Eight pages split at offset 4 give 12288
			// data bytes each way.
			ch.out_len = offset * PAGE - PAGE;
			ch.in = base + offset * PAGE;
			ch.in_len = g->second.length - offset * PAGE - PAGE;
			// The service sees the open channel before the guest gets its answer.
			if (ch.service)
				ch.service->on_open(ch);
		}
		put32(r, 16, status);
		answer(r);
		return;
	}
	case 7: {	// close channel
		auto c = hv->channels.find(get32(p + 8));
		if (c == hv->channels.end()) {
			hv->faults++;
			return;
		}
		if (c->second.open && c->second.service)
			c->second.service->on_close(c->second);
		// Close has no reply message, so nothing is queued here.
		c->second.open = false;
		return;
	}
	default:
		hv->faults++;
	}
}

// Both rings lie in one block, so a single check covers their data and two control pages. It
// catches memory freed while the channel is still open.
bool hv_channel::live() const {
	return open && hv->gpadls.count(gpadl) && heap_range_live(out, out_len + in_len + 2 * PAGE);
}

// Copies out every complete packet the guest has written and then frees their space in one step.
std::vector<hv_packet> hv_channel::take() {
	std::vector<hv_packet> got;
	if (!open)
		return got;
	if (!live()) {
		hv->faults++;
		return got;
	}
	auto* w = reinterpret_cast<uint32_t*>(out);
	auto* r = w + 1;
	uint8_t* data = out + PAGE;
	size_t size = out_len;
	auto at = [&](size_t i) { return data[i % size]; };
	uint32_t write = __atomic_load_n(w, __ATOMIC_SEQ_CST);
	uint32_t read = *r;
	while (read != write) {
		// Bytes waiting, allowing for wrap: with size 4096, read 4080 and write 16 the result is
		// 32.
		size_t avail = (write - read + size) % size;
		uint8_t d[16];
		for (size_t i = 0; i < 16; i++)
			d[i] = at(read + i);
		size_t hlen = get16(d + 2) * 8u, total = get16(d + 4) * 8u;
		// Lengths are counted in 8-byte units. The smallest packet is 24 bytes, a 16-byte header
		// and an 8-byte trailer, and the claimed total plus trailer must fit in what is waiting.
		if (write >= size || avail < 24 || hlen < 16 || hlen > total || total + 8 > avail) {
			hv->faults++;
			*r = write;
			break;
		}
		hv_bytes all(total + 8);
		for (size_t i = 0; i < all.size(); i++)
			all[i] = at(read + i);
		// The trailer carries the packet's starting index in its high half. A mismatch is counted,
		// but the packet is still delivered.
		if (get64(all.data() + total) != uint64_t{read} << 32)
			hv->faults++;
		hv_packet p;
		p.type = get16(d);
		p.flags = get16(d + 6);
		p.xid = get64(d + 8);
		p.header.assign(all.begin() + 16, all.begin() + static_cast<long>(hlen));
		// The data runs to the rounded total, so it may end in up to 7 padding bytes.
		p.data.assign(all.begin() + static_cast<long>(hlen), all.begin() + static_cast<long>(total));
		got.push_back(p);
		read = static_cast<uint32_t>((read + total + 8) % size);
	}
	__atomic_store_n(r, read, __ATOMIC_SEQ_CST);
	return got;
}

// advance is the new write index itself, not a distance, and is stored unchecked, so a test can
// publish an index that does not match the bytes.
bool hv_channel::put_raw(const hv_bytes& raw, uint32_t advance) {
	if (!live()) {
		hv->faults++;
		return false;
	}
	auto* w = reinterpret_cast<uint32_t*>(in);
	uint8_t* data = in + PAGE;
	uint32_t write = *w;
	for (size_t i = 0; i < raw.size(); i++)
		data[(write + i) % in_len] = raw[i];
	// Published after the data, so the guest never sees an index covering bytes not yet written.
	__atomic_store_n(w, advance, __ATOMIC_SEQ_CST);
	return true;
}

bool hv_channel::put(uint16_t type, uint16_t flags, uint64_t xid, const hv_bytes& header_rest, const hv_bytes& body) {
	if (!live()) {
		hv->faults++;
		return false;
	}
	auto* w = reinterpret_cast<uint32_t*>(in);
	uint32_t write = *w, read = __atomic_load_n(w + 1, __ATOMIC_SEQ_CST);
	size_t hlen = 16 + header_rest.size();
	// Rounded up to 8 bytes: a 24-byte header and 5 bytes of body make 32, and 40 with the
	// trailer.
	size_t total = (hlen + body.size() + 7) & ~size_t{7};
	size_t used = (write - read + in_len) % in_len;
	// The ring may never fill completely, because equal indices mean empty. A packet that does not
	// fit returns false without counting a fault.
	if (used + total + 8 >= in_len)
		return false;
	hv_bytes raw(total + 8);
	std::memcpy(raw.data(), &type, 2);
	// The header length is stored in 8-byte units, so header_rest must be a multiple of 8 bytes
	// long.
	uint16_t h8 = static_cast<uint16_t>(hlen / 8), t8 = static_cast<uint16_t>(total / 8);
	std::memcpy(raw.data() + 2, &h8, 2);
	std::memcpy(raw.data() + 4, &t8, 2);
	std::memcpy(raw.data() + 6, &flags, 2);
	std::memcpy(raw.data() + 8, &xid, 8);
	std::copy(header_rest.begin(), header_rest.end(), raw.begin() + 16);
	std::copy(body.begin(), body.end(), raw.begin() + static_cast<long>(hlen));
	uint64_t trailer = uint64_t{write} << 32;
	std::memcpy(raw.data() + total, &trailer, 8);
	return put_raw(raw, static_cast<uint32_t>((write + total + 8) % in_len));
}

} // namespace hw_test

// The netvsc host service (see the header).
#include "netvsc_model.h"

#include <algorithm>
#include <cstring>

#include "harness/heap_dma.h"

namespace hw_test {
namespace {

// The limit works in two ways: receive() refuses a new frame at 64 waiting messages, while
// deliver_message() makes room by dropping the oldest, so replies and status indications can push
// frames out but not the reverse.
constexpr size_t QUEUE_MAX = 64;

uint32_t get32(const uint8_t* p) {
	uint32_t v;
	std::memcpy(&v, p, 4);
	return v;
}
uint64_t get64(const uint8_t* p) {
	uint64_t v;
	std::memcpy(&v, p, 8);
	return v;
}
// Writes in the machine's own byte order and grows the buffer when needed; the bytes added by
// growing are zero.
void put32(hv_bytes& b, size_t at, uint32_t v) {
	if (b.size() < at + 4)
		b.resize(at + 4);
	std::memcpy(b.data() + at, &v, 4);
}

bool contains(const std::vector<uint32_t>& v, uint32_t x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// An RNDIS message: header {type, length}, then the body.
hv_bytes rndis(uint32_t type, const hv_bytes& body) {
	hv_bytes m(8);
	put32(m, 0, type);
	m.insert(m.end(), body.begin(), body.end());
	// Written last because the length counts the 8-byte header as well: a 44-byte body gives 52.
	put32(m, 4, static_cast<uint32_t>(m.size()));
	return m;
}

} // namespace

// The offer keeps a plain pointer to this object, so the model must outlive the host's use of its
// offers.
netvsc_model::netvsc_model(hyperv_model& host) : hv(host) {
	hv_offer o;
	std::memcpy(o.type, NETVSC_TYPE, 16);
	for (unsigned int i = 0; i < 16; i++)
		o.instance[i] = static_cast<uint8_t>(0xa0 + i);
	o.channel = CHANNEL;
	o.service = this;
	hv.offers.push_back(o);
}

void netvsc_model::on_open(hv_channel& ch) { ch_ = &ch; }

// Transfers still outstanding are forgotten, so a late completion for one counts as a fault.
// next_xid_ runs on, which keeps transaction ids from being reused after a reopen.
void netvsc_model::on_close(hv_channel&) {
	ch_ = nullptr;
	rx_established = false;
	to_guest_.clear();
	section_of_.clear();
	std::fill(std::begin(section_busy_), std::end(section_busy_), false);
	held.clear();
}

void netvsc_model::complete(uint64_t xid, const hv_bytes& reply) {
	if (ch_)
		ch_->put(11, 0, xid, {}, reply);
}

void netvsc_model::on_packet(hv_channel& ch, const hv_packet& p) {
	ch_ = &ch;
	switch (p.type) {
	case 6: {	// in-band NVSP
		if (p.data.size() < 32) {
			hv.faults++;
			return;
		}
		uint32_t type = get32(p.data.data());
		nvsp_log.push_back(type);
		// The type is already logged, but a silenced message changes no state: a silenced 101 does
		// not establish the receive buffer.
		if (contains(silent_nvsp, type))
			return;
		hv_bytes r(32);
		if (type == 1) {
			put32(r, 0, 2);
			put32(r, 4, 2);
			put32(r, 12, init_status);
		} else if (type == 100) {
			// No reply body is expected.
		} else if (type == 101) {
			r.resize(40);
			put32(r, 0, 102);
			put32(r, 4, rx_buffer_status);
			put32(r, 8, 1);
			uint32_t gpadl = get32(p.data.data() + 4);
			auto g = hv.gpadls.find(gpadl);
			// The GPADL must cover all sections, 32 * 2048 = 65536 bytes. Otherwise the reply
			// carries status 0, whatever rx_buffer_status says.
			if (g == hv.gpadls.end() || g->second.length < SECTIONS * SECTION) {
				hv.faults++;
				put32(r, 4, 0);
			} else if (rx_buffer_status == 1) {
				rx_established = true;
				rx_gpadl = gpadl;
				rx_base = g->second.base;
			}
		} else if (type == 103) {
			rx_established = false;
		} else {
			hv.faults++;
		}
		complete(p.xid, r);
		// Messages may have queued before the buffer was established. Pumping after the completion
		// puts the reply on the ring ahead of them.
		pump();
		return;
	}
	case 9: {	// GPA direct: an RNDIS message in the guest's buffer
		if (p.header.size() < 24 || p.data.size() < 32 || get32(p.data.data()) != 107) {
			hv.faults++;
			return;
		}
		uint32_t len = get32(p.header.data() + 8), off = get32(p.header.data() + 12);
		uint64_t pfn = get64(p.header.data() + 16);
		auto* m = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(pfn * 4096 + off));
		// Page numbers start at header byte 16, 8 bytes each, so a 32-byte header lists two pages
		// and offset plus length may reach 8192. Only the first number is used as an address; the
		// rest are taken to follow it contiguously.
		size_t pages = (p.header.size() - 16) / 8;
		if (off + uint64_t{len} > pages * 4096 || !heap_range_live(m, len)) {
			hv.faults++;
			return;
		}
		// The message is read before the completion goes out, because after that the guest may
		// reuse the buffer.
		on_rndis(m, len);
		// Only frames (type 1) are held, and they are already in `sent` by now; control requests
		// complete at once.
		if (hold_tx && len >= 4 && get32(m) == 1) {
			held.push_back(p.xid);
			return;
		}
		hv_bytes r(32);
		put32(r, 0, 108);
		put32(r, 4, 1);
		complete(p.xid, r);
		return;
	}
	case 10:	// cancellation
		cancelled.push_back(p.xid);
		// A cancelled transaction gets no completion, and complete_held() will not find it later.
		held.erase(std::remove(held.begin(), held.end(), p.xid), held.end());
		return;
	case 11: {	// the guest completed a transfer-page packet
		auto s = section_of_.find(p.xid);
		if (s == section_of_.end()) {
			hv.faults++;
			return;
		}
		// SECTIONS marks a packet from deliver_raw_range(), which occupies no section.
		if (s->second < SECTIONS)
			section_busy_[s->second] = false;
		section_of_.erase(s);
		pump();
		return;
	}
	default:
		hv.faults++;
	}
}

void netvsc_model::on_rndis(const uint8_t* m, size_t length) {
	if (length < 12) {
		hv.faults++;
		return;
	}
	uint32_t type = get32(m);
	rndis_log.push_back(type);
	if (contains(silent_rndis, type))
		return;
	// Offsets inside a message count from here, 8 bytes in, which is why they are checked against
	// length - 8.
	const uint8_t* body = m + 8;
	switch (type) {
	case 1: {	// a frame
		uint32_t off = get32(body), len = get32(body + 4);
		if (off + uint64_t{len} > length - 8) {
			hv.faults++;
			return;
		}
		if (link_up)
			sent.emplace_back(body + off, body + off + len);
		return;
	}
	case 2: {	// initialise
		hv_bytes b(44);
		// The request's first body word is echoed in each reply so the guest can match the two.
		put32(b, 0, get32(body));
		put32(b, 4, rndis_status);
		put32(b, 8, 1);
		put32(b, 24, 1);
		put32(b, 28, 0x4000);
		deliver_message(rndis(0x80000002, b));
		return;
	}
	case 3:		// halt
		return;
	case 4: {	// query
		uint32_t oid = get32(body + 4);
		hv_bytes info;
		if (oid == 0x01010101 || oid == 0x01010102)
			info.assign(mac, mac + mac_len);
		else if (oid == 0x00010114)
			info = { static_cast<uint8_t>(link_up ? 0 : 1), 0, 0, 0 };
		hv_bytes b(16);
		put32(b, 0, get32(body));
		put32(b, 4, rndis_status);
		put32(b, 8, static_cast<uint32_t>(info.size()));
		// The information follows the 16-byte fixed part of the body.
		put32(b, 12, 16);
		b.insert(b.end(), info.begin(), info.end());
		deliver_message(rndis(0x80000004, b));
		return;
	}
	case 5: {	// set
		uint32_t oid = get32(body + 4), info_len = get32(body + 8), info_off = get32(body + 12);
		if (oid == 0x0001010e && info_len == 4 && info_off + 4 <= length - 8)
			filter = get32(body + info_off);
		hv_bytes b(8);
		put32(b, 0, get32(body));
		put32(b, 4, rndis_status);
		deliver_message(rndis(0x80000005, b));
		return;
	}
	default:
		hv.faults++;
	}
}

// On false the caller keeps the message for a later try. The message must hold at least its 4-byte
// type.
bool netvsc_model::send_section(const hv_bytes& message) {
	if (!ch_ || !rx_established || message.size() > SECTION)
		return false;
	unsigned int s = 0;
	while (s < SECTIONS && section_busy_[s])
		s++;
	if (s == SECTIONS)
		return false;
	auto* at = reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(rx_base + s * SECTION));
	if (!hv.reachable(at, SECTION) || !hv.gpadls.count(rx_gpadl)) {
		hv.faults++;
		return false;
	}
	std::memcpy(at, message.data(), message.size());
	hv_bytes header(16);
	header[0] = 0xad;
	header[1] = 0xbe;
	put32(header, 4, 1);
	put32(header, 8, static_cast<uint32_t>(message.size()));
	put32(header, 12, static_cast<uint32_t>(s * SECTION));
	hv_bytes nvsp(32);
	put32(nvsp, 0, 107);
	put32(nvsp, 4, get32(message.data()) == 1 ? 0 : 1);
	uint64_t xid = next_xid_++;
	if (!ch_->put(7, 1, xid, header, nvsp))
		return false;
	// Marked only after the ring took the packet, so a full ring leaves the section free.
	section_busy_[s] = true;
	section_of_[xid] = s;
	return true;
}

void netvsc_model::pump() {
	while (!to_guest_.empty() && send_section(to_guest_.front()))
		to_guest_.pop_front();
}

void netvsc_model::deliver_message(const hv_bytes& message) {
	if (to_guest_.size() >= QUEUE_MAX)
		to_guest_.pop_front();
	to_guest_.push_back(message);
	pump();
}

bool netvsc_model::receive(const hv_bytes& frame) {
	if (!link_up || !rx_established || filter == 0 || to_guest_.size() >= QUEUE_MAX)
		return false;
	hv_bytes b(36);
	// The data offset also counts from the body: a 60-byte frame makes a 104-byte message, and
	// 2004 bytes is the largest frame a section holds.
	put32(b, 0, 36);
	put32(b, 4, static_cast<uint32_t>(frame.size()));
	b.insert(b.end(), frame.begin(), frame.end());
	deliver_message(rndis(1, b));
	return true;
}

bool netvsc_model::deliver_raw_range(uint32_t offset, uint32_t length, uint32_t nvsp_type) {
	if (!ch_)
		return false;
	hv_bytes header(16);
	header[0] = 0xad;
	header[1] = 0xbe;
	put32(header, 4, 1);
	put32(header, 8, length);
	put32(header, 12, offset);
	hv_bytes nvsp(32);
	put32(nvsp, 0, nvsp_type);
	// A transaction the guest may complete: no section is held for it.
	uint64_t xid = next_xid_++;
	section_of_[xid] = SECTIONS;
	return ch_->put(7, 1, xid, header, nvsp);
}

void netvsc_model::set_link(bool up) {
	link_up = up;
	hv_bytes b(12);
	put32(b, 0, up ? 0x4001000b : 0x4001000c);
	if (ch_ && rx_established)
		deliver_message(rndis(7, b));
}

void netvsc_model::complete_held() {
	std::vector<uint64_t> xids;
	// Emptied before completing, so the loop walks a list that no call from it can change.
	xids.swap(held);
	hv_bytes r(32);
	put32(r, 0, 108);
	put32(r, 4, 1);
	for (uint64_t xid : xids)
		complete(xid, r);
}

} // namespace hw_test

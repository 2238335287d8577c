// DNS replies against a pending question, through the whole stack: the
// resolver asks 192.0.2.1 (search domain "test") for a name the first
// input byte picks, and each following packet (a two-byte length, then
// the bytes) arrives from port 53 to the query's port, carrying the id of
// the last query sent.  Checks: the request ends exactly once, with an
// address exactly when it succeeds (IPv4 or IPv6, the caller's port kept);
// every query it sends is well formed; the heap comes back to where it was.
#include <cstddef>
#include <cstdint>

#include "core/interface.h"
#include "core/resolv.h"
#include "core/socket.h"
#include "fuzz_net.h"
#include "net/dns.h"

namespace {

using namespace fuzz_net;

struct sink {
	nimb::object_interface intf;
	nimb::socket_address answer;
	unsigned int answers;
	unsigned int closes;
	int rc;
};
void sink_done(sink* s, nimb::socket_address* sa) {
	s->answer = *sa;
	s->answers++;
}
void sink_close(sink* s, int rc) {
	s->closes++;
	s->rc = rc;
	nimb::interface_shutdown(&s->intf, rc);
}
constexpr nimb::interface_operation sink_ops[] = {
	INTF_OP(nimb::resolution_done, sink, sink_done),
	INTF_OP(nimb::interface_close, sink, sink_close),
};
constexpr nimb::interface_descriptor sink_desc = INTF_DESC(sink, intf, sink_ops);

const char* const names[] = { "boot", "boot.example", "a.test", "x" };

// The last query sent: its source port and id; false when there is none.
bool last_query(uint16_t* port, uint16_t* id) {
	auto sent = sent_udp_datagrams();
	for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
		if (it->dport != 53)
			continue;
		const bytes& q = it->payload;
		// Header, one question, nothing else; at most a full name.
		if (q.size() < 12 + 1 + 4 || q.size() > 12 + 255 + 4 || get16(q, 4) != 1 || get16(q, 6) || get16(q, 8) ||
		    get16(q, 10) || get16(q, 0) == 0)
			fault("malformed query");
		*port = it->sport;
		*id = get16(q, 0);
		return true;
	}
	return false;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	setup();
	configure("dns", "192.0.2.1");
	configure("domain", "test");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 1)
		return 0;
	uint8_t control = data[0];
	auto packets = split_packets(data + 1, size - 1);
	define_peer();
	size_t heap_before = nimb::heap_free_bytes();
	the_device().sent.clear();

	sink s{};
	nimb::interface_init(&s.intf, &sink_desc, nullptr);
	nimb::socket_address sa = {};
	sa.port = 0x1234;
	if (nimb::dns_resolve(&s.intf, names[control & 3], &sa) != 0)
		fault("resolve refused");
	advance(1);
	for (bytes& p : packets) {
		if (s.closes)
			break;
		uint16_t port, id;
		if (!last_query(&port, &id))
			fault("no query sent");
		if (p.size() >= 2) {
			p[0] = static_cast<uint8_t>(id >> 8);
			p[1] = static_cast<uint8_t>(id);
		}
		inject(udp_frame(53, port, p.data(), p.size()));
		// Some inputs let a retransmission (to the same server) go out
		// between replies.
		if (control & 0x80)
			advance(300);
	}
	bool ended = s.closes != 0;
	if (!ended)
		nimb::interface_close(&s.intf, 0);
	if (s.closes != 1)
		fault("not ended exactly once");
	if (s.answers > 1 || (ended && (s.answers == 1) != (s.rc == 0)) || (!ended && s.answers))
		fault("an answer without success or success without an answer");
	if (s.answers && ((s.answer.family != nimb::SA_FAMILY_IPV4 && s.answer.family != nimb::SA_FAMILY_IPV6) ||
			  s.answer.port != 0x1234))
		fault("a bad answer");
	drain();
	the_device().sent.clear();
	define_peer();
	if (nimb::heap_free_bytes() != heap_before)
		fault("heap not back where it started");
	return 0;
}

// DHCPv6 replies against a running client, through the stack.  The first
// input byte says whether the exchange is stateful, whether the harness
// puts our client identifier in front of each message (so that inputs get
// past that check) and how far the clock moves between packets.  Each
// packet (a two-byte length, then the bytes) is a message type and
// options; the transaction id of the last message sent goes in between.
//
// Checks: the client ends at most once; every message it sends is a chain
// of options that fits; a lease it takes is an address a host may have,
// and the link-local address stays ours; nothing is sent from a group,
// loopback or mapped address; the heap comes back to where it was.
#include <cstddef>
#include <cstdint>

#include "fuzz_ipv6.h"
#include "net/ipv6/dhcpv6.h"

namespace {

using namespace fuzz_net;
using namespace fuzz_ipv6;

constexpr uint8_t uuid[16] = { 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc,
	0xde, 0xf0 };

// The transaction id of the last client message sent; false when none.
bool last_xid(uint32_t* xid) {
	bool found = false;
	for (const bytes& f : the_device().sent) {
		if (f.size() < 62 || f[12] != 0x86 || f[13] != 0xdd || f[20] != 17 || get16(f, 56) != 547)
			continue;
		// The options after the header must chain to the end exactly.
		size_t pos = 66;
		while (pos + 4 <= f.size())
			pos += 4 + get16(f, pos + 2);
		if (pos != f.size())
			fault("a malformed client message");
		*xid = uint32_t{ f[63] } << 16 | uint32_t{ f[64] } << 8 | f[65];
		found = true;
	}
	return found;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	setup();
	const nimb::setting* s = nimb::setting_find_by_name("uuid");
	if (!s || nimb::settings_store(nullptr, s, uuid, sizeof(uuid)) != 0)
		fault("no uuid");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 1)
		return 0;
	uint8_t control = data[0];
	auto packets = split_packets(data + 1, size - 1);
	size_t heap_before = begin_input();

	sink s{};
	nimb::interface_init(&s.intf, &sink_desc, nullptr);
	if (nimb::dhcpv6_start(&s.intf, the_device().netdev, control & 1) != 0)
		fault("client not started");
	advance(0);
	bytes server = in6("fe80::9");
	bytes client_id = { 0, 1, 0, 18, 0, 4 };
	client_id.insert(client_id.end(), uuid, uuid + sizeof(uuid));
	for (const bytes& p : packets) {
		if (s.closes)
			break;
		uint32_t xid;
		if (!last_xid(&xid))
			fault("no client message sent");
		if (p.empty())
			continue;
		bytes message = { p[0], static_cast<uint8_t>(xid >> 16), static_cast<uint8_t>(xid >> 8),
			static_cast<uint8_t>(xid) };
		if (control & 2)
			message.insert(message.end(), client_id.begin(), client_id.end());
		message.insert(message.end(), p.begin() + 1, p.end());
		bytes udp = { 0x02, 0x23, 0x02, 0x22, 0, 0, 0, 0 };
		put16(udp, 4, static_cast<uint16_t>(8 + message.size()));
		udp.insert(udp.end(), message.begin(), message.end());
		inject(frame6(server, our_link_local(), 17, checksummed(server, our_link_local(), 17, udp, 6)));
		advance(0);
		check_sent_sources();
		check_routes(4);
		advance((control >> 2) & 0x3f);
	}
	if (s.closes > 1)
		fault("ended more than once");
	if (s.closes && s.rc == 0 && (control & 1)) {
		nimb::settings_block* block = nimb::settings_find_by_name("net0.dhcpv6");
		const nimb::setting* ip6 = nimb::setting_find_by_name("ip6");
		nimb::in6_addr lease;
		if (!block || !ip6 || nimb::settings_fetch(block, ip6, nullptr, nullptr, &lease, sizeof(lease)) != 16)
			fault("a stateful success without a lease");
		if (!assignable(lease.s6_addr))
			fault("a lease no host may have");
	}
	if (!s.closes)
		nimb::interface_close(&s.intf, 0);
	unregister("net0.dhcpv6");
	end_input(heap_before);
	return 0;
}

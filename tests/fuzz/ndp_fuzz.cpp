// Neighbour discovery and router advertisements through the IPv6 receive
// path, on a device with the link-local address and 2001:db8:1::2/64.
// The first input byte says whether the "ipv6" configurator runs (so that
// an advertisement becomes settings) and how far the clock moves between
// packets.  Each packet (a two-byte length, then the bytes) is an ICMPv6
// message: its first byte picks the type, the source, the destination and
// whether it comes in fragments (the second byte then gives their size),
// the rest follows the checksum.
//
// Checks: one message gets at most one neighbour advertisement; nothing is
// sent from a group, loopback or mapped address; the link-local address
// stays ours and the routes stay few and never hold an address no host
// may have; no cache entry points at a broadcast, group or zero address;
// the heap comes back to where it was.
#include <cstddef>
#include <cstdint>

#include "fuzz_ipv6.h"

namespace {

using namespace fuzz_net;
using namespace fuzz_ipv6;

constexpr uint8_t types[8] = { 133, 134, 135, 136, 137, 128, 1, 0 };
const char* const sources[8] = { "fe80::9", "2001:db8:1::9", "ff02::1", "fe80::ff:fe00:1", "2001:db8:1::2", "::",
	"fe80::1", "::1" };
const char* const destinations[2] = { "fe80::ff:fe00:1", "ff02::1" };

size_t sent_adverts(size_t from) {
	const auto& sent = the_device().sent;
	size_t count = 0;
	for (size_t i = from; i < sent.size(); i++) {
		const bytes& f = sent[i];
		count += f.size() > 54 && f[12] == 0x86 && f[13] == 0xdd && f[20] == 58 && f[54] == 136;
	}
	return count;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	setup();
	configure("ip6", "2001:db8:1::2");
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
	if (control & 1) {
		const nimb::net_device_configurator* conf = nimb::net_configurator_find("ipv6");
		if (!conf || conf->start(&s.intf, the_device().netdev) != 0)
			fault("configurator not started");
		advance(0);
	}
	uint32_t ident = 1;
	for (const bytes& p : packets) {
		if (p.size() < 2)
			continue;
		uint8_t pick = p[0];
		uint8_t type = types[pick & 7];
		bytes body(p.begin() + 2, p.end());
		if (!type && !body.empty()) {
			type = body[0];
			body.erase(body.begin());
		}
		bytes src = in6(sources[(pick >> 3) & 7]);
		bytes dest = in6(destinations[(pick >> 7) & 1]);
		bytes message = { type, 0, 0, 0 };
		message.insert(message.end(), body.begin(), body.end());
		message = checksummed(src, dest, 58, message, 2);
		size_t piece = (pick & 0x40) ? size_t{ p[1] } * 8 : 0;
		size_t before = the_device().sent.size();
		for (const bytes& f : frames6(src, dest, 58, message, piece, ident++))
			inject(f);
		advance(0);
		if (sent_adverts(before) > 1)
			fault("one message, many advertisements");
		check_sent_sources();
		check_routes(1 + 16 + 1);
		check_neighbours();
		advance((control >> 1) & 0x7f);
	}

	if (!s.closes)
		nimb::interface_close(&s.intf, 0);
	unregister("net0.ndp");
	unregister("net0.dhcpv6");
	end_input(heap_before);
	return 0;
}

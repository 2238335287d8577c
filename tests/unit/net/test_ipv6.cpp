// IPv6: address text, routes from the settings, extension headers and
// fragments, ICMPv6 errors, neighbour discovery and router advertisements.
#include "ipv6_fixture.h"

#include "core/errno.h"
#include "core/socket.h"
#include "net/ipv6/icmpv6.h"
#include "net/ipv6/ndp.h"

using namespace net_test;
using namespace nimb;

namespace {

// The host the tests speak for; its hardware address is mac(9).
const bytes PEER_LL = in6("fe80::9");
// Made from the device's MAC 02:00:00:00:00:01: the 0x02 bit of the first byte is flipped, giving
// 00, and ff:fe is put in the middle, which leaves ::ff:fe00:1 behind the prefix.
const bytes OUR_LL = in6("fe80::ff:fe00:1");
// Belongs to the device once a test has stored it as "ip6", as the SetUp of ipv6_rx_test does.
const bytes OUR_GLOBAL = in6("2001:db8:1::2");

// The longest run of zero groups becomes "::", the first one when two are equally long, and a
// single zero group is written out. In 1:0:0:2:0:0:0:3 the second run wins with three groups
// against two.
TEST(ipv6_text, addresses_format_and_parse_as_the_shortest_form) {
	struct {
		const char* in;
		const char* out;
	} cases[] = {
		{ "::", "::" },
		{ "2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1" },
		{ "1:0:0:2:0:0:0:3", "1:0:0:2::3" },
		{ "fe80::1", "fe80::1" },
		{ "1::", "1::" },
		{ "0:0:0:0:0:0:0:1", "::1" },
		{ "1:2:3:4:5:6:7:8", "1:2:3:4:5:6:7:8" },
		{ "1:0:2:3:4:5:6:7", "1:0:2:3:4:5:6:7" },
		{ "2001:DB8::ABCD", "2001:db8::abcd" },
	};
	for (const auto& c : cases) {
		in6_addr address;
		ASSERT_EQ(inet6_aton(c.in, &address), 0) << c.in;
		EXPECT_STREQ(inet6_ntoa(&address), c.out) << c.in;
	}
	// Dotted IPv4 tails are not accepted. A "::" next to eight written groups is refused too,
	// since it would stand for no group at all.
	for (const char* bad : { "", ":", ":::", "1:", ":1", "1::2::3", "12345::", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
		     "g::", "1.2.3.4", "::ffff:1.2.3.4", "1:2:3:4:5:6:7::8" }) {
		in6_addr address;
		EXPECT_TRUE(error_is(inet6_aton(bad, &address), POSIX_EINVAL)) << bad;
	}
}

class ipv6_test : public ipv6_fixture {};

TEST_F(ipv6_test, socket_addresses_carry_the_device_as_scope) {
	socket_address sa = {};
	ASSERT_EQ(socket_address_parse("fe80::1%net0", &sa), 0);
	EXPECT_EQ(sa.family, SA_FAMILY_IPV6);
	EXPECT_EQ(sa.scope, dev->netdev->index);
	EXPECT_STREQ(socket_address_format(&sa), "fe80::1%net0");

	// Unscoped link-local and multicast addresses take the device opened last.
	sa = {};
	ASSERT_EQ(socket_address_parse("[ff02::2]", &sa), 0);
	EXPECT_EQ(sa.scope, dev->netdev->index);
	sa = {};
	ASSERT_EQ(socket_address_parse("[2001:db8::1]", &sa), 0);
	EXPECT_EQ(sa.scope, 0);
	EXPECT_STREQ(socket_address_format(&sa), "2001:db8::1");
	sa.scope = 0;
	// Turns the parsed global address into a link-local one with scope 0. No device has that
	// index, so the text shows a placeholder for the name.
	sa.address.ipv6[0] = 0xfe;
	sa.address.ipv6[1] = 0x80;
	EXPECT_STREQ(socket_address_format(&sa), "fe80:db8::1%UNKNOWN");

	// The IPv6 converter is called directly so that its own error codes can be checked.
	const socket_address_converter* conv = nullptr;
	for_each_table_entry(c, socket_address_converters)
		if (c->family == SA_FAMILY_IPV6)
			conv = c;
	ASSERT_NE(conv, nullptr);
	EXPECT_TRUE(error_is(conv->parse("fe80::1%net7", &sa), POSIX_ENODEV));
	EXPECT_TRUE(error_is(conv->parse("[fe80::1", &sa), POSIX_EINVAL));
	EXPECT_TRUE(error_is(conv->parse("192.0.2.1", &sa), POSIX_EINVAL));
}

TEST_F(ipv6_test, every_device_has_a_link_local_address_from_its_mac) {
	recording_device& other = add_device(7, false);
	static constexpr uint8_t qemu_mac[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };
	// Registered anew with another address.
	net_device_unregister(other.netdev);
	std::memcpy(other.netdev->hw_addr, qemu_mac, 6);
	std::memcpy(other.netdev->ll_addr, qemu_mac, 6);
	ASSERT_EQ(net_device_register(other.netdev), 0);
	EXPECT_EQ(shown(other.netdev->name, "ip6"), "fe80::5054:ff:fe12:3456");
	EXPECT_EQ(shown(other.netdev->name, "len6"), "64");
	output().clear();
	ipv6_route_print(other.netdev);
	EXPECT_EQ(lines(), std::string(other.netdev->name) + ": fe80::5054:ff:fe12:3456/64 (inaccessible)\n");
	EXPECT_EQ(routes(), "net0: fe80::ff:fe00:1/64\n");
}

TEST_F(ipv6_test, stored_addresses_make_routes_with_their_prefix_and_router) {
	configure(dev->netdev, "ip6", "2001:db8:1::5");
	// A length of 60 leaves the low four bits of the fourth group free, so the mask ends in fff0
	// and 2001:db8:1:f::1 below is still on-link.
	configure(dev->netdev, "len6", "60");
	configure(dev->netdev, "gateway6", "fe80::9");
	EXPECT_EQ(routes(), "net0: 2001:db8:1::5/60 gw fe80::9\nnet0: fe80::ff:fe00:1/64\n");
	ipv6_miniroute* route = list_first_entry(ipv6_routes(), ipv6_miniroute, list);
	ASSERT_NE(route, nullptr);
	EXPECT_EQ(ntoa6(route->prefix_mask.s6_addr), "ffff:ffff:ffff:fff0::");
	EXPECT_EQ(route->flags, IPV6_HAS_ADDRESS | IPV6_HAS_ROUTER);

	// On-link, off-link through the router, and link-local.
	struct {
		const char* dest;
		const char* next_hop;
		const char* source;
	} cases[] = {
		{ "2001:db8:1:f::1", "2001:db8:1:f::1", "2001:db8:1::5" },
		{ "2001:db8:99::1", "fe80::9", "2001:db8:1::5" },
		{ "fe80::33", "fe80::33", "fe80::ff:fe00:1" },
		{ "ff02::1", "ff02::1", "fe80::ff:fe00:1" },
	};
	for (const auto& c : cases) {
		in6_addr dest;
		ASSERT_EQ(inet6_aton(c.dest, &dest), 0);
		// ipv6_route may point next_hop at the router's address; `dest` itself is not changed. The
		// result must therefore be read through the pointer.
		const in6_addr* next_hop = &dest;
		// The chosen route also supplies the source address. For ff02::1 this is the link-local
		// one, although the route with the global address comes first in the list.
		ipv6_miniroute* chosen = ipv6_route(0, &next_hop);
		ASSERT_NE(chosen, nullptr) << c.dest;
		EXPECT_EQ(ntoa6(next_hop->s6_addr), c.next_hop) << c.dest;
		EXPECT_EQ(ntoa6(chosen->address.s6_addr), c.source) << c.dest;
	}

	// A length of 0 means 64; a closed device routes nothing.
	configure(dev->netdev, "len6", "0");
	EXPECT_EQ(routes(), "net0: 2001:db8:1::5/64 gw fe80::9\nnet0: fe80::ff:fe00:1/64\n");
	net_device_close(dev->netdev);
	in6_addr dest;
	ASSERT_EQ(inet6_aton("2001:db8:99::1", &dest), 0);
	const in6_addr* next_hop = &dest;
	EXPECT_EQ(ipv6_route(0, &next_hop), nullptr);
}

// The fourth group, 8000, puts the first two destinations outside both /64 prefixes. No route is
// on-link for them, so the choice falls to the routers and how well each route's address matches.
TEST_F(ipv6_test, among_routers_the_closer_match_wins_and_ties_go_to_the_first) {
	recording_device& second = add_device(2);
	configure(dev->netdev, "ip6", "2001:db8:1::5");
	configure(dev->netdev, "gateway6", "fe80::9");
	configure(second.netdev, "ip6", "2001:db8:2::5");
	configure(second.netdev, "gateway6", "fe80::8");
	struct {
		const char* dest;
		net_device* netdev;
	} cases[] = {
		{ "2001:db8:1:8000::1", dev->netdev },
		{ "2001:db8:2:8000::1", second.netdev },
		// Equal scores: the first route in the list (the newest).
		{ "2001:db8:3::1", list_first_entry(ipv6_routes(), ipv6_miniroute, list)->netdev },
	};
	for (const auto& c : cases) {
		socket_address sa = {};
		ASSERT_EQ(socket_address_parse(c.dest, &sa), 0);
		EXPECT_EQ(tcpip_device_for_address(&sa), c.netdev) << c.dest;
	}
}

// An echo request from the peer, and whether the reply went out.
class ipv6_rx_test : public ipv6_fixture {
protected:
	// The base SetUp comes first because it provides `dev`. Both peer addresses are entered as
	// neighbours, so that replies leave at once without a solicitation, and `sent` is emptied so
	// that counts start at zero.
	void SetUp() override {
		ipv6_fixture::SetUp();
		configure(dev->netdev, "ip6", "2001:db8:1::2");
		ASSERT_EQ(neighbour_define(dev->netdev, &ipv6_protocol, PEER_LL.data(), mac(9).data()), 0);
		bytes peer_global = in6("2001:db8:1::9");
		ASSERT_EQ(neighbour_define(dev->netdev, &ipv6_protocol, peer_global.data(), mac(9).data()), 0);
		dev->sent.clear();
	}
	// Everything after the checksum field: identifier 0x1234, the sequence number with the high
	// byte first, then `len` bytes counting up and wrapping after 255.
	static bytes echo_body(uint16_t sequence, size_t len = 8) {
		bytes body = { 0x12, 0x34, static_cast<uint8_t>(sequence >> 8), static_cast<uint8_t>(sequence) };
		for (size_t i = 0; i < len; i++)
			body.push_back(static_cast<uint8_t>(i));
		return body;
	}
	// The checksum covers both addresses, so these must be the ones given to ipv6_packet, or the
	// request is dropped before it can be answered.
	static bytes echo(const bytes& src, const bytes& dest, uint16_t sequence, size_t len = 8) {
		return icmpv6(src, dest, ICMPV6_ECHO_REQUEST, 0, echo_body(sequence, len));
	}
	size_t replies() const { return sent_icmpv6(ICMPV6_ECHO_REPLY).size(); }
};

TEST_F(ipv6_rx_test, echo_requests_to_our_addresses_are_answered_with_the_same_payload) {
	bytes request = echo(PEER_LL, OUR_LL, 1, 1000);
	inject6(ipv6_packet(PEER_LL, OUR_LL, 58, request));
	ASSERT_EQ(replies(), 1u);
	// In the frame the IPv6 header starts at 14: the hop limit is at 21, the source at 22, the
	// destination at 38 and the ICMPv6 message at 54.
	const bytes reply = sent_icmpv6(ICMPV6_ECHO_REPLY)[0];
	EXPECT_EQ(bytes(reply.begin() + 22, reply.begin() + 38), OUR_LL);
	EXPECT_EQ(bytes(reply.begin() + 38, reply.begin() + 54), PEER_LL);
	EXPECT_EQ(reply[21], 255);
	bytes message(reply.begin() + 54, reply.end());
	EXPECT_EQ(ipv6_sum(OUR_LL, PEER_LL, 58, message), 0) << "checksum";
	// The first four bytes, type, code and checksum, differ between request and reply; the
	// identifier, sequence and data must come back unchanged.
	EXPECT_EQ(bytes(message.begin() + 4, message.end()), bytes(request.begin() + 4, request.end()));

	// Another host's address is not ours.
	bytes other = in6("2001:db8:1::3");
	// The checksum is right for this destination, so the foreign address is the sole reason for
	// the drop.
	inject6(ipv6_packet(PEER_LL, other, 58, echo(PEER_LL, other, 2)));
	EXPECT_EQ(replies(), 1u);
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_EPIPE, FILENO_ipv6)), 1);
}

TEST_F(ipv6_rx_test, extension_headers_are_walked_and_bounded) {
	bytes src = in6("2001:db8:1::9");
	bytes request = echo(src, OUR_GLOBAL, 1);
	// Hop-by-hop of 16 bytes: PadN over the rest.
	bytes padn = { 58, 1, 1, 12, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
	// Four one-byte Pad1 options and an empty PadN fill the six bytes after the next-header and
	// length fields.
	bytes pad1 = { 58, 0, 0, 0, 0, 0, 1, 0 };
	// Names 60, destination options, as the next header, and dest_opts in turn names 58, ICMPv6.
	// The order in concat must follow this chain. No segments are left, so the routing header asks
	// for nothing.
	bytes routing = { 60, 0, 0, 0, 0, 0, 0, 0 };
	bytes dest_opts = { 58, 0, 1, 4, 0, 0, 0, 0 };
	// An option whose type says "drop unless understood".
	bytes must_know = { 58, 0, 0x80, 4, 0, 0, 0, 0 };
	// The option claims five bytes of data where four remain in the 8-byte header.
	bytes overlong_option = { 58, 0, 1, 5, 0, 0, 0, 0 };
	struct {
		const char* name;
		uint8_t first;
		bytes headers;
		bool answered;
		int rc;
	} cases[] = {
		{ "PadN", 0, padn, true, 0 },
		{ "Pad1", 0, pad1, true, 0 },
		{ "routing, destination", 43, concat({ routing, dest_opts }), true, 0 },
		{ "unknown option", 60, must_know, false, make_error(POSIX_ENOTSUP, FILENO_ipv6, 3) },
		{ "option past its header", 60, overlong_option, false, make_error(POSIX_EINVAL, FILENO_ipv6, 2) },
		{ "header past the datagram", 60, bytes{ 58, 4, 0, 0, 0, 0, 0, 0 }, false, make_error(POSIX_EINVAL, FILENO_ipv6, 6) },
	};
	for (const auto& c : cases) {
		// Replies and errors pile up over the cases, so each is judged by the difference. The last
		// case claims (4 + 1) * 8 = 40 bytes while its header and the 16-byte request make just
		// 24.
		size_t before = replies();
		int errors = c.rc ? rx_errors(dev->netdev, c.rc) : 0;
		inject6(ipv6_packet(src, OUR_GLOBAL, c.first, concat({ c.headers, request })));
		EXPECT_EQ(replies() - before, c.answered ? 1u : 0u) << c.name;
		if (c.rc)
			EXPECT_EQ(rx_errors(dev->netdev, c.rc), errors + 1) << c.name;
	}

	// A flood of headers ends at a fixed count.
	bytes chain;
	for (int i = 0; i < 9; i++)
		chain.insert(chain.end(), { 60, 0, 1, 4, 0, 0, 0, 0 });
	// The last header has to lead to ICMPv6, so its first byte, eight from the end, becomes 58.
	// Shortening the chain from the front later keeps this end intact.
	chain[chain.size() - 8] = 58;
	size_t before = replies();
	inject6(ipv6_packet(src, OUR_GLOBAL, 60, concat({ chain, request })));
	EXPECT_EQ(replies(), before);
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_EINVAL, FILENO_ipv6, 4)), 1);
	// Eight are fine.
	chain.erase(chain.begin(), chain.begin() + 8);
	inject6(ipv6_packet(src, OUR_GLOBAL, 60, concat({ chain, request })));
	EXPECT_EQ(replies(), before + 1);
}

TEST_F(ipv6_rx_test, fragments_are_joined_in_order_and_a_lone_one_is_delivered_at_once) {
	bytes src = in6("2001:db8:1::9");
	bytes request = echo(src, OUR_GLOBAL, 7, 1200);
	// `offset` counts bytes and must be a multiple of 8: the field holds units of 8 above three
	// flag bits, so such an offset fits in unshifted and the lowest bit says that more follows.
	auto fragment = [&](size_t offset, size_t len, bool more, uint32_t ident) {
		bytes header = { 58, 0, 0, 0, static_cast<uint8_t>(ident >> 24), static_cast<uint8_t>(ident >> 16),
			static_cast<uint8_t>(ident >> 8), static_cast<uint8_t>(ident) };
		put16(header, 2, static_cast<uint16_t>(offset | (more ? 1 : 0)));
		bytes part(request.begin() + static_cast<long>(offset), request.begin() + static_cast<long>(offset + len));
		return ipv6_packet(src, OUR_GLOBAL, 44, concat({ header, part }));
	};
	// 608 is 76 * 8. The request is 8 + 1200 = 1208 bytes, so the second part carries 600.
	size_t split = 608;
	inject6(fragment(0, split, true, 1));
	EXPECT_EQ(replies(), 0u);
	inject6(fragment(split, request.size() - split, false, 1));
	ASSERT_EQ(replies(), 1u);
	const bytes reply = sent_icmpv6(ICMPV6_ECHO_REPLY)[0];
	EXPECT_EQ(reply.size(), 54 + request.size());

	// The second part first: dropped, and the first alone waits for ever.
	inject6(fragment(split, request.size() - split, false, 2));
	inject6(fragment(0, split, true, 2));
	EXPECT_EQ(replies(), 1u);
	advance(1024);

	// Offset 0 and no more fragments: the whole datagram.
	inject6(fragment(0, request.size(), false, 3));
	EXPECT_EQ(replies(), 2u);
}

TEST_F(ipv6_rx_test, icmpv6_errors_show_in_the_statistics_with_their_code) {
	bytes src = in6("2001:db8:1::9");
	struct {
		uint8_t type;
		uint8_t code;
		int rc;
	} cases[] = {
		{ ICMPV6_DESTINATION_UNREACHABLE, 3, make_error(POSIX_EHOSTUNREACH, FILENO_icmpv6, 3) },
		{ ICMPV6_PACKET_TOO_BIG, 0, make_error(POSIX_ERANGE, FILENO_icmpv6) },
		{ ICMPV6_TIME_EXCEEDED, 1, make_error(POSIX_ETIMEDOUT, FILENO_icmpv6, 1) },
		{ ICMPV6_PARAMETER_PROBLEM, 2, make_error(POSIX_EPROTO, FILENO_icmpv6, 2) },
		{ 200, 0, make_error(POSIX_ENOTSUP, FILENO_icmpv6) },
	};
	// The five error values differ from one another, so each counter must be exactly 1 and no
	// earlier count has to be subtracted.
	for (const auto& c : cases) {
		inject6(ipv6_packet(src, OUR_GLOBAL, 58, icmpv6(src, OUR_GLOBAL, c.type, c.code, bytes(40, 0))));
		EXPECT_EQ(rx_errors(dev->netdev, c.rc), 1) << int(c.type);
	}
	// A bad checksum.
	bytes message = icmpv6(src, OUR_GLOBAL, ICMPV6_ECHO_REQUEST, 0, echo_body(1));
	// Byte 2 is the first half of the checksum. Everything else stays valid, so the missing reply
	// is due to the checksum alone.
	message[2] ^= 1;
	inject6(ipv6_packet(src, OUR_GLOBAL, 58, message));
	EXPECT_EQ(replies(), 0u);
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_EINVAL, FILENO_icmpv6)), 1);
}

// ---------------------------------------------------------------------
// Neighbour discovery

bytes ns_body(const bytes& target, bool with_sll = true) {
	// Four reserved bytes, the 16-byte target, then optionally a source link-layer option: type 1,
	// length 1 in units of 8 bytes, and the peer's MAC, equal to mac(9).
	bytes body = { 0, 0, 0, 0 };
	body.insert(body.end(), target.begin(), target.end());
	if (with_sll)
		body.insert(body.end(), { 1, 1, 0x02, 0, 0, 0, 0, 0x09 });
	return body;
}

TEST_F(ipv6_rx_test, solicitations_for_our_addresses_are_answered_and_others_are_not) {
	// The solicited-node group takes the last 24 bits of the address: 2001:db8:1::2 gives
	// ff02::1:ff00:2.
	bytes solicited = in6("ff02::1:ff00:2");
	bytes src = in6("2001:db8:1::9");
	inject_icmpv6(src, solicited, ICMPV6_NEIGHBOUR_SOLICITATION, 0, ns_body(OUR_GLOBAL));
	auto adverts = sent_icmpv6(ICMPV6_NEIGHBOUR_ADVERTISEMENT);
	ASSERT_EQ(adverts.size(), 1u);
	// The ICMPv6 message starts at 54, so the flags are at 58, the target at 62 and the target
	// link-layer option at 78.
	const bytes& na = adverts[0];
	EXPECT_EQ(bytes(na.begin(), na.begin() + 6), mac(9));
	EXPECT_EQ(bytes(na.begin() + 38, na.begin() + 54), src);
	EXPECT_EQ(na[58], 0x60) << "solicited and override";
	EXPECT_EQ(bytes(na.begin() + 62, na.begin() + 78), OUR_GLOBAL);
	EXPECT_EQ(bytes(na.begin() + 78, na.end()), concat({ bytes{ 2, 1 }, mac(1) }));
	EXPECT_EQ(ipv6_sum(bytes(na.begin() + 22, na.begin() + 38), src, 58, bytes(na.begin() + 54, na.end())), 0);

	// Each of these is dropped without an answer.
	bytes off_link = in6("2001:db8:7::9");
	// A hop limit of 255 proves that no router forwarded the packet, since each one lowers it. The
	// cases other than "routed here" keep 255, so that they reach the check they are meant for.
	struct {
		const char* name;
		bytes src;
		bytes target;
		uint8_t code;
		uint8_t hop_limit;
		bytes body;
	} cases[] = {
		{ "not our address", src, in6("2001:db8:1::3"), 0, 255, ns_body(in6("2001:db8:1::3")) },
		{ "routed here", off_link, OUR_GLOBAL, 0, 64, ns_body(OUR_GLOBAL) },
		{ "non-zero code", src, OUR_GLOBAL, 1, 255, ns_body(OUR_GLOBAL) },
		{ "from the unspecified address", in6("::"), OUR_GLOBAL, 0, 255, ns_body(OUR_GLOBAL) },
		{ "zero-length option", src, OUR_GLOBAL, 0, 255, concat({ ns_body(OUR_GLOBAL, false), bytes{ 1, 0, 0, 0, 0, 0, 0, 0 } }) },
		{ "option past the end", src, OUR_GLOBAL, 0, 255, concat({ ns_body(OUR_GLOBAL, false), bytes{ 1, 2, 0, 0, 0, 0, 0, 0 } }) },
		{ "one byte left", src, OUR_GLOBAL, 0, 255, concat({ ns_body(OUR_GLOBAL), bytes{ 1 } }) },
		{ "short", src, OUR_GLOBAL, 0, 255, bytes{ 0, 0, 0, 0, 0x20, 0x01 } },
	};
	for (const auto& c : cases) {
		// The count stays at 1, the answer to the valid solicitation above.
		inject_icmpv6(c.src, OUR_GLOBAL, ICMPV6_NEIGHBOUR_SOLICITATION, c.code, c.body, c.hop_limit);
		EXPECT_EQ(sent_icmpv6(ICMPV6_NEIGHBOUR_ADVERTISEMENT).size(), 1u) << c.name;
	}
	// The counters show that a case was refused by the intended check and not merely left
	// unanswered. Cases that share a check add up, as with the two bad option lengths.
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_EINVAL, FILENO_ipv6, 7)), 1) << "hop limit";
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_EINVAL, FILENO_ndp, 6)), 2) << "option lengths";
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_EINVAL, FILENO_ndp, 5)), 1) << "one byte left";
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_EINVAL, FILENO_ndp, 8)), 2) << "code and length";
}

TEST_F(ipv6_rx_test, an_unknown_neighbour_is_solicited_and_its_advertisement_releases_the_queue) {
	bytes peer = in6("2001:db8:1::77");
	ASSERT_NE(list_first_entry(ipv6_routes(), ipv6_miniroute, list), nullptr);
	socket_address sa = {};
	ASSERT_EQ(socket_address_parse("2001:db8:1::77", &sa), 0);
	io_buffer* iobuf = netdev_test::test_iobuf(bytes{ ICMPV6_ECHO_REQUEST, 0, 0, 0, 0, 1, 0, 1 }, 128);
	// Success means that the packet was accepted; it is held until the neighbour's MAC address is
	// known, and advance(0) lets the solicitation go out.
	ASSERT_EQ(icmp_tx_echo_request(iobuf, &sa), 0);
	advance(0);
	auto solicitations = sent_icmpv6(ICMPV6_NEIGHBOUR_SOLICITATION);
	ASSERT_EQ(solicitations.size(), 1u);
	const bytes& ns = solicitations[0];
	// The MAC address of an IPv6 group is 33:33 followed by the last four bytes of the group, here
	// ff:00:00:77 from ff02::1:ff00:77.
	EXPECT_EQ(bytes(ns.begin(), ns.begin() + 6), (bytes{ 0x33, 0x33, 0xff, 0x00, 0x00, 0x77 }));
	EXPECT_EQ(ntoa6(ns.data() + 38), "ff02::1:ff00:77");
	EXPECT_EQ(ntoa6(ns.data() + 22), "2001:db8:1::2");
	EXPECT_EQ(bytes(ns.begin() + 62, ns.begin() + 78), peer);
	EXPECT_EQ(bytes(ns.begin() + 78, ns.end()), concat({ bytes{ 1, 1 }, mac(1) }));
	EXPECT_TRUE(sent_icmpv6(ICMPV6_ECHO_REQUEST).empty());

	// Solicited and override flags, then the target and a target link-layer option with mac(0x77).
	// Its arrival must send the waiting echo request to that address, without a new call from the
	// test.
	bytes na = { 0x60, 0, 0, 0 };
	na.insert(na.end(), peer.begin(), peer.end());
	na.insert(na.end(), { 2, 1, 0x02, 0, 0, 0, 0, 0x77 });
	inject_icmpv6(peer, OUR_GLOBAL, ICMPV6_NEIGHBOUR_ADVERTISEMENT, 0, na);
	auto requests = sent_icmpv6(ICMPV6_ECHO_REQUEST);
	ASSERT_EQ(requests.size(), 1u);
	EXPECT_EQ(bytes(requests[0].begin(), requests[0].begin() + 6), mac(0x77));
}

// The first fragment holds the headers and `split` bytes of the message,
// the second the rest.
std::vector<bytes> fragments(const bytes& src, const bytes& dest, const bytes& message, size_t split,
	uint32_t ident) {
	std::vector<bytes> out;
	// Makes exactly two fragments. `split` must be a multiple of 8, because it goes into the
	// offset field unshifted, and less than the message length, or the second one carries nothing.
	for (size_t offset : { size_t{ 0 }, split }) {
		bool more = offset == 0;
		size_t end = more ? split : message.size();
		bytes header = { 58, 0, 0, 0, static_cast<uint8_t>(ident >> 24), static_cast<uint8_t>(ident >> 16),
			static_cast<uint8_t>(ident >> 8), static_cast<uint8_t>(ident) };
		put16(header, 2, static_cast<uint16_t>(offset | (more ? 1 : 0)));
		bytes part(message.begin() + static_cast<long>(offset), message.begin() + static_cast<long>(end));
		out.push_back(ipv6_packet(src, dest, 44, concat({ header, part })));
	}
	return out;
}

TEST_F(ipv6_rx_test, one_solicitation_gets_one_answer_however_many_addresses_it_carries) {
	bytes solicited = in6("ff02::1:ff00:2");
	bytes src = in6("2001:db8:1::9");
	bytes body = ns_body(OUR_GLOBAL, false);
	// 178 options of 8 bytes give an IPv6 packet of 40 + 4 + 20 + 1424 = 1488 bytes, close to the
	// 1500 of Ethernet. The last two MAC bytes tell the options apart, and the first ends in 1, 0.
	for (int i = 0; i < 178; i++)
		body.insert(body.end(), { 1, 1, 0x02, 0, 0, 0, 1, static_cast<uint8_t>(i) });
	inject_icmpv6(src, solicited, ICMPV6_NEIGHBOUR_SOLICITATION, 0, body);
	auto adverts = sent_icmpv6(ICMPV6_NEIGHBOUR_ADVERTISEMENT);
	ASSERT_EQ(adverts.size(), 1u);
	// To the first address.
	EXPECT_EQ(bytes(adverts[0].begin(), adverts[0].begin() + 6), (bytes{ 0x02, 0, 0, 0, 1, 0 }));
}

TEST_F(ipv6_rx_test, what_comes_from_a_group_or_from_ourselves_is_not_answered) {
	bytes solicited = in6("ff02::1:ff00:2");
	struct {
		const char* name;
		bytes src;
		int rc;
	} cases[] = {
		{ "all nodes", in6("ff02::1"), make_error(POSIX_EINVAL, FILENO_ipv6, 9) },
		{ "a global group", in6("ff0e::101"), make_error(POSIX_EINVAL, FILENO_ipv6, 9) },
		{ "our global address", OUR_GLOBAL, make_error(POSIX_EINVAL, FILENO_ipv6, 10) },
		{ "our link-local address", OUR_LL, make_error(POSIX_EINVAL, FILENO_ipv6, 10) },
	};
	for (const auto& c : cases) {
		// Two cases share each error value, so the count before the case is needed. Each case
		// sends an echo request and a solicitation, and both must be refused, hence the 2.
		int errors = rx_errors(dev->netdev, c.rc);
		inject6(ipv6_packet(c.src, OUR_GLOBAL, 58, echo(c.src, OUR_GLOBAL, 1)));
		// Gives pending work a chance to run, so that a delayed reply or a solicitation for the
		// source would show up in `sent`.
		advance(0);
		inject_icmpv6(c.src, solicited, ICMPV6_NEIGHBOUR_SOLICITATION, 0, ns_body(OUR_GLOBAL));
		EXPECT_EQ(rx_errors(dev->netdev, c.rc), errors + 2) << c.name;
		EXPECT_TRUE(dev->sent.empty()) << c.name << ": no answer, no solicitation";
	}
}

TEST_F(ipv6_rx_test, advertisements_replace_a_known_address_only_when_they_override) {
	bytes peer = in6("2001:db8:1::9");
	// Three results: the MAC address of a resolved entry, an empty value for an entry that still
	// waits, and the single byte 0xee when there is no entry. The last cannot be mistaken for a
	// six-byte address.
	auto cached = [&](const bytes& address) {
		list_for_each_entry(n, neighbour_list(), neighbour_entry, list) {
			if (n->net_protocol == &ipv6_protocol && bytes(n->net_dest, n->net_dest + 16) == address)
				return neighbour_has_ll_dest(n) ? bytes(n->ll_dest, n->ll_dest + 6) : bytes{};
		}
		return bytes{ 0xee };
	};
	// The sender is the known peer in each call; `target` alone decides which entry the
	// advertisement is about.
	auto advertise = [&](const bytes& target, uint8_t flags, const bytes& ll) {
		bytes na = { flags, 0, 0, 0 };
		na.insert(na.end(), target.begin(), target.end());
		na.insert(na.end(), { 2, 1 });
		na.insert(na.end(), ll.begin(), ll.end());
		inject_icmpv6(peer, OUR_GLOBAL, ICMPV6_NEIGHBOUR_ADVERTISEMENT, 0, na);
	};
	struct {
		const char* name;
		uint8_t flags;
		bytes ll;
		bytes after;
	} cases[] = {
		{ "neither flag", 0, mac(0x77), mac(9) },
		{ "solicited only", NDP_NEIGHBOUR_SOLICITED, mac(0x77), mac(9) },
		{ "all ones, override", NDP_NEIGHBOUR_OVERRIDE, bytes(6, 0xff), mac(9) },
		{ "all zeroes, override", NDP_NEIGHBOUR_OVERRIDE, bytes(6, 0), mac(9) },
		{ "override", NDP_NEIGHBOUR_OVERRIDE, mac(0x77), mac(0x77) },
	};
	// The order matters: the first four cases expect mac(9) to survive, and the last one replaces
	// it.
	for (const auto& c : cases) {
		advertise(peer, c.flags, c.ll);
		EXPECT_EQ(cached(peer), c.after) << c.name;
	}
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_EINVAL, FILENO_ndp, 13)), 2);

	// An entry still waiting takes the first usable answer, whatever its flags.
	bytes waiting = in6("2001:db8:1::77");
	socket_address sa = {};
	ASSERT_EQ(socket_address_parse("2001:db8:1::77", &sa), 0);
	io_buffer* iobuf = netdev_test::test_iobuf(bytes{ ICMPV6_ECHO_REQUEST, 0, 0, 0, 0, 1, 0, 1 }, 128);
	ASSERT_EQ(icmp_tx_echo_request(iobuf, &sa), 0);
	// The echo request has created the entry, but it has no MAC address yet. An all-ones answer
	// must leave it that way and not end the wait.
	EXPECT_EQ(cached(waiting), bytes{});
	advertise(waiting, 0, bytes(6, 0xff));
	EXPECT_EQ(cached(waiting), bytes{});
	advertise(waiting, NDP_NEIGHBOUR_SOLICITED, mac(0x78));
	EXPECT_EQ(cached(waiting), mac(0x78));

	// Solicitations from an address no host has get no answer and no entry.
	bytes stranger = in6("2001:db8:1::66");
	// Broadcast, all zeroes and a multicast address, which has the lowest bit of its first byte
	// set. None can belong to a single host, so the whole solicitation is dropped, although its
	// target is ours.
	for (const bytes& ll : { bytes(6, 0xff), bytes(6, 0), bytes{ 0x01, 0, 0x5e, 0, 0, 1 } }) {
		bytes body = ns_body(OUR_GLOBAL, false);
		body.insert(body.end(), { 1, 1 });
		body.insert(body.end(), ll.begin(), ll.end());
		inject_icmpv6(stranger, in6("ff02::1:ff00:2"), ICMPV6_NEIGHBOUR_SOLICITATION, 0, body);
	}
	EXPECT_TRUE(sent_icmpv6(ICMPV6_NEIGHBOUR_ADVERTISEMENT).empty());
	EXPECT_EQ(cached(stranger), bytes{ 0xee });
	drain_timers();
}

// ---------------------------------------------------------------------
// Router advertisements and the "ipv6" configurator

bytes prefix_option(const char* prefix, uint8_t len, uint8_t flags, uint32_t valid = 3600) {
	// Type 3 with length 4, which is 32 bytes: prefix length, flags, valid and preferred
	// lifetimes, four reserved bytes and the prefix. In the flags 0x80 means on-link and 0x40
	// allows addresses to be formed from it.
	bytes o = { 3, 4, len, flags, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
	// The 32-bit lifetime is written as two halves, high one first. The preferred lifetime fits in
	// its low half, at offset 10.
	put16(o, 4, static_cast<uint16_t>(valid >> 16));
	put16(o, 6, static_cast<uint16_t>(valid));
	put16(o, 10, 1800);
	bytes p = in6(prefix);
	o.insert(o.end(), p.begin(), p.end());
	return o;
}

bytes ra_body(uint8_t flags, uint16_t lifetime, const bytes& options) {
	// The fixed part after the checksum: hop limit 64, flags, router lifetime at offset 2 and two
	// timers left at zero. The link-layer option follows at 12, so its address lies at 14 to 19,
	// where a later test overwrites it.
	bytes body = { 64, flags, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
	put16(body, 2, lifetime);
	body.insert(body.end(), { 1, 1, 0x02, 0, 0, 0, 0, 0x09 });
	body.insert(body.end(), options.begin(), options.end());
	return body;
}

class ipv6conf_test : public ipv6_fixture {
protected:
	// Returns nothing because the ASSERT macros require it; a failed one leaves this function but
	// not the calling test. advance(0) lets the first router solicitation go out.
	void start() {
		const net_device_configurator* conf = net_configurator_find("ipv6");
		ASSERT_NE(conf, nullptr);
		ASSERT_EQ(conf->start(&job.job, dev->netdev), 0);
		advance(0);
	}
	// Sent to all nodes. The defaults describe a router whose advertisement is acceptable, so a
	// test names only what it wants to be different.
	void advertise(uint8_t flags, const bytes& options, const bytes& src = PEER_LL, uint8_t hop_limit = 255,
		uint16_t lifetime = 1800) {
		inject_icmpv6(src, in6("ff02::1"), ICMPV6_ROUTER_ADVERTISEMENT, 0, ra_body(flags, lifetime, options),
			hop_limit);
	}
	void advertise_body(const bytes& body) {
		inject_icmpv6(PEER_LL, in6("ff02::1"), ICMPV6_ROUTER_ADVERTISEMENT, 0, body);
	}
};

TEST_F(ipv6conf_test, an_advertisement_gives_the_slaac_address_route_and_dns_settings) {
	start();
	auto solicitations = sent_icmpv6(ICMPV6_ROUTER_SOLICITATION);
	ASSERT_EQ(solicitations.size(), 1u);
	const bytes& rs = solicitations[0];
	EXPECT_EQ(bytes(rs.begin(), rs.begin() + 6), (bytes{ 0x33, 0x33, 0, 0, 0, 2 }));
	EXPECT_EQ(ntoa6(rs.data() + 22), "fe80::ff:fe00:1");
	EXPECT_EQ(ntoa6(rs.data() + 38), "ff02::2");
	EXPECT_EQ(bytes(rs.begin() + 62, rs.end()), concat({ bytes{ 1, 1 }, mac(1) }));

	// Type 25 with length 3 is 24 bytes: 8 of header and one 16-byte server address. The lifetime
	// 0x0e10 is 3600 seconds.
	bytes rdnss = { 25, 3, 0, 0, 0, 0, 0x0e, 0x10 };
	bytes dns = in6("2001:db8:1::53");
	rdnss.insert(rdnss.end(), dns.begin(), dns.end());
	// Also 24 bytes. The name is held as labels with their lengths, 7 "example" and 4 "test",
	// ended by a zero; two more zeroes pad it to a multiple of 8.
	bytes dnssl = { 31, 3, 0, 0, 0, 0, 0x0e, 0x10, 7, 'e', 'x', 'a', 'm', 'p', 'l', 'e', 4, 't', 'e', 's', 't', 0, 0, 0 };
	advertise(0, concat({ prefix_option("2001:db8:1::", 64, 0xc0), rdnss, dnssl,
			     prefix_option("2001:db8:2::", 64, 0x40), prefix_option("2001:db8:3::", 56, 0xc0) }));
	// The job ends while the advertisement is being received, with no time advanced. The prefixes
	// are numbered in their order in the packet, and the DNS options between them take no number.
	ASSERT_TRUE(job.closed);
	EXPECT_EQ(job.rc, 0);
	EXPECT_EQ(shown("net0.ndp.0", "ip6"), "2001:db8:1::ff:fe00:1");
	EXPECT_EQ(shown("net0.ndp.0", "gateway6"), "fe80::9");
	EXPECT_EQ(shown("net0.ndp", "dns6"), "2001:db8:1::53");
	EXPECT_EQ(shown("net0.ndp", "dnssl"), "example.test");
	// Not on-link: a host route; a /56 is no SLAAC prefix.
	// 0xff as the signed "len6" shows it; routes take it as 128.
	EXPECT_EQ(shown("net0.ndp.1", "len6"), "-1");
	EXPECT_EQ(shown("net0.ndp.2", "ip6"), "error");
	// The blocks after their children, the last child first: the link-local
	// block, then the prefixes from the last, each route at the front.
	EXPECT_EQ(routes(), "net0: 2001:db8:1::ff:fe00:1/64 gw fe80::9\nnet0: 2001:db8:2::ff:fe00:1/128 gw fe80::9\n"
			    "net0: fe80::ff:fe00:1/64\n");
	// The router's address is known from its option.
	bool found = false;
	list_for_each_entry(n, neighbour_list(), neighbour_entry, list)
		found |= n->net_protocol == &ipv6_protocol && bytes(n->net_dest, n->net_dest + 16) == PEER_LL;
	EXPECT_TRUE(found);

	// Later advertisements change no settings.
	advertise(0, prefix_option("2001:db8:9::", 64, 0xc0));
	EXPECT_EQ(shown("net0.ndp.0", "ip6"), "2001:db8:1::ff:fe00:1");
}

TEST_F(ipv6conf_test, bad_advertisements_are_dropped_and_the_configurator_keeps_waiting) {
	start();
	bytes prefix = prefix_option("2001:db8:1::", 64, 0xc0);
	// The length of 2 matches its 16 bytes, so the general walk over the options accepts it. It
	// fails at the prefix option itself, which needs 32, and hence has another error number than
	// the length cases.
	bytes short_prefix = { 3, 2, 64, 0xc0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 0 };
	struct {
		const char* name;
		bytes src;
		uint8_t hop_limit;
		bytes options;
		int rc;
	} cases[] = {
		{ "global source", in6("2001:db8:1::9"), 255, prefix, make_error(POSIX_EINVAL, FILENO_ndp, 12) },
		{ "routed", PEER_LL, 254, prefix, make_error(POSIX_EINVAL, FILENO_ipv6, 7) },
		{ "zero-length option", PEER_LL, 255, concat({ prefix, bytes{ 25, 0, 0, 0, 0, 0, 0, 0 } }),
			make_error(POSIX_EINVAL, FILENO_ndp, 6) },
		{ "option past the end", PEER_LL, 255, concat({ bytes{ 25, 9, 0, 0, 0, 0, 0, 0 }, prefix }),
			make_error(POSIX_EINVAL, FILENO_ndp, 6) },
		{ "short prefix option", PEER_LL, 255, short_prefix, make_error(POSIX_EINVAL, FILENO_ndp, 4) },
	};
	for (const auto& c : cases) {
		int before = rx_errors(dev->netdev, c.rc);
		advertise(0, c.options, c.src, c.hop_limit);
		EXPECT_FALSE(job.closed) << c.name;
		EXPECT_EQ(rx_errors(dev->netdev, c.rc), before + 1) << c.name;
		// The zero-length case has a valid prefix in front of the bad option and still leaves no
		// settings, so an advertisement counts as a whole or not at all.
		EXPECT_EQ(settings_find_by_name("net0.ndp"), nullptr) << c.name;
	}
	// A good one still completes it.
	advertise(0, prefix);
	EXPECT_TRUE(job.closed);
	EXPECT_EQ(job.rc, 0);
}

TEST_F(ipv6conf_test, prefixes_that_are_no_host_address_are_refused) {
	start();
	// Each would be our address (or a route) on today's link.
	advertise(0, concat({ prefix_option("ff02::", 64, 0xc0), prefix_option("::", 64, 0xc0),
			     prefix_option("::1", 128, 0x80), prefix_option("::ffff:c000:200", 120, 0x80),
			     prefix_option("fe80::", 64, 0xc0), prefix_option("2001:db8:1::", 64, 0xc0) }));
	ASSERT_TRUE(job.closed);
	EXPECT_EQ(job.rc, 0);
	// Refused prefixes take no block number, so the sixth option becomes block 0 and there is no
	// block 1.
	EXPECT_EQ(shown("net0.ndp.0", "ip6"), "2001:db8:1::ff:fe00:1");
	EXPECT_EQ(settings_find_by_name("net0.ndp.1"), nullptr);
	// The link-local route has no router.
	EXPECT_EQ(routes(), "net0: 2001:db8:1::ff:fe00:1/64 gw fe80::9\nnet0: fe80::ff:fe00:1/64\n");
}

TEST_F(ipv6conf_test, one_advertisement_gives_a_link_a_bounded_count_of_prefixes) {
	start();
	bytes prefixes;
	// 44 options of 32 bytes make 1408, and with the headers and the rest of the advertisement
	// 1472, which still fits one Ethernet frame. The bound must therefore come from the code that
	// takes the prefixes.
	for (int i = 0; i < 44; i++) {
		char text[32];
		// The number goes in as hexadecimal, as address text needs; the loop below formats the
		// expected addresses the same way.
		std::snprintf(text, sizeof(text), "2001:db8:%x::", i + 1);
		prefixes = concat({ prefixes, prefix_option(text, 64, 0xc0) });
	}
	advertise(0, prefixes);
	ASSERT_TRUE(job.closed);
	EXPECT_EQ(job.rc, 0);
	// The first sixteen, each its own block.
	for (int i = 0; i < 16; i++) {
		char name[32], address[40];
		std::snprintf(name, sizeof(name), "net0.ndp.%d", i);
		std::snprintf(address, sizeof(address), "2001:db8:%x::ff:fe00:1", i + 1);
		EXPECT_EQ(shown(name, "ip6"), address) << name;
	}
	EXPECT_EQ(settings_find_by_name("net0.ndp.16"), nullptr);
	// Sixteen routes from the prefixes and the link-local one.
	size_t count = 0;
	list_for_each_entry(route, ipv6_routes(), ipv6_miniroute, list)
		count++;
	EXPECT_EQ(count, 17u);
}

TEST_F(ipv6conf_test, neighbour_discovery_in_fragments_is_dropped) {
	start();
	bytes all_nodes = in6("ff02::1");
	bytes advert = icmpv6(PEER_LL, all_nodes, ICMPV6_ROUTER_ADVERTISEMENT, 0,
		ra_body(0, 1800, concat({ prefix_option("2001:db8:1::", 64, 0xc0), prefix_option("2001:db8:2::", 64, 0xc0) })));
	// The message is 88 bytes, so the parts are 48 and 40. Both go to the group's MAC address, as
	// a whole advertisement would.
	for (const bytes& fragment : fragments(PEER_LL, all_nodes, advert, 48, 9))
		inject6(fragment, mac6(all_nodes));
	EXPECT_FALSE(job.closed);
	EXPECT_EQ(settings_find_by_name("net0.ndp"), nullptr);
	bytes solicited = in6("ff02::1:ff00:1");
	bytes solicitation = icmpv6(PEER_LL, solicited, ICMPV6_NEIGHBOUR_SOLICITATION, 0, ns_body(OUR_LL));
	for (const bytes& fragment : fragments(PEER_LL, solicited, solicitation, 8, 10))
		inject6(fragment, mac6(solicited));
	EXPECT_TRUE(sent_icmpv6(ICMPV6_NEIGHBOUR_ADVERTISEMENT).empty());
	// Two datagrams in four fragments give two errors, one for each datagram and not one for each
	// fragment.
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_EINVAL, FILENO_ipv6, 8)), 2);
	// Whole, both are taken.
	inject_icmpv6(PEER_LL, solicited, ICMPV6_NEIGHBOUR_SOLICITATION, 0, ns_body(OUR_LL));
	EXPECT_EQ(sent_icmpv6(ICMPV6_NEIGHBOUR_ADVERTISEMENT).size(), 1u);
	// The very bytes that were refused in fragments are accepted in one packet, so their contents
	// were not the reason.
	inject6(ipv6_packet(PEER_LL, all_nodes, 58, advert), mac6(all_nodes));
	EXPECT_TRUE(job.closed);
}

TEST_F(ipv6conf_test, a_router_at_an_address_no_host_has_is_not_cached) {
	start();
	bytes body = ra_body(0, 1800, prefix_option("2001:db8:1::", 64, 0xc0));
	// Overwrites the router's MAC address in the link-layer option: 12 fixed bytes, then the
	// option's type and length, put it at 14.
	std::fill(body.begin() + 14, body.begin() + 20, 0xff);
	advertise_body(body);
	EXPECT_FALSE(job.closed);
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_EINVAL, FILENO_ndp, 13)), 1);
	// The prefix in the same advertisement is good, yet neither a neighbour entry nor a finished
	// job may come of it.
	list_for_each_entry(n, neighbour_list(), neighbour_entry, list)
		EXPECT_NE(bytes(n->net_dest, n->net_dest + 16), PEER_LL);
}

TEST_F(ipv6conf_test, solicitations_back_off_until_the_configurator_gives_up) {
	start();
	std::vector<uint64_t> at;
	// Steps of 32 ticks, at most 12800 in all, so a configurator that never gives up fails the
	// test and does not hang it.
	for (int i = 0; i < 400 && !job.closed; i++) {
		size_t before = sent_icmpv6(ICMPV6_ROUTER_SOLICITATION).size();
		advance(32);
		// A send is noted at the end of its step, up to 32 ticks late, so the limits below leave
		// some room. The solicitation sent by start() is not in the list.
		if (sent_icmpv6(ICMPV6_ROUTER_SOLICITATION).size() != before)
			at.push_back(ticks());
	}
	EXPECT_TRUE(job.closed);
	EXPECT_TRUE(error_is(job.rc, POSIX_ETIMEDOUT));
	// 128 ticks at first, doubling (with jitter) up to 3072.
	ASSERT_GE(at.size(), 4u);
	EXPECT_GE(at[1] - at[0], 96u);
	EXPECT_LE(at[1] - at[0], 256u);
	for (size_t i = 2; i < at.size(); i++) {
		// Later gaps are compared with the first one and not with the one before, since jitter and
		// the upper limit may make two neighbouring gaps run against each other.
		EXPECT_GT(at[i] - at[i - 1], at[1] - at[0]) << i;
		EXPECT_LE(at[i] - at[i - 1], 3072u + 64u) << i;
	}
}

TEST_F(ipv6conf_test, while_the_link_is_blocked_solicitations_go_out_every_second) {
	// 1024 ticks are one second, so the block lasts far longer than the ten seconds that follow.
	net_device_link_block(dev->netdev, 1000 * 1024);
	start();
	for (int i = 0; i < 10; i++)
		advance(1024);
	// One from start() and one for each of the ten seconds. The number of tries does not make the
	// configurator give up while the link is blocked.
	EXPECT_EQ(sent_icmpv6(ICMPV6_ROUTER_SOLICITATION).size(), 11u);
	EXPECT_FALSE(job.closed);
	net_device_link_unblock(dev->netdev);
	// The configurator is still waiting here, so the test stops it and marks the job closed
	// itself.
	job.stop();
	job.closed = true;
}

TEST_F(ipv6conf_test, the_other_configuration_flag_hands_over_to_dhcpv6) {
	store_uuid();
	start();
	// In the advertisement's flags 0x40 says that other configuration comes from DHCPv6. The
	// prefix is valid, but the job must stay open until that exchange is over.
	advertise(0x40, prefix_option("2001:db8:1::", 64, 0xc0));
	EXPECT_FALSE(job.closed) << "DHCPv6 runs";
	advance(0);
	bool sent = false;
	// The next header, at 20, is 17 for UDP. The destination port is at 54 + 2 = 56, where 547 is
	// the DHCPv6 server port, and the message type follows the UDP header at 62, where 11 is the
	// Information-request.
	for (const bytes& f : sent6())
		sent |= f[20] == 17 && get16(f, 56) == 547 && f[62] == 11;
	EXPECT_TRUE(sent) << "an Information-request";
	job.stop();
	job.closed = true;
	drain_timers();
}

} // namespace

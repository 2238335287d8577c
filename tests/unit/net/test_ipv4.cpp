// IPv4 routing, transmit and the receive checks, and the TCP/IP helpers.
#include "stack_fixture.h"

#include <set>

#include "net/arp.h"
#include "net/byteorder.h"
#include "net/icmp.h"
#include "net/ipv4.h"

using namespace net_test;

namespace {

// A transport that keeps what it receives and replaces a zero checksum,
// as UDP does.
struct received {
	// Copied out of the buffer, so it stays readable after the buffer is freed.
	bytes data;
	nimb::socket_address src;
	nimb::socket_address dest;
	uint16_t pshdr_csum;
};
// Shared by the tests in this file: recorder_rx appends to it and SetUp empties it.
std::vector<received> delivered;

// Takes over the buffer: the bytes and both addresses are copied into `delivered` first, then the
// buffer is freed. Reading `p` after the free would read released memory.
int recorder_rx(nimb::io_buffer* iobuf, nimb::net_device*, nimb::socket_address* src, nimb::socket_address* dest,
	uint16_t pshdr_csum) {
	auto* p = static_cast<uint8_t*>(iobuf->data);
	delivered.push_back({ bytes(p, p + nimb::io_buffer_length(iobuf)), *src, *dest, pshdr_csum });
	nimb::io_buffer_free(iobuf);
	return 0;
}

constexpr uint8_t TEST_PROTO = 253;

// Receive finds this entry by its protocol number and calls recorder_rx. The value in zero_csum
// replaces a computed checksum of zero on transmit, which the pseudo-header test relies on.
TABLE_ENTRY(transport_protocols, 90) nimb::transport_protocol recorder_protocol = {
	.name = "test",
	.rx = recorder_rx,
	.zero_csum = 0xffff,
	.tcpip_proto = TEST_PROTO,
};

// `address` must hold at least four bytes. The port and flags stay zero, and a scope of 0 names no
// device.
nimb::socket_address sa(const bytes& address, uint16_t scope = 0) {
	nimb::socket_address s{};
	s.family = nimb::SA_FAMILY_IPV4;
	s.scope = scope;
	std::memcpy(s.address.ipv4, address.data(), 4);
	return s;
}

class ipv4_test : public stack_fixture {
protected:
	void SetUp() override {
		stack_fixture::SetUp();
		// The vector outlives a single test, so without this a count such as "one delivered" would
		// include datagrams from an earlier test.
		delivered.clear();
	}

	// Sends `payload` by the test transport; returns the status.
	static int send(const bytes& dest, const bytes& payload, nimb::net_device* netdev = nullptr,
		uint16_t scope = 0, uint16_t* csum = nullptr) {
		// The size is the payload plus 128 bytes: 64 are reserved in front for the headers that
		// the lower layers prepend, and 64 remain behind the payload.
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(payload.size() + 128);
		nimb::io_buffer_reserve(iobuf, 64);
		std::memcpy(nimb::io_buffer_put(iobuf, payload.size()), payload.data(), payload.size());
		nimb::socket_address d = sa(dest, scope);
		// The buffer is handed over here and not freed on any status, so a caller needs no cleanup
		// after a failed send.
		return nimb::tcpip_transmit(iobuf, &recorder_protocol, nullptr, &d, netdev, csum);
	}
	// Gives the first route in list order that belongs to the device, or null when it has none.
	static nimb::ipv4_miniroute* route_of(nimb::net_device* netdev) {
		list_for_each_entry(r, nimb::ipv4_routes(), nimb::ipv4_miniroute, list) {
			if (r->netdev == netdev)
				return r;
		}
		return nullptr;
	}
	static std::string text(nimb::in_addr a) { return nimb::inet_ntoa(a); }
};

// With no netmask stored, the mask follows the address class: 10.x is class A and gets 8 bits,
// 172.16.x is class B and gets 16, 192.168.x is class C and gets 24. A stored netmask then takes
// precedence over the class.
TEST_F(ipv4_test, netmask_defaults_by_class) {
	recording_device& dev = add_device(1);
	struct {
		const char* address;
		const char* netmask;
	} cases[] = {
		{ "10.0.0.5", "255.0.0.0" },
		{ "172.16.0.5", "255.255.0.0" },
		{ "192.168.1.5", "255.255.255.0" },
	};
	for (const auto& c : cases) {
		configure(dev.netdev, "ip", c.address);
		// Looked up again after each change, so the test does not rely on a route object surviving
		// a settings change.
		nimb::ipv4_miniroute* r = route_of(dev.netdev);
		ASSERT_NE(r, nullptr);
		EXPECT_EQ(text(r->netmask), c.netmask) << c.address;
	}
	configure(dev.netdev, "netmask", "255.255.255.252");
	EXPECT_EQ(text(route_of(dev.netdev)->netmask), "255.255.255.252");
}

TEST_F(ipv4_test, a_gateway_value_shorter_than_an_address_gives_no_gateway) {
	recording_device& a = add_device(1);
	configure(a.netdev, "ip", "192.0.2.2");
	const nimb::setting* gw = nimb::setting_find_by_name("gateway");
	ASSERT_NE(gw, nullptr);
	// Two raw bytes go into the settings block directly, because the text form of the setting
	// could not express half an address. The store itself succeeds; it is the route code that must
	// treat the value as absent.
	const uint8_t raw[2] = { 192, 0 };
	ASSERT_EQ(nimb::settings_store(nimb::netdev_settings_block(a.netdev), gw, raw, sizeof(raw)), 0);
	output().clear();
	nimb::ipv4_route_print(a.netdev);
	EXPECT_EQ(lines(), "net0: 192.0.2.2/255.255.255.0\n");
	nimb::in_addr dest;
	ASSERT_TRUE(nimb::inet_aton("203.0.113.1", &dest));
	EXPECT_EQ(nimb::ipv4_route(0, &dest), nullptr);
	output().clear();
}

TEST_F(ipv4_test, routes_choose_on_link_first_then_gateways_and_skip_closed_devices) {
	recording_device& a = add_device(1);
	recording_device& b = add_device(2);
	configure(a.netdev, "gateway", "192.0.2.254");
	configure(a.netdev, "ip", "192.0.2.2");
	configure(b.netdev, "ip", "198.51.100.2");
	configure(b.netdev, "netmask", "255.255.255.0");

	// The route with a gateway sorts last.
	auto* last = list_last_entry(nimb::ipv4_routes(), nimb::ipv4_miniroute, list);
	EXPECT_EQ(last->netdev, a.netdev);

	// ipv4_route takes `dest` as input and output: an on-link destination is left as it is, while
	// a gateway route overwrites it with the next hop. That is why the address is parsed again
	// before the next lookup of 203.0.113.1.
	nimb::in_addr dest;
	ASSERT_TRUE(nimb::inet_aton("198.51.100.9", &dest));
	EXPECT_EQ(nimb::ipv4_route(0, &dest)->netdev, b.netdev);
	EXPECT_EQ(text(dest), "198.51.100.9");
	ASSERT_TRUE(nimb::inet_aton("203.0.113.1", &dest));
	EXPECT_EQ(nimb::ipv4_route(0, &dest)->netdev, a.netdev);
	EXPECT_EQ(text(dest), "192.0.2.254") << "the next hop is the gateway";

	// Closing the device leaves its route in the list, as the print below shows with
	// "(inaccessible)", but lookups pass over it. The other route has no gateway, so nothing is
	// left for an off-link address.
	nimb::net_device_close(a.netdev);
	ASSERT_TRUE(nimb::inet_aton("203.0.113.1", &dest));
	EXPECT_EQ(nimb::ipv4_route(0, &dest), nullptr);

	// Multicast picks the route of the scope's device.
	ASSERT_TRUE(nimb::inet_aton("239.1.2.3", &dest));
	EXPECT_EQ(nimb::ipv4_route(b.netdev->index, &dest)->netdev, b.netdev);
	EXPECT_EQ(nimb::ipv4_route(a.netdev->index, &dest), nullptr);

	output().clear();
	nimb::ipv4_route_print(a.netdev);
	nimb::ipv4_route_print(b.netdev);
	EXPECT_EQ(lines(), "net0: 192.0.2.2/255.255.255.0 gw 192.0.2.254 (inaccessible)\n"
			    "net1: 198.51.100.2/255.255.255.0\n");
}

TEST_F(ipv4_test, broadcasts_and_multicasts_skip_arp) {
	recording_device& dev = add_device(1);

	// Before any address: the caller's device, source 0.0.0.0.
	ASSERT_EQ(send(ip(255, 255, 255, 255), { 1 }, dev.netdev), 0);
	ASSERT_EQ(dev.sent.size(), 1u);
	// The IPv4 header starts after the 14-byte Ethernet header, so its source address, at offset
	// 12, is at 26 in the frame. This is a reference into `sent` and must not be used after the
	// clear below.
	bytes& frame = dev.sent[0];
	EXPECT_EQ(bytes(frame.begin(), frame.begin() + 6), bytes(6, 0xff));
	EXPECT_EQ(bytes(frame.begin() + 26, frame.begin() + 30), ip(0, 0, 0, 0));
	EXPECT_EQ(frame[14 + 8], 64) << "TTL";
	EXPECT_EQ(frame[14 + 9], TEST_PROTO);
	EXPECT_EQ(inet_sum(&frame[14], 20), 0);

	// Without a device from the caller and without a route there is nowhere to send, for a
	// broadcast as much as for a unicast address.
	EXPECT_TRUE(nimb::error_is(send(ip(255, 255, 255, 255), { 1 }), nimb::POSIX_ENETUNREACH));
	EXPECT_TRUE(nimb::error_is(send(ip(192, 0, 2, 1), { 1 }), nimb::POSIX_ENETUNREACH));

	configure(dev.netdev, "ip", "192.0.2.2");
	dev.sent.clear();
	ASSERT_EQ(send(ip(192, 0, 2, 255), { 1 }), 0);
	ASSERT_EQ(send(ip(239, 129, 1, 2), { 1 }, dev.netdev, static_cast<uint16_t>(dev.netdev->index)), 0);
	ASSERT_EQ(dev.sent.size(), 2u);
	EXPECT_EQ(bytes(dev.sent[0].begin(), dev.sent[0].begin() + 6), bytes(6, 0xff)) << "subnet broadcast";
	EXPECT_EQ(bytes(dev.sent[0].begin() + 26, dev.sent[0].begin() + 30), ip(192, 0, 2, 2));
	// The low 23 bits of the group go into the MAC address: 129 is 0x81, which loses its top bit
	// and becomes 1, giving 01:00:5e:01:01:02.
	EXPECT_EQ(bytes(dev.sent[1].begin(), dev.sent[1].begin() + 6), (bytes{ 1, 0, 0x5e, 1, 1, 2 }));
}

TEST_F(ipv4_test, transport_checksum_covers_the_pseudo_header_and_never_goes_out_as_zero) {
	recording_device& dev = add_device(1);
	configure(dev.netdev, "ip", "192.0.2.2");
	// With the neighbour known in advance, each datagram leaves at once and no ARP request is
	// mixed into the frame count.
	ASSERT_EQ(nimb::neighbour_define(dev.netdev, &nimb::ipv4_protocol, ip(192, 0, 2, 1).data(), mac(9).data()), 0);
	dev.sent.clear();

	// Source, destination, a zero byte, the protocol and the length. The length is fixed at 2, so
	// both payloads below must be two bytes long.
	bytes pshdr = { 192, 0, 2, 2, 192, 0, 2, 1, 0, TEST_PROTO, 0, 2 };
	// The words add up to 0x18502, which folds to 0x8503, and the complement is 0x7afc. Used as
	// the payload, 0x7afc brings the sum to 0xffff, whose complement is zero: the case that has to
	// be replaced.
	uint16_t pshdr_sum = inet_sum(pshdr.data(), pshdr.size());
	auto send_summed = [&](const bytes& payload) {
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(128);
		nimb::io_buffer_reserve(iobuf, 64);
		std::memcpy(nimb::io_buffer_put(iobuf, payload.size()), payload.data(), payload.size());
		// The sum starts over the payload alone. tcpip_transmit adds the pseudo-header through the
		// pointer, so the final value is read back from this variable and not from the frame.
		uint16_t csum = nimb::tcpip_checksum(payload.data(), payload.size());
		nimb::socket_address d = sa(ip(192, 0, 2, 1));
		EXPECT_EQ(nimb::tcpip_transmit(iobuf, &recorder_protocol, nullptr, &d, nullptr, &csum), 0);
		return nimb::ntohs(csum);
	};
	EXPECT_EQ(send_summed({ 0, 0 }), pshdr_sum);
	// A payload that cancels the pseudo-header sums to zero, sent as 0xffff.
	EXPECT_EQ(send_summed({ static_cast<uint8_t>(pshdr_sum >> 8), static_cast<uint8_t>(pshdr_sum) }), 0xffff);
	EXPECT_EQ(dev.sent.size(), 2u);
}

TEST_F(ipv4_test, checksum_edge_cases) {
	const uint8_t odd[] = { 0x45, 0x00, 0x01 };
	// 0x4500 + 0x0100 = 0x4600.
	EXPECT_EQ(nimb::ntohs(nimb::tcpip_checksum(odd, 3)), static_cast<uint16_t>(~0x4600));
	// Continuing over two halves gives the checksum of the whole.
	bytes data(101);
	// Neighbouring bytes differ, so a half that is summed with its bytes swapped gives another
	// result.
	for (size_t i = 0; i < data.size(); i++)
		data[i] = static_cast<uint8_t>(i * 37 + 11);
	uint16_t whole = nimb::tcpip_checksum(data.data(), data.size());
	// The first part has an even length, 40, which keeps the 16-bit words of the rest aligned as
	// in the whole. The remaining 61 bytes end in an odd one.
	uint16_t first = nimb::tcpip_checksum(data.data(), 40);
	EXPECT_EQ(nimb::tcpip_continue_checksum(first, data.data() + 40, data.size() - 40), whole);
	EXPECT_EQ(nimb::ntohs(whole), inet_sum(data.data(), data.size()));
	// Carries fold: all ones words.
	bytes ones(64, 0xff);
	EXPECT_EQ(nimb::tcpip_checksum(ones.data(), ones.size()), 0);
	// A header with its checksum in place checks to zero.
	bytes hdr = ipv4_packet({ ip(1, 2, 3, 4), ip(5, 6, 7, 8) }, {});
	EXPECT_EQ(nimb::tcpip_checksum(hdr.data(), 20), 0);
}

TEST_F(ipv4_test, receive_accepts_options_and_trims_link_padding) {
	recording_device& dev = add_device(1);
	configure(dev.netdev, "ip", "192.0.2.2");
	ipv4_fields f{ ip(192, 0, 2, 1), ip(192, 0, 2, 2), TEST_PROTO };
	// Four option bytes make the header 24 bytes long, so a receiver that assumes 20 would hand
	// them over as payload.
	f.options = { 0x01, 0x01, 0x01, 0x00 };
	bytes frame = ether(mac(1), mac(9), 0x0800, ipv4_packet(f, { 'h', 'i' }));
	// The real frame is 14 + 24 + 2 = 40 bytes. The 20 bytes of 0xee must be cut by the total
	// length in the header.
	frame.resize(60, 0xee);
	inject(dev, frame);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0].data, (bytes{ 'h', 'i' }));
	EXPECT_EQ(bytes(delivered[0].src.address.ipv4, delivered[0].src.address.ipv4 + 4), ip(192, 0, 2, 1));
	bytes pshdr = { 192, 0, 2, 1, 192, 0, 2, 2, 0, TEST_PROTO, 0, 2 };
	EXPECT_EQ(nimb::ntohs(delivered[0].pshdr_csum), inet_sum(pshdr.data(), pshdr.size()));
}

TEST_F(ipv4_test, malformed_or_foreign_datagrams_are_dropped) {
	recording_device& dev = add_device(1);
	configure(dev.netdev, "ip", "192.0.2.2");
	// 24 bytes in all, 20 of header and 4 of payload, which is why a total length of 25 lies
	// beyond the frame.
	const bytes good = ipv4_packet({ ip(192, 0, 2, 1), ip(192, 0, 2, 2), TEST_PROTO }, { 1, 2, 3, 4 });
	auto with = [&](auto change) {
		bytes p = good;
		change(p);
		return p;
	};
	// Makes the checksum right again after a change, so that the datagram is refused for the
	// changed field and not for its checksum. The minimum keeps the sum inside the packet when the
	// header length claims more.
	auto fix_csum = [](bytes& p) {
		size_t hlen = (p[0] & 0x0f) * 4u;
		put16(p, 10, 0);
		put16(p, 10, inet_sum(p.data(), std::min(hlen, p.size())));
	};
	const bytes bad[] = {
		bytes(good.begin(), good.begin() + 19),
		with([&](bytes& p) { p[0] = 0x65; fix_csum(p); }),
		with([&](bytes& p) { p[0] = 0x44; fix_csum(p); }),
		with([&](bytes& p) { p[0] = 0x4f; }), // header longer than the datagram
		with([](bytes& p) { p[10] ^= 1; }),
		with([&](bytes& p) { put16(p, 2, 19); fix_csum(p); }),
		with([&](bytes& p) { put16(p, 2, 25); fix_csum(p); }), // beyond the frame
		with([&](bytes& p) { p[19] = 9; fix_csum(p); }),	  // not ours
	};
	// Each entry must add exactly one to the same error counter, so a new entry in `bad` changes
	// the expected 8.
	for (const bytes& p : bad)
		inject(dev, ether(mac(1), mac(9), 0x0800, p));
	EXPECT_TRUE(delivered.empty());
	EXPECT_EQ(rx_errors(dev.netdev, nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_ipv4)), 8);

	// Unknown transport.
	inject(dev, ether(mac(1), mac(9), 0x0800, ipv4_packet({ ip(192, 0, 2, 1), ip(192, 0, 2, 2), 200 }, {})));
	EXPECT_EQ(rx_errors(dev.netdev, nimb::make_error(nimb::POSIX_EPROTONOSUPPORT, nimb::FILENO_tcpip)), 1);

	// The good one still gets through, and so would any destination
	// before the device has an address.
	inject(dev, ether(mac(1), mac(9), 0x0800, good));
	EXPECT_EQ(delivered.size(), 1u);
}

// The check for a foreign destination applies once the device has an address; the same kind of
// datagram is refused in the test above.
TEST_F(ipv4_test, unconfigured_devices_accept_any_destination) {
	recording_device& dev = add_device(1);
	inject(dev, ether(mac(1), mac(9), 0x0800, ipv4_packet({ ip(192, 0, 2, 1), ip(10, 9, 8, 7), TEST_PROTO }, { 5 })));
	EXPECT_EQ(delivered.size(), 1u);
}

TEST_F(ipv4_test, bind_picks_free_ports_in_range) {
	// Static, so that the lambda can use it without a capture and still convert to a plain
	// function pointer.
	static std::set<int> taken;
	taken = { 1025, 1026 };
	auto available = [](int port) { return taken.count(port) ? -1 : 0; };
	// Many rounds, because the port chosen may differ from call to call and a single one would
	// rarely come near the taken ports.
	for (int i = 0; i < 200; i++) {
		int port = nimb::tcpip_bind(nullptr, available);
		EXPECT_GE(port, 1025);
		EXPECT_LE(port, 65535);
		EXPECT_FALSE(taken.count(port));
	}
	nimb::socket_address local{};
	local.flags = nimb::TCPIP_BIND_PRIVILEGED;
	for (int i = 0; i < 200; i++) {
		int port = nimb::tcpip_bind(&local, available);
		EXPECT_GE(port, 1);
		EXPECT_LE(port, 1023);
	}
	// A given port, in network order, is tried as it is, and the callback's own error comes back
	// unchanged. With port 0 there is a search, and its failure is reported as EADDRINUSE.
	local.port = nimb::htons(1025);
	EXPECT_EQ(nimb::tcpip_bind(&local, available), -1) << "the test's own failure";
	auto none = [](int) { return -1; };
	local.port = 0;
	EXPECT_TRUE(nimb::error_is(nimb::tcpip_bind(&local, none), nimb::POSIX_EADDRINUSE));
}

TEST_F(ipv4_test, address_text) {
	nimb::in_addr a;
	// Each part may be hexadecimal or octal: 0x7f is 127 and 010 is 8. Exactly four parts are
	// needed, with nothing before or after them.
	ASSERT_TRUE(nimb::inet_aton("0x7f.0.010.1", &a));
	EXPECT_EQ(text(a), "127.0.8.1");
	for (const char* bad : { "1.2.3", "1.2.3.4.", "256.1.1.1", " 1.2.3.4", "1.2.3.4x", "" })
		EXPECT_FALSE(nimb::inet_aton(bad, &a)) << bad;
}

} // namespace

// UDP: the header and checksum on the wire, demultiplexing, ports.
#include "stack_fixture.h"

#include "core/interface.h"
#include "core/open.h"
#include "core/process.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/udp.h"

using namespace net_test;
using namespace nimb;

namespace {

// Opens UDP connections whose far end is a recording sink, then checks both directions: sent
// datagrams are read from the device, and hand-built ones are injected and looked for in the
// sinks. The fixture owns the sinks and closes those still open at the end. Expected checksums are
// built by the test's own helper, so the code under test is not measured against itself.
const bytes OUR_IP = ip(192, 0, 2, 2);
const bytes PEER_IP = ip(192, 0, 2, 1);

struct datagram {
	bytes data;
	uint16_t src_port;
	uint16_t dest_port;
};

// Keeps what a connection delivers, in order. The fixture holds it by pointer, so its interface
// stays at one address when the list of sinks grows.
struct sink {
	object_interface xfer;
	std::vector<datagram> got;
	bool closed = false;
};
// Copies the bytes, then frees the buffer, which it owns. A missing address is recorded as port 0.
int sink_deliver(sink* s, io_buffer* iobuf, const transfer_metadata* meta) {
	auto* d = static_cast<uint8_t*>(iobuf->data);
	s->got.push_back({ bytes(d, d + io_buffer_length(iobuf)), meta->src ? ntohs(meta->src->port) : uint16_t{ 0 },
			   meta->dest ? ntohs(meta->dest->port) : uint16_t{ 0 } });
	io_buffer_free(iobuf);
	return 0;
}
void sink_close(sink* s, int rc) {
	s->closed = true;
	interface_shutdown(&s->xfer, rc);
}
constexpr interface_operation sink_ops[] = {
	INTF_OP(transfer_deliver, sink, sink_deliver),
	INTF_OP(interface_close, sink, sink_close),
};
constexpr interface_descriptor sink_desc = INTF_DESC(sink, xfer, sink_ops);

socket_address ipv4_sa(const bytes& addr, uint16_t port) {
	socket_address sa = {};
	sa.family = SA_FAMILY_IPV4;
	sa.port = htons(port);
	std::memcpy(sa.address.ipv4, addr.data(), 4);
	return sa;
}

// A UDP datagram with its checksum over the IPv4 pseudo-header, computed here.
bytes udp_datagram(uint16_t sport, uint16_t dport, const bytes& payload, const bytes& src = PEER_IP,
		   const bytes& dest = OUR_IP) {
	// The sum is taken with the checksum field still zero, as the protocol asks.
	bytes u(8, 0);
	put16(u, 0, sport);
	put16(u, 2, dport);
	put16(u, 4, static_cast<uint16_t>(8 + payload.size()));
	u.insert(u.end(), payload.begin(), payload.end());
	// The pseudo-header: both addresses, a zero byte, protocol 17 and the UDP length in network
	// order.
	bytes ps(src);
	ps.insert(ps.end(), dest.begin(), dest.end());
	ps.push_back(0);
	ps.push_back(17);
	ps.push_back(static_cast<uint8_t>(u.size() >> 8));
	ps.push_back(static_cast<uint8_t>(u.size()));
	ps.insert(ps.end(), u.begin(), u.end());
	uint16_t sum = inet_sum(ps.data(), ps.size());
	// A sum of 0 is sent as 0xffff, because 0 in this field means that there is no checksum.
	put16(u, 6, sum ? sum : 0xffff);
	return u;
}

class udp_test : public stack_fixture {
protected:
	void SetUp() override {
		stack_fixture::SetUp();
		dev = &add_host(PEER_IP);
	}
	void TearDown() override {
		for (auto& s : sinks)
			if (!s->closed)
				interface_close(&s->xfer, 0);
		sinks.clear();
		stack_fixture::TearDown();
	}
	// Port 0 passes no local address and leaves the choice to the stack. With an expected error
	// the returned sink is already marked closed, so TearDown leaves it alone.
	sink& open(uint16_t local_port, uint32_t expect_posix = 0) {
		sinks.push_back(std::make_unique<sink>());
		sink& s = *sinks.back();
		interface_init(&s.xfer, &sink_desc, nullptr);
		socket_address peer = ipv4_sa(PEER_IP, 7000);
		socket_address local = {};
		local.port = htons(local_port);
		int rc = transfer_open_socket(&s.xfer, SOCKET_DATAGRAM, &peer, local_port ? &local : nullptr);
		if (expect_posix)
			EXPECT_TRUE(error_is(rc, expect_posix)) << rc;
		else
			EXPECT_EQ(rc, 0);
		if (rc != 0)
			s.closed = true;
		return s;
	}
	// Reaches through the interface to the connection behind it; valid only while the sink is
	// open.
	static uint16_t local_port(sink& s) {
		auto* conn = static_cast<udp_connection*>(interface_owner(s.xfer.peer));
		return ntohs(conn->local.port);
	}
	void inject_udp(const bytes& u) { inject(*dev, ether(mac(1), mac(9), 0x0800, ipv4_packet({ PEER_IP, OUR_IP, 17 }, u))); }

	recording_device* dev = nullptr;
	std::vector<std::unique_ptr<sink>> sinks;
};

TEST_F(udp_test, sent_datagram_carries_ports_length_and_a_checksum_over_the_pseudo_header) {
	sink& s = open(4000);
	const bytes payload = { 'h', 'e', 'l', 'l', 'o' };
	ASSERT_EQ(transfer_deliver_bytes(&s.xfer, payload.data(), payload.size()), 0);
	ASSERT_EQ(dev->sent.size(), 1u);
	const bytes& f = dev->sent[0];
	// Ethernet, IPv4 and UDP headers are 14 + 20 + 8 bytes, so the UDP part starts at 34 and its
	// length field reads 8 + 5 = 13.
	ASSERT_EQ(f.size(), 14u + 20 + 8 + payload.size());
	EXPECT_EQ(f[14 + 9], 17);
	bytes u(f.begin() + 34, f.end());
	EXPECT_EQ(get16(u, 0), 4000);
	EXPECT_EQ(get16(u, 2), 7000);
	EXPECT_EQ(get16(u, 4), 13);
	// The addresses are swapped against the defaults, since this datagram goes out and they enter
	// the checksum.
	EXPECT_EQ(u, udp_datagram(4000, 7000, payload, OUR_IP, PEER_IP));
	EXPECT_EQ(bytes(u.begin() + 8, u.end()), payload);
}

TEST_F(udp_test, udp_uri_opens_a_socket_to_the_host_and_port) {
	sinks.push_back(std::make_unique<sink>());
	sink& s = *sinks.back();
	interface_init(&s.xfer, &sink_desc, nullptr);
	// A URI without a host is refused at once, so the same sink can be used for the next open.
	EXPECT_TRUE(error_is(transfer_open_uri_string(&s.xfer, "udp:/no-host"), POSIX_EINVAL));
	ASSERT_EQ(transfer_open_uri_string(&s.xfer, "udp://192.0.2.1:5000"), 0);
	// The name resolves at the next scheduler steps.
	for (int i = 0; i < 8; i++)
		scheduler_step();
	const bytes payload = { 'x' };
	ASSERT_EQ(transfer_deliver_bytes(&s.xfer, payload.data(), payload.size()), 0);
	ASSERT_EQ(dev->sent.size(), 1u);
	EXPECT_EQ(get16(dev->sent[0], 36), 5000);
	EXPECT_EQ(bytes(dev->sent[0].begin() + 30, dev->sent[0].begin() + 34), PEER_IP);
}

// Eight datagrams go in and three come out: the one with a good checksum, the one without a
// checksum and the one with trailing bytes.
TEST_F(udp_test, received_datagrams_are_checked_trimmed_and_delivered) {
	sink& s = open(4000);
	const bytes payload = { 1, 2, 3, 4, 5, 6 };

	// Good checksum.
	inject_udp(udp_datagram(53, 4000, payload));
	// No checksum: accepted unchecked.
	bytes nocsum = udp_datagram(53, 4000, payload);
	put16(nocsum, 6, 0);
	// The changed byte proves that the checksum was skipped: this payload would fail against the
	// old sum.
	nocsum[8] ^= 0xff;
	inject_udp(nocsum);
	// Wrong checksum: dropped.
	bytes bad = udp_datagram(53, 4000, payload);
	bad[9] ^= 0x01;
	inject_udp(bad);
	// Trailing bytes past the length field are not delivered (the
	// pseudo-header counts the IP payload, so no checksum here).
	bytes trailing = udp_datagram(53, 4000, { 9, 9 });
	put16(trailing, 6, 0);
	trailing.push_back(0xaa);
	trailing.push_back(0xbb);
	inject_udp(trailing);
	// Length field beyond the datagram, and below the header: dropped.
	bytes longer = udp_datagram(53, 4000, payload);
	// 40 is more than the 14 bytes present, and 7 further down is less than the header. The
	// checksum is zeroed in both so that the length alone decides.
	put16(longer, 4, 40);
	put16(longer, 6, 0);
	inject_udp(longer);
	bytes shorter = udp_datagram(53, 4000, payload);
	put16(shorter, 4, 7);
	put16(shorter, 6, 0);
	inject_udp(shorter);
	// Too short for a header; another port nobody listens on.
	inject_udp({ 0, 53, 0x0f });
	inject_udp(udp_datagram(53, 4001, payload));

	ASSERT_EQ(s.got.size(), 3u);
	EXPECT_EQ(s.got[0].data, payload);
	EXPECT_EQ(s.got[0].src_port, 53);
	EXPECT_EQ(s.got[0].dest_port, 4000);
	bytes flipped = payload;
	flipped[0] ^= 0xff;
	EXPECT_EQ(s.got[1].data, flipped);
	EXPECT_EQ(s.got[2].data, (bytes{ 9, 9 }));
}

TEST_F(udp_test, ports_are_chosen_above_1024_and_a_used_port_is_refused) {
	sink& a = open(0);
	sink& b = open(0);
	EXPECT_GT(local_port(a), 1024);
	EXPECT_GT(local_port(b), 1024);
	EXPECT_NE(local_port(a), local_port(b));
	// A port the stack chose is as taken as one the caller named.
	open(local_port(a), POSIX_EADDRINUSE);
	sink& c = open(4000);
	EXPECT_EQ(local_port(c), 4000);
	open(4000, POSIX_EADDRINUSE);
}

// The connection opened last is asked first: the catch-all hides the earlier port 4000 but not the
// later port 5000, and also gets port 6000, which nobody opened.
TEST_F(udp_test, catch_all_takes_what_later_connections_leave) {
	sink& early = open(4000);
	sinks.push_back(std::make_unique<sink>());
	sink& all = *sinks.back();
	interface_init(&all.xfer, &sink_desc, nullptr);
	ASSERT_EQ(udp_open_catch_all(&all.xfer), 0);
	sink& late = open(5000);

	inject_udp(udp_datagram(53, 4000, { 1 }));
	inject_udp(udp_datagram(53, 5000, { 2 }));
	inject_udp(udp_datagram(53, 6000, { 3 }));
	EXPECT_EQ(early.got.size(), 0u);
	ASSERT_EQ(late.got.size(), 1u);
	ASSERT_EQ(all.got.size(), 2u);
	EXPECT_EQ(all.got[0].dest_port, 4000);
	EXPECT_EQ(all.got[1].dest_port, 6000);

	interface_close(&all.xfer, 0);
	all.closed = true;
	// With the catch-all gone, the earlier connection gets its port back.
	inject_udp(udp_datagram(53, 4000, { 4 }));
	EXPECT_EQ(early.got.size(), 1u);
}

} // namespace

// Reassembly of IPv4 fragments: order, overlap, time-out and floods.
#include "stack_fixture.h"

#include "net/fragment.h"
#include "net/ipv4.h"

using namespace net_test;

namespace {

std::vector<bytes> delivered;

int recorder_rx(nimb::io_buffer* iobuf, nimb::net_device*, nimb::socket_address*, nimb::socket_address*, uint16_t) {
	auto* p = static_cast<uint8_t*>(iobuf->data);
	delivered.emplace_back(p, p + nimb::io_buffer_length(iobuf));
	nimb::io_buffer_free(iobuf);
	return 0;
}

constexpr uint8_t TEST_PROTO = 252;

TABLE_ENTRY(transport_protocols, 91) nimb::transport_protocol recorder_protocol = {
	.name = "fragtest",
	.rx = recorder_rx,
	.zero_csum = 0,
	.tcpip_proto = TEST_PROTO,
};

class fragment_test : public stack_fixture {
protected:
	void SetUp() override {
		stack_fixture::SetUp();
		delivered.clear();
		dev = &add_device(1);
		configure(dev->netdev, "ip", "192.0.2.2");
		for (size_t i = 0; i < datagram.size(); i++)
			datagram[i] = static_cast<uint8_t>(i * 7);
	}

	// The fragment of `datagram` at [offset, offset + len).
	void fragment(size_t offset, size_t len, bool more, uint16_t ident = 0x77, uint8_t proto = TEST_PROTO,
		const bytes* data = nullptr) {
		const bytes& d = data ? *data : datagram;
		ipv4_fields f{ ip(192, 0, 2, 1), ip(192, 0, 2, 2), proto, ident };
		f.frags = static_cast<uint16_t>((more ? 0x2000 : 0) | (offset / 8));
		bytes payload(d.begin() + static_cast<ptrdiff_t>(offset), d.begin() + static_cast<ptrdiff_t>(offset + len));
		inject(*dev, ether(mac(1), mac(9), 0x0800, ipv4_packet(f, payload)));
	}

	recording_device* dev = nullptr;
	bytes datagram = bytes(3000);
};

TEST_F(fragment_test, in_order_fragments_are_joined) {
	fragment(0, 1480, true);
	fragment(1480, 1480, true);
	EXPECT_TRUE(delivered.empty());
	fragment(2960, 40, false);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0], datagram);
	EXPECT_EQ(nimb::fragment_held_bytes(), 0u);
}

TEST_F(fragment_test, out_of_order_overlapping_and_duplicate_fragments_are_dropped) {
	// A later fragment first opens nothing.
	fragment(1480, 1480, true);
	fragment(0, 1480, true);
	// Overlapping, duplicate and gapped fragments never touch the data.
	bytes poison(3000, 0xee);
	fragment(1000, 1480, true, 0x77, TEST_PROTO, &poison);
	fragment(0, 1480, true, 0x77, TEST_PROTO, &poison);
	fragment(1488, 1000, true, 0x77, TEST_PROTO, &poison);
	// Another datagram with the same identification but another protocol
	// stays apart.
	fragment(1480, 1480, true, 0x77, TEST_PROTO + 1, &poison);
	fragment(1480, 1480, true);
	fragment(2960, 40, false);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0], datagram);
}

TEST_F(fragment_test, partial_datagrams_time_out) {
	fragment(0, 1480, true);
	EXPECT_GT(nimb::fragment_held_bytes(), 0u);
	advance(511);
	EXPECT_GT(nimb::fragment_held_bytes(), 0u);
	fragment(1480, 1480, true);
	advance(511);
	EXPECT_GT(nimb::fragment_held_bytes(), 0u) << "each accepted fragment restarts the time-out";
	advance(2);
	EXPECT_EQ(nimb::fragment_held_bytes(), 0u);
	fragment(2960, 40, false);
	EXPECT_TRUE(delivered.empty());
}

TEST_F(fragment_test, a_flood_of_first_fragments_stays_bounded) {
	size_t heap_before = nimb::heap_free_bytes();
	for (unsigned int i = 0; i < 2000; i++)
		fragment(0, 1480, true, static_cast<uint16_t>(i));
	EXPECT_LE(nimb::fragment_held_bytes(), nimb::FRAGMENT_MAX_HELD_BYTES);
	EXPECT_GT(nimb::heap_free_bytes() + nimb::FRAGMENT_MAX_HELD_BYTES + 64 * 1024, heap_before);

	// The newest are kept and still complete; the heap still has room.
	fragment(1480, 1480, true, 1999);
	fragment(2960, 40, false, 1999);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0], datagram);
	fragment(1480, 1480, true, 0);
	fragment(2960, 40, false, 0);
	EXPECT_EQ(delivered.size(), 1u) << "the oldest made way";
}

TEST_F(fragment_test, datagrams_beyond_the_largest_are_refused) {
	bytes big(1480 * 45);
	for (size_t off = 0; off + 1480 <= big.size(); off += 1480)
		fragment(off, 1480, true, 0x99, TEST_PROTO, &big);
	EXPECT_LE(nimb::fragment_held_bytes(), nimb::FRAGMENT_MAX_HELD_BYTES);
	// 44 fragments make 65120 bytes with the header; the 45th would pass
	// 65535 and is dropped, so the last fragment never completes it.
	fragment(big.size(), 0, false, 0x99, TEST_PROTO, &big);
	EXPECT_TRUE(delivered.empty());
}

TEST_F(fragment_test, a_large_datagram_completes) {
	bytes big(20000);
	for (size_t i = 0; i < big.size(); i++)
		big[i] = static_cast<uint8_t>(i ^ (i >> 8));
	size_t off = 0;
	for (; off + 1480 < big.size(); off += 1480)
		fragment(off, 1480, true, 0x55, TEST_PROTO, &big);
	fragment(off, big.size() - off, false, 0x55, TEST_PROTO, &big);
	ASSERT_EQ(delivered.size(), 1u);
	EXPECT_EQ(delivered[0], big);
}

} // namespace

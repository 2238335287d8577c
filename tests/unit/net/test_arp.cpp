// ARP both ways and the neighbour cache.
#include "stack_fixture.h"

#include "net/arp.h"
#include "net/icmp.h"
#include "net/ipv4.h"

using namespace net_test;

namespace {

// Drives the ARP receiver, the neighbour cache and the IPv4 send path through recording devices,
// and judges them by the frames in dev.sent, the cache list and the per-device error counters.
// Packets enter either from above, through send_marker(), or from the wire, through inject().
// Timers run when advance() is called, so a request that resolution has queued stays unsent until
// then. Setting an address makes the device announce it, which is why the tests that look at sent
// frames clear dev.sent after configure().
const bytes OUR_IP = ip(192, 0, 2, 2);
const bytes PEER_IP = ip(192, 0, 2, 1);

class arp_test : public stack_fixture {
protected:
	// Sends one echo request to PEER_IP carrying one marker byte.
	static int send_marker(uint8_t marker) {
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(256);
		// The headroom lets lower layers put their headers in front without moving the data: 20
		// bytes of IPv4 and 14 of Ethernet fit easily in 128.
		nimb::io_buffer_reserve(iobuf, 128);
		// The marker is both the sequence number and the last byte of the message, so a test can
		// tell packets apart by frame.back().
		bytes m = echo_message(8, 1, marker, { marker });
		std::memcpy(nimb::io_buffer_put(iobuf, m.size()), m.data(), m.size());
		nimb::socket_address dest{};
		dest.family = nimb::SA_FAMILY_IPV4;
		std::memcpy(dest.address.ipv4, PEER_IP.data(), 4);
		return nimb::tcpip_transmit(iobuf, &nimb::icmpv4_protocol, nullptr, &dest, nullptr, nullptr);
	}
	static const uint8_t* payload_of(const bytes& frame) { return frame.data() + 14; }
};

TEST_F(arp_test, held_packets_go_out_in_order_once_the_reply_arrives) {
	recording_device& dev = add_device(1);
	configure(dev.netdev, "ip", "192.0.2.2");
	dev.sent.clear(); // the gratuitous ARP

	// Both packets are accepted with 0 although the peer is unknown: they wait on the unfinished
	// cache entry, and a later failure shows up in the device's counters instead.
	ASSERT_EQ(send_marker(0xa1), 0);
	ASSERT_EQ(send_marker(0xa2), 0);
	EXPECT_TRUE(dev.sent.empty()) << "nothing goes out before the first timer step";

	// Zero ticks still polls the timers, so a timer that is already due fires without the clock
	// moving.
	advance(0);
	ASSERT_EQ(dev.sent.size(), 1u);
	EXPECT_EQ(dev.sent[0], ether(bytes(6, 0xff), mac(1), 0x0806, arp_packet(1, mac(1), OUR_IP, bytes(6, 0), PEER_IP)));

	output().clear();
	nimb::neighbour_print_all();
	EXPECT_EQ(lines(), "net0 IP 192.0.2.1 is Ethernet (incomplete) (ARP)\n");
	output().clear();

	// The reply completes the entry and releases the queue within the same poll: one ARP request
	// plus two held packets makes three frames.
	inject(dev, ether(mac(1), mac(9), 0x0806, arp_packet(2, mac(9), PEER_IP, mac(1), OUR_IP)));
	ASSERT_EQ(dev.sent.size(), 3u);
	for (int i = 0; i < 2; i++) {
		const bytes& frame = dev.sent[1 + i];
		EXPECT_EQ(bytes(frame.begin(), frame.begin() + 6), mac(9));
		EXPECT_EQ(get16(frame, 12), 0x0800);
		EXPECT_EQ(frame.back(), 0xa1 + i) << "in the order sent";
	}
	nimb::neighbour_print_all();
	EXPECT_EQ(lines(), "net0 IP 192.0.2.1 is Ethernet 02:00:00:00:00:09 (ARP)\n");

	// Resolved: the next packet goes at once.
	ASSERT_EQ(send_marker(0xa3), 0);
	ASSERT_EQ(dev.sent.size(), 4u);
}

TEST_F(arp_test, requests_for_our_address_are_answered_and_others_only_refresh) {
	recording_device& dev = add_device(1);
	configure(dev.netdev, "ip", "192.0.2.2");
	dev.sent.clear();

	// A request padded to the minimum frame, as on the wire.
	bytes request = arp_packet(1, mac(9), PEER_IP, bytes(6, 0), OUR_IP);
	// 28 bytes of ARP grow to 46, which with the 14-byte Ethernet header gives 60. The expected
	// answer below is built from 28 bytes, so the padding must be neither rejected nor echoed.
	request.resize(46, 0);
	inject(dev, ether(bytes(6, 0xff), mac(9), 0x0806, request));
	ASSERT_EQ(dev.sent.size(), 1u);
	EXPECT_EQ(dev.sent[0], ether(mac(9), mac(1), 0x0806, arp_packet(2, mac(1), OUR_IP, mac(9), PEER_IP)));
	EXPECT_TRUE(nimb::list_empty(nimb::neighbour_list())) << "a request creates no entry";

	// Not ours: no answer.
	inject(dev, ether(bytes(6, 0xff), mac(9), 0x0806, arp_packet(1, mac(9), PEER_IP, bytes(6, 0), ip(192, 0, 2, 7))));
	EXPECT_EQ(dev.sent.size(), 1u);

	// A gratuitous ARP refreshes a known host only.
	ASSERT_EQ(nimb::neighbour_define(dev.netdev, &nimb::ipv4_protocol, PEER_IP.data(), mac(9).data()), 0);
	inject(dev, ether(bytes(6, 0xff), mac(8), 0x0806, arp_packet(1, mac(8), PEER_IP, bytes(6, 0), ip(192, 0, 2, 7))));
	inject(dev, ether(bytes(6, 0xff), mac(7), 0x0806, arp_packet(1, mac(7), ip(192, 0, 2, 5), bytes(6, 0), ip(192, 0, 2, 5))));
	auto* entry = list_first_entry(nimb::neighbour_list(), nimb::neighbour_entry, list);
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(bytes(entry->ll_dest, entry->ll_dest + 6), mac(8));
	// The list is circular, so a first entry whose next is the list head is the sole entry.
	EXPECT_EQ(entry->list.next, nimb::neighbour_list()) << "only one entry";
}

TEST_F(arp_test, senders_claiming_a_broadcast_group_or_zero_address_are_refused) {
	recording_device& dev = add_device(1);
	configure(dev.netdev, "ip", "192.0.2.2");
	// The known entry gives a wrongly accepted claim something to overwrite; the check for mac(9)
	// at the end would then fail.
	ASSERT_EQ(nimb::neighbour_define(dev.netdev, &nimb::ipv4_protocol, PEER_IP.data(), mac(9).data()), 0);
	dev.sent.clear();
	// The first three have the group bit set, the lowest bit of the first byte (0xff, 0x01, 0x33).
	// The all-zero address does not, so a test of that bit alone would let it through.
	const bytes claims[] = {
		bytes(6, 0xff),
		{ 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 },
		{ 0x33, 0x33, 0x00, 0x00, 0x00, 0x01 },
		bytes(6, 0x00),
	};
	for (const bytes& sha : claims) {
		// A request for our address, and a reply, from the known peer.
		inject(dev, ether(bytes(6, 0xff), mac(9), 0x0806, arp_packet(1, sha, PEER_IP, bytes(6, 0), OUR_IP)));
		inject(dev, ether(mac(1), mac(9), 0x0806, arp_packet(2, sha, PEER_IP, mac(1), OUR_IP)));
	}
	EXPECT_TRUE(dev.sent.empty()) << "no reply to a group or no one";
	auto* entry = list_first_entry(nimb::neighbour_list(), nimb::neighbour_entry, list);
	ASSERT_NE(entry, nullptr);
	EXPECT_EQ(bytes(entry->ll_dest, entry->ll_dest + 6), mac(9));
	// Four claims, two frames for each, one error counted per frame.
	EXPECT_EQ(rx_errors(dev.netdev, nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_arp)), 8);
}

TEST_F(arp_test, malformed_packets_are_dropped_before_reading_past_them) {
	recording_device& dev = add_device(1);
	configure(dev.netdev, "ip", "192.0.2.2");
	dev.sent.clear();
	const int einval = nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_arp);

	bytes good = arp_packet(1, mac(9), PEER_IP, bytes(6, 0), OUR_IP);
	// Seven bytes end inside the 8-byte fixed header, so not even the operation field is whole.
	bytes short_header(good.begin(), good.begin() + 7);
	bytes truncated(good.begin(), good.end() - 1);
	bytes long_lengths = good;
	// With this length the packet would need 8 + 2 * (200 + 4) = 416 bytes, but 28 are there.
	long_lengths[4] = 200; // hardware length far beyond the frame
	bytes wrong_hln = good;
	wrong_hln[4] = 4;
	// The size is made to agree with the false length, 8 + 2 * 8 = 24 bytes, so a length check
	// alone passes and the mismatch with Ethernet's 6-byte addresses has to be noticed.
	wrong_hln.resize(8 + 2 * (4 + 4));
	bytes wrong_hw = good;
	wrong_hw[1] = 6;
	for (const bytes* p : { &short_header, &truncated, &long_lengths, &wrong_hln, &wrong_hw })
		inject(dev, ether(bytes(6, 0xff), mac(9), 0x0806, *p));
	EXPECT_TRUE(dev.sent.empty());
	EXPECT_EQ(rx_errors(dev.netdev, einval), 5);

	// Well formed but for an unhandled protocol, so it is counted under a different error and the
	// five above stay separate.
	bytes other_proto = good;
	put16(other_proto, 2, 0x86dd);
	inject(dev, ether(bytes(6, 0xff), mac(9), 0x0806, other_proto));
	EXPECT_EQ(rx_errors(dev.netdev, nimb::make_error(nimb::POSIX_EPROTONOSUPPORT, nimb::FILENO_arp)), 1);
}

TEST_F(arp_test, unanswered_resolution_fails_held_packets_with_a_timeout) {
	recording_device& dev = add_device(1);
	configure(dev.netdev, "ip", "192.0.2.2");
	dev.sent.clear();
	ASSERT_EQ(send_marker(1), 0);
	ASSERT_EQ(send_marker(2), 0);

	// Requests back off from 128 ticks up to the 3072-tick maximum.
	uint64_t start = ticks();
	// The tick limit stops the loop if the entry never expires; the list check after it then fails
	// rather than the test hanging.
	while (!nimb::list_empty(nimb::neighbour_list()) && ticks() - start < 20000)
		advance(16);
	EXPECT_TRUE(nimb::list_empty(nimb::neighbour_list()));
	// The first five waits add up to 3968 ticks, a lower bound on the time before giving up.
	EXPECT_GE(ticks() - start, 128u + 256 + 512 + 1024 + 2048);
	EXPECT_GE(dev.sent.size(), 5u);
	for (const bytes& frame : dev.sent)
		EXPECT_EQ(get16(frame, 12), 0x0806);
	// One error for each held packet, charged to the device they were to leave by.
	EXPECT_EQ(tx_errors(dev.netdev, nimb::make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_neighbour)), 2);
}

TEST_F(arp_test, closing_any_device_empties_the_cache_and_memory_pressure_evicts_the_oldest) {
	recording_device& a = add_device(1);
	recording_device& b = add_device(2);
	ASSERT_EQ(nimb::neighbour_define(a.netdev, &nimb::ipv4_protocol, PEER_IP.data(), mac(9).data()), 0);
	ASSERT_EQ(nimb::neighbour_define(b.netdev, &nimb::ipv4_protocol, PEER_IP.data(), mac(8).data()), 0);
	ASSERT_EQ(nimb::neighbour_define(b.netdev, &nimb::ipv4_protocol, OUR_IP.data(), mac(7).data()), 0);

	// The least recently used goes first.
	EXPECT_EQ(nimb::neighbour_discard(), 1u);
	// The entry of device a was defined first and so was the oldest. With it gone, the tail of the
	// list must belong to b.
	auto* last = list_last_entry(nimb::neighbour_list(), nimb::neighbour_entry, list);
	EXPECT_EQ(last->netdev, b.netdev);

	// Both remaining entries belong to b, so this shows that closing a flushes other devices'
	// entries too.
	nimb::net_device_close(a.netdev);
	EXPECT_TRUE(nimb::list_empty(nimb::neighbour_list()));
	EXPECT_EQ(nimb::neighbour_discard(), 0u);
	// An update changes an existing entry and does not create one, so after the flush it reports
	// that there is none.
	EXPECT_TRUE(nimb::error_is(nimb::neighbour_update(b.netdev, &nimb::ipv4_protocol, PEER_IP.data(), mac(1).data()),
		nimb::POSIX_ENOENT));
}

} // namespace

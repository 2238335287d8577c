// ICMP echo answers, echo sockets and the pinger.
#include "stack_fixture.h"

#include "core/interface.h"
#include "core/process.h"
#include "net/icmp.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/pinger.h"

using namespace net_test;
using namespace nimb;

namespace {

const bytes OUR_IP = ip(192, 0, 2, 2);
const bytes PEER_IP = ip(192, 0, 2, 1);

// Stands at the other end of the pinger's job interface; rc starts at 1 so that a close with 0 is
// noticeable.
struct job_peer {
	object_interface job;
	bool closed = false;
	int rc = 1;
};
void peer_close(job_peer* p, int rc) {
	p->closed = true;
	p->rc = rc;
	interface_shutdown(&p->job, rc);
}
constexpr interface_operation peer_ops[] = { INTF_OP(interface_close, job_peer, peer_close) };
constexpr interface_descriptor peer_desc = INTF_DESC(job_peer, job, peer_ops);

// One call of the pinger's callback. The source address is kept only as present or absent, since a
// timeout comes with none.
struct report {
	bool has_src;
	unsigned int sequence;
	size_t len;
	int rc;
};
std::vector<report> reports;
// The pinger takes a plain function, so the records go to a global that SetUp clears.
void record_reply(socket_address* src, unsigned int sequence, size_t len, int rc) {
	reports.push_back({ src != nullptr, sequence, len, rc });
}

class icmp_test : public stack_fixture {
protected:
	void SetUp() override {
		stack_fixture::SetUp();
		reports.clear();
		dev = &add_host(PEER_IP);
		interface_init(&peer.job, &peer_desc, nullptr);
	}
	void TearDown() override {
		// A closed peer has already shut its interface down in peer_close.
		if (!peer.closed)
			interface_shutdown(&peer.job, 0);
		stack_fixture::TearDown();
	}

	// Lets the name resolution finish: the socket opens by a redirect.
	static void settle() {
		for (int i = 0; i < 16; i++)
			scheduler_step();
	}
	void inject_ip(const bytes& datagram) { inject(*dev, ether(mac(1), mac(9), 0x0800, datagram)); }
	void inject_icmp(const bytes& message) { inject_ip(ipv4_packet({ PEER_IP, OUR_IP, 1 }, message)); }
	// The ICMP message of a sent frame.
	static bytes icmp_of(const bytes& frame) { return bytes(frame.begin() + 34, frame.end()); }
	// Answers the last request the pinger sent, optionally spoiled.
	void answer_last(void (*spoil)(bytes&) = nullptr) {
		// The request is turned into a reply by changing type 8 to 0. Damage is done before the
		// checksum is computed, so the message passes the ICMP check and reaches the pinger's own
		// tests.
		ASSERT_FALSE(dev->sent.empty());
		bytes m = icmp_of(dev->sent.back());
		ASSERT_EQ(m[0], 8);
		m[0] = 0;
		if (spoil)
			spoil(m);
		// The checksum field must be zero while the sum is taken over the message.
		put16(m, 2, 0);
		put16(m, 2, inet_sum(m.data(), m.size()));
		inject_icmp(m);
	}

	recording_device* dev = nullptr;
	job_peer peer;
};

TEST_F(icmp_test, echo_requests_are_answered_with_the_same_contents) {
	bytes payload(1000);
	// Neighbouring bytes differ, so a shifted or cut payload would not compare equal.
	for (size_t i = 0; i < payload.size(); i++)
		payload[i] = static_cast<uint8_t>(i * 13);
	inject_icmp(echo_message(8, 0xbeef, 7, payload));
	ASSERT_EQ(dev->sent.size(), 1u);
	const bytes& frame = dev->sent[0];
	EXPECT_EQ(bytes(frame.begin(), frame.begin() + 6), mac(9));
	// The source address lies at 14 + 12 and the destination at 14 + 16, after the Ethernet
	// header.
	EXPECT_EQ(bytes(frame.begin() + 26, frame.begin() + 30), OUR_IP);
	EXPECT_EQ(bytes(frame.begin() + 30, frame.begin() + 34), PEER_IP);
	EXPECT_EQ(icmp_of(frame), echo_message(0, 0xbeef, 7, payload));
}

TEST_F(icmp_test, echo_requests_to_a_broadcast_or_multicast_address_go_unanswered) {
	struct {
		const char* name;
		bytes dest_mac;
		bytes dest_ip;
	} cases[] = {
		{ "limited broadcast", bytes(6, 0xff), ip(255, 255, 255, 255) },
		{ "directed broadcast", bytes(6, 0xff), ip(192, 0, 2, 255) },
		{ "all hosts", { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 }, ip(224, 0, 0, 1) },
		{ "another group", { 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 }, ip(239, 1, 2, 3) },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		inject(*dev, ether(c.dest_mac, mac(9), 0x0800,
				   ipv4_packet({ PEER_IP, c.dest_ip, 1 }, echo_message(8, 1, 1, { 'x' }))));
		EXPECT_TRUE(dev->sent.empty());
	}
	// Our own address still answers, even in a broadcast frame.
	inject(*dev, ether(bytes(6, 0xff), mac(9), 0x0800, ipv4_packet({ PEER_IP, OUR_IP, 1 }, echo_message(8, 1, 2, { 'x' }))));
	ASSERT_EQ(dev->sent.size(), 1u);
	EXPECT_EQ(icmp_of(dev->sent[0]), echo_message(0, 1, 2, { 'x' }));
}

TEST_F(icmp_test, fragmented_requests_are_answered_whole) {
	// A 576-byte MTU leaves 556 bytes after the IP header, and fragment offsets count in units of
	// 8, so 552 is the most a fragment can carry. The 1408-byte message is cut into 552, 552 and
	// 304 bytes.
	bytes m = echo_message(8, 1, 2, bytes(1400, 0x5a));
	// As a sender with a 576-byte MTU cuts it.
	for (size_t off = 0; off < m.size(); off += 552) {
		ipv4_fields f{ PEER_IP, OUR_IP, 1, 0x4242 };
		size_t len = std::min<size_t>(552, m.size() - off);
		// 0x2000 is the more-fragments flag, set on all but the last piece. The offset field is in
		// units of 8 bytes: 0, 69 and 138.
		f.frags = static_cast<uint16_t>((off + len < m.size() ? 0x2000 : 0) | (off / 8));
		inject_ip(ipv4_packet(f, bytes(m.begin() + static_cast<ptrdiff_t>(off),
						 m.begin() + static_cast<ptrdiff_t>(off + len))));
	}
	ASSERT_EQ(dev->sent.size(), 1u);
	bytes reply = m;
	reply[0] = 0;
	put16(reply, 2, 0);
	put16(reply, 2, inet_sum(reply.data(), reply.size()));
	EXPECT_EQ(icmp_of(dev->sent[0]), reply);
	// The mask takes the more-fragments flag and the offset but leaves out don't-fragment, which
	// may be either.
	EXPECT_EQ(get16(dev->sent[0], 14 + 6) & 0x3fff, 0) << "sent whole";
}

TEST_F(icmp_test, requests_whose_reply_would_not_fit_are_dropped) {
	// With its header the message is 3008 bytes, arriving as 1480, 1480 and 48. It is put together
	// without trouble; it is the answer that fails, with EMSGSIZE.
	bytes m = echo_message(8, 1, 2, bytes(3000, 0x11));
	for (size_t off = 0; off < m.size(); off += 1480) {
		ipv4_fields f{ PEER_IP, OUR_IP, 1, 0x4343 };
		size_t len = std::min<size_t>(1480, m.size() - off);
		f.frags = static_cast<uint16_t>((off + len < m.size() ? 0x2000 : 0) | (off / 8));
		inject_ip(ipv4_packet(f, bytes(m.begin() + static_cast<ptrdiff_t>(off),
						 m.begin() + static_cast<ptrdiff_t>(off + len))));
	}
	EXPECT_TRUE(dev->sent.empty());
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_EMSGSIZE, FILENO_icmp)), 1);
}

TEST_F(icmp_test, malformed_messages_are_counted_and_others_ignored) {
	bytes bad_sum = echo_message(8, 1, 1, { 1, 2, 3 });
	bad_sum[8] ^= 0xff;
	// Its checksum is right, so only its length of 6 bytes, less than an echo header, can get it
	// refused.
	bytes short_echo = { 8, 0, 0, 0, 0, 0 };
	put16(short_echo, 2, inet_sum(short_echo.data(), short_echo.size()));
	inject_icmp(bad_sum);
	inject_icmp({ 8, 0, 0 });
	inject_icmp(short_echo);
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_EINVAL, FILENO_icmp)), 3);
	// Destination unreachable: dropped without error.
	inject_icmp(echo_message(3, 0, 0, {}));
	// A reply for no socket.
	inject_icmp(echo_message(0, 4444, 1, {}));
	EXPECT_EQ(rx_errors(dev->netdev, make_error(POSIX_ENOTCONN, FILENO_ping)), 1);
	EXPECT_TRUE(dev->sent.empty());
	// Three malformed messages and one reply without a socket make four; the unreachable message
	// adds nothing.
	EXPECT_EQ(dev->netdev->rx_stats.bad, 4u);
}

TEST_F(icmp_test, pinger_without_replies_times_out) {
	// A timeout of 0 is refused at once, and the same peer can be used for the next call.
	ASSERT_TRUE(error_is(pinger_open(&peer.job, "192.0.2.1", 0, 64, 2, record_reply), POSIX_EINVAL));
	ASSERT_EQ(pinger_open(&peer.job, "192.0.2.1", 1024, 64, 2, record_reply), 0);
	settle();
	// Runs the timers that are due without moving the clock, which sends the first request.
	advance(0);
	ASSERT_EQ(dev->sent.size(), 1u);
	bytes m = icmp_of(dev->sent[0]);
	ASSERT_EQ(m.size(), 8u + 64);
	EXPECT_EQ(m[0], 8);
	EXPECT_EQ(get16(m, 6), 1);
	// The payload is a counting pattern, byte i holding i, which is what replies are compared
	// with.
	for (size_t i = 0; i < 64; i++)
		EXPECT_EQ(m[8 + i], i);
	// Summed with its checksum in place, an intact message gives 0.
	EXPECT_EQ(inet_sum(m.data(), m.size()), 0);

	// The first timeout is reported and the second request sent at the same moment.
	advance(1024);
	ASSERT_EQ(dev->sent.size(), 2u);
	EXPECT_EQ(get16(icmp_of(dev->sent[1]), 6), 2);
	EXPECT_FALSE(peer.closed);
	// The count is used up, so the second timeout closes the job with the error and sends no third
	// request.
	advance(1024);
	EXPECT_TRUE(peer.closed);
	EXPECT_TRUE(error_is(peer.rc, POSIX_ETIMEDOUT));
	ASSERT_EQ(reports.size(), 2u);
	for (unsigned int i = 0; i < 2; i++) {
		EXPECT_FALSE(reports[i].has_src);
		EXPECT_EQ(reports[i].sequence, i + 1);
		EXPECT_TRUE(error_is(reports[i].rc, POSIX_ETIMEDOUT));
	}
	EXPECT_EQ(dev->sent.size(), 2u);
}

TEST_F(icmp_test, pinger_with_replies_ends_after_the_count) {
	ASSERT_EQ(pinger_open(&peer.job, "192.0.2.1", 1024, 100, 2, record_reply), 0);
	settle();
	advance(0);
	answer_last();
	EXPECT_FALSE(peer.closed);
	// The next request waits for the timer even though the reply has already come.
	advance(1024);
	answer_last();
	EXPECT_TRUE(peer.closed);
	EXPECT_EQ(peer.rc, 0);
	ASSERT_EQ(reports.size(), 2u);
	EXPECT_TRUE(reports[1].has_src);
	EXPECT_EQ(reports[1].len, 100u);
	EXPECT_EQ(reports[1].rc, 0);
}

TEST_F(icmp_test, spoiled_replies_end_a_counted_pinger_only) {
	auto spoil_pattern = [](bytes& m) { m[8 + 5] ^= 1; };
	ASSERT_EQ(pinger_open(&peer.job, "192.0.2.1", 1024, 32, 3, record_reply), 0);
	settle();
	advance(0);
	answer_last(spoil_pattern);
	EXPECT_TRUE(peer.closed);
	// With a count of 3 the first bad reply already ends the job, and its error becomes the
	// closing code.
	EXPECT_EQ(peer.rc, make_error(POSIX_EPROTO, FILENO_pinger, 2));
}

TEST_F(icmp_test, unlimited_pinger_reports_bad_and_late_replies_and_goes_on) {
	auto spoil_pattern = [](bytes& m) { m[8] ^= 1; };
	auto truncate = [](bytes& m) { m.pop_back(); };
	// A count of 0 means no limit: errors are reported and do not close the job.
	ASSERT_EQ(pinger_open(&peer.job, "192.0.2.1", 1024, 32, 0, record_reply), 0);
	settle();
	advance(0);
	// Kept so that it can be put back as the last sent frame, which is the one answer_last replies
	// to.
	bytes first = dev->sent.back();
	answer_last(spoil_pattern);
	answer_last(truncate);
	advance(1024);
	// The reply to the first request comes late.
	dev->sent.push_back(first);
	answer_last();
	EXPECT_FALSE(peer.closed);
	ASSERT_EQ(reports.size(), 3u);
	// The last part of the code tells the faults apart: 2 for wrong contents, 1 for a wrong
	// length, 3 for a sequence number other than the current one.
	EXPECT_EQ(reports[0].rc, make_error(POSIX_EPROTO, FILENO_pinger, 2));
	EXPECT_EQ(reports[1].rc, make_error(POSIX_EPROTO, FILENO_pinger, 1));
	EXPECT_EQ(reports[2].rc, make_error(POSIX_EPROTO, FILENO_pinger, 3));
	EXPECT_EQ(reports[2].sequence, 1u);
	// The copy of the first request was appended last, so the real second request is the one
	// before it.
	EXPECT_EQ(get16(icmp_of(dev->sent[dev->sent.size() - 2]), 6), 2);
}

TEST_F(icmp_test, pinger_to_a_name_that_does_not_resolve_fails) {
	int rc = pinger_open(&peer.job, "no.such.host", 1024, 32, 1, record_reply);
	// The failure may come from the call itself or later through the close; both must give the
	// same error.
	if (rc == 0) {
		settle();
		EXPECT_TRUE(peer.closed);
		rc = peer.rc;
	}
	// No name server is configured here.
	EXPECT_TRUE(error_is(rc, POSIX_ENXIO)) << rc;
	EXPECT_TRUE(dev->sent.empty());
	EXPECT_TRUE(reports.empty());
	// By now the interface was shut down in peer_close or the opening failed, so TearDown has
	// nothing left to shut down.
	peer.closed = true;
}

} // namespace

// TCP over the recording device: handshake and options, data both ways,
// retransmission on the test clock, windows, out-of-order reassembly,
// FIN and RST, malformed options and the shut-down.
#include "stack_fixture.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/interface.h"
#include "core/open.h"
#include "core/process.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/tcp.h"
#include "net/tcpip.h"

using namespace net_test;
using namespace nimb;

namespace {

const bytes OUR_IP = ip(192, 0, 2, 2);
const bytes PEER_IP = ip(192, 0, 2, 1);
constexpr uint16_t PEER_PORT = 8000;

inline void put32(bytes& b, size_t at, uint32_t v) {
	for (int i = 0; i < 4; i++)
		b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
inline uint32_t get32(const bytes& b, size_t at) {
	return uint32_t{b[at]} << 24 | uint32_t{b[at + 1]} << 16 | uint32_t{b[at + 2]} << 8 | b[at + 3];
}

// The application end of a connection.
struct app_end {
	object_interface xfer;
	bytes received;
	size_t window = 1 << 20;
	bool closed = false;
	int rc = 1;
	// Send windows seen when told that it changed.
	std::vector<size_t> windows_told;
};
int app_deliver(app_end* a, io_buffer* iobuf, const transfer_metadata*) {
	auto* p = static_cast<uint8_t*>(iobuf->data);
	a->received.insert(a->received.end(), p, p + io_buffer_length(iobuf));
	io_buffer_free(iobuf);
	return 0;
}
size_t app_window(app_end* a) { return a->window; }
void app_window_changed(app_end* a) { a->windows_told.push_back(transfer_window(&a->xfer)); }
void app_close(app_end* a, int rc) {
	a->closed = true;
	a->rc = rc;
	interface_shutdown(&a->xfer, rc);
}
constexpr interface_operation app_ops[] = {
	INTF_OP(transfer_deliver, app_end, app_deliver),
	INTF_OP(transfer_window, app_end, app_window),
	INTF_OP(transfer_window_changed, app_end, app_window_changed),
	INTF_OP(interface_close, app_end, app_close),
};
constexpr interface_descriptor app_desc = INTF_DESC(app_end, xfer, app_ops);

// A segment as sent or to be received.
struct segment {
	uint16_t src = PEER_PORT;
	uint16_t dest = 0;
	uint32_t seq = 0;
	uint32_t ack = 0;
	uint8_t flags = 0;
	uint16_t win = 0xffff;
	bytes options;
	bytes payload;
	// Set when parsing: the header length from the wire.
	size_t hlen = 0;
};

bytes pseudo_header(const bytes& src, const bytes& dest, size_t len) {
	bytes p(src);
	p.insert(p.end(), dest.begin(), dest.end());
	p.push_back(0);
	p.push_back(6);
	p.push_back(static_cast<uint8_t>(len >> 8));
	p.push_back(static_cast<uint8_t>(len));
	return p;
}

bytes encode(const segment& s, int hlen_override = -1, const bytes& src_ip = PEER_IP) {
	size_t hlen = 20 + s.options.size();
	bytes b(20, 0);
	put16(b, 0, s.src);
	put16(b, 2, s.dest);
	put32(b, 4, s.seq);
	put32(b, 8, s.ack);
	b[12] = static_cast<uint8_t>((hlen_override >= 0 ? hlen_override : hlen / 4) << 4);
	b[13] = s.flags;
	put16(b, 14, s.win);
	b.insert(b.end(), s.options.begin(), s.options.end());
	b.insert(b.end(), s.payload.begin(), s.payload.end());
	bytes sum = pseudo_header(src_ip, OUR_IP, b.size());
	sum.insert(sum.end(), b.begin(), b.end());
	put16(b, 16, inet_sum(sum.data(), sum.size()));
	return b;
}

// A sent frame's segment, its checksum checked.
segment decode(const bytes& frame) {
	bytes b(frame.begin() + 34, frame.end());
	bytes sum = pseudo_header(OUR_IP, PEER_IP, b.size());
	sum.insert(sum.end(), b.begin(), b.end());
	EXPECT_EQ(inet_sum(sum.data(), sum.size()), 0) << "bad TCP checksum";
	segment s;
	s.src = get16(b, 0);
	s.dest = get16(b, 2);
	s.seq = get32(b, 4);
	s.ack = get32(b, 8);
	s.hlen = (b[12] >> 4) * 4u;
	s.flags = b[13];
	s.win = get16(b, 14);
	s.options.assign(b.begin() + 20, b.begin() + static_cast<long>(s.hlen));
	s.payload.assign(b.begin() + static_cast<long>(s.hlen), b.end());
	return s;
}

bytes fill(size_t len, uint8_t first) {
	bytes b(len);
	for (size_t i = 0; i < len; i++)
		b[i] = static_cast<uint8_t>(first + i);
	return b;
}

// Peer options: MSS 1460, SACK-permitted, timestamps, window scale.
bytes peer_syn_options(uint8_t scale, uint32_t tsval) {
	bytes o = { 2, 4, 0x05, 0xb4, 4, 2, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 3, 3, scale };
	put32(o, 8, tsval);
	return o;
}

class tcp_test : public stack_fixture {
protected:
	void SetUp() override {
		stack_fixture::SetUp();
		dev = &add_host(PEER_IP);
		configure(dev->netdev, "netmask", "255.255.255.0");
		interface_init(&app.xfer, &app_desc, nullptr);
	}
	void TearDown() override {
		if (!app.closed)
			interface_shutdown(&app.xfer, 0);
		// Whatever is left goes, waiting out the linger on a moving clock.
		host_clock_read_step(1);
		tcp_shutdown(0);
		host_clock_read_step(0);
		EXPECT_TRUE(list_empty(&tcp_connections));
		stack_fixture::TearDown();
	}

	tcp_connection* conn() {
		return list_empty(&tcp_connections) ? nullptr
						    : list_first_entry(&tcp_connections, tcp_connection, list);
	}

	void open() {
		socket_address sa = {};
		sa.family = SA_FAMILY_IPV4;
		sa.port = socket_port_from_host(PEER_PORT);
		memcpy(sa.address.ipv4, PEER_IP.data(), 4);
		ASSERT_EQ(tcp_open(&app.xfer, &sa, nullptr), 0);
		advance(0);
		ASSERT_EQ(dev->sent.size(), 1u);
		syn = decode(dev->sent.back());
		dev->sent.clear();
		our_port = syn.src;
		our_seq = syn.seq + 1;
	}

	void send(segment s, const bytes* src_ip = nullptr) {
		s.dest = our_port;
		const bytes& from = src_ip ? *src_ip : PEER_IP;
		inject(*dev, ether(mac(1), mac(9), 0x0800, ipv4_packet({ from, OUR_IP, 6 }, encode(s, -1, from))));
	}
	void run() {
		for (int i = 0; i < 8; i++)
			scheduler_step();
	}
	// Open and answer: options as given.
	void establish(const bytes& options, uint16_t win = 0xffff) {
		open();
		segment s;
		s.seq = peer_seq - 1;
		s.ack = our_seq;
		s.flags = TCP_SYN | TCP_ACK;
		s.win = win;
		s.options = options;
		send(s);
		run();
		ASSERT_TRUE(tcp_established(conn()->state));
	}
	segment data(uint32_t seq, const bytes& payload, uint8_t flags = TCP_ACK | TCP_PSH) {
		segment s;
		s.seq = seq;
		s.ack = our_seq;
		s.flags = flags;
		s.payload = payload;
		return s;
	}
	std::vector<segment> sent() {
		std::vector<segment> out;
		for (const bytes& f : dev->sent)
			out.push_back(decode(f));
		dev->sent.clear();
		return out;
	}

	recording_device* dev = nullptr;
	app_end app;
	segment syn;
	uint16_t our_port = 0;
	uint32_t our_seq = 0;
	// The peer's initial sequence number is chosen near the wrap.
	uint32_t peer_seq = 0xfffffff0u;
};

TEST_F(tcp_test, syn_carries_timestamps_then_the_syn_options) {
	open();
	EXPECT_EQ(syn.flags, TCP_SYN);
	EXPECT_EQ(syn.dest, PEER_PORT);
	uint32_t mss = 1500 - 40;
	bytes expect = { 1, 1, 8, 10, 0, 0, 0, 0, 0, 0, 0, 0, 1, 1, 4, 2, 1, 3, 3, 9, 2, 4,
		static_cast<uint8_t>(mss >> 8), static_cast<uint8_t>(mss) };
	ASSERT_EQ(syn.options.size(), expect.size());
	// TSval is the tick count; the rest must match.
	for (size_t i = 4; i < 8; i++)
		expect[i] = syn.options[i];
	EXPECT_EQ(syn.options, expect);
	EXPECT_EQ(app.window, 1u << 20);
	EXPECT_EQ(transfer_window(&app.xfer), 0u) << "no window before the handshake";
	job_progress progress;
	EXPECT_EQ(job_query_progress(&app.xfer, &progress), 0);
	EXPECT_STREQ(progress.message, "connecting");
}

// A user that sends first (a request) waits for this news.
TEST_F(tcp_test, the_user_is_told_when_the_handshake_opens_the_window) {
	establish({});
	ASSERT_FALSE(app.windows_told.empty());
	EXPECT_GT(app.windows_told.back(), 0u);
}

TEST_F(tcp_test, initial_sequence_numbers_differ) {
	open();
	uint32_t first = syn.seq;
	host_clock_read_step(1);
	tcp_shutdown(0);
	host_clock_read_step(0);
	app = app_end();
	interface_init(&app.xfer, &app_desc, nullptr);
	open();
	EXPECT_NE(syn.seq, first);
	EXPECT_NE(syn.seq, first + 1);
}

TEST_F(tcp_test, peer_without_options_gets_no_options_and_no_scaling) {
	establish({}, 1000);
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCP_ACK);
	EXPECT_TRUE(out[0].options.empty());
	EXPECT_EQ(out[0].ack, peer_seq);
	EXPECT_EQ(out[0].seq, our_seq);
	EXPECT_EQ(out[0].win, 0xfffc) << "unscaled, a multiple of 4";
	EXPECT_EQ(transfer_window(&app.xfer), 1000u);
}

TEST_F(tcp_test, window_scaling_both_ways_and_the_1208_byte_limit) {
	establish(peer_syn_options(7, 1234), 100);
	EXPECT_EQ(conn()->snd_win, 100u) << "a SYN's window is never scaled";
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	// Timestamps from now on, echoing the peer's value.
	ASSERT_EQ(out[0].options.size(), 12u);
	EXPECT_EQ(get32(out[0].options, 8), 1234u);
	EXPECT_EQ(out[0].win, 0x40000 >> 9);

	segment s = data(peer_seq, {});
	s.flags = TCP_ACK;
	s.win = 100;
	send(s);
	EXPECT_EQ(conn()->snd_win, 100u << 7);
	EXPECT_EQ(transfer_window(&app.xfer), TCP_MAX_SEGMENT);

	app.window = 5000;
	s.win = 101;
	send(s);
	run();
	EXPECT_EQ(conn()->rcv_win, 0x40000u) << "the window never shrinks";
}

TEST_F(tcp_test, data_both_ways) {
	establish(peer_syn_options(0, 1));
	sent();
	bytes request = fill(300, 7);
	ASSERT_EQ(transfer_deliver_bytes(&app.xfer, request.data(), request.size()), 0);
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCP_ACK | TCP_PSH);
	EXPECT_EQ(out[0].payload, request);
	EXPECT_EQ(out[0].seq, our_seq);
	EXPECT_EQ(transfer_window(&app.xfer), 0u) << "one buffer at a time";

	bytes reply = fill(1000, 3);
	segment s = data(peer_seq, reply);
	s.ack = our_seq + 300;
	send(s);
	run();
	EXPECT_EQ(app.received, reply);
	EXPECT_EQ(transfer_window(&app.xfer), TCP_MAX_SEGMENT);
	out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ack, peer_seq + 1000);
	EXPECT_EQ(out[0].seq, our_seq + 300);
	EXPECT_TRUE(out[0].payload.empty());
}

TEST_F(tcp_test, retransmission_backs_off_then_times_out) {
	open();
	std::vector<uint64_t> at = { 0 };
	for (uint64_t t = 1; t <= 20000 && !app.closed; t++) {
		advance(1);
		for (const segment& s : sent()) {
			EXPECT_EQ(s.flags, TCP_SYN);
			EXPECT_EQ(s.seq, our_seq - 1);
			at.push_back(t);
		}
	}
	std::vector<uint64_t> expect = { 0, 256, 768, 1792, 3840, 7936 };
	EXPECT_EQ(at, expect);
	EXPECT_TRUE(app.closed);
	EXPECT_TRUE(error_is(app.rc, POSIX_ETIMEDOUT));
	EXPECT_TRUE(list_empty(&tcp_connections));
}

TEST_F(tcp_test, data_is_resent_until_acknowledged) {
	establish({});
	sent();
	bytes request = fill(50, 1);
	ASSERT_EQ(transfer_deliver_bytes(&app.xfer, request.data(), request.size()), 0);
	EXPECT_EQ(sent().size(), 1u);
	advance(256);
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].payload, request);
	// A partial acknowledgement moves the start; the rest goes again.
	segment s = data(peer_seq, {}, TCP_ACK);
	s.ack = our_seq + 20;
	send(s);
	run();
	out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].seq, our_seq + 20);
	EXPECT_EQ(out[0].payload, bytes(request.begin() + 20, request.end()));
}

TEST_F(tcp_test, out_of_order_segments_are_sacked_and_reassembled) {
	establish(peer_syn_options(0, 1));
	sent();
	bytes a = fill(100, 0), b = fill(100, 100), c = fill(100, 200);
	send(data(peer_seq + 200, c));
	auto out = sent();
	ASSERT_EQ(out.size(), 1u) << "answered at once";
	EXPECT_EQ(out[0].ack, peer_seq);
	// SACK block first, then timestamps.
	ASSERT_EQ(out[0].options.size(), 12u + 12u);
	EXPECT_EQ(bytes(out[0].options.begin(), out[0].options.begin() + 4), (bytes{ 1, 1, 5, 10 }));
	EXPECT_EQ(get32(out[0].options, 4), peer_seq + 200);
	EXPECT_EQ(get32(out[0].options, 8), peer_seq + 300);

	send(data(peer_seq + 100, b));
	out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].options[3], 10) << "adjacent pieces make one block";
	EXPECT_EQ(get32(out[0].options, 4), peer_seq + 100);
	EXPECT_EQ(get32(out[0].options, 8), peer_seq + 300);
	EXPECT_TRUE(app.received.empty());

	send(data(peer_seq, a));
	run();
	bytes all = a;
	all.insert(all.end(), b.begin(), b.end());
	all.insert(all.end(), c.begin(), c.end());
	EXPECT_EQ(app.received, all);
	EXPECT_EQ(conn()->rcv_ack, peer_seq + 300);
	out = sent();
	ASSERT_FALSE(out.empty());
	EXPECT_EQ(out.back().options.size(), 12u) << "no SACK once the queue is empty";
}

TEST_F(tcp_test, retransmitted_data_is_trimmed_not_delivered_twice) {
	establish({});
	bytes a = fill(100, 0);
	send(data(peer_seq, a));
	// Overlapping: 50 old bytes and 50 new.
	bytes b = fill(100, 50);
	send(data(peer_seq + 50, b));
	// Entirely old.
	send(data(peer_seq, a));
	run();
	bytes expect = fill(150, 0);
	EXPECT_EQ(app.received, expect);
	EXPECT_EQ(conn()->rcv_ack, peer_seq + 150);
}

TEST_F(tcp_test, out_of_order_data_is_bounded) {
	establish({});
	size_t before = heap_free_bytes();
	// Single bytes, each beyond a gap, each in a full-size frame.
	for (uint32_t i = 0; i < 300; i++)
		send(data(peer_seq + 2 + 2 * i, { 1 }));
	EXPECT_LE(conn()->rx_count, TCP_RX_QUEUE_MAX_SEGMENTS);
	EXPECT_LE(conn()->rx_bytes, TCP_RX_QUEUE_MAX_BYTES);
	EXPECT_GT(heap_free_bytes() + TCP_RX_QUEUE_MAX_BYTES + 4096, before);
	// The discarder gives a piece back under pressure.
	unsigned int count = conn()->rx_count;
	EXPECT_EQ(tcp_discard(), 1u);
	EXPECT_EQ(conn()->rx_count, count - 1);
	// Beyond the window nothing is kept at all.
	count = conn()->rx_count;
	send(data(peer_seq + 0x7fff0000u, { 1 }));
	EXPECT_EQ(conn()->rx_count, count);
}

TEST_F(tcp_test, unacceptable_acknowledgements) {
	open();
	// Before the handshake completes: answered by a reset.
	segment s;
	s.seq = peer_seq - 1;
	s.ack = our_seq + 5;
	s.flags = TCP_SYN | TCP_ACK;
	send(s);
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
	EXPECT_EQ(out[0].seq, our_seq + 5);
	EXPECT_EQ(out[0].ack, peer_seq - 1);
	EXPECT_EQ(out[0].hlen, 20u);
	EXPECT_FALSE(app.closed);
	EXPECT_FALSE(conn()->state & tcp_state_rcvd(TCP_SYN)) << "its SYN was not taken";
	// Our own initial sequence number acknowledges nothing.
	s.ack = our_seq - 1;
	send(s);
	out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK);
	// Never a reset for a reset.
	s.ack = our_seq + 5;
	s.flags = TCP_RST | TCP_ACK;
	send(s);
	EXPECT_TRUE(sent().empty());
	EXPECT_FALSE(app.closed);

	s.ack = our_seq;
	s.flags = TCP_SYN | TCP_ACK;
	send(s);
	run();
	ASSERT_TRUE(tcp_established(conn()->state));
	sent();
	// Established: data under an acknowledgement of what was never sent,
	// or of something older than any window the peer offered, is not
	// taken; an ACK says where the stream stands.
	for (uint32_t ack : { our_seq + 1000, our_seq + 1, our_seq - 0x10000 }) {
		s = data(peer_seq, fill(10, 0));
		s.ack = ack;
		send(s);
		run();
		out = sent();
		ASSERT_EQ(out.size(), 1u) << ack - our_seq;
		EXPECT_EQ(out[0].flags, TCP_ACK);
		EXPECT_EQ(out[0].ack, peer_seq);
		EXPECT_TRUE(app.received.empty());
		EXPECT_EQ(conn()->snd_seq, our_seq);
	}
	// A late duplicate, inside the window the peer offered, still
	// carries its data.
	s = data(peer_seq, fill(10, 0));
	s.ack = our_seq - 100;
	send(s);
	EXPECT_EQ(app.received.size(), 10u);
}

// A reset ends the connection only from the peer and exactly at the next
// sequence number expected; elsewhere in the window it is answered by an
// ACK (which makes a peer that really reset send its reset there).
TEST_F(tcp_test, resets_only_at_the_next_sequence_number_and_only_from_the_peer) {
	establish({});
	run();
	sent();
	enum outcome { ignored, challenged, accepted };
	struct {
		uint32_t seq;
		outcome result;
	} cases[] = {
		{ peer_seq - 1, ignored },
		{ peer_seq + 0x40000, ignored },
		{ peer_seq + 0x80000000u, ignored },
		{ peer_seq + 1000, challenged },
		{ peer_seq + 1, challenged },
		{ peer_seq, accepted },
	};
	bytes other = ip(192, 0, 2, 77);
	ASSERT_EQ(neighbour_define(dev->netdev, &ipv4_protocol, other.data(), mac(7).data()), 0);
	for (const auto& c : cases) {
		SCOPED_TRACE(c.seq - peer_seq);
		for (int flags : { int{TCP_RST}, TCP_RST | TCP_ACK }) {
			if (app.closed)
				break;
			// Right sequence from another host: never.
			segment s = data(c.seq, {}, static_cast<uint8_t>(flags));
			send(s, &other);
			EXPECT_FALSE(app.closed);
			send(s);
			run();
			EXPECT_EQ(app.closed, c.result == accepted);
			auto out = sent();
			if (c.result == challenged) {
				ASSERT_EQ(out.size(), 1u);
				EXPECT_EQ(out[0].flags, TCP_ACK);
				EXPECT_EQ(out[0].seq, our_seq);
				EXPECT_EQ(out[0].ack, peer_seq);
			} else {
				EXPECT_TRUE(out.empty());
			}
		}
	}
	EXPECT_TRUE(error_is(app.rc, POSIX_ECONNRESET));
	EXPECT_TRUE(list_empty(&tcp_connections));
}

// In the stream, a SYN is never the peer's: it moves nothing and takes no
// byte; an ACK answers it.
TEST_F(tcp_test, a_syn_in_the_stream_changes_no_data) {
	establish({});
	send(data(peer_seq, fill(10, 0)));
	run();
	sent();
	for (int flags : { int{TCP_SYN}, TCP_SYN | TCP_ACK, TCP_SYN | TCP_ACK | TCP_PSH }) {
		SCOPED_TRACE(flags);
		segment s = data(peer_seq + 10, (flags & TCP_PSH) ? fill(5, 99) : bytes{}, static_cast<uint8_t>(flags));
		send(s);
		run();
		EXPECT_EQ(conn()->rcv_ack, peer_seq + 10);
		auto out = sent();
		ASSERT_EQ(out.size(), 1u);
		EXPECT_EQ(out[0].flags, TCP_ACK);
		EXPECT_EQ(out[0].ack, peer_seq + 10);
	}
	// The byte after it is still the stream's next one.
	send(data(peer_seq + 10, fill(10, 10), TCP_ACK | TCP_FIN));
	EXPECT_EQ(app.received, fill(20, 0));
	EXPECT_TRUE(app.closed);
	EXPECT_EQ(app.rc, 0);
}

TEST_F(tcp_test, data_only_with_an_ack_and_inside_the_window) {
	establish({});
	run();
	sent();
	struct {
		const char* what;
		uint32_t seq;
		uint8_t flags;
		bool answered;
	} cases[] = {
		{ "no ACK flag", peer_seq, TCP_PSH, false },
		{ "no ACK flag, with FIN", peer_seq, TCP_PSH | TCP_FIN, false },
		{ "past the window", peer_seq + 0x40000, TCP_ACK | TCP_PSH, true },
		{ "in the other half", peer_seq + 0x80000000u, TCP_ACK | TCP_PSH, true },
		{ "wholly old", peer_seq - 10, TCP_ACK | TCP_PSH, true },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.what);
		send(data(c.seq, fill(10, 50), c.flags));
		run();
		EXPECT_TRUE(app.received.empty());
		EXPECT_FALSE(app.closed);
		EXPECT_EQ(conn()->rcv_ack, peer_seq);
		EXPECT_EQ(conn()->rx_count, 0u);
		auto out = sent();
		EXPECT_EQ(out.size(), c.answered ? 1u : 0u);
		for (const segment& o : out)
			EXPECT_EQ(o.ack, peer_seq);
	}
	send(data(peer_seq, fill(10, 0)));
	EXPECT_EQ(app.received, fill(10, 0));
}

// Someone who knows only our port answers our SYN first with a bare SYN
// of their own and sends "their" data; the server's SYN-ACK, which
// acknowledges our SYN, follows.  The stream is the server's.
TEST_F(tcp_test, a_spoofed_syn_ahead_of_the_server_takes_no_part_in_the_stream) {
	open();
	const uint32_t forged = 0x12345678;
	segment s;
	// Data without a SYN before the handshake: nothing.
	s = data(forged, fill(10, 200), TCP_PSH);
	send(s);
	EXPECT_FALSE(conn()->state & tcp_state_rcvd(TCP_SYN));
	// The bare SYN, with data of its own.
	s = segment();
	s.seq = forged - 1;
	s.flags = TCP_SYN;
	s.payload = fill(10, 200);
	send(s);
	run();
	EXPECT_EQ(conn()->rcv_ack, forged);
	EXPECT_FALSE(tcp_established(conn()->state));
	// Data in its sequence space, without ACK or with a guessed one: no
	// way into the stream.
	send(data(forged, fill(10, 200), TCP_PSH));
	s = data(forged, fill(10, 200));
	s.ack = our_seq + 77;
	send(s);
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCP_RST | TCP_ACK) << "the guessed acknowledgement is refused";
	EXPECT_FALSE(tcp_established(conn()->state));
	EXPECT_EQ(transfer_window(&app.xfer), 0u);

	// The server's SYN-ACK, with its options.
	s = segment();
	s.seq = peer_seq - 1;
	s.ack = our_seq;
	s.flags = TCP_SYN | TCP_ACK;
	s.win = 1000;
	s.options = peer_syn_options(3, 55);
	send(s);
	run();
	ASSERT_TRUE(tcp_established(conn()->state));
	EXPECT_EQ(conn()->rcv_ack, peer_seq);
	EXPECT_EQ(conn()->snd_win, 1000u);
	EXPECT_EQ(conn()->snd_win_scale, 3u);
	EXPECT_GT(transfer_window(&app.xfer), 0u);
	out = sent();
	ASSERT_FALSE(out.empty());
	EXPECT_EQ(out.back().ack, peer_seq);

	// The forger's data, even with the right acknowledgement: outside the
	// window.
	s = data(forged, fill(10, 200));
	send(s);
	send(data(peer_seq, fill(10, 0)));
	run();
	EXPECT_EQ(app.received, fill(10, 0));
}

// Both ends open at once: each SYN answered by the other's SYN, then
// each SYN acknowledged.
TEST_F(tcp_test, simultaneous_open_completes) {
	open();
	segment s;
	s.seq = peer_seq - 1;
	s.flags = TCP_SYN;
	send(s);
	advance(256);
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCP_SYN | TCP_ACK);
	EXPECT_EQ(out[0].seq, our_seq - 1);
	EXPECT_EQ(out[0].ack, peer_seq);
	// The peer's SYN-ACK repeats its SYN and acknowledges ours.
	s.ack = our_seq;
	s.flags = TCP_SYN | TCP_ACK;
	send(s);
	run();
	ASSERT_TRUE(tcp_established(conn()->state));
	EXPECT_EQ(conn()->rcv_ack, peer_seq);
	send(data(peer_seq, fill(10, 0)));
	EXPECT_EQ(app.received, fill(10, 0));

	// The same with a plain ACK of our SYN-ACK.
	TearDown();
	app = app_end();
	SetUp();
	open();
	s = segment();
	s.seq = peer_seq - 1;
	s.flags = TCP_SYN;
	send(s);
	s = data(peer_seq, fill(10, 0));
	send(s);
	run();
	ASSERT_TRUE(tcp_established(conn()->state));
	EXPECT_EQ(app.received, fill(10, 0));
}

// A server whose window stays shut: the request is probed for one byte at
// a time on the retransmission timer, and the connection fails as one
// whose peer never answers.
TEST_F(tcp_test, a_window_shut_for_ever_times_out) {
	establish({}, 0);
	run();
	sent();
	EXPECT_EQ(transfer_window(&app.xfer), TCP_MAX_SEGMENT) << "one buffer is taken behind a closed window";
	bytes request = fill(100, 1);
	ASSERT_EQ(transfer_deliver_bytes(&app.xfer, request.data(), request.size()), 0);
	std::vector<uint64_t> at;
	for (uint64_t t = 0; t <= 40000 && !app.closed; t++) {
		for (const segment& o : sent()) {
			if (o.payload.empty())
				continue;
			EXPECT_EQ(o.payload, bytes{ 1 });
			EXPECT_EQ(o.seq, our_seq);
			at.push_back(t);
			// Answered, the window still shut.
			segment s = data(peer_seq, {}, TCP_ACK);
			s.win = 0;
			send(s);
		}
		advance(1);
	}
	std::vector<uint64_t> expect = { 0, 256, 768, 1792, 3840, 7936 };
	EXPECT_EQ(at, expect);
	EXPECT_TRUE(app.closed);
	EXPECT_TRUE(error_is(app.rc, POSIX_ETIMEDOUT));
	EXPECT_TRUE(list_empty(&tcp_connections));
}

TEST_F(tcp_test, a_window_that_opens_after_a_probe_takes_the_rest_at_once) {
	establish({}, 0);
	run();
	sent();
	bytes request = fill(100, 1);
	ASSERT_EQ(transfer_deliver_bytes(&app.xfer, request.data(), request.size()), 0);
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].payload.size(), 1u);
	// The window opens; the probe byte was not taken.
	segment s = data(peer_seq, {}, TCP_ACK);
	s.win = 1000;
	send(s);
	run();
	out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].seq, our_seq);
	EXPECT_EQ(out[0].payload, request);
}

TEST_F(tcp_test, segments_from_another_port_reach_no_connection) {
	establish({});
	segment s = data(peer_seq, fill(10, 0));
	s.src = PEER_PORT + 1;
	send(s);
	EXPECT_TRUE(app.received.empty());
	EXPECT_EQ(conn()->rcv_ack, peer_seq);
}

TEST_F(tcp_test, peer_fin_then_our_fin_then_time_wait) {
	establish({});
	sent();
	send(data(peer_seq, fill(10, 0), TCP_ACK | TCP_FIN));
	EXPECT_TRUE(app.closed);
	EXPECT_EQ(app.rc, 0);
	EXPECT_EQ(app.received.size(), 10u);
	run();
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCP_ACK | TCP_FIN);
	EXPECT_EQ(out[0].ack, peer_seq + 11);
	// A retransmitted FIN changes nothing.
	send(data(peer_seq, fill(10, 0), TCP_ACK | TCP_FIN));
	EXPECT_EQ(conn()->rcv_ack, peer_seq + 11);
	segment s = data(peer_seq + 11, {}, TCP_ACK);
	s.ack = our_seq + 1;
	send(s);
	ASSERT_TRUE(tcp_time_wait(conn()->state));
	advance(TCP_TIME_WAIT_TICKS - 10);
	ASSERT_NE(conn(), nullptr);
	advance(20);
	EXPECT_TRUE(list_empty(&tcp_connections));
}

TEST_F(tcp_test, close_with_queued_data_sends_fin_after_the_last_ack) {
	establish({});
	sent();
	bytes request = fill(40, 1);
	ASSERT_EQ(transfer_deliver_bytes(&app.xfer, request.data(), request.size()), 0);
	EXPECT_EQ(sent().size(), 1u);
	interface_close(&app.xfer, 0);
	app.closed = true;
	run();
	for (const segment& s : sent())
		EXPECT_FALSE(s.flags & TCP_FIN);
	segment s = data(peer_seq, {}, TCP_ACK);
	s.ack = our_seq + 40;
	send(s);
	run();
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCP_ACK | TCP_FIN);
	EXPECT_EQ(out[0].seq, our_seq + 40);
}

TEST_F(tcp_test, malformed_headers_and_options_are_refused) {
	establish({});
	tcp_connection* tcp = conn();
	struct {
		const char* what;
		bytes options;
		int hlen;
	} cases[] = {
		{ "window scale of length 2", { 3, 2, 1, 1 }, -1 },
		{ "timestamps of length 9", { 8, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, -1 },
		{ "length past the header", { 1, 1, 2, 5 }, -1 },
		{ "length below 2", { 5, 1, 1, 1 }, -1 },
		{ "kind without length at the end", { 1, 1, 1, 2 }, -1 },
		{ "zero length", { 4, 0, 1, 1 }, -1 },
		{ "header length below 20", {}, 4 },
		{ "header length past the segment", {}, 15 },
	};
	for (const auto& c : cases) {
		segment s = data(peer_seq, fill(4, 0));
		s.dest = our_port;
		s.options = c.options;
		bytes seg = encode(s, c.hlen);
		io_buffer* iobuf = io_buffer_alloc(seg.size() + 64);
		ASSERT_NE(iobuf, nullptr);
		io_buffer_reserve(iobuf, 64);
		memcpy(io_buffer_put(iobuf, seg.size()), seg.data(), seg.size());
		socket_address src = {}, dest = {};
		src.family = dest.family = SA_FAMILY_IPV4;
		memcpy(src.address.ipv4, PEER_IP.data(), 4);
		memcpy(dest.address.ipv4, OUR_IP.data(), 4);
		bytes ph = pseudo_header(PEER_IP, OUR_IP, seg.size());
		uint16_t pshdr = tcpip_checksum(ph.data(), ph.size());
		EXPECT_TRUE(error_is(tcpip_receive(iobuf, dev->netdev, 6, &src, &dest, pshdr), POSIX_EINVAL)) << c.what;
		EXPECT_EQ(tcp->rcv_ack, peer_seq) << c.what;
	}
	// A well-formed segment by the same path is taken.
	segment s = data(peer_seq, fill(4, 0));
	s.options = { 1, 1, 4, 2 };
	send(s);
	EXPECT_EQ(app.received.size(), 4u);
	// A bad checksum is refused.
	bytes frame = ether(mac(1), mac(9), 0x0800, ipv4_packet({ PEER_IP, OUR_IP, 6 }, [&] {
		segment t = data(peer_seq + 4, fill(4, 0));
		t.dest = our_port;
		bytes seg = encode(t);
		seg.back() ^= 1;
		return seg;
	}()));
	inject(*dev, frame);
	EXPECT_EQ(app.received.size(), 4u);
}

TEST_F(tcp_test, shutdown_forces_an_unanswered_connection_closed) {
	establish({});
	sent();
	host_clock_read_step(1);
	uint64_t start = timer_ticks();
	tcp_shutdown(0);
	uint64_t took = timer_ticks() - start;
	host_clock_read_step(0);
	EXPECT_TRUE(app.closed);
	EXPECT_TRUE(error_is(app.rc, POSIX_ECANCELED));
	EXPECT_TRUE(list_empty(&tcp_connections));
	EXPECT_GE(took, TCP_SHUTDOWN_TICKS);
	bool fin = false;
	for (const segment& s : sent())
		fin = fin || (s.flags & TCP_FIN);
	EXPECT_TRUE(fin) << "a FIN was offered first";
}

TEST_F(tcp_test, tcp_uris_open_a_stream_to_host_and_port) {
	EXPECT_TRUE(error_is(transfer_open_uri_string(&app.xfer, "tcp:opaque"), POSIX_EINVAL));
	ASSERT_EQ(transfer_open_uri_string(&app.xfer, "tcp://192.0.2.1:8000/"), 0);
	for (int i = 0; i < 8 && dev->sent.empty(); i++) {
		run();
		advance(0);
	}
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCP_SYN);
	EXPECT_EQ(out[0].dest, 8000);
}

TEST_F(tcp_test, an_idle_connection_sends_keepalives_and_ignores_a_duplicate_syn) {
	establish({});
	sent();
	advance(TCP_KEEPALIVE_TICKS - 1);
	EXPECT_TRUE(sent().empty());
	advance(1);
	auto out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].flags, TCP_ACK);
	EXPECT_TRUE(out[0].payload.empty());

	// The peer's SYN again: nothing moves, the answer is an ACK.
	segment s;
	s.seq = peer_seq - 1;
	s.ack = our_seq;
	s.flags = TCP_SYN | TCP_ACK;
	send(s);
	run();
	EXPECT_EQ(conn()->rcv_ack, peer_seq);
	out = sent();
	ASSERT_EQ(out.size(), 1u);
	EXPECT_EQ(out[0].ack, peer_seq);
}

} // namespace

// The link control protocols (spanning tree, LACP and its marker, EAPOL
// with EAP) and the loopback test, on the recording test device.
#include "stack_fixture.h"

#include "core/console.h"
#include "core/strerror.h"
#include "net/lotest.h"
#include "platform/host/host_clock.h"

using namespace net_test;

namespace {

// Both the destination of the injected LACP and marker frames and the one expected on the replies,
// which go to the group rather than back to the partner's own address.
const bytes SLOW_MULTICAST = { 0x01, 0x80, 0xc2, 0x00, 0x00, 0x02 };

// The errors are compared as whole codes, so uniq matters: it tells apart refusals that share a
// POSIX number, such as the three ENOTSUP cases 2, 3 and 4 of the BPDU test.
int stp_err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_stp, uniq); }
int slow_err(uint32_t posix) { return nimb::make_error(posix, nimb::FILENO_slow); }
int eapol_err(uint32_t posix) { return nimb::make_error(posix, nimb::FILENO_eapol); }

class link_control : public stack_fixture {
protected:
	// Whether the device counted one receive error, rc (none for 0).
	static bool counted(nimb::net_device* netdev, int rc) {
		// Checking the total as well as the entry for rc catches a frame that was counted twice,
		// or once more under another code.
		if (rc == 0)
			return netdev->rx_stats.bad == 0;
		return netdev_test::error_count(netdev->rx_stats, rc) == 1 && netdev->rx_stats.bad == 1;
	}
	// The block's length in ticks, 1024 to the second. The timeout is read only while the link is
	// blocked, so whatever an ended block leaves in the field is not mistaken for a live one.
	static uint64_t block_ticks(nimb::net_device* netdev) {
		return nimb::netdev_link_blocked(netdev) ? netdev->link_block.timeout : 0;
	}
};

// A BPDU as the bridge sends it: an 802.3 frame with the spanning-tree LLC
// header.
bytes bpdu(uint16_t protocol, uint8_t version, uint8_t type, uint8_t flags, uint16_t hello) {
	// 3 bytes of LLC header and 35 of BPDU, which is the shortest length accepted. Offsets here
	// include the LLC header, so the flags are at 7 and the hello time at 34. The times are in
	// units of 1/256 s: 20 * 256 is a maximum age of 20 s.
	bytes b(38, 0);
	b[0] = 0x42;
	b[1] = 0x42;
	b[2] = 0x03;
	put16(b, 3, protocol);
	b[5] = version;
	b[6] = type;
	b[7] = flags;
	put16(b, 30, 0);
	put16(b, 32, 20 * 256);
	put16(b, 34, hello);
	put16(b, 36, 15 * 256);
	return b;
}

// An 802.3 frame carries its payload length where Ethernet II has a type. It is taken from the
// payload, so the 37-byte runt is announced as 37 and is refused for being short, not for a wrong
// length.
bytes stp_frame(const bytes& payload) {
	return ether({ 0x01, 0x80, 0xc2, 0x00, 0x00, 0x00 }, mac(9), static_cast<uint16_t>(payload.size()), payload);
}

TEST_F(link_control, spanning_tree_bpdus) {
	bytes runt = bpdu(0, 2, 2, 0, 512);
	runt.pop_back();
	// The block lasts twice the hello time. One hello unit is 4 ticks, so the factor is 8: 512
	// gives 4096, and 0xffff gives 524280, which must survive without being cut to 16 bits. The
	// flags matter by their forwarding bit, 0x20: 0x0e, 0x10 and 0 lack it and block, learning
	// included. A blocking BPDU is also counted as an ENETUNREACH error.
	struct {
		const char* what;
		bytes payload;
		int rc;
		uint64_t blocked;
	} cases[] = {
		{ "runt", runt, stp_err(nimb::POSIX_EINVAL), 0 },
		{ "other protocol", bpdu(1, 2, 2, 0, 512), stp_err(nimb::POSIX_ENOTSUP, 2), 0 },
		{ "plain STP", bpdu(0, 0, 0, 0, 512), stp_err(nimb::POSIX_ENOTSUP, 3), 0 },
		{ "STP version 1", bpdu(0, 1, 2, 0, 512), stp_err(nimb::POSIX_ENOTSUP, 3), 0 },
		{ "topology change", bpdu(0, 2, 0x80, 0, 512), stp_err(nimb::POSIX_ENOTSUP, 4), 0 },
		{ "RST, 2 s hello, discarding", bpdu(0, 2, 2, 0x0e, 512), stp_err(nimb::POSIX_ENETUNREACH), 4096 },
		{ "MST, 1 s hello, learning", bpdu(0, 3, 2, 0x10, 256), stp_err(nimb::POSIX_ENETUNREACH), 2048 },
		{ "RST, longest hello", bpdu(0, 2, 2, 0, 0xffff), stp_err(nimb::POSIX_ENETUNREACH), 0xffffull * 8 },
	};
	for (const auto& c : cases) {
		// A new device per case starts with zero counters and no block, which the exact
		// comparisons below rely on.
		recording_device& dev = add_device(1);
		// Taken after the device exists, so that its own allocations do not enter the comparison.
		size_t heap = nimb::heap_free_bytes();
		inject(dev, stp_frame(c.payload));
		EXPECT_EQ(nimb::heap_free_bytes(), heap) << c.what << ": the BPDU is freed";
		EXPECT_TRUE(counted(dev.netdev, c.rc)) << c.what;
		EXPECT_EQ(block_ticks(dev.netdev), c.blocked) << c.what;
		EXPECT_TRUE(dev.sent.empty()) << c.what;
		// Ends the block that some cases leave running before the device goes away.
		nimb::net_device_link_unblock(dev.netdev);
		destroy(dev);
	}
}

TEST_F(link_control, a_forwarding_bpdu_lifts_the_block_at_once) {
	recording_device& dev = add_device(1);
	inject(dev, stp_frame(bpdu(0, 2, 2, 0x0e, 512)));
	ASSERT_EQ(block_ticks(dev.netdev), 4096u);
	advance(1000);
	EXPECT_TRUE(nimb::netdev_link_blocked(dev.netdev));
	// 0x3c has the forwarding bit 0x20 set. Only 1000 of the 4096 ticks have passed, so the block
	// cannot have run out by itself.
	inject(dev, stp_frame(bpdu(0, 2, 2, 0x3c, 512)));
	EXPECT_FALSE(nimb::netdev_link_blocked(dev.netdev));
	EXPECT_EQ(dev.netdev->rx_stats.bad, 1u) << "the forwarding BPDU is no error";

	// Left alone, a block runs out after twice the hello time.
	inject(dev, stp_frame(bpdu(0, 2, 2, 0, 512)));
	// One tick short of 512 * 8 = 4096; the next step of 2 goes just past it.
	advance(4095);
	EXPECT_TRUE(nimb::netdev_link_blocked(dev.netdev));
	advance(2);
	EXPECT_FALSE(nimb::netdev_link_blocked(dev.netdev));
}

// An LACPDU from a partner with the given actor system and state.
bytes lacpdu(const bytes& system, uint8_t state, size_t length = 110) {
	// The PDU is subtype and version, then the actor TLV at 2, the partner TLV at 22, the
	// collector TLV at 42 and the terminator with padding from 58 to 110. A length of 109 makes a
	// runt and 128 an overlong frame; it must be at least 44 + 2 for the fixed writes.
	bytes p(length, 0);
	p[0] = 1;
	p[1] = 1;
	p[2] = 1;
	p[3] = 20;
	// The actor fields get values that differ from one another, so a reply that swaps or drops one
	// of them does not compare equal.
	put16(p, 4, 0x8000);
	std::copy(system.begin(), system.end(), p.begin() + 6);
	put16(p, 12, 0x1234);
	put16(p, 14, 0x80);
	put16(p, 16, 7);
	p[18] = state;
	p[19] = 0xaa;	// reserved, not echoed
	p[22] = 2;
	p[23] = 20;
	p[42] = 3;
	p[43] = 16;
	put16(p, 44, 500);
	// Filler that is not zero, because the reply must have zeros here: a receive buffer reused
	// without clearing would show up.
	for (size_t i = 58; i < length; i++)
		p[i] = 0x55;
	return p;
}

bytes slow_frame(const bytes& payload) { return ether(SLOW_MULTICAST, mac(9), 0x8809, payload); }

TEST_F(link_control, lacp_partner_not_ready_blocks_and_is_answered) {
	// State bits: 0x01 active, 0x02 short timeout, 0x04 aggregating, 0x08 in sync, 0x10
	// collecting, 0x20 distributing. The answer is 0x3c plus the partner's short timeout bit, so
	// 0x0f gives 0x3e. The blocks are 31 * 1024 = 31744 ticks for a long timeout and 2 * 1024 =
	// 2048 for a short one.
	struct {
		uint8_t state;
		uint64_t blocked;
		uint8_t answered_state;
	} cases[] = {
		{ 0x05, 31744, 0x3c },	// long timeout, aggregating, not yet in sync
		{ 0x0f, 2048, 0x3e },	// short timeout, in sync, not collecting
		{ 0x3d, 0, 0x3c },	// collecting and distributing: unblocks
	};
	for (const auto& c : cases) {
		recording_device& dev = add_device(1);
		// With a block already in place, the first two cases show that the PDU replaces a longer
		// timeout, and the third that it lifts the block. On an unblocked link the third would
		// pass even if the PDU were ignored.
		nimb::net_device_link_block(dev.netdev, 100000);
		// A longer frame is trimmed to the PDU.
		bytes pdu = lacpdu(mac(9), c.state, 128);
		inject(dev, slow_frame(pdu));
		EXPECT_EQ(block_ticks(dev.netdev), c.blocked) << int(c.state);
		EXPECT_EQ(dev.netdev->rx_stats.bad, 0u);
		ASSERT_EQ(dev.sent.size(), 1u);
		const bytes& reply = dev.sent[0];
		ASSERT_EQ(reply.size(), 14u + 110u);
		EXPECT_EQ(bytes(reply.begin(), reply.begin() + 6), SLOW_MULTICAST);
		EXPECT_EQ(bytes(reply.begin() + 6, reply.begin() + 12), mac(1));
		EXPECT_EQ(get16(reply, 12), 0x8809);
		bytes r(reply.begin() + 14, reply.end());
		// The TLV in order: type, length, system priority, system, key, port priority, port, state
		// and three reserved bytes.
		bytes actor = { 1, 20, 0xff, 0xff, 0x02, 0, 0, 0, 0, 0x01, 0, 1, 0, 255, 0, 1, c.answered_state, 0, 0, 0 };
		// What the partner said about itself comes back as the partner TLV: the same 20 bytes with
		// the type changed from 1 to 2. Index 17 is byte 19 of the PDU, the reserved 0xaa, which
		// must return as zero.
		bytes partner(pdu.begin() + 2, pdu.begin() + 22);
		partner[0] = 2;
		partner[17] = 0;
		// The delay of 500 that the partner sent in its collector TLV is not copied; the answer
		// states zero.
		bytes collector = { 3, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 };
		EXPECT_EQ(r[0], 1);
		EXPECT_EQ(r[1], 1);
		EXPECT_EQ(bytes(r.begin() + 2, r.begin() + 22), actor);
		EXPECT_EQ(bytes(r.begin() + 22, r.begin() + 42), partner);
		EXPECT_EQ(bytes(r.begin() + 42, r.begin() + 58), collector);
		EXPECT_EQ(bytes(r.begin() + 58, r.end()), bytes(52, 0));
		nimb::net_device_link_unblock(dev.netdev);
		destroy(dev);
	}
}

TEST_F(link_control, slow_protocol_frames_refused) {
	// Both altered PDUs keep the full 110 bytes, so they are refused for the changed byte and not
	// for their length. Subtype 2 is the marker protocol, whose TLV types 1 and 2 are information
	// and response; 3 is neither.
	bytes marker_other = lacpdu(mac(9), 0);
	marker_other[0] = 2;
	marker_other[2] = 3;
	bytes unknown = lacpdu(mac(9), 0);
	unknown[0] = 3;
	// The looped LACPDU is known by the actor system inside it: its Ethernet source is still
	// mac(9). Its state 0x05 would block the link if it came from a partner, so the check has to
	// come before the state is acted on.
	struct {
		const char* what;
		bytes payload;
		int rc;
	} cases[] = {
		{ "our own LACPDU back", lacpdu(mac(1), 0x05), slow_err(nimb::POSIX_ELOOP) },
		{ "runt", lacpdu(mac(9), 0x05, 109), slow_err(nimb::POSIX_EINVAL) },
		{ "marker TLV neither information nor response", marker_other, slow_err(nimb::POSIX_EINVAL) },
		{ "other subtype", unknown, slow_err(nimb::POSIX_EINVAL) },
	};
	for (const auto& c : cases) {
		recording_device& dev = add_device(1);
		size_t heap = nimb::heap_free_bytes();
		inject(dev, slow_frame(c.payload));
		EXPECT_EQ(nimb::heap_free_bytes(), heap) << c.what;
		EXPECT_TRUE(counted(dev.netdev, c.rc)) << c.what;
		EXPECT_TRUE(dev.sent.empty()) << c.what;
		EXPECT_FALSE(nimb::netdev_link_blocked(dev.netdev)) << c.what;
		destroy(dev);
	}
}

TEST_F(link_control, marker_information_is_answered_as_a_response) {
	recording_device& dev = add_device(1);
	// Subtype 2, version 1, then a marker information TLV of 16 bytes: the requester's port, its
	// system and a transaction number that ends at byte 15.
	bytes marker(110, 0);
	marker[0] = 2;
	marker[1] = 1;
	marker[2] = 1;
	marker[3] = 16;
	put16(marker, 4, 7);
	bytes requester = mac(9);
	std::copy(requester.begin(), requester.end(), marker.begin() + 6);
	put16(marker, 14, 0xbeef);
	inject(dev, slow_frame(marker));
	ASSERT_EQ(dev.sent.size(), 1u);
	// The requester matches a response by its port, system and transaction number, so all of it
	// returns unchanged but for the TLV type, 1 to 2.
	bytes expected = marker;
	expected[2] = 2;
	EXPECT_EQ(dev.sent[0], ether(SLOW_MULTICAST, mac(1), 0x8809, expected));
	EXPECT_FALSE(nimb::netdev_link_blocked(dev.netdev));
}

// A negative length means the true size of the body; another value is written as given, to
// announce more than is there. Padding is left out of the length, as Ethernet padding is, and is
// 0xee so that a parser reading past the announced end finds a wrong value and not a harmless
// zero.
bytes eapol(uint8_t type, const bytes& body, int length = -1, size_t padding = 0) {
	bytes p = { 2, type, 0, 0 };
	put16(p, 2, static_cast<uint16_t>(length < 0 ? body.size() : static_cast<size_t>(length)));
	p.insert(p.end(), body.begin(), body.end());
	p.insert(p.end(), padding, 0xee);
	return p;
}

bytes eapol_frame(const bytes& payload) {
	return ether({ 0x01, 0x80, 0xc2, 0x00, 0x00, 0x03 }, mac(9), 0x888e, payload);
}

TEST_F(link_control, eapol_and_eap_packets) {
	// An EAP request (code 1) with identifier 7, a total length of 5 and type 1, identity.
	const bytes identity = { 1, 7, 0, 5, 1 };
	// The identity request blocks for 45 * 1024 = 46080 ticks and, unlike a blocking BPDU, counts
	// no error. In the request cut before its type, the byte after the 4 announced ones is 0xee
	// padding: taking it for a type would give ENOTSUP in place of EINVAL.
	struct {
		const char* what;
		bytes payload;
		int rc;
		uint64_t blocked;
	} cases[] = {
		{ "EAPOL runt", { 2, 0, 0 }, eapol_err(nimb::POSIX_EINVAL), 0 },
		{ "body past the frame", eapol(0, identity, 6), eapol_err(nimb::POSIX_EINVAL), 0 },
		{ "EAPOL start", eapol(1, {}), eapol_err(nimb::POSIX_ENOTSUP), 0 },
		// Key frames go to the WPA handler, which wants a whole descriptor
		// and a wireless device.
		{ "EAPOL key runt", eapol(3, { 1, 2, 3 }), nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_wpa, 8), 0 },
		{ "EAPOL key on a wired device", eapol(3, bytes(95, 0)), nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_wpa, 9), 0 },
		{ "EAP runt", eapol(0, { 1, 7, 0 }, -1, 40), eapol_err(nimb::POSIX_EINVAL), 0 },
		{ "identity request, padded", eapol(0, identity, -1, 41), 0, 46080 },
		{ "request cut before its type", eapol(0, { 1, 7, 0, 4 }, -1, 42), eapol_err(nimb::POSIX_EINVAL), 0 },
		{ "MD5 challenge", eapol(0, { 1, 8, 0, 6, 4, 1 }), eapol_err(nimb::POSIX_ENOTSUP), 0 },
		{ "response", eapol(0, { 2, 7, 0, 5, 1 }), eapol_err(nimb::POSIX_ENOTSUP), 0 },
		{ "failure", eapol(0, { 4, 7, 0, 4 }), eapol_err(nimb::POSIX_EPERM), 0 },
	};
	for (const auto& c : cases) {
		recording_device& dev = add_device(1);
		size_t heap = nimb::heap_free_bytes();
		inject(dev, eapol_frame(c.payload));
		EXPECT_EQ(nimb::heap_free_bytes(), heap) << c.what;
		EXPECT_TRUE(counted(dev.netdev, c.rc)) << c.what;
		EXPECT_EQ(block_ticks(dev.netdev), c.blocked) << c.what;
		EXPECT_TRUE(dev.sent.empty()) << c.what;
		nimb::net_device_link_unblock(dev.netdev);
		destroy(dev);
	}
}

TEST_F(link_control, eap_success_lifts_the_identity_block) {
	recording_device& dev = add_device(1);
	inject(dev, eapol_frame(eapol(0, { 1, 1, 0, 5, 1 })));
	ASSERT_EQ(block_ticks(dev.netdev), 46080u);
	// Well within the 46080 ticks, so it is the success packet (code 3) that ends the block and
	// not its timeout.
	advance(10000);
	inject(dev, eapol_frame(eapol(0, { 3, 1, 0, 4 }, -1, 42)));
	EXPECT_FALSE(nimb::netdev_link_blocked(dev.netdev));
	EXPECT_EQ(dev.netdev->rx_stats.bad, 0u);
}

// The loopback test between two test devices joined by a wire that the
// test can break: each frame the sender transmits arrives at the
// receiver's next poll, as the wire delivers it.
struct wire {
	// The wire runs one way. frames counts the transmissions so far; stop_after is the count at
	// which Ctrl-C is pressed, and 0 means never, as the count is compared after it was raised to
	// at least 1. A null damage leaves the frames whole.
	recording_device* receiver = nullptr;
	size_t frames = 0;
	size_t stop_after = 0;
	void (*damage)(bytes& frame, size_t n) = nullptr;
};

// The sender's transmit hook; dev->user must point to the wire. The frame is copied, so damage
// changes what arrives but not the sender's own buffer. Damage sees the count before it is raised,
// hence numbers from 0, the same as the frames carry.
void deliver(recording_device* dev, nimb::io_buffer* iobuf) {
	wire* w = static_cast<wire*>(dev->user);
	auto* data = static_cast<uint8_t*>(iobuf->data);
	bytes frame(data, data + nimb::io_buffer_length(iobuf));
	if (w->damage)
		w->damage(frame, w->frames);
	w->receiver->rx.push_back(frame);
	if (++w->frames == w->stop_after)
		core_test::capture().keys.push_back({ 0, nimb::key_ctrl('C') });
}

class loopback_test : public link_control {
protected:
	void SetUp() override {
		link_control::SetUp();
		nimb::host_clock_read_step(1);
	}
	void TearDown() override {
		// Undone in the reverse order of SetUp, so the clock step does not reach tests outside
		// this fixture.
		nimb::host_clock_read_step(0);
		link_control::TearDown();
	}
	struct pair {
		recording_device* sender;
		recording_device* receiver;
	};
	// The first device transmits into the wire and the second receives from it. Both links are
	// brought up because the test waits for them before it sends. The sender keeps a plain pointer
	// to w, which must live as long as frames are sent.
	pair two_devices(wire& w) {
		recording_device& a = add_device(1);
		recording_device& b = add_device(2);
		nimb::net_device_link_up(a.netdev);
		nimb::net_device_link_up(b.netdev);
		w.receiver = &b;
		a.user = &w;
		a.on_transmit = deliver;
		return { &a, &b };
	}
	// The status text for one device with the given counters. It is compared as part of the whole
	// output, so the spacing counts.
	static std::string status(nimb::net_device* netdev, const char* counts) {
		return std::string(netdev->name) + ": " + netdev->ll_protocol->ntoa(netdev->ll_addr) +
			" using  on  (Ethernet) [open]\n  [Link:up, " + counts + "]\n";
	}
};

TEST_F(loopback_test, numbered_frames_pass_until_interrupted) {
	wire w;
	w.stop_after = 3;
	pair p = two_devices(w);
	ASSERT_EQ(nimb::loopback_test_run(p.sender->netdev, p.receiver->netdev, 2, false), 0);
	// A 2-byte MTU sends 4-byte frames: each the frame's number, big-endian.
	ASSERT_EQ(p.sender->sent.size(), 3u);
	// The counter is a uint8_t because a wider variable in the braces would be a narrowing
	// conversion, which does not compile.
	for (uint8_t n = 0; n < 3; n++) {
		EXPECT_EQ(p.sender->sent[n], ether(mac(2), mac(1), 0x6950, { 0, 0, 0, n }));
	}
	// A frame's number is printed before its arrival is awaited. Frame 2 thus appears in 012 and
	// in TX:3, while the key ends the wait before it is received, leaving RX:2.
	EXPECT_EQ(lines(),
		"Performing loopback test from net0 to net1 with 4 byte MTU\n" +
			status(p.sender->netdev, "TX:0 TXE:0 RX:0 RXE:0") +
			status(p.receiver->netdev, "TX:0 TXE:0 RX:0 RXE:0") + "012\n" +
			status(p.sender->netdev, "TX:3 TXE:0 RX:0 RXE:0") +
			status(p.receiver->netdev, "TX:0 TXE:0 RX:2 RXE:0"));
	// The third frame, still on the wire when the key came, is freed with
	// the device; the test listens no more.
	nimb::net_poll();
	EXPECT_EQ(nimb::loopback_test_dequeue(), nullptr);
	EXPECT_EQ(p.receiver->netdev->rx_stats.bad, 0u);
}

TEST_F(loopback_test, broadcast_frames_carry_a_pseudo_random_pattern) {
	wire w;
	w.stop_after = 2;
	pair p = two_devices(w);
	ASSERT_EQ(nimb::loopback_test_run(p.sender->netdev, p.receiver->netdev, 64, true), 0);
	ASSERT_EQ(p.sender->sent.size(), 2u);
	for (const bytes& frame : p.sender->sent) {
		ASSERT_EQ(frame.size(), 14u + 64u);
		EXPECT_EQ(bytes(frame.begin(), frame.begin() + 6), bytes(6, 0xff));
	}
	// Skips the 14-byte Ethernet header and the 4-byte number. The numbers differ anyway, so
	// comparing them too would hide a pattern that repeats.
	EXPECT_NE(bytes(p.sender->sent[0].begin() + 18, p.sender->sent[0].end()),
		bytes(p.sender->sent[1].begin() + 18, p.sender->sent[1].end()));
	EXPECT_EQ(lines().rfind("Performing broadcast loopback test from net0 to net1 with 64 byte MTU\n", 0), 0u);
}

TEST_F(loopback_test, a_damaged_frame_stops_the_test) {
	// The first case shortens the second frame from 16 bytes of payload to 15. The second flips a
	// bit of the third frame at offset 20, byte 6 of the payload, which lies in the pattern behind
	// the number.
	struct {
		void (*damage)(bytes& frame, size_t n);
		const char* reason;
	} cases[] = {
		{ [](bytes& f, size_t n) { if (n == 1) f.pop_back(); }, "\nLength mismatch: sent 16, received 15\n" },
		{ [](bytes& f, size_t n) { if (n == 2) f[20] ^= 1; }, "\nContent mismatch\n" },
	};
	for (const auto& c : cases) {
		wire w;
		w.damage = c.damage;
		// A test that misses the damage ends at the key and fails below.
		w.stop_after = 10;
		pair p = two_devices(w);
		// Drops the text of the case before, which the search below could otherwise match.
		output().clear();
		// A mismatch ends the run but still returns 0, so the printed reason is what tells it from
		// an interruption.
		ASSERT_EQ(nimb::loopback_test_run(p.sender->netdev, p.receiver->netdev, 16, false), 0);
		EXPECT_NE(lines().find(c.reason), std::string::npos) << lines();
		destroy(*p.receiver);
		destroy(*p.sender);
	}
}

TEST_F(loopback_test, failures_to_start_and_to_send) {
	wire w;
	pair p = two_devices(w);
	// A frame the sender cannot carry stops the test after it has started.
	output().clear();
	ASSERT_EQ(nimb::loopback_test_run(p.sender->netdev, p.receiver->netdev, 1515, false), 0);
	int too_long = nimb::make_error(nimb::POSIX_ERANGE, nimb::FILENO_netdevice);
	// The number 0 comes before the failure because it is printed ahead of the transmission.
	EXPECT_NE(lines().find(std::string("\n0\nFailed to transmit packet: ") + nimb::strerror(too_long) + "\n"),
		std::string::npos) << lines();

	// A receiver whose link is down never starts it: the wait gives up with
	// the link state.
	nimb::net_device_link_down(p.receiver->netdev);
	output().clear();
	int rc = nimb::loopback_test_run(p.sender->netdev, p.receiver->netdev, 64, false);
	EXPECT_EQ(rc, nimb::NETDEV_LINK_DOWN);
	// The opening line is printed after the links are up, so its absence shows that the run ended
	// in the wait.
	EXPECT_EQ(lines().find("Performing"), std::string::npos);
	// Covers both runs: the overlong frame was refused before it reached the transmit hook, and
	// the second run sent nothing.
	EXPECT_EQ(w.frames, 0u);
}

} // namespace

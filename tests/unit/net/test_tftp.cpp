// TFTP, TFTM and MTFTP over the test network device: option negotiation,
// block placement and rollover, server errors, retransmission, fallback.
#include "stack_fixture.h"

#include <string>

#include "core/interface.h"
#include "core/open.h"
#include "core/process.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "net/tftp.h"

using namespace net_test;
using namespace nimb;

namespace {

// Runs the TFTP client between a recording network device and a consumer that stores the file it
// is handed. A test calls start, which opens a URI, lets the timers and the scheduler run and
// notes the client's UDP port; from_server then injects replies to that port, so start has to come
// first. What the client sent is read back from the device through sent and acks, and what it
// delivered from the fixture's file. Loops over cases replace that consumer, initialise its
// interface again and clear the recorded frames before each start, because the port is read from
// the first recorded datagram.
const bytes OUR_IP = ip(192, 0, 2, 2);
const bytes SERVER_IP = ip(192, 0, 2, 1);
constexpr uint16_t SERVER_TID = 3333;

// The consumer: a file growing at absolute offsets.
struct file_sink {
	object_interface xfer;
	// Grows to the highest byte delivered. A gap left by a block that came early reads as zeros
	// until the missing block fills it.
	bytes data;
	// The furthest offset named by an empty delivery, which is how the client announces a file
	// size. A later, smaller seek does not lower it.
	uint64_t largest_seek = 0;
	// The room offered to the client. It caps the block size asked for, so it must be set before
	// the URI is opened.
	size_t window = 4096;
	bool closed = false;
	// Starts at 1 so that a check for 0 cannot pass before the client has closed the interface.
	int rc = 1;
	unsigned int deliveries = 0;
};
// Owns the buffer it is given and frees it whether it held data or was just a seek.
int file_deliver(file_sink* f, io_buffer* iobuf, const transfer_metadata* meta) {
	EXPECT_TRUE(meta->flags & TRANSFER_FLAG_ABSOLUTE);
	size_t len = io_buffer_length(iobuf);
	// An empty buffer moves the position without writing, so it is not counted as a delivery.
	if (len == 0) {
		f->largest_seek = std::max<uint64_t>(f->largest_seek, meta->offset);
	} else {
		f->deliveries++;
		// Grow, never shrink: if block 2 comes first, 512 bytes at offset 512 make the file 1024
		// long, and block 1 then fills the front without cutting the tail.
		if (f->data.size() < meta->offset + len)
			f->data.resize(meta->offset + len);
		std::memcpy(&f->data[meta->offset], iobuf->data, len);
	}
	io_buffer_free(iobuf);
	return 0;
}
size_t file_window(file_sink* f) { return f->window; }
// The result is stored before the shutdown, so it is in place whatever the shutdown sets off.
void file_close(file_sink* f, int rc) {
	f->closed = true;
	f->rc = rc;
	interface_shutdown(&f->xfer, rc);
}
constexpr interface_operation file_ops[] = {
	INTF_OP(transfer_deliver, file_sink, file_deliver),
	INTF_OP(transfer_window, file_sink, file_window),
	INTF_OP(interface_close, file_sink, file_close),
};
constexpr interface_descriptor file_desc = INTF_DESC(file_sink, xfer, file_ops);

// No terminator is added; callers that build option strings push the zero byte themselves.
bytes str(const std::string& s) { return bytes(s.begin(), s.end()); }

// The length field counts the 8-byte header too: a payload of 100 bytes gives 108.
bytes udp(uint16_t sport, uint16_t dport, const bytes& payload) {
	bytes u(8, 0);
	put16(u, 0, sport);
	put16(u, 2, dport);
	put16(u, 4, static_cast<uint16_t>(8 + payload.size()));
	u.insert(u.end(), payload.begin(), payload.end());
	return u; // checksum 0: none
}

// Opcode 3, then the block number in network order. The number is 16 bits, so callers with longer
// files truncate it themselves.
bytes data_packet(uint16_t block, const bytes& payload) {
	bytes p = { 0, 3, 0, 0 };
	put16(p, 2, block);
	p.insert(p.end(), payload.begin(), payload.end());
	return p;
}

// The byte depends on the absolute offset, so a misplaced block shows. The shifted term is needed
// because 512 * 7 is a multiple of 256: without it all 512-byte blocks would be alike. With it
// offset 0 gives 0 and offset 512 gives 3585 & 0xff = 1.
bytes pattern(size_t offset, size_t len) {
	bytes b(len);
	for (size_t i = 0; i < len; i++)
		b[i] = static_cast<uint8_t>((offset + i) * 7 + ((offset + i) >> 9));
	return b;
}

// A sent datagram taken apart, with the ports in host order and the payload without its UDP
// header.
struct sent_udp {
	uint16_t sport;
	uint16_t dport;
	bytes dest;
	bytes payload;
};

class tftp_test : public stack_fixture {
protected:
	void SetUp() override {
		stack_fixture::SetUp();
		// The netmask puts the server on the same /24 network as the client, so no router is
		// needed to reach it.
		dev = &add_host(SERVER_IP);
		configure(dev->netdev, "netmask", "255.255.255.0");
		interface_init(&file.xfer, &file_desc, nullptr);
	}
	void TearDown() override {
		// A test that closed the interface itself sets closed by hand, or the request would be
		// closed a second time here.
		if (!file.closed)
			interface_close(&file.xfer, 0);
		// Work still queued runs while the fixture's device and consumer exist.
		settle();
		stack_fixture::TearDown();
	}

	// Resolving a name takes scheduler steps and the first request leaves on a timer expiry, so
	// the two are run in turn. The clock is not moved here: a retransmission needs advance.
	static void settle() {
		for (int i = 0; i < 16; i++) {
			scheduler_step();
			retry_timers_poll();
		}
	}
	void open(const char* text) {
		ASSERT_EQ(transfer_open_uri_string(&file.xfer, text), 0);
		settle();
	}
	// Decodes the recorded frames afresh at each call. The offsets assume 14 bytes of Ethernet and
	// an IPv4 header without options: protocol at 14 + 9 = 23, destination at 14 + 16 = 30, ports
	// at 34 and 36, payload at 42. ARP and other traffic is passed over.
	std::vector<sent_udp> sent() const {
		std::vector<sent_udp> out;
		for (const bytes& f : dev->sent) {
			if (f.size() < 42 || get16(f, 12) != 0x0800 || f[23] != 17)
				continue;
			out.push_back({ get16(f, 34), get16(f, 36), bytes(f.begin() + 30, f.begin() + 34),
					bytes(f.begin() + 42, f.end()) });
		}
		return out;
	}
	// Right only while the first recorded datagram belongs to the current request. With nothing
	// sent the test fails and 0 is returned instead of reading an empty list.
	uint16_t our_port() const {
		auto s = sent();
		EXPECT_FALSE(s.empty());
		return s.empty() ? 0 : s[0].sport;
	}
	// By default the reply comes from SERVER_TID, not port 69: a TFTP server answers from a port
	// of its own choice. Tests pass another port or host to play a stranger.
	void from_server(const bytes& payload, uint16_t sport = SERVER_TID, const bytes& host = SERVER_IP) {
		inject(*dev, ether(mac(1), mac(9), 0x0800, ipv4_packet({ host, OUR_IP, 17 }, udp(sport, port, payload))));
	}
	// The block number of every acknowledgement sent, in order.
	std::vector<unsigned int> acks() const {
		std::vector<unsigned int> out;
		// An acknowledgement is four bytes, opcode and block, which keeps requests and error
		// packets out of the list.
		for (const auto& s : sent())
			if (s.payload.size() == 4 && s.payload[1] == TFTP_ACK)
				out.push_back(get16(s.payload, 2));
		return out;
	}
	void start(const char* text) {
		open(text);
		port = our_port();
	}

	recording_device* dev = nullptr;
	file_sink file;
	uint16_t port = 0;
};

// Follows one transfer from the request to the last block: 3000 bytes in blocks of 1024 are 1024 +
// 1024 + 952, and the short third block ends it.
TEST_F(tftp_test, read_request_asks_for_sizes_and_the_answer_sets_them) {
	start("tftp://192.0.2.1/dir/boot.img");
	auto s = sent();
	ASSERT_EQ(s.size(), 1u);
	EXPECT_EQ(s[0].dport, 69);
	EXPECT_EQ(s[0].dest, SERVER_IP);
	// Opcode 1, then zero-terminated strings. The whole packet is compared, so the order of the
	// options counts as well.
	bytes rrq = { 0, 1 };
	for (const char* part : { "dir/boot.img", "octet", "blksize", "1432", "tsize", "0" }) {
		bytes b = str(part);
		rrq.insert(rrq.end(), b.begin(), b.end());
		rrq.push_back(0);
	}
	EXPECT_EQ(s[0].payload, rrq);

	// The answer spells a name in another case and adds an unknown option; the first must be
	// understood and the second skipped.
	bytes oack = { 0, 6 };
	for (const char* part : { "BlkSize", "1024", "unknown", "x", "tsize", "3000" }) {
		bytes b = str(part);
		oack.insert(oack.end(), b.begin(), b.end());
		oack.push_back(0);
	}
	from_server(oack);
	// The announced size reaches the consumer as a seek, before any data.
	EXPECT_EQ(file.largest_seek, 3000u);
	// The window the client reports is now the agreed block size, not the 1432 it asked for.
	EXPECT_EQ(transfer_window(&file.xfer), 1024u);
	// Options are confirmed by acknowledging block 0, which tells the server to start with block
	// 1.
	ASSERT_EQ(acks(), (std::vector<unsigned int>{ 0 }));
	EXPECT_EQ(sent().back().dport, SERVER_TID);

	from_server(data_packet(1, pattern(0, 1024)));
	from_server(data_packet(2, pattern(1024, 1024)));
	EXPECT_FALSE(file.closed);
	from_server(data_packet(3, pattern(2048, 952)));
	EXPECT_TRUE(file.closed);
	EXPECT_EQ(file.rc, 0);
	EXPECT_EQ(file.data, pattern(0, 3000));
	EXPECT_EQ(acks(), (std::vector<unsigned int>{ 0, 1, 2, 3 }));
}

// Without an option answer the block size is 512. The file is 1024 bytes, an exact multiple, so
// nothing but an empty third block can mark its end.
TEST_F(tftp_test, one_full_block_ends_with_the_empty_block_and_blocks_may_come_out_of_order) {
	start("tftp://192.0.2.1/a");
	// The server ignores the options and sends data at once.
	from_server(data_packet(2, pattern(512, 512)));
	// Block 2 alone leaves the run at 0; block 1 joins the two, so the acknowledgement jumps from
	// 0 to 2.
	from_server(data_packet(1, pattern(0, 512)));
	EXPECT_FALSE(file.closed);
	from_server(data_packet(3, {}));
	EXPECT_TRUE(file.closed);
	EXPECT_EQ(file.rc, 0);
	EXPECT_EQ(file.data, pattern(0, 1024));
	// An acknowledgement names the end of the contiguous run.
	EXPECT_EQ(acks(), (std::vector<unsigned int>{ 0, 2, 3 }));
}

// Block numbers have 16 bits, so block 65536 travels as 0 and block 65537 as 1; the client has to
// work out the true position from what it already holds.
TEST_F(tftp_test, block_numbers_roll_over_past_65535) {
	start("tftp://192.0.2.1/big");
	constexpr size_t BS = 8;
	// The smallest block size passes the 16-bit limit with a file of 65536 * 8 + 3 = 524291 bytes;
	// at 512 it would take over 32 MiB.
	from_server({ 0, 6, 'b', 'l', 'k', 's', 'i', 'z', 'e', 0, '8', 0 });
	constexpr unsigned int BLOCKS = 65537; // the last one short
	for (unsigned int i = 0; i < BLOCKS; i++) {
		if (i == 65535) {
			// The acknowledgement of block 65535 went astray: the server
			// sends it again; it must not land a window ahead.
			from_server(data_packet(65535, pattern(65534 * BS, BS)));
			ASSERT_EQ(get16(sent().back().payload, 2), 65535);
		}
		size_t len = i + 1 == BLOCKS ? 3 : BS;
		from_server(data_packet(static_cast<uint16_t>(i + 1), pattern(i * BS, len)));
		// Reading the sent datagrams copies them all, so the list is kept short. The client's port
		// was stored by start and is not lost.
		if (dev->sent.size() > 64)
			dev->sent.clear();
	}
	EXPECT_TRUE(file.closed);
	EXPECT_EQ(file.rc, 0);
	EXPECT_EQ(file.data.size(), 65536 * BS + 3);
	EXPECT_TRUE(file.data == pattern(0, 65536 * BS + 3));
	EXPECT_EQ(get16(sent().back().payload, 2), 1); // 65537 & 0xffff
}

TEST_F(tftp_test, zero_block_number_in_the_first_window_and_oversized_blocks_end_the_request) {
	// In turn: block 0 before anything was received, 513 bytes where 512 is the limit, and a data
	// packet too short to hold its block number.
	for (bytes packet : { data_packet(0, { 1 }), data_packet(1, pattern(0, 513)), bytes{ 0, 3, 0 } }) {
		// Assigning a fresh consumer overwrites its interface as well, so the interface must be
		// initialised again before the next open.
		file = file_sink{};
		interface_init(&file.xfer, &file_desc, nullptr);
		dev->sent.clear();
		start("tftp://192.0.2.1/f");
		from_server(packet);
		EXPECT_TRUE(file.closed);
		EXPECT_TRUE(error_is(file.rc, POSIX_EINVAL)) << file.rc;
		settle();
	}
}

TEST_F(tftp_test, server_errors_end_the_request_with_their_meaning) {
	// Codes 1, 2 and 4 have error numbers of their own; 3 and 0 stand for the rest, which share
	// ENOTSUP.
	struct {
		uint16_t code;
		uint32_t posix;
	} cases[] = { { 1, POSIX_ENOENT }, { 2, POSIX_EACCES }, { 4, POSIX_ENOTTY }, { 3, POSIX_ENOTSUP }, { 0, POSIX_ENOTSUP } };
	for (const auto& c : cases) {
		file = file_sink{};
		interface_init(&file.xfer, &file_desc, nullptr);
		dev->sent.clear();
		start("tftp://192.0.2.1/f");
		// Too short to carry a code: dropped.
		from_server({ 0, 5, 0 });
		EXPECT_FALSE(file.closed);
		bytes err = { 0, 5, 0, 0, 'n', 'o', 0 };
		put16(err, 2, c.code);
		from_server(err);
		EXPECT_TRUE(file.closed);
		EXPECT_TRUE(error_is(file.rc, c.posix)) << c.code << " " << file.rc;
		settle();
	}
}

TEST_F(tftp_test, bad_option_values_end_the_request) {
	// In turn: trailing text after a number, an empty size, a multicast value without commas, one
	// with a single comma, a master flag that is no number, an address with three parts, and a
	// port above 65535.
	const char* cases[][2] = { { "blksize", "12x" }, { "tsize", "" }, { "multicast", "1.2.3.4" },
				   { "multicast", "1.2.3.4,1758" }, { "multicast", ",,x" }, { "multicast", "1.2.3,1,1" },
				   { "multicast", "239.1.1.1,70000,1" } };
	for (const auto& c : cases) {
		file = file_sink{};
		interface_init(&file.xfer, &file_desc, nullptr);
		dev->sent.clear();
		start("tftm://192.0.2.1/f");
		bytes oack = { 0, 6 };
		for (const char* part : c) {
			bytes b = str(part);
			oack.insert(oack.end(), b.begin(), b.end());
			oack.push_back(0);
		}
		from_server(oack);
		EXPECT_TRUE(file.closed) << c[0] << "=" << c[1];
		EXPECT_TRUE(error_is(file.rc, POSIX_EINVAL)) << c[0] << "=" << c[1];
		settle();
	}
}

TEST_F(tftp_test, an_option_cut_off_at_the_end_of_the_packet_is_ignored) {
	start("tftp://192.0.2.1/f");
	// "tsize" is complete; the value of "blksize" runs to the packet's end.
	from_server({ 0, 6, 't', 's', 'i', 'z', 'e', 0, '9', 0, 'b', 'l', 'k', 's', 'i', 'z', 'e', 0, '6', '4' });
	// The broken tail does not undo the option before it: the size is 9, while the block size
	// stays at 512, so nine bytes are a short block and end the file.
	EXPECT_FALSE(file.closed);
	EXPECT_EQ(file.largest_seek, 9u);
	EXPECT_EQ(transfer_window(&file.xfer), 512u);
	EXPECT_EQ(acks(), (std::vector<unsigned int>{ 0 }));
	from_server(data_packet(1, pattern(0, 9)));
	EXPECT_TRUE(file.closed);
	EXPECT_EQ(file.rc, 0);
	EXPECT_EQ(file.data, pattern(0, 9));
}

// The first block fixes the server's port as SERVER_TID. The 100-byte block from the next port
// would otherwise have ended the file.
TEST_F(tftp_test, packets_from_another_port_are_ignored_and_an_abort_tells_the_server) {
	start("tftp://192.0.2.1/f");
	from_server(data_packet(1, pattern(0, 512)));
	from_server(data_packet(2, pattern(0, 100)), SERVER_TID + 1);
	EXPECT_FALSE(file.closed);
	EXPECT_EQ(file.deliveries, 1u);

	interface_close(&file.xfer, make_error(POSIX_ECANCELED, 0));
	// The test closed the request from the consumer's side, so the flag is set here to keep
	// TearDown from doing it again.
	file.closed = true;
	auto last = sent().back();
	EXPECT_EQ(last.dport, SERVER_TID);
	// Opcode 5 with code 0, then the message and its terminator.
	bytes expect = { 0, 5, 0, 0 };
	bytes text = str("TFTP Aborted");
	expect.insert(expect.end(), text.begin(), text.end());
	expect.push_back(0);
	EXPECT_EQ(last.payload, expect);
}

// Takes names and values in turn and ends each with a zero byte, after opcode 6.
bytes oack_of(std::initializer_list<const char*> parts) {
	bytes oack = { 0, 6 };
	for (const char* part : parts) {
		bytes b = str(part);
		oack.insert(oack.end(), b.begin(), b.end());
		oack.push_back(0);
	}
	return oack;
}

// The server's address is known from the request, but its port only from its first valid answer;
// both are then required.
TEST_F(tftp_test, only_the_server_asked_may_answer_and_only_from_its_first_port) {
	start("tftp://192.0.2.1/f");
	const bytes other = ip(192, 0, 2, 66);
	// Another host first, even from the server's own port: not the peer.
	from_server(data_packet(1, bytes(512, 0xee)), 69, other);
	from_server(oack_of({ "tsize", "99999" }), SERVER_TID, other);
	EXPECT_FALSE(file.closed);
	EXPECT_EQ(file.deliveries, 0u);
	EXPECT_EQ(file.largest_seek, 0u);
	// A stranger gets no acknowledgement, and its packet must not fix the port either, or the real
	// server would be shut out below.
	EXPECT_TRUE(acks().empty());

	from_server(data_packet(1, pattern(0, 512)));
	// Each stray is a short block 2; taking one would end the file at 612 bytes with the wrong
	// contents.
	from_server(data_packet(2, bytes(100, 0xee)), SERVER_TID, other);
	from_server(data_packet(2, bytes(100, 0xee)), SERVER_TID + 1);
	EXPECT_EQ(file.deliveries, 1u);
	from_server(data_packet(2, pattern(512, 100)));
	EXPECT_TRUE(file.closed);
	EXPECT_EQ(file.rc, 0);
	EXPECT_EQ(file.data, pattern(0, 612));
}

// The size asked is the smaller of 1432 and the consumer's window: with 4096 the answer may go up
// to 1432, with 1024 only up to 1024. The last case is 2^32 + 8, which would pass as 8 if cut to
// 32 bits.
TEST_F(tftp_test, a_block_size_outside_eight_to_the_size_asked_fails_the_transfer) {
	struct {
		size_t window;
		const char* blksize;
		bool ok;
	} cases[] = { { 4096, "0", false },    { 4096, "7", false },   { 4096, "8", true },
		      { 4096, "1432", true }, { 4096, "1433", false }, { 1024, "1025", false },
		      { 1024, "1024", true }, { 4096, "4294967304", false } };
	for (const auto& c : cases) {
		file = file_sink{};
		// Set before start, since the window is read when the request is built.
		file.window = c.window;
		interface_init(&file.xfer, &file_desc, nullptr);
		dev->sent.clear();
		start("tftp://192.0.2.1/f");
		from_server(oack_of({ "blksize", c.blksize }));
		EXPECT_EQ(file.closed, !c.ok) << c.window << " " << c.blksize;
		if (c.ok)
			EXPECT_EQ(acks(), (std::vector<unsigned int>{ 0 })) << c.blksize;
		else
			EXPECT_TRUE(error_is(file.rc, POSIX_EINVAL)) << c.blksize << " " << file.rc;
		// An accepted size leaves the request open; it is ended here before the consumer is
		// replaced.
		if (!file.closed)
			interface_close(&file.xfer, 0);
		file.closed = true;
		settle();
	}
}

// A late option answer must change neither the block size nor the position, or the blocks already
// placed would no longer fit their numbers.
TEST_F(tftp_test, options_once_data_has_started_are_ignored) {
	start("tftp://192.0.2.1/f");
	from_server(oack_of({ "blksize", "1024" }));
	from_server(data_packet(1, pattern(0, 1024)));
	size_t sent_before = sent().size();
	from_server(oack_of({ "blksize", "8", "tsize", "5000000" }));
	EXPECT_FALSE(file.closed);
	// Unlike a repeat before the data, this one is not even acknowledged.
	EXPECT_EQ(sent().size(), sent_before);
	EXPECT_EQ(transfer_window(&file.xfer), 1024u);
	EXPECT_EQ(file.largest_seek, 1024u);
	from_server(data_packet(2, pattern(1024, 10)));
	EXPECT_TRUE(file.closed);
	EXPECT_EQ(file.rc, 0);
	EXPECT_EQ(file.data, pattern(0, 1034));
}

// The first answer means ten blocks of 1432, the second eleven of 8. A repeat suggests that the
// acknowledgement was lost, so block 0 is acknowledged again while the first values stay.
TEST_F(tftp_test, options_are_taken_once_and_a_repeat_only_asks_again_for_block_zero) {
	start("tftp://192.0.2.1/f");
	from_server(oack_of({ "blksize", "1432", "tsize", "14320" }));
	from_server(oack_of({ "blksize", "8", "tsize", "88" }));
	EXPECT_FALSE(file.closed);
	EXPECT_EQ(transfer_window(&file.xfer), 1432u);
	EXPECT_EQ(acks(), (std::vector<unsigned int>{ 0, 0 }));
	// A block of the second size is a short block of the first: a file
	// ending far short of the size announced.
	from_server(data_packet(1, pattern(0, 8)));
	EXPECT_TRUE(file.closed);
	EXPECT_EQ(file.rc, make_error(POSIX_EINVAL, FILENO_tftp));
}

TEST_F(tftp_test, no_block_past_the_short_block_that_ends_the_file_nor_an_end_short_of_known_data) {
	// Each pair is a block number and its length, sent in this order. In the first case block 2
	// ends the file at 612 and block 3 lies past it; in the third the end moves from 1124 to 562;
	// in the last 1124 falls short of 1500.
	struct {
		const char* name;
		const char* tsize;
		std::vector<std::pair<uint16_t, size_t>> blocks;
	} cases[] = {
		{ "a block after the end", nullptr, { { 2, 100 }, { 3, 512 } } },
		{ "an end before a block already placed", nullptr, { { 3, 512 }, { 1, 100 } } },
		{ "two different ends", nullptr, { { 3, 100 }, { 2, 50 } } },
		{ "an end short of the size announced", "1500", { { 1, 512 }, { 2, 512 }, { 3, 100 } } },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.name);
		file = file_sink{};
		interface_init(&file.xfer, &file_desc, nullptr);
		dev->sent.clear();
		start("tftp://192.0.2.1/f");
		if (c.tsize)
			from_server(oack_of({ "blksize", "512", "tsize", c.tsize }));
		for (auto& [block, len] : c.blocks)
			from_server(data_packet(block, pattern((block - 1) * 512u, len)));
		EXPECT_TRUE(file.closed);
		EXPECT_EQ(file.rc, make_error(POSIX_EINVAL, FILENO_tftp));
		settle();
	}
	// A repeated end block is still the same end.
	file = file_sink{};
	interface_init(&file.xfer, &file_desc, nullptr);
	dev->sent.clear();
	start("tftp://192.0.2.1/f");
	from_server(data_packet(2, pattern(512, 10)));
	from_server(data_packet(2, pattern(512, 10)));
	// The end is known but block 1 is missing, so the transfer waits; it then completes at 512 +
	// 10 = 522 bytes.
	EXPECT_FALSE(file.closed);
	from_server(data_packet(1, pattern(0, 512)));
	EXPECT_TRUE(file.closed);
	EXPECT_EQ(file.rc, 0);
	EXPECT_EQ(file.data, pattern(0, 522));
}

TEST_F(tftp_test, a_name_that_does_not_resolve_ends_the_download_with_the_resolver_reason) {
	// Opened directly, since start expects a datagram to read the port from. The open succeeds
	// because the name is looked up later; the failure arrives through the close.
	ASSERT_EQ(transfer_open_uri_string(&file.xfer, "tftp://nosuch.test/f"), 0);
	settle();
	// No name server is configured here: the resolver's own reason.
	EXPECT_TRUE(file.closed);
	EXPECT_TRUE(error_is(file.rc, POSIX_ENXIO)) << std::hex << file.rc;
	EXPECT_TRUE(sent().empty());
}

TEST_F(tftp_test, a_file_past_four_gibibytes_fails_instead_of_wrapping) {
	// The first size is 2^32 + 1, which would wrap to 1 in 32 bits.
	for (const char* tsize : { "4294967297", "99999999999" }) {
		file = file_sink{};
		interface_init(&file.xfer, &file_desc, nullptr);
		dev->sent.clear();
		start("tftp://192.0.2.1/f");
		from_server(oack_of({ "tsize", tsize }));
		EXPECT_TRUE(file.closed) << tsize;
		EXPECT_TRUE(error_is(file.rc, POSIX_EOVERFLOW)) << tsize << " " << file.rc;
		settle();
	}
	// Exactly 4 GiB still fits.
	file = file_sink{};
	interface_init(&file.xfer, &file_desc, nullptr);
	dev->sent.clear();
	start("tftp://192.0.2.1/f");
	from_server(oack_of({ "blksize", "1432", "tsize", "4294967296" }));
	EXPECT_FALSE(file.closed);
	EXPECT_EQ(file.largest_seek, 4294967296u);
}

TEST_F(tftp_test, unanswered_read_requests_are_repeated_until_the_timer_gives_up) {
	start("tftp://192.0.2.1/f");
	// The bound keeps a client that never gives up from hanging the test.
	for (int i = 0; i < 40 && !file.closed; i++)
		advance(2048);
	EXPECT_TRUE(file.closed);
	EXPECT_TRUE(error_is(file.rc, POSIX_ETIMEDOUT)) << file.rc;
	auto s = sent();
	EXPECT_GT(s.size(), 3u);
	for (const auto& p : s)
		EXPECT_EQ(get16(p.payload, 0), TFTP_RRQ);
}

// The master flag 0 tells this client that another one acknowledges; the empty address and port
// fields are allowed.
TEST_F(tftp_test, tftm_listener_told_it_is_not_the_master_stays_silent) {
	start("tftm://192.0.2.1/f");
	const bytes rrq = sent()[0].payload;
	// The request ends with the multicast option and an empty value, hence two zero bytes.
	bytes tail = { 'm', 'u', 'l', 't', 'i', 'c', 'a', 's', 't', 0, 0 };
	ASSERT_GE(rrq.size(), tail.size());
	EXPECT_EQ(bytes(rrq.end() - static_cast<long>(tail.size()), rrq.end()), tail);

	bytes oack = { 0, 6 };
	bytes b = str("multicast");
	oack.insert(oack.end(), b.begin(), b.end());
	oack.insert(oack.end(), { 0, ',', ',', '0', 0 });
	from_server(oack);
	EXPECT_FALSE(file.closed);
	EXPECT_TRUE(acks().empty());
}

TEST_F(tftp_test, tftm_joins_the_group_it_is_given_and_only_the_master_acknowledges) {
	// The same transfer as master and as plain listener: both must receive the file, but the
	// listener sends no acknowledgement.
	for (char master : { '1', '0' }) {
		file = file_sink{};
		interface_init(&file.xfer, &file_desc, nullptr);
		dev->sent.clear();
		start("tftm://192.0.2.1/f");
		bytes oack = { 0, 6 };
		bytes b = str("multicast");
		oack.insert(oack.end(), b.begin(), b.end());
		oack.push_back(0);
		b = str("239.1.2.3,1758,");
		oack.insert(oack.end(), b.begin(), b.end());
		oack.push_back(static_cast<uint8_t>(master));
		oack.push_back(0);
		from_server(oack);
		ASSERT_FALSE(file.closed);
		// The data comes to the group, not to this client's port.
		const bytes group = ip(239, 1, 2, 3);
		inject(*dev, ether({ 0x01, 0x00, 0x5e, 0x01, 0x02, 0x03 }, mac(9), 0x0800,
				   ipv4_packet({ SERVER_IP, group, 17 }, udp(SERVER_TID, 1758, data_packet(1, pattern(0, 100))))));
		EXPECT_TRUE(file.closed) << master;
		EXPECT_EQ(file.rc, 0);
		EXPECT_EQ(file.data, pattern(0, 100));
		if (master == '1')
			EXPECT_EQ(acks(), (std::vector<unsigned int>{ 0, 1 }));
		else
			EXPECT_TRUE(acks().empty());
		settle();
	}
}

TEST_F(tftp_test, mtftp_falls_back_to_plain_tftp_after_the_fourth_time_out) {
	start("mtftp://192.0.2.1/f");
	auto first = sent();
	ASSERT_EQ(first.size(), 1u);
	EXPECT_EQ(first[0].dport, 1759);
	// The request to the multicast server carries no options at all, unlike the one sent after the
	// fallback.
	bytes plain = { 0, 1, 'f', 0, 'o', 'c', 't', 'e', 't', 0 };
	EXPECT_EQ(first[0].payload, plain);

	// Stops at the first datagram to port 69; settle lets the steps queued by the expiry run
	// before looking.
	for (int i = 0; i < 40; i++) {
		advance(1024);
		settle();
		auto s = sent();
		if (s.back().dport == 69)
			break;
	}
	auto s = sent();
	ASSERT_EQ(s.back().dport, 69);
	unsigned int to_mtftp = 0;
	for (const auto& p : s)
		to_mtftp += p.dport == 1759;
	// The first read request goes out at the first expiry, which counts.
	EXPECT_EQ(to_mtftp, 3u);
	const bytes& rrq = s.back().payload;
	bytes sizes = { 't', 's', 'i', 'z', 'e', 0, '0', 0 };
	EXPECT_EQ(bytes(rrq.end() - 8, rrq.end()), sizes);

	// The fallback request may come from another port than the first one, so replies go to the
	// port of the newest datagram.
	port = s.back().sport;
	from_server(data_packet(1, pattern(0, 10)));
	EXPECT_TRUE(file.closed);
	EXPECT_EQ(file.rc, 0);
	EXPECT_EQ(file.data, pattern(0, 10));
}

// Polling the timers without a scheduler step holds the name's answer back. Ten expiries would be
// more than enough for the fallback if they counted.
TEST_F(tftp_test, mtftp_counts_no_time_out_while_its_server_name_resolves) {
	ASSERT_EQ(transfer_open_uri_string(&file.xfer, "mtftp://192.0.2.1/f"), 0);
	// The timer runs out again and again before the name's answer comes
	// on the next scheduler step.
	for (int i = 0; i < 10; i++)
		retry_timers_poll();
	EXPECT_TRUE(sent().empty());
	settle();
	auto s = sent();
	ASSERT_FALSE(s.empty());
	EXPECT_EQ(s[0].dport, 1759) << "fell back to plain TFTP before asking the group's server";
}

TEST_F(tftp_test, next_server_sets_the_working_uri_once_per_address) {
	const setting* s = setting_find_by_name("next-server");
	ASSERT_NE(s, nullptr);
	// The applicator remembers the last address it applied, in this
	// process: another one first, so that this test's address is new.
	ASSERT_EQ(settings_store_formatted(netdev_settings_block(dev->netdev), s, "192.0.2.8"), 0);
	ASSERT_EQ(settings_store_formatted(netdev_settings_block(dev->netdev), s, "192.0.2.7"), 0);
	ASSERT_NE(cwuri, nullptr);
	char text[64];
	uri_format(cwuri, text, sizeof(text));
	EXPECT_STREQ(text, "tftp://192.0.2.7/");

	// The same address again leaves a working URI set since alone.
	uri* other = uri_parse("http://example.org/x/");
	ASSERT_NE(other, nullptr);
	// The test drops its own reference once the working URI is set.
	cwuri_set(other);
	uri_put(other);
	ASSERT_EQ(settings_store_formatted(netdev_settings_block(dev->netdev), s, "192.0.2.7"), 0);
	uri_format(cwuri, text, sizeof(text));
	EXPECT_STREQ(text, "http://example.org/x/");
	// The applicator remembers the last address for the whole process:
	// another one leaves it ready for this test to run again.
	ASSERT_EQ(settings_store_formatted(netdev_settings_block(dev->netdev), s, "192.0.2.8"), 0);
	// The working URI is global, so it is cleared for the tests that follow.
	cwuri_set(nullptr);
}

} // namespace

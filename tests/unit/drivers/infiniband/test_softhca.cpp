// The software InfiniBand adapter: what it puts on the wire, what it lets
// through from the wire, and the port states the subnet manager sets.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "core/heap.h"
#include "drivers/infiniband/softhca.h"
#include "net/infiniband/ib_headers.h"
#include "net/infiniband/ib_mad.h"
#include "net/infiniband/ipoib.h"
#include "net/netdevice.h"

namespace {

using bytes = std::vector<uint8_t>;

// Drives the software InfiniBand adapter through a transport that records outgoing packets in
// memory, and feeds hand-built packets in through softhca_receive(). Sends and deliveries complete
// when ib_eq_poll() runs, so a test acts, polls, then looks at the shared records wire, deliveries
// and sends_done, which SetUp clears. The first fixture opens a port with a datagram queue pair;
// the second derives from it and adds a connected one for ordered sends, RDMA writes and RDMA
// reads. Buffers come from the driver heap, and the teardown checks that its free size is back
// where it began.
std::vector<bytes> wire;
// The packet is copied, so the record does not depend on the sender's buffer after the call
// returns.
int wire_transmit(nimb::ib_port*, const void* data, size_t len) {
	auto* d = static_cast<const uint8_t*>(data);
	wire.emplace_back(d, d + len);
	return 0;
}
// Nothing arrives by itself here; tests hand packets to the adapter directly.
void wire_poll(nimb::ib_port*) {}
constexpr nimb::softhca_transport transport = { wire_transmit, wire_poll };

struct received {
	bytes payload;
	unsigned long source_qpn;
	uint32_t source_lid;
};
std::vector<received> deliveries;
int sends_done;

// The first handler completes sends and the second receives. Both own the buffer they are given
// and must free it, or the heap check in TearDown fails.
constexpr nimb::ib_cqueue_handlers handlers = {
	[](nimb::ib_port*, nimb::ib_qpair*, nimb::io_buffer* iobuf, int) {
		sends_done++;
		nimb::io_buffer_free(iobuf);
	},
	[](nimb::ib_port*, nimb::ib_qpair*, const nimb::ib_path_address*, const nimb::ib_path_address* source,
		nimb::io_buffer* iobuf, int rc) {
		// Buffers that come back with an error are freed without being recorded, so deliveries
		// holds successful receives alone.
		if (rc == 0) {
			auto* d = static_cast<uint8_t*>(iobuf->data);
			deliveries.push_back({ bytes(d, d + nimb::io_buffer_length(iobuf)), source->qpn, source->lid });
		}
		nimb::io_buffer_free(iobuf);
	},
};
constexpr nimb::ib_qpair_handlers qp_handlers = { nimb::io_buffer_alloc };

class softhca : public ::testing::Test {
protected:
	void SetUp() override {
		// Measured before the adapter allocates anything, as the mark TearDown compares with.
		heap_before = nimb::heap_free_bytes();
		wire.clear();
		deliveries.clear();
		sends_done = 0;
		const uint8_t guid[8] = { 0x02, 0x4e, 0x49, 0xff, 0xfe, 0, 0, 1 };
		port = nimb::softhca_alloc(&transport, nullptr, guid);
		ASSERT_NE(port, nullptr);
		ASSERT_EQ(nimb::ib_port_register(port), 0);
		ASSERT_EQ(nimb::ib_port_open(port), 0);
		// No subnet manager assigns an address here, so the test does; packet() and from_peer()
		// send to this LID.
		port->lid = 2;
		// One completion queue of eight entries serves both directions and is shared with the
		// connected queue pair of the derived fixture.
		ASSERT_EQ(nimb::ib_cq_create(port, 8, &handlers, &cq), 0);
		ASSERT_EQ(nimb::ib_qp_create(port, nimb::IB_QPT_UD, 2, cq, 2, cq, &qp_handlers, "test", &qp), 0);
		qp->qkey = 0x1234;
		// Posts the first receive buffers, without which an accepted packet would have nowhere to
		// go.
		nimb::ib_qp_replenish_recv(port, qp);
	}
	void TearDown() override {
		// Taken down in reverse order of creation: the queue pair refers to the completion queue,
		// and both belong to the port.
		nimb::ib_qp_destroy(port, qp);
		nimb::ib_cq_destroy(port, cq);
		nimb::ib_port_close(port);
		nimb::softhca_free(port);
		wire.clear();
		EXPECT_EQ(nimb::heap_free_bytes(), heap_before);
	}
	// A datagram to our queue pair from QPN 0x77 at LID 9.
	bytes packet(const bytes& payload, uint32_t qkey, uint16_t pkey) {
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(nimb::IB_MAX_HEADER_SIZE + payload.size() + 16);
		// Leaves room in front of the payload, because the headers are pushed on afterwards.
		nimb::io_buffer_reserve(iobuf, nimb::IB_MAX_HEADER_SIZE);
		std::memcpy(nimb::io_buffer_put(iobuf, payload.size()), payload.data(), payload.size());
		nimb::ib_qpair sender{};
		sender.ext_qpn = 0x77;
		nimb::ib_path_address dest{};
		dest.qpn = qp->qpn;
		dest.qkey = qkey;
		dest.lid = 2;
		// ib_headers_push() takes the source LID and the P_Key from the port, so the port briefly
		// plays the sender and gets its own values back afterwards.
		uint16_t own_lid = port->lid, own_pkey = port->pkey;
		port->lid = 9;
		port->pkey = pkey;
		EXPECT_EQ(nimb::ib_headers_push(port, iobuf, &sender, payload.size(), &dest), 0);
		port->lid = own_lid;
		port->pkey = own_pkey;
		auto* d = static_cast<uint8_t*>(iobuf->data);
		bytes out(d, d + nimb::io_buffer_length(iobuf));
		nimb::io_buffer_free(iobuf);
		// Adds the padding to a multiple of four, then 4 bytes for the invariant CRC and 2 for the
		// variant one. Five payload bytes get 3 pad bytes, since -5 & 3 = 3.
		out.resize(out.size() + (-payload.size() & 3) + 6, 0);
		return out;
	}
	// Route header, base transport header and datagram header, 28 bytes together.
	size_t headers() const { return 8 + 12 + 8; }

	nimb::ib_port* port = nullptr;
	nimb::ib_cqueue* cq = nullptr;
	nimb::ib_qpair* qp = nullptr;
	size_t heap_before = 0;
};

TEST_F(softhca, receives_only_what_is_whole_and_for_its_partition_and_key) {
	const bytes payload = { 1, 2, 3, 4, 5 };
	bytes good = packet(payload, 0x1234, 0xffff);
	bytes long_claim = good;
	// The route header claims more words than came.
	long_claim[5] = static_cast<uint8_t>(long_claim[5] + 4);
	// Each refused row differs from the good packet in one respect. The P_Key's top bit is the
	// membership bit, so 0x7fff names the same partition as 0xffff while 0x8001 names another.
	struct {
		const char* what;
		bytes wire;
		bool delivered;
	} cases[] = {
		{ "a whole packet", good, true },
		{ "another Q_Key", packet(payload, 0x4321, 0xffff), false },
		{ "another partition", packet(payload, 0x1234, 0x8001), false },
		{ "a limited member of ours", packet(payload, 0x1234, 0x7fff), true },
		{ "a length past the bytes", long_claim, false },
		{ "cut in the headers", bytes(good.begin(), good.begin() + 20), false },
		{ "nothing", {}, false },
	};
	for (auto& c : cases) {
		deliveries.clear();
		nimb::softhca_receive(port, c.wire.data(), c.wire.size());
		// Delivery happens in the poll, so a refused packet is judged only after it.
		nimb::ib_eq_poll(port);
		ASSERT_EQ(deliveries.size(), c.delivered ? 1u : 0u) << c.what;
		if (c.delivered) {
			EXPECT_EQ(deliveries[0].payload, payload) << c.what;
			EXPECT_EQ(deliveries[0].source_qpn, 0x77u);
			EXPECT_EQ(deliveries[0].source_lid, 9u);
		}
	}
}

TEST_F(softhca, sends_whole_packets_that_parse_back) {
	const bytes payload = { 9, 8, 7 };
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(payload.size());
	std::memcpy(nimb::io_buffer_put(iobuf, payload.size()), payload.data(), payload.size());
	nimb::ib_path_address dest{};
	dest.qpn = 0x50;
	dest.qkey = 0xb;
	dest.lid = 3;
	// A successful post hands the buffer over; the send handler frees it at completion.
	ASSERT_EQ(nimb::ib_qp_post_send(port, qp, &dest, iobuf), 0);
	ASSERT_EQ(wire.size(), 1u);
	const bytes& sent = wire[0];
	// Headers, payload, one pad byte, the invariant CRC counted in the
	// route header's length, the variant CRC after it.
	ASSERT_EQ(sent.size(), headers() + 3 + 1 + 4 + 2);
	// The length field counts 4-byte words without the variant CRC: 36 of the 38 bytes, so 9.
	EXPECT_EQ(4u * nimb::mad_get16(sent.data(), 4), sent.size() - 2);
	EXPECT_EQ(bytes(sent.begin() + 28, sent.begin() + 31), payload);
	// One pad byte and the six CRC bytes are sent as zeros.
	EXPECT_EQ(bytes(sent.end() - 7, sent.end()), bytes(7, 0));
	EXPECT_EQ(nimb::mad_get16(sent.data(), 2), 3);
	EXPECT_EQ(nimb::mad_get16(sent.data(), 6), 2);
	// The destination queue pair is the low 24 bits of the second word of the base transport
	// header.
	EXPECT_EQ(nimb::mad_get32(sent.data(), 8 + 4) & 0xffffff, 0x50u);
	EXPECT_EQ(nimb::mad_get32(sent.data(), 20), 0xbu);
	// Posting puts the packet on the wire at once but does not report completion from inside the
	// call.
	EXPECT_EQ(sends_done, 0);
	nimb::ib_eq_poll(port);
	EXPECT_EQ(sends_done, 1) << "completed at the next poll";
}

TEST_F(softhca, subnet_manager_moves_the_port_and_the_core_hears_at_the_next_poll) {
	nimb::net_device* netdev = nimb::ipoib_netdev_of_port(port);
	ASSERT_NE(netdev, nullptr);
	EXPECT_EQ(port->port_state, nimb::IB_PORT_STATE_INIT);
	uint8_t mad[256] = {};
	// The link status expected while the port is armed, and below it the one expected once the
	// port is active and the IPoIB layer is still joining.
	int armed = nimb::make_error(nimb::POSIX_EINPROGRESS, nimb::FILENO_infiniband, 2);
	int joining = nimb::make_error(nimb::POSIX_EINPROGRESS, nimb::FILENO_ipoib, 1);
	struct {
		uint8_t state;
		int rc;
		uint8_t port_state;
		int link;
	} steps[] = {
		{ 3, 0, nimb::IB_PORT_STATE_ARMED, armed },
		{ 0, 0, nimb::IB_PORT_STATE_ARMED, armed },
		{ 4, 0, nimb::IB_PORT_STATE_ACTIVE, joining },
		{ 5, nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_softhca), nimb::IB_PORT_STATE_ACTIVE, joining },
	};
	// The steps build on each other: state 0 keeps what the step before it set, and the refused
	// state 5 leaves the port active.
	for (auto& s : steps) {
		// The new state is the low four bits of this byte, so state 3 is sent as 0x13.
		mad[nimb::IB_SMP_DATA + 32] = static_cast<uint8_t>(0x10 | s.state);
		int before = netdev->link_rc;
		EXPECT_EQ(nimb::ib_port_set_port_info(port, mad), s.rc) << int{s.state};
		EXPECT_EQ(port->port_state, s.port_state);
		// The port state changes within the call, but the network device learns of it in the poll
		// that follows.
		EXPECT_EQ(netdev->link_rc, before) << "not from inside the agent";
		nimb::ib_eq_poll(port);
		EXPECT_EQ(netdev->link_rc, s.link) << int{s.state};
	}
}

} // namespace

namespace {

// A reliable-connected queue pair joined to QPN 0x60 at LID 4, expecting
// PSN 100 from it and sending from PSN 500.
class softhca_rc : public softhca {
protected:
	void SetUp() override {
		// The port and completion queue used below come from the base fixture, so it runs first.
		softhca::SetUp();
		ASSERT_EQ(nimb::ib_qp_create(port, nimb::IB_QPT_RC, 2, cq, 2, cq, &qp_handlers, "rc", &rc), 0);
		rc->av.lid = 4;
		rc->av.qpn = 0x60;
		rc->recv.psn = 100;
		rc->send.psn = 500;
		nimb::ib_qp_replenish_recv(port, rc);
	}
	void TearDown() override {
		// The connected queue pair uses the base's completion queue and has to go before the base
		// destroys that queue.
		nimb::ib_qp_destroy(port, rc);
		softhca::TearDown();
	}
	static void put32(bytes& b, uint32_t v) {
		// Most significant byte first, the order of the wire.
		for (int i = 3; i >= 0; i--)
			b.push_back(static_cast<uint8_t>(v >> (8 * i)));
	}
	// The 16-byte RDMA header: a 64-bit address, the key and the length.
	static bytes reth(uint64_t address, uint32_t key, uint32_t len) {
		bytes b;
		put32(b, static_cast<uint32_t>(address >> 32));
		put32(b, static_cast<uint32_t>(address));
		put32(b, key);
		put32(b, len);
		return b;
	}
	// A packet from the peer to our queue pair.
	bytes from_peer(uint8_t opcode, uint32_t psn, const bytes& ext, const bytes& payload, uint16_t slid = 4) {
		size_t pad = -payload.size() & 3;
		// The length leaves out the variant CRC. A 2-byte payload without extension gives (8 + 12
		// + 2 + 2 + 4) / 4 = 7 words.
		size_t words = (8 + 12 + ext.size() + payload.size() + pad + 4) / 4;
		bytes b = { 0, 2, 0, 2, static_cast<uint8_t>(words >> 8), static_cast<uint8_t>(words),
			static_cast<uint8_t>(slid >> 8), static_cast<uint8_t>(slid) };
		b.push_back(opcode);
		// The pad count occupies bits 4 and 5 of this byte, where the receiver looks to trim the
		// payload.
		b.push_back(static_cast<uint8_t>(pad << 4));
		b.push_back(0xff);
		b.push_back(0xff);
		put32(b, static_cast<uint32_t>(rc->qpn));
		put32(b, psn);
		b.insert(b.end(), ext.begin(), ext.end());
		b.insert(b.end(), payload.begin(), payload.end());
		b.resize(b.size() + pad + 6, 0);
		return b;
	}
	void receive(const bytes& b) {
		nimb::softhca_receive(port, b.data(), b.size());
		nimb::ib_eq_poll(port);
	}

	nimb::ib_qpair* rc = nullptr;
};

TEST_F(softhca_rc, sends_and_receives_in_order_of_psn_from_its_peer_only) {
	const bytes payload = { 1, 2, 3, 4, 5, 6 };
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(payload.size());
	std::memcpy(nimb::io_buffer_put(iobuf, payload.size()), payload.data(), payload.size());
	// No destination is passed: a connected queue pair sends to the address stored in rc->av.
	ASSERT_EQ(nimb::ib_qp_post_send(port, rc, nullptr, iobuf), 0);
	ASSERT_EQ(wire.size(), 1u);
	const bytes& sent = wire[0];
	// Route header, base transport header (SEND Only), the payload, pad,
	// the invariant CRC counted in the length, the variant CRC after.
	ASSERT_EQ(sent.size(), 8u + 12 + 6 + 2 + 4 + 2);
	// The 34 bytes less the variant CRC are 32, or 8 words.
	EXPECT_EQ(4u * nimb::mad_get16(sent.data(), 4), sent.size() - 2);
	EXPECT_EQ(nimb::mad_get16(sent.data(), 2), 4);
	EXPECT_EQ(nimb::mad_get16(sent.data(), 6), 2);
	EXPECT_EQ(sent[8], 0x04);
	EXPECT_EQ(sent[9], 2 << 4);
	EXPECT_EQ(nimb::mad_get32(sent.data(), 12) & 0xffffff, 0x60u);
	EXPECT_EQ(nimb::mad_get32(sent.data(), 16) & 0xffffff, 500u);
	EXPECT_EQ(bytes(sent.begin() + 20, sent.begin() + 26), payload);
	// Sending one packet uses up one PSN.
	EXPECT_EQ(rc->send.psn, 501u);

	// The order of rows matters, since the expected PSN moves from 100 to 102 along the way. The
	// row from another LID carries the expected 101, so just its source is wrong, and the next row
	// shows that 101 was not used up by the refusal.
	struct {
		const char* what;
		bytes wire;
		bool delivered;
	} cases[] = {
		{ "the PSN expected", from_peer(0x04, 100, {}, { 7, 7 }), true },
		{ "that PSN again", from_peer(0x04, 100, {}, { 7, 7 }), false },
		{ "a PSN skipped", from_peer(0x04, 102, {}, { 7, 7 }), false },
		{ "another LID", from_peer(0x04, 101, {}, { 7, 7 }, 9), false },
		{ "the next PSN", from_peer(0x04, 101, {}, { 7, 7 }), true },
		{ "a length past the bytes", [&] {
			 bytes b = from_peer(0x04, 102, {}, { 7, 7 });
			 // Claims 16 bytes more than are there; the PSN is the expected one, so the length
			 // alone decides.
			 b[5] = static_cast<uint8_t>(b[5] + 4);
			 return b;
		 }(), false },
		{ "an opcode not served", from_peer(0x06, 102, reth(0, 0, 0), {}), false },
	};
	for (auto& c : cases) {
		deliveries.clear();
		receive(c.wire);
		ASSERT_EQ(deliveries.size(), c.delivered ? 1u : 0u) << c.what;
		if (c.delivered)
			EXPECT_EQ(deliveries[0].payload, bytes({ 7, 7 })) << c.what;
		// A delivery uses up a posted buffer, so the queue is refilled before the next row.
		nimb::ib_qp_replenish_recv(port, rc);
	}
	// Two packets were accepted, starting from 100.
	EXPECT_EQ(rc->recv.psn, 102u);
}

TEST_F(softhca_rc, rdma_write_lands_only_with_the_key_inside_an_open_window) {
	uint8_t memory[64] = {};
	nimb::ib_rdma_window window;
	// The window covers bytes 16 to 31, with untouched memory on both sides to show a write that
	// strays.
	nimb::ib_rdma_window_open(port, &window, memory + 16, 16);
	auto at = [&](size_t offset) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(memory + offset)); };
	const uint32_t key = port->rdma_key;
	const bytes data(8, 0xaa);
	uint32_t psn = 100;
	// The last two flags say whether the packet carries the expected PSN and whether its data
	// should land. The window ends at 32, so a write of 8 at 24 just fits and one at 28 does not;
	// the wrapping address is 2^64 - 4, where adding 8 comes out at 4.
	struct {
		const char* what;
		uint64_t address;
		uint32_t key;
		uint32_t len;
		bool next_psn;
		bool written;
	} cases[] = {
		{ "inside the window", at(16), key, 8, true, true },
		{ "to its very end", at(24), key, 8, true, true },
		{ "another key", at(16), key ^ 1, 8, true, false },
		{ "past its end", at(28), key, 8, true, false },
		{ "before its start", at(12), key, 8, true, false },
		{ "a length other than the payload's", at(16), key, 4, true, false },
		{ "a PSN skipped", at(16), key, 8, false, false },
		{ "an address that wraps", ~uint64_t{ 0 } - 3, key, 8, true, false },
	};
	for (auto& c : cases) {
		std::memset(memory, 0, sizeof(memory));
		receive(from_peer(0x0a, c.next_psn ? psn : psn + 1, reth(c.address, c.key, c.len), data));
		size_t offset = static_cast<size_t>(c.address - at(0));
		// The offset is checked first, because for the wrapping address it lies far outside the
		// array.
		bool landed = offset < sizeof(memory) && memory[offset] == 0xaa;
		EXPECT_EQ(landed, c.written) << c.what;
		if (c.written) {
			EXPECT_EQ(bytes(memory + offset, memory + offset + 8), data) << c.what;
			// The expected PSN advances for accepted writes alone, so a refused row leaves it for
			// the next.
			psn++;
		}
		// Counting over the whole array shows that nothing landed elsewhere, even when the target
		// byte looks right.
		EXPECT_EQ(std::count(memory, memory + sizeof(memory), 0xaa), c.written ? 8 : 0) << c.what;
		EXPECT_EQ(rc->recv.psn, psn) << c.what;
	}
	nimb::ib_rdma_window_close(&window);
	// Key, address and PSN are all good here, so the closed window is the sole reason for the
	// refusal.
	receive(from_peer(0x0a, psn, reth(at(16), key, 8), data));
	EXPECT_EQ(memory[16], 0) << "a closed window";
}

TEST_F(softhca_rc, rdma_read_is_answered_in_mtu_pieces_from_the_window) {
	bytes memory(5000);
	for (size_t i = 0; i < memory.size(); i++)
		memory[i] = static_cast<uint8_t>(i * 7);
	nimb::ib_rdma_window window;
	nimb::ib_rdma_window_open(port, &window, memory.data(), memory.size());
	uint64_t address = reinterpret_cast<uintptr_t>(memory.data());
	// Both refused requests carry PSN 100 and so does the accepted one after them, which shows
	// that a refusal does not use up the PSN. The second of them reaches one byte past the window.
	receive(from_peer(0x0c, 100, reth(address, port->rdma_key ^ 1, 5000), {}));
	receive(from_peer(0x0c, 100, reth(address + 1, port->rdma_key, 5000), {}));
	EXPECT_TRUE(wire.empty()) << "another key, or a range past the window";
	receive(from_peer(0x0c, 100, reth(address, port->rdma_key, 5000), {}));
	// 5000 bytes at an MTU of 2048 make pieces of 2048, 2048 and 904.
	ASSERT_EQ(wire.size(), 3u);
	// First and last with an acknowledgement header, middle without.
	const uint8_t opcodes[] = { 0x0d, 0x0e, 0x0f };
	const size_t extension[] = { 4, 0, 4 };
	bytes got;
	for (size_t i = 0; i < 3; i++) {
		const bytes& p = wire[i];
		EXPECT_EQ(p[8], opcodes[i]);
		EXPECT_EQ(nimb::mad_get32(p.data(), 12) & 0xffffff, 0x60u);
		// Response packets are numbered from the request's PSN: 100, 101 and 102.
		EXPECT_EQ(nimb::mad_get32(p.data(), 16) & 0xffffff, 100 + i);
		size_t start = 8 + 12 + extension[i];
		// The end of the data is the packet length less the invariant CRC and the padding. For the
		// last piece that is 4 * 233 - 4 = 928, and with the data starting at 24 it leaves 904
		// bytes.
		size_t end = 4 * nimb::mad_get16(p.data(), 4) - 4 - ((p[9] >> 4) & 3);
		// Guards the copy below against a length field that claims more than was sent.
		ASSERT_LE(end, p.size());
		got.insert(got.end(), p.begin() + static_cast<long>(start), p.begin() + static_cast<long>(end));
	}
	EXPECT_EQ(got, memory);
	// The read took three PSNs.
	EXPECT_EQ(rc->recv.psn, 103u);
	nimb::ib_rdma_window_close(&window);
}

} // namespace

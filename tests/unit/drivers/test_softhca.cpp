// The software InfiniBand adapter: what it puts on the wire, what it lets
// through from the wire, and the port states the subnet manager sets.
#include <gtest/gtest.h>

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

// Holds a copy of each packet the adapter sends. SetUp empties it, so wire[0] is the first packet
// of the running test.
std::vector<bytes> wire;
// Copies the bytes, so the tests can inspect a packet after its buffer is gone. Returning 0 makes
// each transmission succeed.
int wire_transmit(nimb::ib_port*, const void* data, size_t len) {
	auto* d = static_cast<const uint8_t*>(data);
	wire.emplace_back(d, d + len);
	return 0;
}
// Nothing arrives by polling: the tests hand incoming bytes to softhca_receive themselves.
void wire_poll(nimb::ib_port*) {}
constexpr nimb::softhca_transport transport = { wire_transmit, wire_poll };

struct received {
	bytes payload;
	unsigned long source_qpn;
	uint32_t source_lid;
};
std::vector<received> deliveries;
int sends_done;

// Both completion handlers own the buffer they get and free it on success and on error; a missed
// free would show in TearDown's heap comparison.
constexpr nimb::ib_cqueue_handlers handlers = {
	[](nimb::ib_port*, nimb::ib_qpair*, nimb::io_buffer* iobuf, int) {
		sends_done++;
		nimb::io_buffer_free(iobuf);
	},
	[](nimb::ib_port*, nimb::ib_qpair*, const nimb::ib_path_address*, const nimb::ib_path_address* source,
		nimb::io_buffer* iobuf, int rc) {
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
		// Read before the port and queues are allocated, so TearDown can expect exactly this
		// figure once they are gone.
		heap_before = nimb::heap_free_bytes();
		wire.clear();
		deliveries.clear();
		sends_done = 0;
		const uint8_t guid[8] = { 0x02, 0x4e, 0x49, 0xff, 0xfe, 0, 0, 1 };
		port = nimb::softhca_alloc(&transport, nullptr, guid);
		ASSERT_NE(port, nullptr);
		ASSERT_EQ(nimb::ib_port_register(port), 0);
		ASSERT_EQ(nimb::ib_port_open(port), 0);
		// Set by hand, as no subnet manager runs here. packet() addresses this LID and the send
		// test expects it as the source.
		port->lid = 2;
		ASSERT_EQ(nimb::ib_cq_create(port, 8, &handlers, &cq), 0);
		ASSERT_EQ(nimb::ib_qp_create(port, nimb::IB_QPT_UD, 2, cq, 2, cq, &qp_handlers, "test", &qp), 0);
		qp->qkey = 0x1234;
		// Posts receive buffers; without them even a valid packet would have nowhere to go.
		nimb::ib_qp_replenish_recv(port, qp);
	}
	void TearDown() override {
		// Teardown runs in reverse: the queue pair goes before the completion queue it refers to,
		// and the heap is compared last.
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
		// Leaves room in front of the payload for ib_headers_push to prepend the headers.
		nimb::io_buffer_reserve(iobuf, nimb::IB_MAX_HEADER_SIZE);
		std::memcpy(nimb::io_buffer_put(iobuf, payload.size()), payload.data(), payload.size());
		nimb::ib_qpair sender{};
		sender.ext_qpn = 0x77;
		nimb::ib_path_address dest{};
		dest.qpn = qp->qpn;
		dest.qkey = qkey;
		dest.lid = 2;
		// The source LID and partition key come from the port, so it poses as the sender while the
		// headers are built and then gets its own values back.
		uint16_t own_lid = port->lid, own_pkey = port->pkey;
		port->lid = 9;
		port->pkey = pkey;
		EXPECT_EQ(nimb::ib_headers_push(port, iobuf, &sender, payload.size(), &dest), 0);
		port->lid = own_lid;
		port->pkey = own_pkey;
		auto* d = static_cast<uint8_t*>(iobuf->data);
		bytes out(d, d + nimb::io_buffer_length(iobuf));
		nimb::io_buffer_free(iobuf);
		// Pads the payload to a multiple of four and adds 4 + 2 zero bytes for the two CRCs: 5
		// payload bytes get 3 + 6, making 42 with the headers.
		out.resize(out.size() + (-payload.size() & 3) + 6, 0);
		return out;
	}
	// Local route, base transport and datagram headers: 28 bytes.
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
	// The partition cases turn on the low 15 bits: 0x7fff differs from 0xffff only in the
	// membership bit and passes, while 0x8001 names another partition. The cut at 20 bytes falls
	// just before the datagram header.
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
	// No headroom is reserved here, unlike in packet(). Once posted, the buffer is freed by the
	// send completion handler, not by the test.
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(payload.size());
	std::memcpy(nimb::io_buffer_put(iobuf, payload.size()), payload.data(), payload.size());
	nimb::ib_path_address dest{};
	dest.qpn = 0x50;
	dest.qkey = 0xb;
	dest.lid = 3;
	ASSERT_EQ(nimb::ib_qp_post_send(port, qp, &dest, iobuf), 0);
	ASSERT_EQ(wire.size(), 1u);
	const bytes& sent = wire[0];
	// Headers, payload, one pad byte, the invariant CRC counted in the
	// route header's length, the variant CRC after it.
	ASSERT_EQ(sent.size(), headers() + 3 + 1 + 4 + 2);
	// The length field counts four-byte words without the variant CRC: 38 bytes sent give 9 words,
	// or 36 bytes.
	EXPECT_EQ(4u * nimb::mad_get16(sent.data(), 4), sent.size() - 2);
	EXPECT_EQ(bytes(sent.begin() + 28, sent.begin() + 31), payload);
	EXPECT_EQ(bytes(sent.end() - 7, sent.end()), bytes(7, 0));
	EXPECT_EQ(nimb::mad_get16(sent.data(), 2), 3);
	EXPECT_EQ(nimb::mad_get16(sent.data(), 6), 2);
	// The destination QPN fills the low 24 bits of this word, so the top byte is masked off.
	EXPECT_EQ(nimb::mad_get32(sent.data(), 8 + 4) & 0xffffff, 0x50u);
	EXPECT_EQ(nimb::mad_get32(sent.data(), 20), 0xbu);
	EXPECT_EQ(sends_done, 0);
	nimb::ib_eq_poll(port);
	EXPECT_EQ(sends_done, 1) << "completed at the next poll";
}

TEST_F(softhca, subnet_manager_moves_the_port_and_the_core_hears_at_the_next_poll) {
	nimb::net_device* netdev = nimb::ipoib_netdev_of_port(port);
	ASSERT_NE(netdev, nullptr);
	EXPECT_EQ(port->port_state, nimb::IB_PORT_STATE_INIT);
	uint8_t mad[256] = {};
	// Error numbers include the file and a distinguishing number, so these two in-progress values
	// tell a port that is not yet active from IPoIB still joining.
	int armed = nimb::make_error(nimb::POSIX_EINPROGRESS, nimb::FILENO_infiniband, 2);
	int joining = nimb::make_error(nimb::POSIX_EINPROGRESS, nimb::FILENO_ipoib, 1);
	// The steps run in order on one port: state 0 leaves it armed, and the rejected 5 leaves it
	// active.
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
	for (auto& s : steps) {
		// The state sits in the low four bits, so state 3 is written as 0x13; the adapter must
		// ignore the upper half.
		mad[nimb::IB_SMP_DATA + 32] = static_cast<uint8_t>(0x10 | s.state);
		// Kept to show that setting the port information changes port_state at once but leaves
		// link_rc alone until ib_eq_poll.
		int before = netdev->link_rc;
		EXPECT_EQ(nimb::ib_port_set_port_info(port, mad), s.rc) << int{s.state};
		EXPECT_EQ(port->port_state, s.port_state);
		EXPECT_EQ(netdev->link_rc, before) << "not from inside the agent";
		nimb::ib_eq_poll(port);
		EXPECT_EQ(netdev->link_rc, s.link) << int{s.state};
	}
}

} // namespace

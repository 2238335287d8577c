// The communication manager and the reliable-connection transport over it,
// with the test as the subnet administrator and the remote service.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <memory>
#include <vector>

#include "core/interface.h"
#include "core/timer.h"
#include "core/xfer.h"
#include "ib_peer_fixture.h"
#include "net/infiniband/ib_cm.h"
#include "net/infiniband/ib_cmrc.h"

namespace {

using namespace fake_ib;
using nimb::ib_cm_session;

// Expected errors are built with the connection manager's own file number, so a test also proves
// which layer raised the error: path failures and timeouts carry other file numbers.
constexpr int cm_err(uint32_t posix) { return nimb::make_error(posix, nimb::FILENO_ib_cm, 0); }

// One call of the owner's callback. The data is a copy, and a null pointer is stored as empty
// bytes, so tests can check the size without a null case.
struct change {
	int rc;
	bytes private_data;
};
std::vector<change> changes;
// The session that record_change must destroy from inside the callback. While it is null no live
// session matches it, so calls are just recorded.
ib_cm_session* destroy_on_change = nullptr;

// The record is made before the session is destroyed, so nothing from the session or the caller's
// buffer is read afterwards.
void record_change(nimb::ib_port* port, nimb::ib_qpair* qp, ib_cm_session* conn, int rc, const void* data,
	size_t len) {
	const auto* p = static_cast<const uint8_t*>(data);
	changes.push_back({ rc, p ? bytes(p, p + len) : bytes() });
	if (conn == destroy_on_change)
		nimb::ib_cm_session_destroy(port, qp, conn);
}
constexpr nimb::ib_cm_session_operations record_ops = { record_change };

class ib_cm : public ib_peer_fixture {
protected:
	// The base goes first because it provides the port. The two globals outlive each fixture and
	// have to be reset, or one test would see another's changes.
	void SetUp() override {
		ib_peer_fixture::SetUp();
		changes.clear();
		destroy_on_change = nullptr;
		ASSERT_EQ(nimb::ib_cq_create(port, 8, &cq_handlers, &cq), 0);
		// Both directions of the queue pair name the same completion queue, which must therefore
		// exist first; 4 plus 2 entries fit in its 8.
		ASSERT_EQ(nimb::ib_qp_create(port, nimb::IB_QPT_RC, 4, cq, 2, cq, &qp_handlers, "RC", &qp), 0);
	}
	// Teardown runs in the reverse of creation: the session uses the queue pair, which uses the
	// completion queue. A test that destroys the session itself must set conn to null, or it would
	// be destroyed twice here.
	void TearDown() override {
		if (conn)
			nimb::ib_cm_session_destroy(port, qp, conn);
		nimb::ib_qp_destroy(port, qp);
		nimb::ib_cq_destroy(port, cq);
		changes.clear();
		ib_peer_fixture::TearDown();
	}
	// A connection whose REQ is out; returns the REQ.
	bytes connect(size_t private_len = 16, nimb::ib_path_address* dest = nullptr) {
		// Byte i holds i + 1, so a shifted or truncated copy shows up in the request and no data
		// byte in the first 255 looks like zero padding.
		std::vector<uint8_t> data(private_len);
		for (size_t i = 0; i < private_len; i++)
			data[i] = static_cast<uint8_t>(i + 1);
		const uint8_t service[8] = { 0x00, 0x02, 0xc9, 0x02, 0x00, 0x21, 0x28, 0xcc };
		// Creating the session does not yet yield a request: it first needs a path to the peer.
		// The order is create, answer the path query, then collect the REQ.
		conn = nimb::ib_cm_session_create(port, qp, remote_gid, service, data.data(), data.size(), &record_ops);
		EXPECT_NE(conn, nullptr);
		answer_path();
		return take_mad(nimb::IB_MGMT_CLASS_CM, nimb::IB_CM_ATTR_REQ, dest);
	}

	// Completions have no meaning for these tests, but the handlers own the buffers they are given
	// and have to free them.
	static constexpr nimb::ib_cqueue_handlers cq_handlers = {
		[](nimb::ib_port*, nimb::ib_qpair*, nimb::io_buffer* iobuf, int) { nimb::io_buffer_free(iobuf); },
		[](nimb::ib_port*, nimb::ib_qpair*, const nimb::ib_path_address*, const nimb::ib_path_address*,
			nimb::io_buffer* iobuf, int) { nimb::io_buffer_free(iobuf); },
	};
	static constexpr nimb::ib_qpair_handlers qp_handlers = { nimb::io_buffer_alloc };
	nimb::ib_cqueue* cq = nullptr;
	nimb::ib_qpair* qp = nullptr;
	ib_cm_session* conn = nullptr;
};

TEST_F(ib_cm, request_reply_and_ready_to_use) {
	nimb::ib_path_address dest{};
	// 100 bytes are offered on purpose, more than the request can hold.
	bytes req = connect(100, &dest);
	ASSERT_EQ(req.size(), 256u);
	EXPECT_EQ((bytes{ req[1], req[2], req[3] }), (bytes{ 0x07, 2, 0x03 }));
	EXPECT_EQ(dest.qpn, 1u);
	EXPECT_EQ(dest.qkey, 0x80010000u);
	EXPECT_EQ(dest.lid, REMOTE_LID);
	// The management header takes 24 bytes, so offsets from msg are offsets within the connection
	// manager's own message.
	const uint8_t* msg = req.data() + 24;
	EXPECT_EQ(get32(req, 24), conn->local_id);
	EXPECT_EQ(bytes(msg + 8, msg + 16), (bytes{ 0x00, 0x02, 0xc9, 0x02, 0x00, 0x21, 0x28, 0xcc }));
	EXPECT_EQ(bytes(msg + 16, msg + 24), bytes(port->node_guid, port->node_guid + 8));
	// The queue pair number fills the upper 24 bits and the low byte holds other fields: number
	// 0x12 would give 0x1201. The packet sequence number below is packed the same way.
	EXPECT_EQ(get32(req, 24 + 32), qp->qpn << 8 | 1);
	EXPECT_EQ(get32(req, 24 + 36), 1u);
	EXPECT_EQ(get32(req, 24 + 40), 0xa0u);
	EXPECT_EQ(get32(req, 24 + 44), qp->recv.psn << 8 | 0xa7);
	EXPECT_EQ(get16(req, 24 + 48), 0xffff);
	EXPECT_EQ((bytes{ msg[50], msg[51] }), (bytes{ 0x4f, 0xf0 }));
	EXPECT_EQ(get16(req, 24 + 52), 0x0011);
	EXPECT_EQ(get16(req, 24 + 54), REMOTE_LID);
	EXPECT_EQ(bytes(msg + 56, msg + 72), bytes(local_gid, local_gid + 16));
	EXPECT_EQ(bytes(msg + 72, msg + 88), bytes(remote_gid, remote_gid + 16));
	EXPECT_EQ(get32(req, 24 + 88), 3u) << "the path's rate";
	EXPECT_EQ((bytes{ msg[92], msg[93], msg[94], msg[95] }), (bytes{ 0, 0, 0x58, 0x98 }));
	EXPECT_EQ(bytes(msg + 96, msg + 140), bytes(44, 0)) << "no alternate path";
	// Only the first 92 bytes of the private data go.
	for (size_t i = 0; i < 92; i++)
		ASSERT_EQ(msg[140 + i], i + 1) << i;
	// The private data starts at 140 and 140 + 92 = 232, which with the 24-byte header is exactly
	// the 256-byte datagram. That is where the limit of 92 comes from.
	EXPECT_EQ(msg + 232, req.data() + 256);
	EXPECT_TRUE(changes.empty());
	// The path is already in the address vector at this point, while the peer's queue pair number
	// can be known only from the reply.
	EXPECT_EQ(qp->av.lid, REMOTE_LID);
	EXPECT_EQ(qp->av.gid_present, 1);

	// Earlier driver calls are dropped so that the count below covers only what the reply causes.
	state.calls.clear();
	arrive(port->gsi->qp, rep_for(req));
	ASSERT_EQ(changes.size(), 1u);
	EXPECT_EQ(changes[0].rc, 0);
	ASSERT_EQ(changes[0].private_data.size(), 196u);
	EXPECT_EQ(changes[0].private_data[0], 0x5a);
	// The pattern wraps at a byte: 0x5a + 195 is 285, which is stored as 29.
	EXPECT_EQ(changes[0].private_data[195], static_cast<uint8_t>(0x5a + 195));
	EXPECT_EQ(qp->av.qpn, PEER_QPN);
	EXPECT_EQ(qp->send.psn, PEER_PSN);
	EXPECT_EQ(std::count(state.calls.begin(), state.calls.end(), "modify_qp RC"), 1) << "the peer's QPN and PSN applied";
	nimb::ib_path_address rtu_dest{};
	bytes rtu = take_mad(nimb::IB_MGMT_CLASS_CM, nimb::IB_CM_ATTR_RTU, &rtu_dest);
	// Bytes 8 to 15 are the transaction ID; the RTU keeps the request's, tying all three messages
	// together.
	EXPECT_EQ(bytes(rtu.begin() + 8, rtu.begin() + 16), bytes(req.begin() + 8, req.begin() + 16));
	EXPECT_EQ(get32(rtu, 24), conn->local_id);
	EXPECT_EQ(get32(rtu, 28), PEER_ID);
	EXPECT_EQ(bytes(rtu.begin() + 32, rtu.end()), bytes(224, 0));
	EXPECT_EQ(rtu_dest.lid, REMOTE_LID);

	// The peer missed the RTU and repeats its reply: a fresh RTU, and no
	// news for the owner.  A repeat naming someone else's IDs gets none.
	arrive(port->gsi->qp, rep_for(req));
	bytes again = take_mad(nimb::IB_MGMT_CLASS_CM, nimb::IB_CM_ATTR_RTU);
	EXPECT_EQ(get32(again, 28), PEER_ID);
	// The first word of the message is the sender's ID. Changing it alone leaves the transaction
	// ID and our ID correct, so the peer's ID must be what gets the repeat refused.
	bytes stranger = rep_for(req);
	put32(stranger, 24, PEER_ID + 1);
	arrive(port->gsi->qp, stranger);
	EXPECT_TRUE(take_sent().empty());
	EXPECT_EQ(changes.size(), 1u);
}

// Each row makes a fresh connection attempt, gives it one bad answer and expects one report with
// the mapped error. Only reject reason 28 passes private data on to the owner.
TEST_F(ib_cm, rejects_and_odd_answers_end_the_attempt) {
	struct {
		uint16_t attr;
		uint16_t reason;
		uint16_t mad_status;
		int rc;
		size_t private_len;
	} cases[] = {
		{ nimb::IB_CM_ATTR_REJ, 28, 0, cm_err(nimb::POSIX_ENOTTY), 148 },
		{ nimb::IB_CM_ATTR_REJ, 8, 0, cm_err(nimb::POSIX_ENODEV), 0 },
		{ nimb::IB_CM_ATTR_REJ, 10, 0, cm_err(nimb::POSIX_EALREADY), 0 },
		{ nimb::IB_CM_ATTR_REJ, 1, 0, cm_err(nimb::POSIX_EPERM), 0 },
		{ nimb::IB_CM_ATTR_MRA, 0, 0, cm_err(nimb::POSIX_ENOTSUP), 0 },
		{ nimb::IB_CM_ATTR_REP, 0, 0x0004, cm_err(nimb::POSIX_EIO), 0 },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.reason);
		changes.clear();
		bytes req = connect();
		bytes answer = cm_answer(req, c.attr, PEER_ID, conn->local_id);
		// Status and reason are big-endian: reason 28 becomes the bytes 0 and 28.
		answer[4] = static_cast<uint8_t>(c.mad_status >> 8);
		answer[5] = static_cast<uint8_t>(c.mad_status);
		answer[24 + 10] = static_cast<uint8_t>(c.reason >> 8);
		answer[24 + 11] = static_cast<uint8_t>(c.reason);
		// The pattern goes into every answer, including those expected to report no data. An empty
		// report then shows that the bytes were withheld, not that there were none. The 148 bytes
		// from offset 84 end at 232, the end of the message.
		for (size_t i = 0; i < 148; i++)
			answer[24 + 84 + i] = static_cast<uint8_t>(0x80 + i);
		arrive(port->gsi->qp, answer);
		ASSERT_EQ(changes.size(), 1u);
		EXPECT_EQ(changes[0].rc, c.rc);
		EXPECT_EQ(changes[0].private_data.size(), c.private_len);
		if (c.private_len)
			EXPECT_EQ(changes[0].private_data[147], static_cast<uint8_t>(0x80 + 147));
		EXPECT_TRUE(take_sent().empty()) << "no RTU";
		// The ended session still belongs to the test. It is released before the next round
		// overwrites conn, and the null keeps TearDown away from it after the last round.
		nimb::ib_cm_session_destroy(port, qp, conn);
		conn = nullptr;
	}
}

// An answer carrying our transaction ID but not our communication ID is
// not the peer's: the request goes on, and the real reply connects.
TEST_F(ib_cm, a_reply_must_name_our_communication_id) {
	bytes req = connect();
	// Flipping the lowest bit gives an ID that differs from ours whatever value was chosen.
	arrive(port->gsi->qp, cm_answer(req, nimb::IB_CM_ATTR_REJ, PEER_ID, conn->local_id ^ 1));
	EXPECT_TRUE(changes.empty());
	bytes resent = take_mad(nimb::IB_MGMT_CLASS_CM, nimb::IB_CM_ATTR_REQ);
	// The repeat is identical, transaction ID included, so a reply built from the first request
	// still matches.
	EXPECT_EQ(resent, req);
	arrive(port->gsi->qp, rep_for(req));
	ASSERT_EQ(changes.size(), 1u);
	EXPECT_EQ(changes[0].rc, 0);
}

TEST_F(ib_cm, disconnect_requests_are_always_answered) {
	bytes req = connect();
	arrive(port->gsi->qp, rep_for(req));
	(void)take_sent();
	// The successful connect was recorded too; without this, the check for no changes after the
	// stray requests would fail.
	changes.clear();
	// Unknown IDs, then the peer's ID with ours wrong: answered, not taken.
	for (auto [peer, ours] : { std::pair{ 0x1234u, 0x5678u }, std::pair{ PEER_ID, conn->local_id + 1 } }) {
		arrive(port->gsi->qp, cm_answer(req, nimb::IB_CM_ATTR_DREQ, peer, ours));
		bytes drep = take_mad(nimb::IB_MGMT_CLASS_CM, nimb::IB_CM_ATTR_DREP);
		// The IDs swap places, as each side puts its own first: a request with 0x1234 and 0x5678
		// is answered with 0x5678 and 0x1234.
		EXPECT_EQ(get32(drep, 24), ours);
		EXPECT_EQ(get32(drep, 28), peer);
	}
	EXPECT_TRUE(changes.empty());
	// Built while conn is still set, since it needs the local ID. Its private data starts at 12
	// and runs for 220 bytes, again ending at 232.
	bytes dreq = cm_answer(req, nimb::IB_CM_ATTR_DREQ, PEER_ID, conn->local_id);
	for (size_t i = 0; i < 220; i++)
		dreq[24 + 12 + i] = static_cast<uint8_t>(i);
	// The owner may destroy the connection when told.
	destroy_on_change = conn;
	// The callback will destroy the session during arrive, so the fixture gives up its pointer
	// beforehand.
	conn = nullptr;
	arrive(port->gsi->qp, dreq);
	ASSERT_EQ(changes.size(), 1u);
	EXPECT_EQ(changes[0].rc, cm_err(nimb::POSIX_ENOTCONN));
	ASSERT_EQ(changes[0].private_data.size(), 220u);
	EXPECT_EQ(changes[0].private_data[219], 219);
	// The answer goes out even though the owner destroyed the session in the callback.
	bytes drep = take_mad(nimb::IB_MGMT_CLASS_CM, nimb::IB_CM_ATTR_DREP);
	EXPECT_EQ(get32(drep, 28), PEER_ID);
}

TEST_F(ib_cm, a_peer_on_our_subnet_needs_no_global_route) {
	uint8_t near_gid[16];
	// The first half of a GID is the subnet prefix and the second half identifies the port. Local
	// prefix plus remote identifier makes the same peer appear on our own subnet.
	std::memcpy(near_gid, local_gid, 8);
	std::memcpy(near_gid + 8, remote_gid + 8, 8);
	const uint8_t service[8] = {};
	conn = nimb::ib_cm_session_create(port, qp, near_gid, service, nullptr, 0, &record_ops);
	ASSERT_NE(conn, nullptr);
	answer_path();
	bytes req = take_mad(nimb::IB_MGMT_CLASS_CM, nimb::IB_CM_ATTR_REQ);
	EXPECT_EQ(qp->av.gid_present, 0);
	EXPECT_EQ(req[24 + 94], 0x58) << "subnet local all the same";
}

TEST_F(ib_cm, failures_before_the_request) {
	const uint8_t service[8] = {};
	conn = nimb::ib_cm_session_create(port, qp, remote_gid, service, nullptr, 0, &record_ops);
	ASSERT_NE(conn, nullptr);
	// A nonzero status makes the path query fail. The error keeps the path record code's file
	// number, which shows that it is passed through unchanged.
	answer_path(0x000c);
	ASSERT_EQ(changes.size(), 1u);
	EXPECT_EQ(changes[0].rc, nimb::make_error(nimb::POSIX_ENETUNREACH, nimb::FILENO_ib_pathrec, 0));
	EXPECT_TRUE(take_sent().empty()) << "no request";
	nimb::ib_cm_session_destroy(port, qp, conn);
	conn = nullptr;

	// A request never answered times out.
	changes.clear();
	connect();
	// The loop is bounded to ten rounds of ten seconds' worth of ticks, so a missing timeout fails
	// the test and does not hang it. It stops at the first report.
	for (int i = 0; i < 10 && changes.empty(); i++)
		settle(10 * nimb::TICKS_PER_SEC);
	ASSERT_EQ(changes.size(), 1u);
	EXPECT_EQ(changes[0].rc, nimb::make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_ib_mi, 0));
}

// ---- the transport

struct owner {
	// The descriptor below names this member, which lets the operations get from the interface
	// back to the owner.
	nimb::object_interface intf;
	std::vector<bytes> received;
	int windows = 0;
	int closes = 0;
	// Starts at 1 so that an owner never closed cannot be mistaken for one closed with success.
	int rc = 1;
};
// Delivery hands over the buffer, so the bytes are copied out before it is freed.
int owner_deliver(owner* o, nimb::io_buffer* iobuf, const nimb::transfer_metadata*) {
	auto* p = static_cast<const uint8_t*>(iobuf->data);
	o->received.emplace_back(p, p + nimb::io_buffer_length(iobuf));
	nimb::io_buffer_free(iobuf);
	return 0;
}
void owner_window_changed(owner* o) { o->windows++; }
// The owner shuts its own end in reply. The count tells TearDown that this has been done.
void owner_close(owner* o, int rc) {
	o->closes++;
	o->rc = rc;
	nimb::interface_shutdown(&o->intf, rc);
}
constexpr nimb::interface_operation owner_ops[] = {
	INTF_OP(nimb::transfer_deliver, owner, owner_deliver),
	INTF_OP(nimb::transfer_window_changed, owner, owner_window_changed),
	INTF_OP(nimb::interface_close, owner, owner_close),
};
constexpr nimb::interface_descriptor owner_desc = INTF_DESC(owner, intf, owner_ops);

class ib_cmrc : public ib_peer_fixture {
protected:
	// Opening the transport does not return its queue pair, so it is found by type in the port's
	// list. The list is circular with its head inside the port, which is why the walk ends on
	// reaching the head again.
	void SetUp() override {
		ib_peer_fixture::SetUp();
		nimb::interface_init(&o.intf, &owner_desc, nullptr);
		const uint8_t service[8] = { 1, 2, 3, 4, 5, 6, 7, 8 };
		ASSERT_EQ(nimb::ib_cmrc_open(&o.intf, port, remote_gid, service, "SRP"), 0);
		rc_qp = nullptr;
		for (auto* q = port->qps.next; q != &port->qps; q = q->next) {
			auto* candidate = container_of(q, nimb::ib_qpair, list);
			if (candidate->type == nimb::IB_QPT_RC)
				rc_qp = candidate;
		}
		ASSERT_NE(rc_qp, nullptr);
	}
	void TearDown() override {
		// Tests that shut the interface themselves set closes to 1 by hand, because owner_close is
		// not what ran then.
		if (!o.closes)
			nimb::interface_shutdown(&o.intf, 0);
		ib_peer_fixture::TearDown();
	}
	int send(const bytes& data) {
		return nimb::transfer_deliver_bytes(&o.intf, data.data(), data.size());
	}
	// Requires exactly one destroy call, so both a leak and a double destroy fail, and no
	// reliable-connection queue pair left on the port. It never reads through rc_qp, which is
	// stale by then.
	bool torn_down() const {
		int destroyed = 0;
		for (auto& c : state.calls)
			destroyed += c == "destroy_qp SRP";
		return destroyed == 1 && !rc_qp_listed();
	}
	bool rc_qp_listed() const {
		for (auto* q = port->qps.next; q != &port->qps; q = q->next) {
			if (container_of(q, nimb::ib_qpair, list)->type == nimb::IB_QPT_RC)
				return true;
		}
		return false;
	}
	owner o;
	nimb::ib_qpair* rc_qp = nullptr;
};

TEST_F(ib_cmrc, first_message_rides_in_the_request_and_the_reply_comes_back_first) {
	// The window is zero before the connection is up, yet one message is accepted, since it
	// becomes the request's private data.
	EXPECT_EQ(nimb::transfer_window(&o.intf), 0u);
	ASSERT_EQ(send(bytes{ 0xaa, 0xbb, 0xcc }), 0);
	// A second message before the reply has nowhere to go. The sender gets the error as the return
	// value and the owner gets the same one through its close.
	EXPECT_EQ(send(bytes{ 1 }), nimb::make_error(nimb::POSIX_EIO, nimb::FILENO_ib_cmrc, 0));
	EXPECT_EQ(o.closes, 1);
	EXPECT_EQ(o.rc, nimb::make_error(nimb::POSIX_EIO, nimb::FILENO_ib_cmrc, 0));
	// The queue pair is not destroyed within the close itself; pending work has to run first.
	settle();
	EXPECT_TRUE(torn_down());
}

TEST_F(ib_cmrc, connected_messages_travel_on_the_queue_pair) {
	ASSERT_EQ(send(bytes{ 0xaa, 0xbb, 0xcc }), 0);
	answer_path();
	bytes req = take_mad(nimb::IB_MGMT_CLASS_CM, nimb::IB_CM_ATTR_REQ);
	// The fourth byte shows that a message shorter than the field is followed by zero.
	EXPECT_EQ((bytes{ req[24 + 140], req[24 + 141], req[24 + 142], req[24 + 143] }), (bytes{ 0xaa, 0xbb, 0xcc, 0 }));
	arrive(port->gsi->qp, rep_for(req, 0x10));
	ASSERT_EQ(o.received.size(), 1u);
	EXPECT_EQ(o.received[0].size(), 196u);
	EXPECT_EQ(o.received[0][0], 0x10);
	EXPECT_EQ(o.windows, 1);
	EXPECT_EQ(nimb::transfer_window(&o.intf), 2048u);
	(void)take_sent();

	// The RTU was drained just before, so the one packet seen next has to be this message. It goes
	// out on the connection's own queue pair, not as a management datagram.
	ASSERT_EQ(send(bytes{ 7, 8, 9 }), 0);
	auto sent = take_sent();
	ASSERT_EQ(sent.size(), 1u);
	EXPECT_EQ(sent[0].qp, rc_qp);
	EXPECT_EQ(sent[0].data, (bytes{ 7, 8, 9 }));
	EXPECT_EQ(sent[0].dest.qpn, PEER_QPN);
	EXPECT_EQ(sent[0].dest.lid, REMOTE_LID);
	arrive(rc_qp, bytes{ 0xc1, 2, 3 });
	ASSERT_EQ(o.received.size(), 2u);
	EXPECT_EQ(o.received[1], (bytes{ 0xc1, 2, 3 }));

	// The peer disconnects: the owner hears of it once, and everything goes.
	arrive(port->gsi->qp, cm_answer(req, nimb::IB_CM_ATTR_DREQ, PEER_ID, get32(req, 24)));
	EXPECT_EQ(o.closes, 1);
	EXPECT_EQ(o.rc, cm_err(nimb::POSIX_ENOTCONN));
	EXPECT_TRUE(torn_down());
}

TEST_F(ib_cmrc, a_consumer_reject_delivers_its_data_then_closes) {
	ASSERT_EQ(send(bytes(64, 0x11)), 0);
	answer_path();
	bytes req = take_mad(nimb::IB_MGMT_CLASS_CM, nimb::IB_CM_ATTR_REQ);
	bytes rej = cm_answer(req, nimb::IB_CM_ATTR_REJ, PEER_ID, get32(req, 24));
	// Sets the low byte of the reason; 28 is the one reason whose private data reaches the owner.
	// All 148 bytes are delivered, not just the one set here, because the message carries no
	// length for them.
	rej[24 + 11] = 28;
	rej[24 + 84] = 0xc2;
	arrive(port->gsi->qp, rej);
	ASSERT_EQ(o.received.size(), 1u);
	EXPECT_EQ(o.received[0].size(), 148u);
	EXPECT_EQ(o.received[0][0], 0xc2);
	EXPECT_EQ(o.closes, 1);
	EXPECT_EQ(o.rc, cm_err(nimb::POSIX_ENOTTY));
	EXPECT_TRUE(torn_down());
}

// Work that completes between the owner's close and the teardown is
// freed, and the owner hears nothing more.
TEST_F(ib_cmrc, closing_with_work_in_flight) {
	ASSERT_EQ(send(bytes{ 1, 2, 3 }), 0);
	answer_path();
	bytes req = take_mad(nimb::IB_MGMT_CLASS_CM, nimb::IB_CM_ATTR_REQ);
	arrive(port->gsi->qp, rep_for(req));
	ASSERT_EQ(o.received.size(), 1u);
	ASSERT_EQ(send(bytes{ 4, 5, 6 }), 0);
	nimb::ib_path_address source{};
	// Queued directly and not through arrive, so it is still waiting when the owner closes. The
	// message sent above is likewise left uncollected.
	state.incoming.push_back({ rc_qp, bytes{ 0xc1, 0, 0 }, source });
	nimb::interface_shutdown(&o.intf, 0);
	o.closes = 1;
	settle();
	EXPECT_TRUE(torn_down());
	// Both counts stay at what the connection reply produced: one delivery and one window change.
	EXPECT_EQ(o.received.size(), 1u);
	EXPECT_EQ(o.windows, 1);
}

TEST_F(ib_cmrc, closing_an_idle_endpoint_touches_no_connection) {
	nimb::interface_shutdown(&o.intf, 0);
	o.closes = 1;
	// Shutting the interface only schedules the teardown, so the queue pair must still exist here.
	EXPECT_FALSE(torn_down()) << "deferred";
	settle();
	EXPECT_TRUE(torn_down());
	// With no first message there was no connection attempt, so closing has neither a path query
	// nor a disconnect to send.
	EXPECT_TRUE(take_sent().empty());
}

} // namespace

// Path record queries and their cache, multicast group membership, and IP
// over InfiniBand, against the recording port driver and a subnet
// administrator played by the test.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/core_fixture.h"
#include "core/device.h"
#include "core/strerror.h"
#include "ib_fixture.h"
#include "net/arp.h"
#include "net/infiniband/ib_sa.h"
#include "net/infiniband/ipoib.h"
#include "net/ipv4.h"
#include "net/netdevice.h"
#include "shell/exec.h"

namespace {

using namespace ib_fake;
using nimb::ib_path_address;

// The first three and last three bytes become the Ethernet address of the IPoIB device,
// 00:02:c9:0a:0b:0c; the two middle bytes 03 00 drop out.
constexpr uint8_t GUID[8] = { 0x00, 0x02, 0xc9, 0x03, 0x00, 0x0a, 0x0b, 0x0c };
constexpr uint8_t PREFIX[8] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0 };
constexpr uint16_t SM_LID = 1;

// Multi-byte MAD fields are big-endian. The offset is in bytes and is not checked, so the buffer
// must hold at least at + 2 bytes.
uint16_t get16(const bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
uint32_t get32(const bytes& b, size_t at) { return uint32_t{get16(b, at)} << 16 | get16(b, at + 2); }
// Takes 32 bits so that callers need no cast; anything above the low 16 bits is dropped.
void put16(bytes& b, size_t at, uint32_t v) {
	b[at] = static_cast<uint8_t>(v >> 8);
	b[at + 1] = static_cast<uint8_t>(v);
}
bytes slice(const bytes& b, size_t at, size_t n) { return bytes(b.begin() + at, b.begin() + at + n); }

// The subnet goes into the last byte of the 64-bit prefix. With 0 the prefix equals PREFIX, the
// port's own, so gid_of(0, n) is a neighbour and gid_of(5, n) lies behind a router.
bytes gid_of(uint8_t subnet, uint8_t node) {
	bytes gid = { 0xfe, 0x80, 0, 0, 0, 0, 0, subnet, 0x00, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, node };
	return gid;
}

// Fixture in which the test plays the subnet administrator: gsi_sent() takes the requests a port
// sent, and answer() turns one of them into a response and delivers it.
class sa : public infiniband {
protected:
	// Registers and opens a port. The GID must be complete before registration; the partition key,
	// LIDs and service level are filled in between registration and opening, as no subnet manager
	// assigns them here.
	ib_port* open_port(uint16_t pkey = 0xffff) {
		// The driver knows the GUID before it registers the port.
		ib_port* p = nimb::ib_port_alloc(16);
		p->op = &fake_ops;
		p->port = 1;
		p->ports = 1;
		p->dev = &adapter;
		std::memcpy(p->gid, PREFIX, 8);
		std::memcpy(p->gid + 8, GUID, 8);
		EXPECT_EQ(nimb::ib_port_register(p), 0);
		ports.push_back(p);
		p->pkey = pkey;
		p->lid = 3;
		p->sm_lid = SM_LID;
		p->sm_sl = 2;
		// Datagrams delivered from now on look as if queue pair 1 at the manager's LID had sent
		// them. A test that changes the source has to put it back before it calls answer().
		state.incoming_source.qpn = 1;
		state.incoming_source.lid = SM_LID;
		EXPECT_EQ(nimb::ib_port_open(p), 0);
		return p;
	}
	nimb::device adapter = make_adapter();
	static nimb::device make_adapter() {
		nimb::device d{};
		std::strcpy(d.name, "PCI00:04.0");
		d.driver_name = "testhca";
		return d;
	}
	// Runs the exchanges' timers and takes what the GSI sent.
	std::vector<fake_hca::sent> gsi_sent(ib_port* p) {
		// Creating a query or a join only arms a timer. The MAD goes out when the timers are
		// polled, so a test sees no request before this call.
		nimb::retry_timers_poll();
		poll(p);
		std::vector<fake_hca::sent> out;
		for (auto& s : take_sent())
			if (s.qp == p->gsi->qp)
				out.push_back(s);
		return out;
	}
	// The response to `request` with `status`, the attribute data changed
	// by `fill`.
	template <typename F> void answer(ib_port* p, const bytes& request, uint16_t status, F fill) {
		// Starting from a copy of the request keeps its transaction ID in bytes 8 to 15, by which
		// the response finds its query.
		bytes mad = request;
		mad[nimb::IB_MAD_METHOD] = nimb::IB_MGMT_METHOD_GET_RESP;
		put16(mad, nimb::IB_MAD_STATUS, status);
		// The callback gets a pointer to the attribute data, so offsets in the lambdas count from
		// there: data[40] is byte IB_SA_DATA + 40 of the MAD.
		fill(mad.data() + nimb::IB_SA_DATA);
		deliver(p, p->gsi->qp, mad);
	}
};

// ---- path records

struct path_seen {
	// The result starts at 1, which is neither success nor an error the tests expect, so a
	// callback that never ran can't pass for a success.
	int calls = 0;
	int rc = 1;
};
// Global because the callback below is a lambda without captures, as a plain function pointer
// requires. Each test that uses it resets it first.
path_seen path_result;

const nimb::ib_path_query_operations path_recording = { [](ib_port*, nimb::ib_path_query* query, int rc,
							    const ib_path_address*) {
	path_result.calls++;
	path_result.rc = rc;
	// The callback owns the finished query and destroys it. Nothing may use the query after this,
	// which is why the tests never touch their pointer once they have answered.
	nimb::ib_path_query_destroy(query->port, query);
} };

// All other fields start at zero, so a LID, service level or rate found in the address later was
// put there by the resolve.
ib_path_address address_for(const bytes& gid) {
	ib_path_address a{};
	a.gid_present = 1;
	std::memcpy(a.gid, gid.data(), 16);
	return a;
}

// Writes the LID, service level and rate of a path record. The neighbouring bits are set on
// purpose, to show that they get masked off: sl 5 is stored as 0xf5 and rate 6 as 0xc6, and the
// cache must still report 5 and 6.
void fill_path(uint8_t* data, uint16_t dlid, uint8_t sl, uint8_t rate) {
	data[40] = static_cast<uint8_t>(dlid >> 8);
	data[41] = static_cast<uint8_t>(dlid);
	data[53] = static_cast<uint8_t>(0xf0 | sl);
	data[55] = static_cast<uint8_t>(0xc0 | rate);
}

TEST_F(sa, path_query_asks_for_the_pair_of_gids_and_reports_a_rejection) {
	ib_port* p = open_port();
	bytes peer = gid_of(0, 9);
	ib_path_address a = address_for(peer);
	path_result = {};
	nimb::ib_path_query* query = nimb::ib_path_query_create(p, &a, &path_recording);
	ASSERT_NE(query, nullptr);
	auto sent = gsi_sent(p);
	ASSERT_EQ(sent.size(), 1u);
	const bytes& mad = sent[0].data;
	EXPECT_EQ(mad[1], 0x03);
	EXPECT_EQ(mad[2], 2);
	EXPECT_EQ(mad[3], nimb::IB_MGMT_METHOD_GET);
	EXPECT_EQ(get16(mad, 16), 0x0035);
	EXPECT_EQ(get32(mad, 48), 0u);
	// The low half of the component mask names the fields that count in the lookup: 0x0c is bits 2
	// and 3, the destination and source GIDs compared below.
	EXPECT_EQ(get32(mad, 52), 0x0000000cu);
	EXPECT_EQ(slice(mad, 56 + 8, 16), peer);
	EXPECT_EQ(slice(mad, 56 + 24, 16), slice(bytes(p->gid, p->gid + 16), 0, 16));
	EXPECT_EQ(sent[0].dest.lid, SM_LID);
	EXPECT_EQ(sent[0].dest.qpn, 1u);

	// The record holds a complete path to LID 7, so the failure can only come from the non-zero
	// status.
	answer(p, mad, 0x000c, [](uint8_t* d) { fill_path(d, 7, 1, 3); });
	EXPECT_EQ(path_result.calls, 1);
	EXPECT_EQ(path_result.rc, err(nimb::POSIX_ENETUNREACH, nimb::FILENO_ib_pathrec));
}

TEST_F(sa, cache_asks_once_and_clears_the_route_header_only_on_the_own_subnet) {
	ib_port* p = open_port();
	struct {
		bytes gid;
		int gid_present;
	} cases[] = { { gid_of(0, 1), 0 }, { gid_of(5, 2), 1 } };
	// The first GID shares the port's prefix, so the cache clears gid_present; the second has 5 in
	// prefix byte 7, so the flag must stay 1 and the route header is kept.
	for (auto& c : cases) {
		ib_path_address a = address_for(c.gid);
		EXPECT_EQ(nimb::ib_path_cache_resolve(p, &a), err(nimb::POSIX_ENOENT, nimb::FILENO_ib_pathrec));
		// The second resolve finds the query of the first still running. It reports the same error
		// and must not start another one.
		EXPECT_EQ(nimb::ib_path_cache_resolve(p, &a), err(nimb::POSIX_ENOENT, nimb::FILENO_ib_pathrec));
		auto sent = gsi_sent(p);
		ASSERT_EQ(sent.size(), 1u) << "one query for two resolves";
		answer(p, sent[0].data, 0, [](uint8_t* d) { fill_path(d, 0x0123, 5, 6); });
		// A fresh address, so that the values checked below come from the cache and not from an
		// earlier call.
		ib_path_address b = address_for(c.gid);
		ASSERT_EQ(nimb::ib_path_cache_resolve(p, &b), 0);
		EXPECT_EQ(b.lid, 0x0123u);
		EXPECT_EQ(b.sl, 5u);
		EXPECT_EQ(b.rate, 6u);
		EXPECT_EQ(b.gid_present, c.gid_present);
		EXPECT_TRUE(gsi_sent(p).empty());
	}
}

// Four destinations fill the cache. The first query stays open and the others are answered, so the
// fifth destination meets both a slot to be reused and three that must survive.
TEST_F(sa, cache_slots_rotate_and_a_failed_query_starts_over) {
	ib_port* p = open_port();
	std::vector<bytes> tids;
	for (uint8_t n = 1; n <= 4; n++) {
		ib_path_address a = address_for(gid_of(0, n));
		EXPECT_EQ(nimb::ib_path_cache_resolve(p, &a), err(nimb::POSIX_ENOENT, nimb::FILENO_ib_pathrec));
		auto sent = gsi_sent(p);
		ASSERT_EQ(sent.size(), 1u);
		tids.push_back(slice(sent[0].data, 8, 8));
		// The first stays unanswered; the others are resolved.
		if (n > 1)
			answer(p, sent[0].data, 0, [n](uint8_t* d) { fill_path(d, n, 0, 2); });
	}
	// The fifth takes the oldest slot and cancels its running query.
	ib_path_address fifth = address_for(gid_of(0, 5));
	EXPECT_EQ(nimb::ib_path_cache_resolve(p, &fifth), err(nimb::POSIX_ENOENT, nimb::FILENO_ib_pathrec));
	auto sent = gsi_sent(p);
	ASSERT_EQ(sent.size(), 1u);
	// Seven steps add up to 28672, long enough for the fifth query to use up its retries, while
	// the transaction ID of the first must not show up again.
	for (int i = 0; i < 7; i++) {
		advance(4096);
		for (auto& s : gsi_sent(p))
			EXPECT_NE(slice(s.data, 8, 8), tids[0]) << "the replaced query is not retransmitted";
	}
	// The three answered slots outlive both the replacement and the timeout. Each path was given
	// its own n as LID, which shows that no slot got mixed up with another.
	for (uint8_t n = 2; n <= 4; n++) {
		ib_path_address a = address_for(gid_of(0, n));
		EXPECT_EQ(nimb::ib_path_cache_resolve(p, &a), 0) << int{n};
		EXPECT_EQ(a.lid, n);
	}
	// The fifth query timed out meanwhile: its slot is empty again, so the
	// next resolve asks anew.
	EXPECT_EQ(nimb::ib_path_cache_resolve(p, &fifth), err(nimb::POSIX_ENOENT, nimb::FILENO_ib_pathrec));
	sent = gsi_sent(p);
	ASSERT_EQ(sent.size(), 1u);
	// The rejection carries a filled-in record as well. The next resolve must report no entry
	// again and not hand out LID 9.
	answer(p, sent[0].data, 0x0002, [](uint8_t* d) { fill_path(d, 9, 0, 2); });
	EXPECT_EQ(nimb::ib_path_cache_resolve(p, &fifth), err(nimb::POSIX_ENOENT, nimb::FILENO_ib_pathrec));
	// The request counted here belongs to the resolve just above. Had the slot kept its failed
	// query, nothing would have been sent.
	EXPECT_EQ(gsi_sent(p).size(), 1u) << "a rejected query empties its slot";
}

// Each ignored row differs from a valid response in one point only: the sender's LID, the method
// or the attribute. None of them may complete the query or use it up.
TEST_F(sa, an_administration_answer_counts_only_as_a_response_from_the_manager) {
	ib_port* p = open_port();
	ib_path_address a = address_for(gid_of(0, 9));
	path_result = {};
	nimb::ib_path_query* query = nimb::ib_path_query_create(p, &a, &path_recording);
	ASSERT_NE(query, nullptr);
	auto sent = gsi_sent(p);
	ASSERT_EQ(sent.size(), 1u);
	struct {
		const char* what;
		uint16_t lid;
		uint8_t method;
		uint16_t attr;
	} ignored[] = {
		{ "from another LID", 9, 0x81, 0x0035 },
		{ "not a response", SM_LID, 0x01, 0x0035 },
		{ "another attribute", SM_LID, 0x81, 0x0038 },
	};
	for (auto& c : ignored) {
		bytes mad = sent[0].data;
		mad[nimb::IB_MAD_METHOD] = c.method;
		put16(mad, nimb::IB_MAD_ATTR_ID, c.attr);
		fill_path(mad.data() + nimb::IB_SA_DATA, 7, 0, 2);
		state.incoming_source.lid = c.lid;
		deliver(p, p->gsi->qp, mad);
		EXPECT_EQ(path_result.calls, 0) << c.what;
		EXPECT_TRUE(gsi_sent(p).empty()) << c.what;
	}
	// With the manager's LID back in place, the same request can still be answered, so the three
	// strays left the query running.
	state.incoming_source.lid = SM_LID;
	answer(p, sent[0].data, 0, [](uint8_t* d) { fill_path(d, 7, 0, 2); });
	EXPECT_EQ(path_result.calls, 1);
	EXPECT_EQ(path_result.rc, 0);
}

TEST_F(sa, agent_answers_subnet_management_requests_only_on_their_own_queue_pair) {
	ib_port* p = open_port();
	bytes get(256, 0);
	// Base version 1, class 1 for subnet management and class version 1, followed by the method.
	// The header is the same in all the rows below.
	get[0] = 1, get[1] = 0x01, get[2] = 1, get[3] = nimb::IB_MGMT_METHOD_GET;
	put16(get, nimb::IB_MAD_ATTR_ID, 0x0015);
	get[8] = 0x42;
	// Differs from the Get in the method alone. An agent that answered responses could end up
	// exchanging MADs with another agent without end.
	bytes response = get;
	response[3] = nimb::IB_MGMT_METHOD_GET_RESP;
	struct {
		const char* what;
		bool on_smi;
		const bytes& mad;
		size_t answers;
	} cases[] = {
		{ "a Get on the subnet management queue pair", true, get, 1 },
		{ "a Get on the general services queue pair", false, get, 0 },
		{ "a response", true, response, 0 },
	};
	for (auto& c : cases) {
		deliver(p, c.on_smi ? p->smi->qp : p->gsi->qp, c.mad);
		poll(p);
		EXPECT_EQ(take_sent().size(), c.answers) << c.what;
	}
}

// ---- multicast groups

struct join_seen {
	int calls = 0;
	int rc = 1;
};
join_seen join_result;
// Only records the outcome. The membership stays as it is, so the test has to leave the group
// itself, even after a failed join.
void join_recording(nimb::ib_mcast_membership*, int rc) {
	join_result.calls++;
	join_result.rc = rc;
}

class mcast : public sa {
protected:
	void SetUp() override {
		sa::SetUp();
		join_result = {};
	}
	// The queue pair goes first because it still refers to the completion queue. The null checks
	// cover a test that stopped before either was created.
	void TearDown() override {
		if (qp)
			nimb::ib_qp_destroy(qp->port, qp);
		if (cq)
			nimb::ib_cq_destroy(cq->port, cq);
		sa::TearDown();
	}
	// Opens a port with one datagram queue pair and describes the group to join. The key, rate and
	// service level set here are what the join request sends; the answer in the join test uses
	// other values, so learnt ones can be told apart.
	ib_port* open_with_qp(uint16_t pkey) {
		ib_port* p = open_port(pkey);
		EXPECT_EQ(nimb::ib_cq_create(p, 4, &handlers, &cq), 0);
		// Two send and two receive entries share one completion queue, which is why that was
		// created with room for 4.
		EXPECT_EQ(nimb::ib_qp_create(p, nimb::IB_QPT_UD, 2, cq, 2, cq, &qp_handlers, "member", &qp), 0);
		group.gid_present = 1;
		std::memcpy(group.gid, MGID, 16);
		group.qkey = 0x11223344;
		group.rate = 3;
		group.sl = 9;
		return p;
	}
	static constexpr uint8_t MGID[16] = { 0xff, 0x12, 0x40, 0x1b, 0x7f, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff };
	static constexpr nimb::ib_cqueue_handlers handlers = {};
	static constexpr nimb::ib_qpair_handlers qp_handlers = { nimb::io_buffer_alloc };
	nimb::ib_cqueue* cq = nullptr;
	ib_qpair* qp = nullptr;
	// Read for the request and overwritten from the answer, so it has to outlive the pending join.
	// A local variable in a helper would not do.
	ib_path_address group{};
	nimb::ib_mcast_membership membership{};
};

TEST_F(mcast, join_sends_the_member_record_and_learns_the_group) {
	ib_port* p = open_with_qp(0x7fff);
	ASSERT_EQ(nimb::ib_mcast_group_join(p, qp, &membership, &group, 0x80, join_recording), 0);
	// The queue pair is attached to the group at once, before the administrator has answered.
	ASSERT_NE(nimb::ib_qp_find_by_mgid(p, MGID), nullptr);
	auto sent = gsi_sent(p);
	ASSERT_EQ(sent.size(), 1u);
	const bytes& mad = sent[0].data;
	EXPECT_EQ(mad[3], nimb::IB_MGMT_METHOD_SET);
	EXPECT_EQ(get16(mad, 16), 0x0038);
	// 0x00010083 is bits 0, 1, 7 and 16: group GID, port GID, partition key and join state. Bit 7
	// is the 0x80 passed to the join; the other three are there without being asked for.
	EXPECT_EQ(get32(mad, 52), 0x00010083u);
	const size_t d = nimb::IB_SA_DATA;
	EXPECT_EQ(slice(mad, d, 16), bytes(MGID, MGID + 16));
	EXPECT_EQ(slice(mad, d + 16, 16), bytes(p->gid, p->gid + 16));
	EXPECT_EQ(get32(mad, d + 32), 0x11223344u);
	// The port's key is 0x7fff; with the top bit 0x8000 set it becomes 0xffff.
	EXPECT_EQ(get16(mad, d + 40), 0xffff) << "the full-membership bit is set";
	EXPECT_EQ(mad[d + 42], 3);
	// The service level sits in the top four bits of this word, so 9 appears as 0x90000000.
	EXPECT_EQ(get32(mad, d + 44), 9u << 28);
	EXPECT_EQ(mad[d + 48], 0x01);
	EXPECT_EQ(join_result.calls, 0);

	// Forgets the driver calls made so far, so that the list below holds only what the answer
	// caused.
	state.calls.clear();
	// The values differ from those requested. Byte 42 has a selector bit set above the rate, so
	// 0x84 must be read as 4, and 0x70 in byte 44 gives service level 7 from its upper half.
	answer(p, mad, 0, [](uint8_t* data) {
		data[32] = 0x0b, data[33] = 0x1d, data[34] = 0, data[35] = 0x01;
		data[36] = 0xc0, data[37] = 0x01;
		data[42] = 0x80 | 4;
		data[44] = 0x70;
	});
	EXPECT_EQ(join_result.calls, 1);
	EXPECT_EQ(join_result.rc, 0);
	EXPECT_EQ(group.qkey, 0x0b1d0001u);
	EXPECT_EQ(group.lid, 0xc001u);
	EXPECT_EQ(group.rate, 4u);
	EXPECT_EQ(group.sl, 7u);
	EXPECT_EQ(qp->qkey, 0x0b1d0001u);
	std::vector<std::string> modified;
	for (auto& c : state.calls)
		if (c.rfind("modify_qp", 0) == 0)
			modified.push_back(c);
	// The new queue key has to reach the adapter, and one modify is enough for it.
	EXPECT_EQ(modified, (std::vector<std::string>{ "modify_qp member" }));
	// Leaving only starts the delete request; gsi_sent() lets it go out before the fixture is torn
	// down.
	nimb::ib_mcast_group_leave(p, qp, &membership);
	gsi_sent(p);
}

// A failed join does not undo the attachment. The owner must call leave in either case, and only
// that detaches the queue pair.
TEST_F(mcast, a_rejected_join_stays_attached_until_the_member_leaves) {
	ib_port* p = open_with_qp(0xffff);
	ASSERT_EQ(nimb::ib_mcast_group_join(p, qp, &membership, &group, 0, join_recording), 0);
	auto sent = gsi_sent(p);
	ASSERT_EQ(sent.size(), 1u);
	answer(p, sent[0].data, 0x0200, [](uint8_t*) {});
	EXPECT_EQ(join_result.rc, err(nimb::POSIX_ENOTCONN, nimb::FILENO_ib_mcast));
	EXPECT_NE(nimb::ib_qp_find_by_mgid(p, MGID), nullptr);
	nimb::ib_mcast_group_leave(p, qp, &membership);
	EXPECT_EQ(nimb::ib_qp_find_by_mgid(p, MGID), nullptr);
	gsi_sent(p);
}

TEST_F(mcast, leaving_cancels_a_pending_join_and_still_deletes) {
	ib_port* p = open_with_qp(0xffff);
	ASSERT_EQ(nimb::ib_mcast_group_join(p, qp, &membership, &group, 0, join_recording), 0);
	auto join = gsi_sent(p);
	ASSERT_EQ(join.size(), 1u);
	nimb::ib_mcast_group_leave(p, qp, &membership);
	// The detach takes effect at once, while the delete request waits for the next timer poll.
	EXPECT_EQ(nimb::ib_qp_find_by_mgid(p, MGID), nullptr);
	auto sent = gsi_sent(p);
	ASSERT_EQ(sent.size(), 1u);
	const bytes& mad = sent[0].data;
	EXPECT_EQ(mad[3], nimb::IB_MGMT_METHOD_DELETE);
	// Bits 0, 1 and 16 again, group GID, port GID and join state, this time without the partition
	// key bit.
	EXPECT_EQ(get32(mad, 52), 0x00010003u);
	EXPECT_EQ(slice(mad, nimb::IB_SA_DATA, 16), bytes(MGID, MGID + 16));
	EXPECT_EQ(sent[0].dest.qpn, 1u);
	EXPECT_EQ(sent[0].dest.qkey, nimb::IB_GSI_QKEY);
	EXPECT_EQ(sent[0].dest.lid, SM_LID);
	EXPECT_EQ(sent[0].dest.sl, 2u);
	// A late answer to the join reaches no one; a second leave does nothing.
	answer(p, join[0].data, 0, [](uint8_t*) {});
	nimb::ib_mcast_group_leave(p, qp, &membership);
	EXPECT_EQ(join_result.calls, 0);
	EXPECT_TRUE(gsi_sent(p).empty());
}

// ---- IP over InfiniBand

constexpr uint8_t PEER_MAC[6] = { 0x02, 0x00, 0x00, 0x48, 0x00, 0x05 };

class ipoib : public sa {
protected:
	// Received frames are freed before the device closes, and the closing device's leave request
	// is sent off. A test that closed the device itself sets netdev to null to skip all this.
	void TearDown() override {
		if (netdev) {
			drain_rx();
			nimb::net_device_close(netdev);
			gsi_sent(port);
		}
		sa::TearDown();
	}
	// An open IPoIB device on an active port; joined unless told not to.
	void open_device(uint16_t pkey = 0xffff, bool join = true) {
		port = open_port(pkey);
		// Set by hand, as no subnet manager brings the link up. In the INIT state the device
		// refuses to transmit.
		port->port_state = nimb::IB_PORT_STATE_ACTIVE;
		netdev = nimb::ipoib_netdev_of_port(port);
		ASSERT_NE(netdev, nullptr);
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		ctx = static_cast<nimb::ipoib_context*>(netdev->priv);
		// Opening the device sends exactly one request, the join of the broadcast group. It is
		// kept so that a test can answer it later, with the status it wants.
		auto sent = gsi_sent(port);
		ASSERT_EQ(sent.size(), 1u);
		join_request = sent[0].data;
		if (join)
			answer_join(0);
	}
	void answer_join(uint16_t status) {
		answer(port, join_request, status, [](uint8_t* d) {
			d[32] = 0x0b, d[33] = 0x1d, d[34] = 0, d[35] = 0x01;
			d[36] = 0xc0, d[37] = 0x00;
			d[42] = 3;
		});
	}
	// A datagram to the IPoIB queue pair from QPN 0x48 at LID 5.
	void receive(const bytes& payload, bool to_group = true) {
		state.incoming_source = {};
		state.incoming_source.qpn = 0x48;
		state.incoming_source.lid = 5;
		state.incoming_has_dest = to_group;
		state.incoming_dest = {};
		if (to_group) {
			state.incoming_dest.gid_present = 1;
			std::memcpy(state.incoming_dest.gid, ctx->broadcast.address.gid, 16);
		}
		deliver(port, ctx->qp, payload);
		// The source is the manager's again from here on. Otherwise the next answer() would come
		// from LID 5 and be ignored.
		state.incoming_has_dest = false;
		state.incoming_source.qpn = 1;
		state.incoming_source.lid = SM_LID;
	}
	// Empties the receive queue in order of arrival. Each frame is copied before its buffer is
	// unlinked from use and freed, so the result stays valid after the device is closed.
	std::vector<bytes> drain_rx() {
		std::vector<bytes> out;
		while (!nimb::list_empty(&netdev->rx_queue)) {
			auto* iobuf = list_first_entry(&netdev->rx_queue, nimb::io_buffer, list);
			nimb::list_del(&iobuf->list);
			auto* d = static_cast<uint8_t*>(iobuf->data);
			out.emplace_back(d, d + nimb::io_buffer_length(iobuf));
			nimb::io_buffer_free(iobuf);
		}
		return out;
	}
	int transmit(const bytes& frame) {
		// The buffer is handed over to net_device_transmit(). It is not touched again here,
		// whether the frame was sent or refused.
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(frame.size() + 64);
		std::memcpy(nimb::io_buffer_put(iobuf, frame.size()), frame.data(), frame.size());
		int rc = nimb::net_device_transmit(netdev, iobuf);
		poll(port);
		return rc;
	}
	std::vector<fake_hca::sent> ipoib_sent() {
		poll(port);
		std::vector<fake_hca::sent> out;
		for (auto& s : take_sent())
			if (s.qp == ctx->qp)
				out.push_back(s);
		return out;
	}
	// Entries with a zero count are unused and are skipped, whatever code they hold.
	bool rx_error_seen(int rc) {
		for (auto& e : netdev->rx_stats.errors)
			if (e.count && e.rc == rc)
				return true;
		return false;
	}
	// The 20-byte IPoIB hardware address as it appears in ARP packets: four bytes ending in the
	// queue pair number, then the GID.
	bytes local_hw() const {
		auto* a = reinterpret_cast<const uint8_t*>(&ctx->local_address);
		return bytes(a, a + 20);
	}

	ib_port* port = nullptr;
	nimb::net_device* netdev = nullptr;
	nimb::ipoib_context* ctx = nullptr;
	bytes join_request;
};

// Builds an Ethernet frame with a 14-byte header. No padding is added, so the expected frames can
// be compared byte for byte.
bytes frame(const uint8_t* dest, const uint8_t* src, uint16_t type, const bytes& payload) {
	bytes f(dest, dest + 6);
	f.insert(f.end(), src, src + 6);
	f.push_back(static_cast<uint8_t>(type >> 8));
	f.push_back(static_cast<uint8_t>(type));
	f.insert(f.end(), payload.begin(), payload.end());
	return f;
}

bytes cat(std::initializer_list<bytes> parts) {
	bytes out;
	for (const bytes& p : parts)
		out.insert(out.end(), p.begin(), p.end());
	return out;
}

const bytes PEER_GID = gid_of(0, 0x77);
// Must stay below PEER_GID: objects at this level are initialised from top to bottom, and this one
// copies the GID.
const bytes PEER_HW = cat({ { 0x00, 0x00, 0x00, 0x48 }, PEER_GID });
const bytes PEER_IP = { 192, 0, 2, 7 }, OWN_IP = { 192, 0, 2, 1 };

// An ARP packet in the IPoIB form.
bytes ib_arp(uint16_t op, const bytes& sha, const bytes& spa, const bytes& tha, const bytes& tpa) {
	// Hardware type 0x0020 is InfiniBand. The fixed part of 8 bytes and two pairs of 20 + 4 make
	// 56 bytes in all.
	bytes p = { 0x00, 0x20, 0x08, 0x00, 20, 4, 0, static_cast<uint8_t>(op) };
	return cat({ p, sha, spa, tha, tpa });
}

TEST_F(ipoib, device_takes_its_mac_from_the_guid_and_joins_the_partition_group) {
	open_device(0x7fff, false);
	EXPECT_EQ(bytes(netdev->ll_addr, netdev->ll_addr + 6), (bytes{ 0x00, 0x02, 0xc9, 0x0a, 0x0b, 0x0c }));
	EXPECT_EQ(bytes(netdev->hw_addr, netdev->hw_addr + 8), bytes(GUID, GUID + 8));
	const bytes mgid = { 0xff, 0x12, 0x40, 0x1b, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff };
	EXPECT_EQ(slice(join_request, nimb::IB_SA_DATA, 16), mgid);
	// Only the lowest byte of the queue pair number is filled in, which is enough for the small
	// numbers the fake adapter hands out.
	EXPECT_EQ(local_hw(), cat({ { 0, 0, 0, static_cast<uint8_t>(ctx->qp->qpn) }, bytes(port->gid, port->gid + 16) }));
}

TEST_F(ipoib, receive_buffers_start_on_a_boundary_of_their_length_with_room_in_front) {
	open_device(0xffff, false);
	unsigned int posted = 0;
	for (uint32_t i = 0; i < ctx->qp->recv.num_wqes; i++) {
		nimb::io_buffer* iobuf = ctx->qp->recv.iobufs[i];
		if (!iobuf)
			continue;
		posted++;
		// A 2048-byte buffer that starts on a multiple of 2048 can't cross a 4096-byte page
		// boundary.
		EXPECT_EQ(reinterpret_cast<uintptr_t>(iobuf->data) % 2048, 0u);
		EXPECT_EQ(nimb::io_buffer_tailroom(iobuf), 2048u);
		// The 4-byte IPoIB header gives way to a 14-byte Ethernet header, so a received frame
		// grows by 10 bytes at the front.
		EXPECT_GE(nimb::io_buffer_headroom(iobuf), 10u);
	}
	EXPECT_EQ(posted, 4u);
}

TEST_F(ipoib, link_is_joining_until_the_join_is_answered) {
	for (uint16_t status : { 0x0000, 0x0400 }) {
		open_device(0xffff, false);
		EXPECT_EQ(netdev->link_rc, err(nimb::POSIX_EINPROGRESS, nimb::FILENO_ipoib, 1));
		EXPECT_EQ(std::string(nimb::strerror(netdev->link_rc)).rfind("Joining (", 0), 0u);
		answer_join(status);
		if (status == 0) {
			EXPECT_EQ(netdev->link_rc, 0);
			EXPECT_EQ(ctx->qp->qkey, 0x0b1d0001u);
			EXPECT_EQ(ctx->broadcast.av.lid, 0xc000u);
		} else {
			EXPECT_EQ(netdev->link_rc, err(nimb::POSIX_ENOTCONN, nimb::FILENO_ib_mcast));
		}
		// Each round opens a port and device of its own, so both are closed here, the device
		// first. The null pointer keeps TearDown from closing the device a second time.
		nimb::net_device_close(netdev);
		gsi_sent(port);
		netdev = nullptr;
		nimb::ib_port_close(port);
	}
}

bytes eth_arp(uint16_t op, const bytes& sha, const bytes& spa, const bytes& tha, const bytes& tpa) {
	bytes p = { 0x00, 0x01, 0x08, 0x00, 6, 4, 0, static_cast<uint8_t>(op) };
	return cat({ p, sha, spa, tha, tpa });
}

// The IPoIB header: the Ethernet type and two reserved bytes, which are zero.
const bytes ARP_IPOIB = { 0x08, 0x06, 0, 0 };
const bytes BROADCAST(6, 0xff);

TEST_F(ipoib, arp_is_translated_both_ways_and_teaches_the_peer) {
	open_device();
	const bytes own_mac(netdev->ll_addr, netdev->ll_addr + 6);
	const bytes peer_mac(PEER_MAC, PEER_MAC + 6);
	receive(cat({ ARP_IPOIB, ib_arp(1, PEER_HW, PEER_IP, bytes(20, 0), OWN_IP) }));
	auto rx = drain_rx();
	ASSERT_EQ(rx.size(), 1u);
	// The peer's Ethernet address is made from where the datagram came from: 02, the queue pair
	// number 00 00 48, then the LID 00 05. The 20 zero bytes of the unknown target shrink to 6.
	EXPECT_EQ(rx[0], frame(BROADCAST.data(), PEER_MAC, 0x0806, eth_arp(1, peer_mac, PEER_IP, bytes(6, 0), OWN_IP)));
	// A reply sent to us names us as its target.
	receive(cat({ ARP_IPOIB, ib_arp(2, PEER_HW, PEER_IP, local_hw(), OWN_IP) }), false);
	rx = drain_rx();
	ASSERT_EQ(rx.size(), 1u);
	EXPECT_EQ(rx[0], frame(own_mac.data(), PEER_MAC, 0x0806, eth_arp(2, peer_mac, PEER_IP, own_mac, OWN_IP)));

	// Our reply goes to the peer's queue pair once its path is known.
	const bytes reply = frame(PEER_MAC, own_mac.data(), 0x0806, eth_arp(2, own_mac, OWN_IP, peer_mac, PEER_IP));
	// The packets above taught the device the peer's GID but not its path. This frame only starts
	// the path query and is not kept, so the same reply has to be transmitted again after the
	// answer.
	EXPECT_EQ(transmit(reply), err(nimb::POSIX_ENOENT, nimb::FILENO_ib_pathrec));
	auto query = gsi_sent(port);
	ASSERT_EQ(query.size(), 1u);
	EXPECT_EQ(slice(query[0].data, nimb::IB_SA_DATA + 8, 16), PEER_GID);
	EXPECT_TRUE(ipoib_sent().empty());
	answer(port, query[0].data, 0, [](uint8_t* d) { fill_path(d, 5, 4, 3); });
	ASSERT_EQ(transmit(reply), 0);
	auto sent = ipoib_sent();
	ASSERT_EQ(sent.size(), 1u);
	// The address is put together from three sources: queue pair number and GID from the peer's
	// ARP packets, LID and service level from the path record, and the queue key from the group
	// join.
	EXPECT_EQ(sent[0].dest.qpn, 0x48u);
	EXPECT_EQ(sent[0].dest.qkey, 0x0b1d0001u);
	EXPECT_EQ(sent[0].dest.lid, 5u);
	EXPECT_EQ(sent[0].dest.sl, 4u);
	EXPECT_EQ(bytes(sent[0].dest.gid, sent[0].dest.gid + 16), PEER_GID);
	EXPECT_EQ(sent[0].data, cat({ ARP_IPOIB, ib_arp(2, local_hw(), OWN_IP, PEER_HW, PEER_IP) }));
}

bytes ipv4_header(const bytes& src, const bytes& dst) {
	// Version 4 with five 32-bit words, so 20 bytes with the addresses and no payload. The
	// checksum stays zero.
	bytes h = { 0x45, 0, 0, 20, 0, 0, 0, 0, 64, 17, 0, 0 };
	return cat({ h, src, dst });
}

TEST_F(ipoib, unknown_unicast_peers) {
	open_device();
	const bytes own_mac(netdev->ll_addr, netdev->ll_addr + 6);
	// Has the same layout as a peer's address, with queue pair 0x99 and LID 9, but nothing was
	// ever received from it, so the device has no GID to send to.
	const uint8_t stranger[6] = { 0x02, 0x00, 0x00, 0x99, 0x00, 0x09 };
	const bytes stranger_ip = { 192, 0, 2, 9 };
	struct {
		uint16_t type;
		bytes payload;
		int rc;
		bool asks;
	} cases[] = {
		{ 0x0800, ipv4_header(OWN_IP, stranger_ip), err(nimb::POSIX_ENXIO, nimb::FILENO_ipoib, 3), true },
		{ 0x0806, eth_arp(2, own_mac, OWN_IP, bytes(stranger, stranger + 6), stranger_ip),
			err(nimb::POSIX_ENXIO, nimb::FILENO_ipoib, 2), false },
		{ 0x0800, bytes(19, 0), err(nimb::POSIX_ENXIO, nimb::FILENO_ipoib, 2), false },
	};
	// Only a complete IPv4 header yields an address to ask for. An ARP reply to a stranger raises
	// no question, and 19 bytes are one short of a header. The frame itself is lost in all three
	// rows.
	for (auto& c : cases) {
		EXPECT_EQ(transmit(frame(stranger, own_mac.data(), c.type, c.payload)), c.rc);
		auto sent = ipoib_sent();
		if (!c.asks) {
			EXPECT_TRUE(sent.empty());
			continue;
		}
		ASSERT_EQ(sent.size(), 1u) << "one ARP request";
		// 0xffffff is the queue pair number used for multicast, so the question goes to the whole
		// broadcast group.
		EXPECT_EQ(sent[0].dest.qpn, 0xffffffu);
		EXPECT_EQ(sent[0].data, cat({ ARP_IPOIB, ib_arp(1, local_hw(), OWN_IP, bytes(20, 0), stranger_ip) }));
	}
}

TEST_F(ipoib, transmit_refuses_what_it_cannot_carry) {
	open_device();
	const uint8_t* own = netdev->ll_addr;
	struct {
		bytes frame;
		int rc;
	} cases[] = {
		{ bytes(13, 0xff), err(nimb::POSIX_EINVAL, nimb::FILENO_ipoib) },
		{ frame(BROADCAST.data(), own, 0x86dd, bytes(40, 0)), err(nimb::POSIX_ENOTSUP, nimb::FILENO_ipoib) },
		{ frame(BROADCAST.data(), own, 0x0806, cat({ { 0, 1, 8, 0, 6, 4, 0, 1 }, bytes(12, 0) })),
			err(nimb::POSIX_EINVAL, nimb::FILENO_ipoib, 4) },
	};
	// The rows are 13 bytes, one short of an Ethernet header; an IPv6 frame; and an ARP packet of
	// 20 bytes where 28 are needed.
	for (auto& c : cases) {
		EXPECT_EQ(transmit(c.frame), c.rc);
		EXPECT_TRUE(ipoib_sent().empty());
	}
	port->port_state = nimb::IB_PORT_STATE_INIT;
	EXPECT_EQ(transmit(frame(BROADCAST.data(), own, 0x0800, ipv4_header(OWN_IP, PEER_IP))),
		err(nimb::POSIX_ENETUNREACH, nimb::FILENO_ipoib));
	port->port_state = nimb::IB_PORT_STATE_ACTIVE;
}

TEST_F(ipoib, received_datagrams_that_do_not_hold_what_they_claim_are_dropped) {
	open_device();
	const bytes arp = ib_arp(1, PEER_HW, PEER_IP, bytes(20, 0), OWN_IP);
	bytes wrong_plen = arp;
	// Byte 5 is the length of a protocol address. 6 in place of 4 would shift every field behind
	// the sender's hardware address.
	wrong_plen[5] = 6;
	struct {
		bytes payload;
		int rc;
	} cases[] = {
		{ { 0x08, 0x00, 0 }, err(nimb::POSIX_EIO, nimb::FILENO_ipoib) },
		{ cat({ ARP_IPOIB, slice(arp, 0, 51) }), err(nimb::POSIX_EINVAL, nimb::FILENO_ipoib, 5) },
		{ cat({ ARP_IPOIB, slice(arp, 0, 6) }), err(nimb::POSIX_EINVAL, nimb::FILENO_ipoib, 5) },
		{ cat({ ARP_IPOIB, wrong_plen }), err(nimb::POSIX_EINVAL, nimb::FILENO_ipoib, 5) },
		{ cat({ { 0x86, 0xdd, 0, 0 }, bytes(40, 0) }), err(nimb::POSIX_ENOTSUP, nimb::FILENO_ipoib) },
	};
	// The short rows hold 3 bytes, less than the IPoIB header; 51 of the 56 ARP bytes; and 6
	// bytes, which don't even cover the fixed part with the lengths in it.
	for (auto& c : cases) {
		receive(c.payload);
		EXPECT_TRUE(drain_rx().empty());
		EXPECT_TRUE(rx_error_seen(c.rc)) << c.payload.size();
	}
	EXPECT_TRUE(nimb::list_empty(&ctx->peers)) << "nothing learnt from a short packet";
	// An IPv4 datagram goes up unchanged behind an Ethernet header.
	const bytes ip = ipv4_header(PEER_IP, OWN_IP);
	receive(cat({ { 0x08, 0x00, 0, 0 }, ip }), false);
	auto rx = drain_rx();
	ASSERT_EQ(rx.size(), 1u);
	// No peer has been learnt at this point, and the source address is still the peer's, because
	// it depends only on the sender's queue pair number and LID.
	EXPECT_EQ(rx[0], frame(netdev->ll_addr, PEER_MAC, 0x0800, ip));
}

TEST_F(ipoib, a_buffer_without_room_in_front_is_still_received_or_dropped_whole) {
	open_device();
	const bytes ip = ipv4_header(PEER_IP, OWN_IP);
	const bytes datagram = cat({ { 0x08, 0x00, 0, 0 }, ip });
	struct row {
		size_t tailroom_left;
		bool received;
	};
	// Another queue pair's buffer (no headroom) moved to IPoIB's by the
	// adapter: room behind the datagram for the header, or not.
	for (const row& r : { row{ 64, true }, row{ 2, false } }) {
		// The datagram is 24 bytes and the finished frame 34, so 10 more bytes are needed: 64
		// bytes of tailroom suffice, 2 do not.
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc_aligned(datagram.size() + r.tailroom_left, 2048, 0);
		ASSERT_EQ(nimb::io_buffer_headroom(iobuf), 0u);
		std::memcpy(nimb::io_buffer_put(iobuf, datagram.size()), datagram.data(), datagram.size());
		nimb::ib_path_address source{};
		source.qpn = 0x48;
		source.lid = 5;
		// This buffer was never posted to the queue, so it is counted in by hand before its
		// completion is reported.
		ctx->qp->recv.fill++;
		nimb::ib_qp_recv_done(port, ctx->qp, nullptr, &source, iobuf, 0);
		auto rx = drain_rx();
		if (r.received) {
			ASSERT_EQ(rx.size(), 1u);
			EXPECT_EQ(rx[0], frame(netdev->ll_addr, PEER_MAC, 0x0800, ip));
		} else {
			EXPECT_TRUE(rx.empty());
			EXPECT_TRUE(rx_error_seen(err(nimb::POSIX_ENOBUFS, nimb::FILENO_ipoib)));
		}
	}
}

// What a command printed, carriage returns left out.
int run_captured(const char* line, std::string& text) {
	// Clears what an earlier command left behind. Capturing is on only while the command runs, so
	// the text holds its output and nothing else.
	core_test::capture() = {};
	core_test::capture().active = true;
	int rc = nimb::system(line);
	core_test::capture().active = false;
	text.clear();
	for (char c : core_test::capture().output)
		if (c != '\r')
			text += c;
	return rc;
}

TEST_F(ipoib, ibstat_shows_each_port_its_link_and_queue_pairs) {
	std::string text;
	EXPECT_EQ(run_captured("ibstat", text), 0);
	EXPECT_EQ(text, "") << "no port, nothing";

	open_device();
	EXPECT_EQ(run_captured("ibstat", text), 0);
	// The LID is the 3 set in open_port(), and 4/4 stands for the four posted receive buffers. The
	// last queue pair carries the name of the network device.
	EXPECT_EQ(text, std::string("inf0: 0002c903:000a0b0c using testhca on PCI00:04.0 port 1 (open)\n"
				    "  [Link:up LID 3 prefix fe800000:00000000]\n"
				    "  QPN 0x40 send 0/4 recv 2/2 SMI\n"
				    "  QPN 0x41 send 0/4 recv 2/2 GSI\n"
				    "  QPN 0x42 send 0/8 recv 4/4 ") +
			netdev->name + "\n");

	EXPECT_TRUE(nimb::error_is(run_captured("ibstat inf0", text), nimb::POSIX_ERANGE));
	EXPECT_EQ(text.rfind("Usage:", 0), 0u);

	// The device is closed before its port. A closed port stays listed with its GUID, but without
	// queue pairs.
	nimb::net_device_close(netdev);
	gsi_sent(port);
	netdev = nullptr;
	nimb::ib_port_close(port);
	EXPECT_EQ(run_captured("ibstat", text), 0);
	EXPECT_EQ(text, "inf0: 0002c903:000a0b0c using testhca on PCI00:04.0 port 1 (closed)\n"
			"  [Link:down, port state 1]\n");
}

} // namespace

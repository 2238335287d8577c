// The InfiniBand core, management channels, the subnet management agent,
// the datagram headers and the subnet management client, against a port
// driver that records what it is asked and completes work when told.
#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/device.h"
#include "core/heap.h"
#include "core/retry.h"
#include "core/settings.h"
#include "core/strerror.h"
#include "core/timer.h"
#include "net/infiniband/ib_headers.h"
#include "net/infiniband/ib_mi.h"
#include "net/infiniband/ib_sma.h"
#include "net/infiniband/infiniband.h"
#include "platform/host/host_clock.h"
#include "ib_fixture.h"

namespace {

using namespace ib_fake;

// A 256-byte management datagram with version 1 in both version fields. The fixed transaction ID
// at bytes 8 to 15 makes a request and a response built here match each other, and being non-zero
// it is kept when sent.
bytes smp(uint8_t mgmt_class, uint8_t method, uint16_t attr) {
	bytes mad(256, 0);
	mad[0] = 1;
	mad[1] = mgmt_class;
	mad[2] = 1;
	mad[3] = method;
	nimb::mad_put16(mad.data(), 16, attr);
	nimb::mad_put32(mad.data(), 8, 0x01020304);
	nimb::mad_put32(mad.data(), 12, 0x05060708);
	return mad;
}

TEST_F(infiniband, ports_are_named_and_indexed_in_registration_order) {
	ib_port* a = add_port();
	ib_port* b = add_port("mine");
	EXPECT_STREQ(a->name, "inf0");
	EXPECT_EQ(a->index, 1u);
	EXPECT_STREQ(b->name, "mine");
	EXPECT_EQ(b->index, 2u);
	EXPECT_EQ(a->port_state, nimb::IB_PORT_STATE_DOWN);
	EXPECT_EQ(a->lid, 0xffff);
	EXPECT_EQ(a->pkey, 0xffff);
	std::memset(b->gid, 0x5a, 16);
	EXPECT_EQ(nimb::ib_port_find_by_gid(b->gid), b);
	// Each port is unregistered and its reference dropped here, and the list is then cleared so
	// that the ports are not dealt with a second time.
	for (ib_port* p : ports) {
		nimb::ib_port_unregister(p);
		nimb::ref_put(p);
	}
	ports.clear();
	EXPECT_STREQ(add_port()->name, "inf0") << "the counter starts again once every port is gone";
	EXPECT_EQ(ports[0]->index, 1u);
}

// Two opens reach the driver as one, and only the second close reaches it. The later part makes
// single steps fail and checks that the count is back at 0.
TEST_F(infiniband, opens_are_counted_and_a_failure_undoes_what_was_done) {
	ib_port* p = add_port();
	ASSERT_EQ(nimb::ib_port_open(p), 0);
	ASSERT_EQ(nimb::ib_port_open(p), 0);
	EXPECT_EQ(std::count(state.calls.begin(), state.calls.end(), "open"), 1);
	EXPECT_NE(p->smi, nullptr);
	EXPECT_NE(p->gsi, nullptr);
	EXPECT_EQ(nimb::ib_port_last_opened(), p);
	EXPECT_EQ(nimb::ib_qp_find_by_qpn(p, 1), p->gsi->qp) << "QPN 1 is the GSI whatever the hardware gave";
	EXPECT_EQ(p->gsi->qp->qkey, nimb::IB_GSI_QKEY);
	EXPECT_EQ(p->smi->qp->recv.fill, 2u) << "receive queues are filled at creation";
	// Set by hand so that the last close can be seen to put the port back to down.
	p->port_state = nimb::IB_PORT_STATE_ACTIVE;
	nimb::ib_port_close(p);
	EXPECT_EQ(std::count(state.calls.begin(), state.calls.end(), "close"), 0);
	nimb::ib_port_close(p);
	EXPECT_EQ(state.calls.back(), "close");
	EXPECT_EQ(p->port_state, nimb::IB_PORT_STATE_DOWN);
	EXPECT_EQ(p->smi, nullptr);
	EXPECT_EQ(nimb::ib_port_last_opened(), nullptr);

	state.calls.clear();
	state.smi_create_rc = err(nimb::POSIX_EIO, 0, 7);
	EXPECT_EQ(nimb::ib_port_open(p), err(nimb::POSIX_EIO, 0, 7));
	EXPECT_EQ(p->open_count, 0u);
	// The steps done before the failure are undone in reverse order, completion queue and then
	// port, and the GSI is never tried.
	EXPECT_EQ(state.calls, (std::vector<std::string>{ "open", "create_cq", "create_qp SMI", "destroy_cq", "close" }));
	state.smi_create_rc = 0;
	// When the driver's own open fails there is nothing to undo but the count.
	state.open_rc = err(nimb::POSIX_ENODEV, 0);
	EXPECT_EQ(nimb::ib_port_open(p), err(nimb::POSIX_ENODEV, 0));
	EXPECT_EQ(p->open_count, 0u);
}

TEST_F(infiniband, link_states_and_their_texts) {
	ib_port* p = add_port();
	// State 4 is the working one. States 2 and 3 share EINPROGRESS and differ in the last part,
	// which is what picks their own text; 5 is outside the known states and gives EINVAL.
	struct {
		uint8_t state;
		int rc;
		const char* text;
	} cases[] = {
		{ 4, 0, nullptr },
		{ 1, err(nimb::POSIX_ENOTCONN, nimb::FILENO_infiniband), nullptr },
		{ 2, err(nimb::POSIX_EINPROGRESS, nimb::FILENO_infiniband, 1), "Initialising" },
		{ 3, err(nimb::POSIX_EINPROGRESS, nimb::FILENO_infiniband, 2), "Armed" },
		{ 5, err(nimb::POSIX_EINVAL, nimb::FILENO_infiniband), nullptr },
	};
	for (auto& c : cases) {
		p->port_state = c.state;
		EXPECT_EQ(nimb::ib_port_link_status(p), c.rc) << int(c.state);
		if (c.text)
			EXPECT_NE(std::string(nimb::strerror(c.rc)).find(c.text), std::string::npos) << nimb::strerror(c.rc);
	}
}

// addresses starts as true, so finding it false proves that the handler ran and was given neither
// address.
struct recv_record {
	int calls = 0;
	int rc = 0;
	bool addresses = true;
};
recv_record recv_seen;

nimb::io_buffer* alloc_iob(size_t length) { return nimb::io_buffer_alloc(length); }
constinit const nimb::ib_qpair_handlers qp_handlers = { alloc_iob };
// The first entry, for finished sends, is left null. The receive handler owns the buffer it is
// given, also when rc is an error, and so frees it.
constinit const nimb::ib_cqueue_handlers counting_handlers = {
	nullptr,
	[](ib_port*, ib_qpair*, const nimb::ib_path_address* dest, const nimb::ib_path_address* source,
		nimb::io_buffer* iobuf, int rc) {
		recv_seen.calls++;
		recv_seen.rc = rc;
		recv_seen.addresses = dest || source;
		nimb::io_buffer_free(iobuf);
	},
};

// The queue pair has room for 2 sends and 4 receives, and the steps below fill both queues to
// their limits.
TEST_F(infiniband, posting_defaults_addresses_and_refuses_what_does_not_fit) {
	ib_port* p = add_port();
	nimb::ib_cqueue* cq = nullptr;
	ASSERT_EQ(nimb::ib_cq_create(p, 8, &counting_handlers, &cq), 0);
	ib_qpair* qp = nullptr;
	ASSERT_EQ(nimb::ib_qp_create(p, nimb::IB_QPT_UD, 2, cq, 4, cq, &qp_handlers, "test", &qp), 0);
	EXPECT_EQ(qp->ext_qpn, qp->qpn);
	// Packet sequence numbers are 24 bits wide, so the starting value must be below 0x1000000.
	EXPECT_LT(qp->send.psn, 1u << 24);
	qp->qkey = 0x1234;
	qp->av.lid = 7;
	qp->av.qpn = 0x99;

	// No address: the QP's own, with its queue key and the 2.5 Gb/s rate.
	nimb::io_buffer* a = nimb::io_buffer_alloc(64);
	ASSERT_EQ(nimb::ib_qp_post_send(p, qp, nullptr, a), 0);
	EXPECT_EQ(state.sends.back().dest.lid, 7u);
	EXPECT_EQ(state.sends.back().dest.qkey, 0x1234u);
	EXPECT_EQ(state.sends.back().dest.rate, 2u);
	nimb::ib_path_address given{};
	// The rate is left at 0, which counts as not given and becomes 2 in what the driver sees,
	// while the queue key 0x77 is kept.
	given.lid = 9;
	given.qkey = 0x77;
	nimb::io_buffer* b = nimb::io_buffer_alloc(64);
	ASSERT_EQ(nimb::ib_qp_post_send(p, qp, &given, b), 0);
	EXPECT_EQ(state.sends.back().dest.qkey, 0x77u);
	EXPECT_EQ(state.sends.back().dest.rate, 2u);
	EXPECT_EQ(given.rate, 0u) << "the caller's record is left alone";
	// Two sends are outstanding and fill the queue, so the third is refused. A refused buffer
	// stays with the caller, who frees it.
	nimb::io_buffer* c = nimb::io_buffer_alloc(64);
	EXPECT_EQ(nimb::ib_qp_post_send(p, qp, &given, c), err(nimb::POSIX_ENOBUFS, nimb::FILENO_infiniband));
	EXPECT_EQ(qp->send.fill, 2u);
	nimb::io_buffer_free(c);

	// A receive buffer that is too small is turned down before it is queued, so it too is freed
	// here.
	nimb::io_buffer* small = nimb::io_buffer_alloc(2047);
	EXPECT_EQ(nimb::ib_qp_post_recv(p, qp, small), err(nimb::POSIX_EINVAL, nimb::FILENO_infiniband));
	nimb::io_buffer_free(small);

	// Three receive buffers outstanding: each cancelled, without
	// addresses; the unsent sends go the same way.
	nimb::ib_qp_replenish_recv(p, qp);
	EXPECT_EQ(qp->recv.fill, 4u);
	// One of the four receives is taken back and completed normally, leaving three for the
	// destruction to cancel.
	nimb::io_buffer* taken = untake(&qp->recv);
	nimb::ib_qp_recv_done(p, qp, nullptr, nullptr, taken, 0);
	// Reset after the normal completion, so that the count below covers the cancelled buffers
	// alone.
	recv_seen = {};
	// The driver's notes of the two unsent sends are dropped, since destroying the queue pair
	// disposes of their buffers.
	state.send_completions.clear();
	nimb::ib_qp_destroy(p, qp);
	EXPECT_EQ(recv_seen.calls, 3);
	EXPECT_EQ(recv_seen.rc, err(nimb::POSIX_ECANCELED, nimb::FILENO_infiniband));
	EXPECT_FALSE(recv_seen.addresses);
	nimb::ib_cq_destroy(p, cq);
}

TEST_F(infiniband, multicast_gid_is_known_while_the_hardware_attaches) {
	ib_port* p = add_port();
	nimb::ib_cqueue* cq = nullptr;
	ASSERT_EQ(nimb::ib_cq_create(p, 8, nullptr, &cq), 0);
	ib_qpair* qp = nullptr;
	ASSERT_EQ(nimb::ib_qp_create(p, nimb::IB_QPT_UD, 2, cq, 2, cq, &qp_handlers, "mc", &qp), 0);
	uint8_t gid[16] = { 0xff, 0x12, 0x40, 0x1b };
	// The lookup by group GID must work from here until the detach, and the detach comes before
	// the queue pair is destroyed.
	ASSERT_EQ(nimb::ib_mcast_attach(p, qp, gid), 0);
	EXPECT_EQ(nimb::ib_qp_find_by_mgid(p, gid), qp);
	nimb::ib_mcast_detach(p, qp, gid);
	EXPECT_EQ(nimb::ib_qp_find_by_mgid(p, gid), nullptr);
	nimb::ib_qp_destroy(p, qp);
	nimb::ib_cq_destroy(p, cq);
}

// ---- management channels

struct exchange_record {
	int calls = 0;
	int rc = 1;
	bytes mad;
};
exchange_record exchange_seen;

// Used for success, timeout and cancellation alike. The exchange is destroyed by its own
// completion, so the tests that create one never do it themselves.
constinit const nimb::ib_mad_exchange_operations recording_exchange = {
	[](ib_port* p, nimb::ib_mgmt_channel* channel, nimb::ib_mad_exchange* exchange, int rc, const uint8_t* mad,
		const nimb::ib_path_address*) {
		exchange_seen.calls++;
		exchange_seen.rc = rc;
		// Copied in full, as the datagram is looked at after the callback; when an exchange ends
		// without an answer, mad is null and the record stays empty.
		exchange_seen.mad = mad ? bytes(mad, mad + 256) : bytes{};
		nimb::ib_mad_exchange_destroy(p, channel, exchange);
	},
};

TEST_F(infiniband, received_mads_go_to_their_exchange_then_to_a_handler_and_odd_sizes_nowhere) {
	ib_port* p = add_port();
	ASSERT_EQ(nimb::ib_port_open(p), 0);
	p->port = 1;
	ib_qpair* smi = p->smi->qp;
	// A NodeInfo Get is answered by the agent ...
	deliver(p, smi, smp(1, 1, 0x0011));
	ASSERT_EQ(take_sent().size(), 1u);
	// ... but not when its size is wrong.
	for (size_t length : { 255u, 257u }) {
		bytes odd = smp(1, 1, 0x0011);
		odd.resize(length);
		deliver(p, smi, odd);
		EXPECT_TRUE(take_sent().empty()) << length;
	}
	// A response whose transaction ID an exchange waits for is its,
	// even when a handler would take it.
	bytes request = smp(1, 1, 0x0011);
	// Both datagrams come from smp and so share a transaction ID. Method 0x81 is 0x01 with the
	// response bit set.
	exchange_seen = {};
	ASSERT_NE(nimb::ib_mad_exchange_create(p, p->smi, request.data(), nullptr, &recording_exchange), nullptr);
	deliver(p, smi, smp(1, 0x81, 0x0011));
	EXPECT_EQ(exchange_seen.calls, 1);
	EXPECT_EQ(exchange_seen.rc, 0);
	EXPECT_TRUE(take_sent().empty()) << "the agent did not answer it";
}

// Sending fills in the caller's own buffer, which is why the checks read the datagrams after the
// call.
TEST_F(infiniband, transaction_ids_and_the_directed_route_return_path) {
	ib_port* p = add_port();
	ASSERT_EQ(nimb::ib_port_open(p), 0);
	p->port = 2;
	// A zero transaction ID asks for a new one: four fixed letters followed by a 32-bit counter
	// that goes up by one for each.
	bytes first(256, 0), second(256, 0);
	first[1] = second[1] = 0x03;
	ASSERT_EQ(nimb::ib_mgmt_send(p, p->gsi, first.data(), nullptr), 0);
	ASSERT_EQ(nimb::ib_mgmt_send(p, p->gsi, second.data(), nullptr), 0);
	EXPECT_EQ(std::memcmp(&first[8], "Nimb", 4), 0);
	EXPECT_EQ(nimb::mad_get32(second.data(), 12), nimb::mad_get32(first.data(), 12) + 1);
	EXPECT_EQ(first[0], 1);
	// This one already has a transaction ID, which must survive for a reply to match its request.
	bytes kept = smp(0x03, 1, 0x35);
	ASSERT_EQ(nimb::ib_mgmt_send(p, p->gsi, kept.data(), nullptr), 0);
	EXPECT_EQ(nimb::mad_get32(kept.data(), 8), 0x01020304u);

	bytes dr = smp(0x81, 0x81, 0x0011);
	// The return path takes up bytes 192 to 255, and the hop pointer in byte 6 is the index into
	// it. 63 is the last entry, so the port number 2 lands in byte 255.
	dr[6] = 63;
	ASSERT_EQ(nimb::ib_mgmt_send(p, p->smi, dr.data(), nullptr), 0);
	EXPECT_EQ(dr[255], 2);
	// The top bit of the status field marks the direction of a directed-route response.
	EXPECT_EQ(nimb::mad_get16(dr.data(), 4) & 0x8000, 0x8000);
	// Entry 64 would be byte 256, past the end of the datagram, so the send is refused.
	dr[6] = 64;
	EXPECT_EQ(nimb::ib_mgmt_send(p, p->smi, dr.data(), nullptr), err(nimb::POSIX_EINVAL, nimb::FILENO_ib_mi));
	// Sent buffers are freed at their completion.
	poll(p);
}

TEST_F(infiniband, an_unanswered_exchange_is_sent_six_times_then_times_out) {
	ib_port* p = add_port();
	ASSERT_EQ(nimb::ib_port_open(p), 0);
	// The exchange is created without an address, so it must go to the subnet manager's LID and
	// service level set here.
	p->sm_lid = 5;
	p->sm_sl = 3;
	bytes request(256, 0);
	request[1] = 0x03;
	request[2] = 2;
	exchange_seen = {};
	ASSERT_NE(nimb::ib_mad_exchange_create(p, p->gsi, request.data(), nullptr, &recording_exchange), nullptr);
	uint64_t start = nimb::timer_ticks();
	std::vector<uint64_t> sent_at;
	bytes tid;
	// The clock moves one tick at a time so that the send times are exact; the limit of 20000 ends
	// the loop if the exchange never finishes.
	while (exchange_seen.calls == 0 && nimb::timer_ticks() - start < 20000) {
		nimb::retry_timers_poll();
		for (auto& s : take_sent()) {
			sent_at.push_back(nimb::timer_ticks() - start);
			EXPECT_EQ(s.dest.qpn, 1u);
			EXPECT_EQ(s.dest.qkey, nimb::IB_GSI_QKEY);
			EXPECT_EQ(s.dest.lid, 5u);
			EXPECT_EQ(s.dest.sl, 3u);
			bytes this_tid(s.data.begin() + 8, s.data.begin() + 16);
			if (tid.empty())
				tid = this_tid;
			EXPECT_EQ(this_tid, tid) << "one transaction ID for every retransmission";
		}
		// Completes the sends, which frees their buffers and the places they hold in the send
		// queue.
		poll(p);
		// Once the exchange has ended the clock stands still, so the total measured below is the
		// moment of the timeout.
		if (exchange_seen.calls == 0)
			nimb::host_clock_advance(1);
	}
	// The wait doubles after each send: 256, 512, 1024, 2048 and 4096 ticks.
	EXPECT_EQ(sent_at, (std::vector<uint64_t>{ 0, 256, 768, 1792, 3840, 7936 }));
	EXPECT_EQ(exchange_seen.rc, err(nimb::POSIX_ETIMEDOUT, nimb::FILENO_ib_mi));
	// The sixth send at 7936 is followed by a last wait of 8192, and 7936 + 8192 = 16128.
	EXPECT_EQ(nimb::timer_ticks() - start, 16128u);

	// One outstanding when the port closes is cancelled.
	exchange_seen = {};
	ASSERT_NE(nimb::ib_mad_exchange_create(p, p->gsi, request.data(), nullptr, &recording_exchange), nullptr);
	// Closing the port ends what is outstanding, so the callback runs inside this call and not at
	// some later poll.
	nimb::ib_port_close(p);
	EXPECT_EQ(exchange_seen.rc, err(nimb::POSIX_ECANCELED, nimb::FILENO_ib_mi));
}

// ---- the agent


TEST_F(infiniband, agent_answers_as_the_subnet_manager_expects) {
	ib_port* p = add_port();
	nimb::device dev{};
	std::strcpy(dev.name, "PCI01:00.0");
	p->dev = &dev;
	const uint8_t guid[8] = { 0x00, 0x02, 0xc9, 0x03, 0x00, 0xab, 0xcd, 0xef };
	std::memcpy(p->node_guid, guid, 8);
	std::memcpy(p->gid + 8, guid, 8);
	// Makes the port's GUID differ from the node's in its last byte, so that an answer giving one
	// in place of the other is caught.
	p->gid[15] = 0xf0;
	ASSERT_EQ(nimb::ib_port_open(p), 0);
	ib_qpair* smi = p->smi->qp;

	// Sends one request through the agent and expects exactly one answer. Without one, 256 zero
	// bytes are returned, so the indexing that follows stays within the vector and the checks
	// simply fail.
	auto answer = [&](const bytes& request) {
		deliver(p, smi, request);
		auto sent = take_sent();
		EXPECT_EQ(sent.size(), 1u);
		return sent.empty() ? bytes(256) : sent[0].data;
	};
	// Attribute data begins 64 bytes into the datagram, hence the 64 in the offsets below.
	auto text_of = [](const bytes& mad) { return std::string(reinterpret_cast<const char*>(&mad[64])); };

	// NodeDescription with and without a host name.
	EXPECT_EQ(text_of(answer(smp(1, 1, 0x0010))), "Nimb 00:02:c9:03:00:ab:cd:ef (PCI01:00.0)");
	const nimb::setting* hostname = nimb::setting_find_by_name("hostname");
	ASSERT_NE(hostname, nullptr);
	ASSERT_EQ(nimb::settings_store_formatted(nullptr, hostname, "boot1"), 0);
	EXPECT_EQ(text_of(answer(smp(1, 1, 0x0010))), "Nimb boot1 00:02:c9:03:00:ab:cd:ef (PCI01:00.0)");
	// Storing no data removes the setting again, so the host name does not stay behind for other
	// tests.
	ASSERT_EQ(nimb::settings_store(nullptr, hostname, nullptr, 0), 0);

	// NodeInfo and GUIDInfo.
	bytes node = answer(smp(1, 1, 0x0011));
	EXPECT_EQ(node[3], 0x81);
	EXPECT_EQ(node[64 + 3], 2) << "ports";
	EXPECT_EQ(std::memcmp(&node[64 + 12], guid, 8), 0);
	EXPECT_EQ(node[64 + 27], 0xf0) << "port GUID";
	EXPECT_EQ(node[64 + 36], 1);
	EXPECT_EQ(answer(smp(1, 1, 0x0014))[64 + 7], 0xf0);

	// PortInfo: a Set with link width enabled 0 keeps what was enabled.
	p->link_width_enabled = 3;
	// Method 2 is Set. The LID is at 16 in the data, the subnet manager's LID at 18, the enabled
	// link width at 29 and its service level in the low half of 36.
	bytes set = smp(1, 2, 0x0015);
	nimb::mad_put16(set.data(), 64 + 16, 0x12);
	nimb::mad_put16(set.data(), 64 + 18, 0x01);
	set[64 + 29] = 0;
	set[64 + 36] = 0x05;
	bytes got = answer(set);
	EXPECT_EQ(p->lid, 0x12);
	EXPECT_EQ(p->sm_lid, 1);
	EXPECT_EQ(p->sm_sl, 5);
	EXPECT_EQ(p->link_width_enabled, 3);
	EXPECT_EQ(nimb::mad_get16(got.data(), 4), 0u) << "the driver took it";
	// The same request again with a failing driver: an answer still goes out, and the failure is
	// told in its status.
	state.set_port_info_rc = err(nimb::POSIX_EIO, 0);
	got = answer(set);
	EXPECT_EQ(nimb::mad_get16(got.data(), 4), 3u);
	p->port_state = nimb::IB_PORT_STATE_ACTIVE;
	p->link_speed_supported = 1;
	got = answer(smp(1, 1, 0x0015));
	// Two values share this byte: the supported speed, 1, in the high half and the port state, 4,
	// in the low half.
	EXPECT_EQ(got[64 + 32], 0x14);
	EXPECT_EQ(nimb::mad_get16(got.data(), 64 + 16), 0x12);

	// P_KeyTable: no driver routine, the value is taken all the same.
	bytes pkey = smp(1, 2, 0x0016);
	nimb::mad_put16(pkey.data(), 64, 0x8001);
	got = answer(pkey);
	EXPECT_EQ(p->pkey, 0x8001);
	EXPECT_EQ(nimb::mad_get16(got.data(), 4), 3u);
	EXPECT_EQ(nimb::mad_get16(got.data(), 64), 0x8001);

	// A directed-route NodeInfo with hop pointer 1.
	bytes dr = smp(0x81, 1, 0x0011);
	// With hop pointer 1 the port number is written to entry 1 of the return path, byte 193, and
	// the direction bit is set in the status.
	dr[6] = 1;
	got = answer(dr);
	EXPECT_EQ(nimb::mad_get16(got.data(), 4) & 0x8000, 0x8000);
	EXPECT_EQ(got[192 + 1], 1);
}

// ---- datagram headers

TEST_F(infiniband, headers_carry_lengths_pad_lane_and_sequence) {
	// Builds headers for a one-byte payload, checks them field by field, then reads a second such
	// packet back and ends with the management lane.
	ib_port* p = add_port();
	p->lid = 0x21;
	p->pkey = 0xffff;
	nimb::ib_cqueue* cq = nullptr;
	ASSERT_EQ(nimb::ib_cq_create(p, 8, nullptr, &cq), 0);
	ib_qpair *ud = nullptr, *smi = nullptr;
	ASSERT_EQ(nimb::ib_qp_create(p, nimb::IB_QPT_UD, 2, cq, 2, cq, &qp_handlers, "ud", &ud), 0);
	ASSERT_EQ(nimb::ib_qp_create(p, nimb::IB_QPT_SMI, 2, cq, 2, cq, &qp_handlers, "smi", &smi), 0);
	nimb::ib_path_address dest{};
	dest.lid = 0x33;
	dest.sl = 4;
	dest.qpn = 0x123456;
	dest.qkey = 0x11223344;

	// Headers are written in front of the data, so the largest header size is reserved first. The
	// 8 bytes behind it hold 1 of payload, 3 of padding and 4 of trailing checksum.
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(nimb::IB_MAX_HEADER_SIZE + 8);
	nimb::io_buffer_reserve(iobuf, nimb::IB_MAX_HEADER_SIZE);
	*static_cast<uint8_t*>(nimb::io_buffer_put(iobuf, 1)) = 0xaa;
	// The largest 24-bit number: this packet must carry it and the next one must start at 0.
	ud->send.psn = 0xffffff;
	ASSERT_EQ(nimb::ib_headers_push(p, iobuf, ud, 1, &dest), 0);
	auto* h = static_cast<const uint8_t*>(iobuf->data);
	// Route header 8, transport header 12, datagram header 8 and payload 1. Padding and checksum
	// are counted in the length field but not added to the buffer.
	EXPECT_EQ(nimb::io_buffer_length(iobuf), 8u + 12 + 8 + 1);
	EXPECT_EQ(h[0], 0x00);
	// The service level, 4, is in the high half; 2 in the low half says that the transport header
	// follows with no global header between.
	EXPECT_EQ(h[1], 0x42);
	EXPECT_EQ(nimb::mad_get16(h, 4), 9u) << "(8 + 12 + 8 + 1 + 3 + 4) / 4";
	EXPECT_EQ(nimb::mad_get16(h, 6), 0x21u);
	EXPECT_EQ(h[8], 0x64);
	// The pad count sits in bits 4 and 5, so 3 shows as 0x30: one byte of payload needs three more
	// to fill a 32-bit word.
	EXPECT_EQ(h[9], 0x30) << "pad 3";
	EXPECT_EQ(nimb::mad_get32(h, 12), 0x123456u);
	EXPECT_EQ(nimb::mad_get32(h, 16), 0xffffffu);
	EXPECT_EQ(ud->send.psn, 0u) << "the sequence wraps within 24 bits";
	EXPECT_EQ(nimb::mad_get32(h, 20), 0x11223344u);
	EXPECT_EQ(nimb::mad_get32(h, 24), ud->qpn);

	// Back again: the payload length comes from the route header.
	size_t length = 0;
	ib_qpair* found = nullptr;
	nimb::ib_path_address d{}, s{};
	nimb::io_buffer_put(iobuf, 3 + 4);
	// The packet is addressed to the sending queue pair itself, so that the pull has a queue pair
	// to find.
	dest.qpn = ud->qpn;
	nimb::io_buffer* back = nimb::io_buffer_alloc(128);
	nimb::io_buffer_reserve(back, 68);
	*static_cast<uint8_t*>(nimb::io_buffer_put(back, 1)) = 0xaa;
	ASSERT_EQ(nimb::ib_headers_push(p, back, ud, 1, &dest), 0);
	// Adds room for the 3 padding and 4 checksum bytes that a packet off the wire would have.
	nimb::io_buffer_put(back, 7);
	ASSERT_EQ(nimb::ib_headers_pull(p, back, &found, &length, &d, &s), 0);
	EXPECT_EQ(found, ud);
	// The route header gives 9 words, 36 bytes; less 28 of headers, 3 of padding and 4 of
	// checksum, 1 is left.
	EXPECT_EQ(length, 1u);
	EXPECT_EQ(*static_cast<uint8_t*>(back->data), 0xaa);
	EXPECT_EQ(s.lid, 0x21u);
	EXPECT_EQ(s.qpn, ud->qpn);
	EXPECT_EQ(s.qkey, 0x11223344u);
	EXPECT_EQ(d.sl, 4u);
	nimb::io_buffer_free(back);
	nimb::io_buffer_free(iobuf);

	// The subnet management QP sends on lane 15.
	iobuf = nimb::io_buffer_alloc(128);
	// Leaves space for the headers in front of an empty payload; the lane is the high half of the
	// first byte, so 15 reads as 0xf0.
	nimb::io_buffer_reserve(iobuf, 68);
	ASSERT_EQ(nimb::ib_headers_push(p, iobuf, smi, 0, &dest), 0);
	EXPECT_EQ(static_cast<const uint8_t*>(iobuf->data)[0], 0xf0);
	nimb::io_buffer_free(iobuf);

	nimb::ib_qp_destroy(p, smi);
	nimb::ib_qp_destroy(p, ud);
	nimb::ib_cq_destroy(p, cq);
}

TEST_F(infiniband, received_headers_find_their_queue_pair_or_are_refused) {
	ib_port* p = add_port();
	nimb::ib_cqueue* cq = nullptr;
	ASSERT_EQ(nimb::ib_cq_create(p, 8, nullptr, &cq), 0);
	ib_qpair *by_qpn = nullptr, *by_gid = nullptr;
	ASSERT_EQ(nimb::ib_qp_create(p, nimb::IB_QPT_UD, 2, cq, 2, cq, &qp_handlers, "a", &by_qpn), 0);
	ASSERT_EQ(nimb::ib_qp_create(p, nimb::IB_QPT_UD, 2, cq, 2, cq, &qp_handlers, "b", &by_gid), 0);
	uint8_t mgid[16] = { 0xff, 0x12, 0x40, 0x1b, 0xff, 0xff };
	ASSERT_EQ(nimb::ib_mcast_attach(p, by_gid, mgid), 0);

	// Builds a packet with the normal sending code and then overwrites the opcode, which is at
	// byte 8 after the route header or at 48 when the 40-byte global header is there too. The
	// group GID is copied in each time but counts only when grh is true.
	auto packet = [&](uint32_t lid, bool grh, uint8_t opcode, unsigned long qpn) {
		nimb::ib_path_address dest{};
		dest.lid = lid;
		dest.qpn = qpn;
		dest.gid_present = grh;
		std::memcpy(dest.gid, mgid, 16);
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(256);
		nimb::io_buffer_reserve(iobuf, 68);
		nimb::io_buffer_put(iobuf, 4);
		nimb::ib_headers_push(p, iobuf, by_qpn, 4, &dest);
		// The opcode sits after the route headers.
		static_cast<uint8_t*>(iobuf->data)[grh ? 48 : 8] = opcode;
		return iobuf;
	};
	// truncate_to of 0 leaves the packet whole. The three short cases each stop one byte before
	// the end of a header: 7 of 8, 47 of 48 and 27 of 28. The permissive LID 0xffff is above the
	// multicast LIDs but must still be looked up by queue pair number.
	struct {
		const char* name;
		uint32_t lid;
		bool grh;
		uint8_t opcode;
		unsigned long qpn;
		size_t truncate_to;
		ib_qpair* qp;
		int rc;
	} cases[] = {
		{ "multicast LID with GRH: by GID", 0xc001, true, 0x64, 0xffffff, 0, by_gid, 0 },
		{ "permissive LID: by QPN", 0xffff, true, 0x64, by_qpn->qpn, 0, by_qpn, 0 },
		{ "no queue pair", 0x10, false, 0x64, 0x777, 0, nullptr, err(nimb::POSIX_ENODEV, nimb::FILENO_ib_headers) },
		{ "SEND with immediate", 0x10, false, 0x65, by_qpn->qpn, 0, nullptr,
			err(nimb::POSIX_ENOTSUP, nimb::FILENO_ib_headers) },
		{ "short route header", 0x10, false, 0x64, by_qpn->qpn, 7, nullptr,
			err(nimb::POSIX_EINVAL, nimb::FILENO_ib_headers) },
		{ "short global header", 0x10, true, 0x64, by_qpn->qpn, 8 + 39, nullptr,
			err(nimb::POSIX_EINVAL, nimb::FILENO_ib_headers) },
		{ "short datagram header", 0x10, false, 0x64, by_qpn->qpn, 8 + 12 + 7, nullptr,
			err(nimb::POSIX_EINVAL, nimb::FILENO_ib_headers) },
	};
	for (auto& c : cases) {
		nimb::io_buffer* iobuf = packet(c.lid, c.grh, c.opcode, c.qpn);
		if (c.truncate_to)
			nimb::io_buffer_unput(iobuf, nimb::io_buffer_length(iobuf) - c.truncate_to);
		// A pointer that is neither null nor a real queue pair, so that a null afterwards proves
		// the call wrote it on failure. It is only compared and never followed.
		ib_qpair* qp = reinterpret_cast<ib_qpair*>(1);
		nimb::ib_path_address d{}, s{};
		EXPECT_EQ(nimb::ib_headers_pull(p, iobuf, &qp, nullptr, &d, &s), c.rc) << c.name;
		EXPECT_EQ(qp, c.qp) << c.name;
		nimb::io_buffer_free(iobuf);
	}
	nimb::ib_mcast_detach(p, by_gid, mgid);
	nimb::ib_qp_destroy(p, by_gid);
	nimb::ib_qp_destroy(p, by_qpn);
	nimb::ib_cq_destroy(p, cq);
}

// ---- subnet management client

struct smc_state {
	// Calls are counted up before the comparison and so start at 1, which makes 0 mean that no
	// call fails.
	int fail_at = 0;
	int calls = 0;
	int notified = 0;
} smc;

// Plays the port's answering side: each request is answered in place, in the data area at byte 64,
// chosen by its attribute ID. Each attribute fills in different values, so a field taken from the
// wrong answer would be noticed.
int local_mad(ib_port*, uint8_t* mad) {
	if (++smc.calls == smc.fail_at)
		return err(nimb::POSIX_EIO, 0, 3);
	uint8_t* data = mad + 64;
	switch (nimb::mad_get16(mad, 16)) {
	case 0x0011: std::memset(data + 12, 0x11, 8); break;
	case 0x0015:
		EXPECT_EQ(nimb::mad_get32(mad, 20), 1u) << "modifier: the port number";
		std::memset(data + 8, 0xfe, 8);
		nimb::mad_put16(data, 16, 0x0042);
		nimb::mad_put16(data, 18, 0x0001);
		// Enabled, supported and active link width, in that order.
		data[29] = 3, data[30] = 3, data[31] = 2;
		// Supported speed 1 in the high half and state 4 in the low half; the byte at 35 likewise
		// holds active speed 2 and enabled speed 1.
		data[32] = 0x14;
		data[35] = 0x21;
		data[36] = 0x07;
		break;
	case 0x0014: std::memset(data, 0x22, 8); break;
	case 0x0016: nimb::mad_put16(data, 0, 0x8001); break;
	}
	return 0;
}

TEST_F(infiniband, client_reads_the_port_and_stops_at_the_first_failure) {
	ib_port* p = add_port();
	smc = {};
	ASSERT_EQ(nimb::ib_smc_init_port(p, local_mad), 0);
	EXPECT_EQ(p->node_guid[7], 0x11);
	// The GID comes from two answers: its first half is the prefix in PortInfo and its second half
	// the GUID from GUIDInfo.
	EXPECT_EQ(p->gid[0], 0xfe);
	EXPECT_EQ(p->gid[8], 0x22);
	EXPECT_EQ(p->lid, 0x42);
	EXPECT_EQ(p->sm_lid, 1);
	EXPECT_EQ(p->port_state, 4);
	EXPECT_EQ(p->link_speed_supported, 1);
	EXPECT_EQ(p->link_speed_enabled, 1);
	EXPECT_EQ(p->link_speed_active, 2);
	EXPECT_EQ(p->link_width_active, 2);
	EXPECT_EQ(p->sm_sl, 7);
	EXPECT_EQ(p->pkey, 0x8001);

	smc = {};
	// The third request fails. The key and the GUID are first set to values that no answer gives,
	// so a field written in spite of the failure would be seen.
	smc.fail_at = 3;
	p->pkey = 0xffff;
	std::memset(p->gid + 8, 0, 8);
	EXPECT_EQ(nimb::ib_smc_update_port(p, local_mad), err(nimb::POSIX_EIO, 0, 3));
	EXPECT_EQ(p->gid[8], 0) << "GUIDInfo failed";
	EXPECT_EQ(p->pkey, 0xffff) << "nothing read after the failure";
}

} // namespace

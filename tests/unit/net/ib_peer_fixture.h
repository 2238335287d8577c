// An open port on the fake adapter, with the test playing the subnet
// administrator (path records) and the communication manager of a remote
// service.
#pragma once

#include <gtest/gtest.h>

#include "core/heap.h"
#include "core/process.h"
#include "core/retry.h"
#include "ib_fake_port.h"
#include "net/infiniband/ib_cm.h"
#include "net/infiniband/ib_mi.h"
#include "platform/host/host_clock.h"

namespace fake_ib {

using ib_fake::bytes;

inline const uint8_t local_gid[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x00, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77 };
// On another subnet, so that the path keeps its global route header.
inline const uint8_t remote_gid[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 1, 0x0a, 0x0b, 0x0c, 0x0d, 0x0e, 0x0f, 0x10, 0x11 };
inline constexpr uint16_t REMOTE_LID = 0x0022;
inline constexpr uint32_t PEER_ID = 0xc0ffee01;
inline constexpr uint32_t PEER_QPN = 0x000099;
inline constexpr uint32_t PEER_PSN = 0x004567;

inline uint32_t get32(const bytes& b, size_t at) {
	return uint32_t{ b[at] } << 24 | uint32_t{ b[at + 1] } << 16 | uint32_t{ b[at + 2] } << 8 | b[at + 3];
}
inline uint16_t get16(const bytes& b, size_t at) { return static_cast<uint16_t>(b[at] << 8 | b[at + 1]); }
inline void put32(bytes& b, size_t at, uint32_t v) {
	for (int i = 0; i < 4; i++)
		b[at + i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}

class ib_peer_fixture : public ::testing::Test {
protected:
	void SetUp() override {
		heap_before = nimb::heap_free_bytes();
		ib_fake::hca = &state;
		nimb::host_clock_manual(true);
		port = nimb::ib_port_alloc(0);
		ASSERT_NE(port, nullptr);
		port->op = &ib_fake::fake_ops;
		port->port = 1;
		port->ports = 1;
		std::memcpy(port->gid, local_gid, 16);
		const uint8_t guid[8] = { 0x00, 0x02, 0xc9, 0x03, 0x00, 0x00, 0x00, 0x01 };
		std::memcpy(port->node_guid, guid, 8);
		port->rdma_key = 0x1277;
		ASSERT_EQ(nimb::ib_port_register(port), 0);
		ASSERT_EQ(nimb::ib_port_open(port), 0);
		port->lid = 0x0011;
		port->sm_lid = 0x0001;
		port->pkey = 0xffff;
	}
	void TearDown() override {
		settle();
		while (nimb::ib_port_is_open(port))
			nimb::ib_port_close(port);
		nimb::ib_port_unregister(port);
		nimb::ref_put(port);
		settle();
		nimb::host_clock_manual(false);
		ib_fake::hca = nullptr;
		EXPECT_EQ(nimb::heap_free_bytes(), heap_before);
	}
	// Retransmission timers run out, the adapter is polled, processes run.
	void settle(uint64_t ticks = 0) {
		nimb::host_clock_advance(ticks);
		for (int i = 0; i < 8; i++) {
			nimb::retry_timers_poll();
			if (nimb::ib_port_is_open(port))
				nimb::ib_eq_poll(port);
			nimb::scheduler_step();
		}
	}
	std::vector<ib_fake::fake_hca::sent> take_sent() {
		settle();
		std::vector<ib_fake::fake_hca::sent> s = state.sends;
		state.sends.clear();
		return s;
	}
	// The only MAD of this class and attribute sent since the last take.
	bytes take_mad(uint8_t mgmt_class, uint16_t attr, nimb::ib_path_address* dest = nullptr) {
		bytes found;
		int n = 0;
		for (auto& s : take_sent()) {
			if (s.data.size() == 256 && s.data[1] == mgmt_class && get16(s.data, 16) == attr) {
				found = s.data;
				if (dest)
					*dest = s.dest;
				n++;
			}
		}
		EXPECT_EQ(n, 1) << "MADs of class " << int(mgmt_class) << " attribute " << attr;
		// A blank MAD when none came, so that the checks that follow fail
		// rather than read past the end.
		return n ? found : bytes(256, 0);
	}
	void arrive(nimb::ib_qpair* qp, const bytes& data, uint16_t source_lid = REMOTE_LID) {
		nimb::ib_path_address source{};
		source.lid = source_lid;
		source.qpn = 1;
		state.incoming.push_back({ qp, data, source });
		settle();
	}
	// Answers the outstanding path record query with the remote port.
	void answer_path(uint16_t status = 0) {
		bytes mad = take_mad(nimb::IB_MGMT_CLASS_SUBN_ADM, nimb::IB_SA_ATTR_PATH_REC);
		ASSERT_EQ(mad.size(), 256u);
		mad[3] = nimb::IB_MGMT_METHOD_GET_RESP;
		mad[4] = static_cast<uint8_t>(status >> 8);
		mad[5] = static_cast<uint8_t>(status);
		mad[nimb::IB_SA_DATA + 40] = REMOTE_LID >> 8;
		mad[nimb::IB_SA_DATA + 41] = REMOTE_LID & 0xff;
		mad[nimb::IB_SA_DATA + 53] = 5;
		mad[nimb::IB_SA_DATA + 55] = 3;
		arrive(port->gsi->qp, mad, port->sm_lid);
	}
	// A CM message in answer to req (its transaction ID), with the two
	// communication IDs.
	static bytes cm_answer(const bytes& req, uint16_t attr, uint32_t local_id, uint32_t remote_id) {
		bytes mad(256, 0);
		mad[0] = 1;
		mad[1] = nimb::IB_MGMT_CLASS_CM;
		mad[2] = 2;
		mad[3] = nimb::IB_MGMT_METHOD_SEND;
		std::memcpy(mad.data() + 8, req.data() + 8, 8);
		mad[16] = static_cast<uint8_t>(attr >> 8);
		mad[17] = static_cast<uint8_t>(attr);
		put32(mad, 24, local_id);
		put32(mad, 28, remote_id);
		return mad;
	}
	static bytes rep_for(const bytes& req, uint8_t fill = 0x5a) {
		bytes rep = cm_answer(req, nimb::IB_CM_ATTR_REP, PEER_ID, get32(req, 24));
		put32(rep, 24 + 12, PEER_QPN << 8);
		put32(rep, 24 + 20, PEER_PSN << 8);
		for (size_t i = 0; i < nimb::IB_CM_REP_PRIVATE_DATA_LEN; i++)
			rep[24 + 36 + i] = static_cast<uint8_t>(fill + i);
		return rep;
	}

	ib_fake::fake_hca state;
	nimb::ib_port* port = nullptr;
	size_t heap_before = 0;
};

} // namespace fake_ib

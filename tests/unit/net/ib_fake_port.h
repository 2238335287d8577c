// A port driver for tests: it records what it is asked, keeps posted
// buffers until the test completes them, and delivers received packets from
// a source (and to a destination) the test chooses.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/retry.h"
#include "core/timer.h"
#include "net/infiniband/infiniband.h"
#include "platform/host/host_clock.h"

namespace ib_fake {

using bytes = std::vector<uint8_t>;
using nimb::ib_port;
using nimb::ib_qpair;

// A port whose "hardware" keeps posted buffers until the test completes
// them.
struct fake_hca {
	std::vector<std::string> calls;
	int open_rc = 0, smi_create_rc = 0, set_port_info_rc = 0;
	unsigned long next_qpn = 0x40;
	struct sent {
		ib_qpair* qp;
		nimb::ib_path_address dest;
		bytes data;
	};
	std::vector<sent> sends;
	// Completions to deliver at the next poll_cq.
	std::deque<std::pair<nimb::ib_wqueue*, int>> send_completions;
	std::vector<std::pair<ib_qpair*, bytes>> incoming;
	nimb::ib_path_address incoming_source{};
	// Received packets carry no destination unless one is set.
	bool incoming_has_dest = false;
	nimb::ib_path_address incoming_dest{};
};
inline fake_hca* hca = nullptr;

inline fake_hca& hw(ib_port*) { return *hca; }

inline int take_slot(nimb::ib_wqueue* wq, nimb::io_buffer* iobuf) {
	for (uint32_t i = 0; i < wq->num_wqes; i++) {
		if (!wq->iobufs[i]) {
			wq->iobufs[i] = iobuf;
			return 0;
		}
	}
	return nimb::make_error(nimb::POSIX_ENOBUFS, 0);
}

inline nimb::io_buffer* untake(nimb::ib_wqueue* wq) {
	for (uint32_t i = 0; i < wq->num_wqes; i++) {
		if (nimb::io_buffer* iobuf = wq->iobufs[i]) {
			wq->iobufs[i] = nullptr;
			return iobuf;
		}
	}
	return nullptr;
}

constinit const nimb::ib_port_operations fake_ops = {
	[](ib_port* p, nimb::ib_cqueue*) {
		hw(p).calls.push_back("create_cq");
		return 0;
	},
	[](ib_port* p, nimb::ib_cqueue*) { hw(p).calls.push_back("destroy_cq"); },
	[](ib_port* p, ib_qpair* qp) {
		hw(p).calls.push_back(std::string("create_qp ") + qp->name);
		if (qp->type == nimb::IB_QPT_SMI && hw(p).smi_create_rc)
			return hw(p).smi_create_rc;
		qp->qpn = hw(p).next_qpn++;
		return 0;
	},
	[](ib_port* p, ib_qpair* qp) {
		hw(p).calls.push_back(std::string("modify_qp ") + qp->name);
		return 0;
	},
	[](ib_port* p, ib_qpair* qp) { hw(p).calls.push_back(std::string("destroy_qp ") + qp->name); },
	[](ib_port* p, ib_qpair* qp, const nimb::ib_path_address* dest, nimb::io_buffer* iobuf) {
		int rc = take_slot(&qp->send, iobuf);
		if (rc == 0) {
			auto* d = static_cast<uint8_t*>(iobuf->data);
			hw(p).sends.push_back({ qp, *dest, bytes(d, d + nimb::io_buffer_length(iobuf)) });
			hw(p).send_completions.push_back({ &qp->send, 0 });
		}
		return rc;
	},
	[](ib_port*, ib_qpair* qp, nimb::io_buffer* iobuf) { return take_slot(&qp->recv, iobuf); },
	[](ib_port* p, nimb::ib_cqueue* cq) {
		fake_hca& h = hw(p);
		for (size_t n = h.send_completions.size(); n > 0; n--) {
			auto [wq, rc] = h.send_completions.front();
			h.send_completions.pop_front();
			if (wq->cq != cq) {
				h.send_completions.push_back({ wq, rc });
				continue;
			}
			if (nimb::io_buffer* iobuf = untake(wq))
				nimb::ib_qp_send_done(p, wq->qp, iobuf, rc);
		}
		std::vector<std::pair<ib_qpair*, bytes>> later;
		for (auto& [qp, data] : h.incoming) {
			if (qp->recv.cq != cq) {
				later.push_back({ qp, data });
				continue;
			}
			nimb::io_buffer* iobuf = untake(&qp->recv);
			if (!iobuf)
				continue;
			std::memcpy(nimb::io_buffer_put(iobuf, data.size()), data.data(), data.size());
			nimb::ib_qp_recv_done(p, qp, h.incoming_has_dest ? &h.incoming_dest : nullptr, &h.incoming_source, iobuf, 0);
		}
		h.incoming = later;
	},
	[](ib_port* p) { hw(p).calls.push_back("poll_eq"); },
	[](ib_port* p) {
		hw(p).calls.push_back("open");
		return hw(p).open_rc;
	},
	[](ib_port* p) { hw(p).calls.push_back("close"); },
	[](ib_port* p, ib_qpair*, const uint8_t*) {
		hw(p).calls.push_back("mcast_attach");
		return 0;
	},
	[](ib_port* p, ib_qpair*, const uint8_t*) { hw(p).calls.push_back("mcast_detach"); },
	[](ib_port* p, const uint8_t*) {
		hw(p).calls.push_back("set_port_info");
		return hw(p).set_port_info_rc;
	},
	nullptr,
};

inline constexpr int err(uint32_t posix, uint32_t file, uint32_t uniq = 0) { return nimb::make_error(posix, file, uniq); }

class infiniband : public ::testing::Test {
protected:
	void SetUp() override {
		heap_before = nimb::heap_free_bytes();
		hca = &state;
		nimb::host_clock_manual(true);
	}
	void TearDown() override {
		for (ib_port* p : ports) {
			while (nimb::ib_port_is_open(p))
				nimb::ib_port_close(p);
			nimb::ib_port_unregister(p);
			nimb::ref_put(p);
		}
		ports.clear();
		nimb::host_clock_manual(false);
		hca = nullptr;
		EXPECT_EQ(nimb::heap_free_bytes(), heap_before);
	}
	ib_port* add_port(const char* name = nullptr) {
		ib_port* p = nimb::ib_port_alloc(16);
		EXPECT_NE(p, nullptr);
		p->op = &fake_ops;
		p->port = 1;
		p->ports = 2;
		if (name)
			std::strcpy(p->name, name);
		EXPECT_EQ(nimb::ib_port_register(p), 0);
		ports.push_back(p);
		return p;
	}
	void poll(ib_port* p) { nimb::ib_eq_poll(p); }
	static void advance(uint64_t ticks) {
		nimb::host_clock_advance(ticks);
		for (int i = 0; i < 8; i++)
			nimb::retry_timers_poll();
	}
	// A received MAD on a channel, as from `source`.
	void deliver(ib_port* p, ib_qpair* qp, const bytes& mad) {
		state.incoming.push_back({ qp, mad });
		poll(p);
	}
	// Sent MADs on the port, taken.
	std::vector<fake_hca::sent> take_sent() {
		std::vector<fake_hca::sent> s = state.sends;
		state.sends.clear();
		return s;
	}

	fake_hca state;
	std::vector<ib_port*> ports;
	size_t heap_before = 0;
};

} // namespace ib_fake

// A port driver for tests of the InfiniBand core and the protocols above
// it (unit tests and fuzz targets alike): it records what it is asked,
// keeps posted buffers until the test completes them, completes sends at
// the next poll, and delivers received packets to the queue pair they name,
// from a source (and to a destination) the test chooses.
#pragma once

#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "core/errno.h"
#include "net/infiniband/infiniband.h"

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
	struct arrival {
		ib_qpair* qp;
		bytes data;
		// None: incoming_source.
		std::optional<nimb::ib_path_address> source = std::nullopt;
	};
	std::vector<arrival> incoming;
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
		// Handlers may queue more arrivals: take this CQ's first.
		std::vector<fake_hca::arrival> now, later;
		for (auto& a : h.incoming)
			(a.qp->recv.cq == cq ? now : later).push_back(a);
		h.incoming = later;
		for (auto& a : now) {
			nimb::io_buffer* iobuf = untake(&a.qp->recv);
			if (!iobuf)
				continue;
			void* at = nimb::io_buffer_put(iobuf, a.data.size());
			if (!a.data.empty())
				std::memcpy(at, a.data.data(), a.data.size());
			const nimb::ib_path_address& source = a.source ? *a.source : h.incoming_source;
			nimb::ib_qp_recv_done(p, a.qp, h.incoming_has_dest ? &h.incoming_dest : nullptr, &source, iobuf, 0);
		}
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

} // namespace ib_fake

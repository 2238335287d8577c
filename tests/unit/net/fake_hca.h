// A port driver for tests of the protocols above the InfiniBand core: it
// keeps what is posted, completes sends at the next poll, and delivers
// the packets a test hands it to the queue pair they name.
#pragma once

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "core/errno.h"
#include "net/infiniband/infiniband.h"

namespace fake_ib {

using bytes = std::vector<uint8_t>;

// State shared by the driver callbacks and the test. Posting a send fills sends and
// send_completions, the test fills incoming, and poll_cq drains the last two.
struct hca {
	std::vector<std::string> calls;
	unsigned long next_qpn = 0x40;
	struct sent {
		nimb::ib_qpair* qp;
		nimb::ib_path_address dest;
		bytes data;
	};
	std::vector<sent> sends;
	// One entry per posted send, naming only the queue; the buffer itself waits in the queue's
	// iobufs.
	std::deque<nimb::ib_wqueue*> send_completions;
	struct arrival {
		nimb::ib_qpair* qp;
		bytes data;
		nimb::ib_path_address source;
	};
	std::vector<arrival> incoming;
};

// The callbacks use this without a check, so a test must set it before the port makes its first
// call and keep it until the last one, "close" included.
inline hca* current = nullptr;

// A null entry marks a free slot. With all num_wqes slots taken the post fails with ENOBUFS and
// the queue is unchanged.
inline int take_slot(nimb::ib_wqueue* wq, nimb::io_buffer* iobuf) {
	for (uint32_t i = 0; i < wq->num_wqes; i++) {
		if (!wq->iobufs[i]) {
			wq->iobufs[i] = iobuf;
			return 0;
		}
	}
	return nimb::make_error(nimb::POSIX_ENOBUFS, 0);
}

// Takes the lowest filled slot, which need not hold the oldest buffer once slots have been reused.
inline nimb::io_buffer* untake(nimb::ib_wqueue* wq) {
	for (uint32_t i = 0; i < wq->num_wqes; i++) {
		if (nimb::io_buffer* iobuf = wq->iobufs[i]) {
			wq->iobufs[i] = nullptr;
			return iobuf;
		}
	}
	return nullptr;
}

inline void poll_cq(nimb::ib_port* p, nimb::ib_cqueue* cq) {
	hca& h = *current;
	// The count is fixed up front, so entries put back for another completion queue are seen once
	// per poll, and sends posted by a completion handler wait for the next poll.
	for (size_t n = h.send_completions.size(); n > 0; n--) {
		nimb::ib_wqueue* wq = h.send_completions.front();
		h.send_completions.pop_front();
		if (wq->cq != cq) {
			h.send_completions.push_back(wq);
			continue;
		}
		if (nimb::io_buffer* iobuf = untake(wq))
			nimb::ib_qp_send_done(p, wq->qp, iobuf, 0);
	}
	std::vector<hca::arrival> later;
	std::vector<hca::arrival> now;
	for (auto& a : h.incoming)
		(a.qp->recv.cq == cq ? now : later).push_back(a);
	// Stored before any delivery, so packets that a receive handler adds to incoming are kept for
	// a later poll and do not disturb the loop below.
	h.incoming = later;
	for (auto& a : now) {
		nimb::io_buffer* iobuf = untake(&a.qp->recv);
		// With no receive buffer posted the packet is dropped, not kept for later.
		if (!iobuf)
			continue;
		void* at = nimb::io_buffer_put(iobuf, a.data.size());
		if (!a.data.empty())
			std::memcpy(at, a.data.data(), a.data.size());
		nimb::ib_qp_recv_done(p, a.qp, nullptr, &a.source, iobuf, 0);
	}
}

// The entries are positional and must follow the member order of ib_port_operations.
inline constexpr nimb::ib_port_operations ops = {
	[](nimb::ib_port*, nimb::ib_cqueue*) { return 0; },
	[](nimb::ib_port*, nimb::ib_cqueue*) { current->calls.push_back("destroy_cq"); },
	[](nimb::ib_port*, nimb::ib_qpair* qp) {
		qp->qpn = current->next_qpn++;
		return 0;
	},
	[](nimb::ib_port*, nimb::ib_qpair* qp) {
		current->calls.push_back(std::string("modify_qp ") + qp->name);
		return 0;
	},
	[](nimb::ib_port*, nimb::ib_qpair* qp) { current->calls.push_back(std::string("destroy_qp ") + qp->name); },
	[](nimb::ib_port*, nimb::ib_qpair* qp, const nimb::ib_path_address* dest, nimb::io_buffer* iobuf) {
		int rc = take_slot(&qp->send, iobuf);
		if (rc == 0) {
			auto* d = static_cast<uint8_t*>(iobuf->data);
			// Address and bytes are copied at posting time, because the buffer is handed back on
			// completion while the test may look at sends much later.
			current->sends.push_back({ qp, *dest, bytes(d, d + nimb::io_buffer_length(iobuf)) });
			current->send_completions.push_back(&qp->send);
		}
		return rc;
	},
	[](nimb::ib_port*, nimb::ib_qpair* qp, nimb::io_buffer* iobuf) { return take_slot(&qp->recv, iobuf); },
	poll_cq,
	[](nimb::ib_port*) {},
	[](nimb::ib_port*) { return 0; },
	[](nimb::ib_port*) { current->calls.push_back("close"); },
	[](nimb::ib_port*, nimb::ib_qpair*, const uint8_t*) { return 0; },
	[](nimb::ib_port*, nimb::ib_qpair*, const uint8_t*) {},
	nullptr,
	nullptr,
};

} // namespace fake_ib

// Shared by the IBA7220 and IBA7322 benches: completion queues whose
// handlers record what completes, and queue pairs made on them.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/iobuf.h"
#include "net/infiniband/infiniband.h"

namespace hw_test {

struct completion {
	nimb::ib_qpair* qp;
	bool send;
	int rc;
	std::vector<uint8_t> data;
	unsigned long source_qpn;
};

// The handlers get no context argument, so they find their record through this pointer. While it
// is null a completion goes unrecorded, but its buffer is still freed.
inline std::vector<completion>* completions = nullptr;

inline void record_send(nimb::ib_port*, nimb::ib_qpair* qp, nimb::io_buffer* iobuf, int rc) {
	if (completions)
		completions->push_back({ qp, true, rc, {}, 0 });
	nimb::io_buffer_free(iobuf);
}

// Copies the bytes out before freeing the buffer, so the record outlives it; a completion without
// a source address gets source_qpn 0.
inline void record_recv(nimb::ib_port*, nimb::ib_qpair* qp, const nimb::ib_path_address*,
	const nimb::ib_path_address* source, nimb::io_buffer* iobuf, int rc) {
	auto* data = static_cast<uint8_t*>(iobuf->data);
	if (completions)
		completions->push_back({ qp, false, rc,
			std::vector<uint8_t>(data, data + nimb::io_buffer_length(iobuf)), source ? source->qpn : 0 });
	nimb::io_buffer_free(iobuf);
}

inline constexpr nimb::ib_cqueue_handlers recording_handlers = { record_send, record_recv };
inline constexpr nimb::ib_qpair_handlers plain_buffers = { nimb::io_buffer_alloc };

// Queue pairs on one recording completion queue of a port.
struct qp_set {
	nimb::ib_port* port = nullptr;
	nimb::ib_cqueue* cq = nullptr;
	std::vector<nimb::ib_qpair*> qps;
	std::vector<completion> done;

	// ASSERT_EQ leaves only this function, so the caller carries on after a failure; port is set
	// by then, which lets stop() still tidy up.
	void start(nimb::ib_port* p) {
		port = p;
		completions = &done;
		ASSERT_EQ(nimb::ib_cq_create(port, 32, &recording_handlers, &cq), 0);
	}
	int add(nimb::ib_qp_type type, uint32_t send_slots, nimb::ib_qpair** out = nullptr, uint32_t recv_slots = 2) {
		nimb::ib_qpair* qp = nullptr;
		int rc = nimb::ib_qp_create(port, type, send_slots, cq, recv_slots, cq, &plain_buffers, "bench", &qp);
		if (rc == 0) {
			qps.push_back(qp);
			qp->qkey = 0x11223344;
			nimb::ib_qp_replenish_recv(port, qp);
		}
		if (out)
			*out = qp;
		return rc;
	}
	void drop(nimb::ib_qpair* qp) {
		nimb::ib_qp_destroy(port, qp);
		std::erase(qps, qp);
	}
	// Queue pairs go before the completion queue they were made on, and what completes meanwhile
	// still lands in done. A second call returns at the port test.
	void stop() {
		if (!port)
			return;
		completions = &done;
		while (!qps.empty())
			drop(qps.back());
		if (cq)
			nimb::ib_cq_destroy(port, cq);
		cq = nullptr;
		port = nullptr;
		completions = nullptr;
	}
	void poll() {
		// Another set may have taken over the global pointer since start().
		completions = &done;
		nimb::ib_cq_poll(port, cq);
	}
	// A posted buffer comes back through record_send(), which frees it; a refused one is freed
	// here. The qkey is the one add() gives its queue pairs.
	int send(nimb::ib_qpair* qp, const std::vector<uint8_t>& payload, uint32_t dqpn = 0x20, uint16_t dlid = 5) {
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(payload.size());
		std::memcpy(nimb::io_buffer_put(iobuf, payload.size()), payload.data(), payload.size());
		nimb::ib_path_address dest{};
		dest.qpn = dqpn;
		dest.lid = dlid;
		dest.qkey = 0x11223344;
		int rc = nimb::ib_qp_post_send(port, qp, &dest, iobuf);
		if (rc != 0)
			nimb::io_buffer_free(iobuf);
		return rc;
	}
};

// Byte i is seed + 7i modulo 256: seed 0xfe gives 0xfe, 0x05, 0x0c.
inline std::vector<uint8_t> counting(size_t length, uint8_t seed) {
	std::vector<uint8_t> v(length);
	for (size_t i = 0; i < length; i++)
		v[i] = static_cast<uint8_t>(seed + i * 7);
	return v;
}

} // namespace hw_test

// Communication manager MADs from the fabric, against a connection on a
// port of the fake adapter.  The first byte chooses: bit 0 answers the
// path query (so that the connection request is out), bit 1 stamps each
// MAD with the request's transaction ID, bit 2 with the connection's
// communication IDs, bit 3 has the owner destroy the connection when it is
// told anything.  The MADs that follow (a two-byte length, then the bytes)
// arrive on the general services queue pair in turn.  Checks: the heap
// comes back once everything is closed.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../unit/net/ib_fake_port.h"
#include "core/heap.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/timer.h"
#include "net/infiniband/ib_cm.h"
#include "net/infiniband/ib_mi.h"
#include "platform/host/host_clock.h"

namespace {

using ib_fake::bytes;

[[noreturn]] void fault(const char* what) {
	std::fprintf(stderr, "ib_cm_fuzz: %s\n", what);
	std::abort();
}

ib_fake::fake_hca state;
nimb::ib_port* port;
nimb::ib_cm_session* conn;
bool destroy_on_change;

void changed(nimb::ib_port* p, nimb::ib_qpair* qp, nimb::ib_cm_session* c, int, const void* data, size_t len) {
	// Touch every byte reported, so that a short buffer is caught.
	const auto* b = static_cast<const uint8_t*>(data);
	volatile uint8_t sum = 0;
	for (size_t i = 0; b && i < len; i++)
		sum = static_cast<uint8_t>(sum + b[i]);
	if (destroy_on_change && c == conn) {
		nimb::ib_cm_session_destroy(p, qp, c);
		conn = nullptr;
	}
}
constexpr nimb::ib_cm_session_operations ops = { changed };

constexpr nimb::ib_cqueue_handlers cq_handlers = {
	[](nimb::ib_port*, nimb::ib_qpair*, nimb::io_buffer* iobuf, int) { nimb::io_buffer_free(iobuf); },
	[](nimb::ib_port*, nimb::ib_qpair*, const nimb::ib_path_address*, const nimb::ib_path_address*,
		nimb::io_buffer* iobuf, int) { nimb::io_buffer_free(iobuf); },
};
constexpr nimb::ib_qpair_handlers qp_handlers = { nimb::io_buffer_alloc };

void settle() {
	for (int i = 0; i < 4; i++) {
		nimb::retry_timers_poll();
		nimb::ib_eq_poll(port);
		nimb::scheduler_step();
	}
}

const bytes* last_sent(uint8_t mgmt_class) {
	for (size_t i = state.sends.size(); i-- > 0;) {
		if (state.sends[i].data.size() == 256 && state.sends[i].data[1] == mgmt_class)
			return &state.sends[i].data;
	}
	return nullptr;
}

void arrive(bytes mad) {
	nimb::ib_path_address source{};
	source.lid = 0x22;
	state.incoming.push_back({ port->gsi->qp, std::move(mad), source });
	settle();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
	nimb::heap_init();
	nimb::timer_source_select();
	nimb::host_clock_manual(true);
	ib_fake::hca = &state;
	port = nimb::ib_port_alloc(0);
	port->op = &ib_fake::fake_ops;
	port->port = 1;
	port->ports = 1;
	port->gid[0] = 0xfe;
	port->gid[1] = 0x80;
	if (nimb::ib_port_register(port) != 0)
		fault("register failed");
	return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 1)
		return 0;
	size_t heap_before = nimb::heap_free_bytes();
	uint8_t setup = data[0];
	data++;
	size--;
	state = ib_fake::fake_hca{};
	destroy_on_change = setup & 8;
	if (nimb::ib_port_open(port) != 0)
		fault("open failed");
	port->lid = 0x11;
	port->sm_lid = 0x01;
	nimb::ib_cqueue* cq;
	nimb::ib_qpair* qp;
	if (nimb::ib_cq_create(port, 8, &cq_handlers, &cq) != 0 ||
	    nimb::ib_qp_create(port, nimb::IB_QPT_RC, 4, cq, 2, cq, &qp_handlers, "RC", &qp) != 0)
		fault("queue pair");
	const uint8_t dgid[16] = { 0xfe, 0x80, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8 };
	const uint8_t service[8] = { 1 };
	conn = nimb::ib_cm_session_create(port, qp, dgid, service, "login", 5, &ops);
	if (!conn)
		fault("session");
	settle();
	if (setup & 1) {
		const bytes* query = last_sent(nimb::IB_MGMT_CLASS_SUBN_ADM);
		if (!query)
			fault("no path query");
		bytes answer = *query;
		answer[3] = nimb::IB_MGMT_METHOD_GET_RESP;
		answer[nimb::IB_SA_DATA + 41] = 0x22;
		arrive(answer);
	}
	bytes req;
	if (const bytes* sent = last_sent(nimb::IB_MGMT_CLASS_CM))
		req = *sent;
	uint32_t local_id = conn ? conn->local_id : 0;
	while (size >= 2) {
		size_t len = static_cast<size_t>(data[0] << 8 | data[1]);
		data += 2;
		size -= 2;
		if (len > size)
			len = size;
		bytes mad(data, data + len);
		data += len;
		size -= len;
		// No adapter receives more than a payload.
		if (mad.size() > nimb::IB_MAX_PAYLOAD)
			mad.resize(nimb::IB_MAX_PAYLOAD);
		if ((setup & 2) && mad.size() >= 16 && req.size() == 256)
			std::memcpy(mad.data() + 8, req.data() + 8, 8);
		if ((setup & 4) && mad.size() >= 32)
			nimb::mad_put32(mad.data(), nimb::IB_CM_MSG + 4, local_id);
		arrive(std::move(mad));
	}
	if (conn)
		nimb::ib_cm_session_destroy(port, qp, conn);
	conn = nullptr;
	nimb::ib_qp_destroy(port, qp);
	nimb::ib_cq_destroy(port, cq);
	nimb::ib_port_close(port);
	settle();
	state = ib_fake::fake_hca{};
	if (nimb::heap_free_bytes() != heap_before)
		fault("heap not back where it started");
	return 0;
}

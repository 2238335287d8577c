// ConnectX completion queues, queue pairs, descriptors, completion and
// event polling, multicast and the local management datagrams.  What the
// adapter writes back is checked before use: an entry counts only when its
// owner bit is the driver's, a completion only when it names a work queue
// of this completion queue and a slot holding a buffer, a receive only
// when its byte count covers the route header it includes and fits the
// buffer, an event only when it names an existing port.
#include "drivers/infiniband/connectx/connectx.h"

#include "core/heap.h"
#include "core/prng.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/bus/io.h"
#include "net/byteorder.h"
#include "net/infiniband/ib_headers.h"

namespace nimb {

// Implements the port operations that let the InfiniBand core drive a ConnectX adapter: queues
// live in host memory, and their addresses and sizes reach the adapter through firmware commands.
// Completion queues come first, since a queue pair's context names its two completion queue
// numbers; cx_qp_modify then steps the queue pair until it can send. Posting fills a descriptor
// and rings a doorbell, and cx_cq_poll later finds the finished slot and returns its buffer to the
// core. Ring indices run on without wrapping; their low bits pick the slot, and the bit above them
// gives the owner value expected on that lap. When the adapter disappears, connectx_port_release
// frees the host memory without commands and swaps in operations that fail or do nothing.
FILE_NUMBER(FILENO_connectx);

namespace {

constexpr size_t SEND_WQE_LEN = 128, RECV_WQE_LEN = 32, CQE_LEN = 32, EQE_LEN = 32;
constexpr uint32_t OPCODE_SEND = 0x0a;
constexpr uint32_t INVALID_KEY = 0x100;
constexpr uint8_t EVENT_PORT_STATE = 0x09, EVENT_PORT_MGMT = 0x1d;
// Shortest gap, in timer ticks, between two queries of a port that is open but still down; see
// cx_eq_poll.
constexpr uint64_t PORT_POLL_TICKS = 512;
// Hardware service types by queue-pair type.
constexpr uint32_t service_types[] = { 7, 7, 3, 0, 7 };

// Driver side of a completion queue. The size is in bytes and is kept because heap_free_block
// needs the length again.
struct connectx_cq {
	uint8_t* entries;
	size_t size;
	connectx_mtt mtt;
	uint8_t* doorbell;
};

// Driver side of a queue pair. One block at wqe holds the send descriptors, then the receive
// descriptors, then the route header area, so only wqe is freed; the inner pointers just point
// into it.
struct connectx_qp {
	uint8_t* wqe;
	size_t wqe_size;
	connectx_mtt mtt;
	struct {
		// Descriptors in the adapter's send ring, which is larger than the core's
		// qp->send.num_wqes. Index arithmetic must use the count that belongs to the ring in
		// question.
		uint32_t num_wqes;
		uint8_t* wqe;
		size_t wqe_size;
		volatile uint8_t* doorbell;
	} send;
	struct {
		uint8_t* wqe;
		size_t wqe_size;
		// One route header slot for each receive descriptor, or null for types that receive
		// without one.
		uint8_t* grh;
		size_t grh_size;
		uint8_t* doorbell;
	} recv;
	// How far cx_qp_modify has brought the queue pair: 1 initialised, 2 ready to receive, 3 ready
	// to send. It moves on only after the matching command has succeeded.
	uint32_t state;
};

connectx_cq* cq_of(ib_cqueue* cq) { return static_cast<connectx_cq*>(cq->driver_priv); }
connectx_qp* qp_of(ib_qpair* qp) { return static_cast<connectx_qp*>(qp->driver_priv); }

// Exact for powers of two, so 8 gives 3. Zero also gives 0, which covers a queue pair that has no
// receive entries.
unsigned int log2_of(uint32_t power) { return power ? cx_fls(power) - 1 : 0; }

// Writes one 16-byte scatter entry: length, memory key, then the 64-bit bus address.
void put_sge(uint8_t* at, uint32_t len, uint32_t key, uint64_t address) {
	cx_put32(at, 0, len);
	cx_put32(at, 4, key);
	cx_put_addr(at, 8, address);
}

// Depends on the enum placing the two management types and UD first. The connected and Ethernet
// types above them get no header area and no header scatter entry.
bool has_grh(const ib_qpair* qp) { return qp->type <= IB_QPT_UD; }

// Builds everything in host memory first and hands it over with the last command, so a failure
// before that needs no adapter clean-up. driver_priv is set only on success.
int cx_cq_create(ib_port* port, ib_cqueue* cq) {
	connectx_device* cx = connectx_of(port);
	// Slots and laps are found by masking the running index, which works only for a power of two;
	// zero is refused too.
	if (!cq->num_cqes || (cq->num_cqes & (cq->num_cqes - 1)))
		return ERR(EINVAL);
	int bit = connectx_bits_alloc(cx->cq_inuse, CX_MAX_CQS, 1);
	if (bit < 0)
		return bit;
	cq->cqn = cx->reserved_cqs + static_cast<unsigned int>(bit);
	int rc = ERR(ENOMEM);
	auto* c = static_cast<connectx_cq*>(malloc_zeroed(sizeof(connectx_cq)));
	if (!c)
		goto free_bit;
	c->doorbell = static_cast<uint8_t*>(heap_alloc_block(8, 8, 0));
	if (!c->doorbell)
		goto free_struct;
	memset(c->doorbell, 0, 8);
	c->size = CQE_LEN * cq->num_cqes;
	c->entries = static_cast<uint8_t*>(heap_alloc_block(c->size, 32, 0));
	if (!c->entries)
		goto free_doorbell;
	memset(c->entries, 0, c->size);
	// Sets the owner bit in each entry. On the first lap cx_cq_poll expects 0, so an entry the
	// adapter has not written yet is not taken for a completion. With 8 entries, indices 0 to 7
	// expect 0, 8 to 15 expect 1, and so on.
	for (uint32_t i = 0; i < cq->num_cqes; i++)
		cx_put32(c->entries, CQE_LEN * i + 28, 0x80);
	if ((rc = connectx_mtt_alloc(cx, c->entries, c->size, &c->mtt)) != 0)
		goto free_entries;
	{
		uint8_t ctx[64] = {};
		cx_put32(ctx, 0x00, 0xa00);
		cx_put32(ctx, 0x08, c->mtt.page_offset & ~0x1fu);
		// The ring size goes over as a logarithm in the top byte: 256 entries give 8 there.
		cx_put32(ctx, 0x0c, log2_of(cq->num_cqes) << 24 | 0x80);
		cx_put32(ctx, 0x14, cx->eq.eqn);
		cx_put32(ctx, 0x18, 0);
		cx_put32(ctx, 0x1c, c->mtt.base_addr & ~0x7u);
		cx_put_addr(ctx, 0x38, cx_bus(c->doorbell), 0x7);
		// From here on the adapter may write to the entries, so they must already be initialised
		// and mapped.
		if ((rc = connectx_command(cx, CX_SW2HW_CQ, 0, ctx, static_cast<uint32_t>(cq->cqn), nullptr)) != 0)
			goto free_mtt;
	}
	cq->driver_priv = c;
	return 0;

// The labels undo the steps in reverse order, each falling through to the next. A new step needs
// its own label at the matching place.
free_mtt:
	connectx_mtt_free(cx, &c->mtt);
free_entries:
	heap_free_block(c->entries, c->size);
free_doorbell:
	heap_free_block(c->doorbell, 8);
free_struct:
	free(c);
free_bit:
	connectx_bits_free(cx->cq_inuse, static_cast<unsigned int>(bit), 1);
	return rc;
}

void cx_cq_destroy(ib_port* port, ib_cqueue* cq) {
	connectx_device* cx = connectx_of(port);
	connectx_cq* c = cq_of(cq);
	uint8_t discard[64];
	// The adapter has to give the queue back before its memory is freed. If the command fails it
	// may still write there, so everything stays allocated and driver_priv stays set.
	if (connectx_command(cx, CX_HW2SW_CQ, 0, nullptr, static_cast<uint32_t>(cq->cqn), discard) != 0)
		return;
	connectx_mtt_free(cx, &c->mtt);
	heap_free_block(c->entries, c->size);
	heap_free_block(c->doorbell, 8);
	free(c);
	connectx_bits_free(cx->cq_inuse, static_cast<unsigned int>(cq->cqn - cx->reserved_cqs), 1);
	cq->driver_priv = nullptr;
}

void free_qpn(connectx_device* cx, ib_qpair* qp) {
	// Strips the random bits 12 to 23 that assign_qpn added. Numbers below qpn_base did not come
	// from the bitmap, so there is nothing to return for them.
	auto plain = static_cast<uint32_t>(qp->qpn & ~uint32_t{ 0xfff000 });
	if (plain >= cx->qpn_base)
		connectx_bits_free(cx->qp_inuse, static_cast<unsigned int>(plain - cx->qpn_base), 1);
}

// Management queue pairs get fixed numbers by port: port 2 has special_qpn_base + 1 for SMI and +
// 3 for GSI. The other supported types draw a number from the bitmap.
int assign_qpn(connectx_device* cx, ib_port* port, ib_qpair* qp) {
	switch (qp->type) {
	case IB_QPT_SMI:
		qp->qpn = cx->special_qpn_base + port->port - 1;
		return 0;
	case IB_QPT_GSI:
		qp->qpn = cx->special_qpn_base + 2 + port->port - 1;
		return 0;
	case IB_QPT_UD:
	case IB_QPT_RC:
	case IB_QPT_ETH: {
		int bit = connectx_bits_alloc(cx->qp_inuse, CX_MAX_QPS, 1);
		if (bit < 0)
			return bit;
		// The random part makes a reused slot unlikely to keep its old number. With base 0x40, bit
		// 5 and random bits 0x3a7000 the number is 0x3a7045, from which free_qpn gets back 0x45
		// and so bit 5.
		qp->qpn = (cx->qpn_base + static_cast<unsigned int>(bit)) |
			(static_cast<uint32_t>(prng_next()) & 0xfff000u);
		return 0;
	}
	default:
		return ERR(ENOTSUP);
	}
}

int cx_qp_create(ib_port* port, ib_qpair* qp) {
	connectx_device* cx = connectx_of(port);
	// Zero passes this test, so a queue pair without receive entries is allowed.
	if (qp->recv.num_wqes & (qp->recv.num_wqes - 1))
		return ERR(EINVAL);
	int rc = assign_qpn(cx, port, qp);
	if (rc != 0)
		return rc;
	rc = ERR(ENOMEM);
	auto* q = static_cast<connectx_qp*>(malloc_zeroed(sizeof(connectx_qp)));
	if (!q)
		goto free_qpn;
	q->recv.doorbell = static_cast<uint8_t*>(heap_alloc_block(4, 4, 0));
	if (!q->recv.doorbell)
		goto free_struct;
	memset(q->recv.doorbell, 0, 4);
	q->send.doorbell = cx->uar + CX_SEND_DOORBELL;
	// Rounds up to a power of two greater than the core's count plus 16, so the adapter's ring
	// keeps spare descriptors however full the core's ring is. A count of 8 gives 24 and so 32; a
	// count of 16 gives 32 and so 64.
	q->send.num_wqes = 1u << cx_fls(qp->send.num_wqes + 16);
	q->send.wqe_size = SEND_WQE_LEN * q->send.num_wqes;
	q->recv.wqe_size = RECV_WQE_LEN * qp->recv.num_wqes;
	q->recv.grh_size = has_grh(qp) ? CX_GRH_LEN * qp->recv.num_wqes : 0;
	q->wqe_size = q->send.wqe_size + q->recv.wqe_size + q->recv.grh_size;
	q->wqe = static_cast<uint8_t*>(heap_alloc_block(q->wqe_size, 128, 0));
	if (!q->wqe)
		goto free_doorbell;
	q->send.wqe = q->wqe;
	q->recv.wqe = q->wqe + q->send.wqe_size;
	q->recv.grh = q->recv.grh_size ? q->recv.wqe + q->recv.wqe_size : nullptr;
	// All ones sets the owner bit in each send descriptor. cx_post_send writes 0 there on its
	// first lap, so descriptors not yet posted differ from posted ones.
	memset(q->send.wqe, 0xff, q->send.wqe_size);
	memset(q->recv.wqe, 0, q->recv.wqe_size + q->recv.grh_size);
	// A 32-byte receive descriptor holds two 16-byte scatter entries, hence twice the count. Types
	// without a route header fill just the first, and the second keeps the invalid key.
	for (uint32_t i = 0; i < 2 * qp->recv.num_wqes; i++)
		cx_put32(q->recv.wqe, 16 * i + 4, INVALID_KEY);
	if ((rc = connectx_mtt_alloc(cx, q->wqe, q->wqe_size, &q->mtt)) != 0)
		goto free_wqe;
	{
		uint8_t ctx[512] = {};
		cx_put32(ctx, 0x08, service_types[qp->type] << 16 | 0x1800);
		cx_put32(ctx, 0x0c, CX_PD);
		// Both ring sizes go over as logarithms: 8 receive and 32 send descriptors give 3 << 19
		// and 5 << 11.
		cx_put32(ctx, 0x10, log2_of(qp->recv.num_wqes) << 19 | log2_of(q->send.num_wqes) << 11 | 0x10300);
		cx_put32(ctx, 0x14, 0x80);
		// The completion queues must already exist, because their adapter numbers are fixed into
		// the context here.
		cx_put32(ctx, 0x84, static_cast<uint32_t>(qp->send.cq->cqn));
		cx_put32(ctx, 0x98, (q->mtt.page_offset & ~0x3fu) | 0xe000);
		cx_put32(ctx, 0xa4, static_cast<uint32_t>(qp->recv.cq->cqn));
		cx_put_addr(ctx, 0xa8, cx_bus(q->recv.doorbell), 0x3);
		cx_put32(ctx, 0xd0, 0);
		cx_put32(ctx, 0xd4, q->mtt.base_addr & ~0x7u);
		if ((rc = connectx_command(cx, CX_RST2INIT_QP, 0, ctx, static_cast<uint32_t>(qp->qpn), nullptr)) != 0)
			goto free_mtt;
	}
	// Lets cx_qp_modify start with the step to ready-to-receive.
	q->state = 1;
	qp->driver_priv = q;
	return 0;

free_mtt:
	connectx_mtt_free(cx, &q->mtt);
free_wqe:
	heap_free_block(q->wqe, q->wqe_size);
free_doorbell:
	heap_free_block(q->recv.doorbell, 4);
free_struct:
	free(q);
free_qpn:
	free_qpn(cx, qp);
	return rc;
}

// Runs whichever state changes are still outstanding, then updates the queue key. A call that
// fails part way leaves q->state at the last step reached, so a later call resumes there.
int cx_qp_modify(ib_port* port, ib_qpair* qp) {
	connectx_device* cx = connectx_of(port);
	connectx_qp* q = qp_of(qp);
	auto qpn = static_cast<uint32_t>(qp->qpn);
	int rc;
	if (q->state == 1) {
		uint8_t ctx[512] = {};
		cx_put32(ctx, 0x10, qp->type == IB_QPT_ETH ? 0xff000000 : 0x9f000000);
		cx_put32(ctx, 0x1c, static_cast<uint32_t>(qp->av.qpn));
		cx_put32(ctx, 0x24, qp->av.lid);
		cx_put32(ctx, 0x28, connectx_static_rate(&qp->av) << 8);
		memcpy(ctx + 0x30, qp->av.gid, IB_GID_LEN);
		// The port goes into bit 6: for port 2 the value is 0xc3, or 0x7f for SMI; for port 1 it
		// is 0x83 or 0x3f.
		uint32_t sched = (port->port - 1) << 6 | (qp->type == IB_QPT_SMI ? 0x3f : 0x83);
		cx_put32(ctx, 0x40, sched << 24);
		cx_put32(ctx, 0x9c, qp->recv.psn);
		if ((rc = connectx_command(cx, CX_INIT2RTR_QP, 0, ctx, qpn, nullptr)) != 0)
			return rc;
		q->state = 2;
	}
	if (q->state == 2) {
		uint8_t ctx[512] = {};
		cx_put32(ctx, 0x28, 0x70000000);
		cx_put32(ctx, 0x78, 0x7e000);
		cx_put32(ctx, 0x80, qp->send.psn);
		if ((rc = connectx_command(cx, CX_RTR2RTS_QP, 0, ctx, qpn, nullptr)) != 0)
			return rc;
		q->state = 3;
	}
	// This last command runs on every call that gets this far, so a changed queue key also reaches
	// a queue pair that was already sending.
	uint8_t ctx[512] = {};
	cx_put32(ctx, 0x00, 0x20);
	cx_put32(ctx, 0xb0, static_cast<uint32_t>(qp->qkey));
	return connectx_command(cx, CX_RTS2RTS_QP, 0, ctx, qpn, nullptr);
}

void cx_qp_destroy(ib_port* port, ib_qpair* qp) {
	connectx_device* cx = connectx_of(port);
	connectx_qp* q = qp_of(qp);
	// Resetting the queue pair stops the adapter from using its rings and buffers. Should that
	// fail, the memory and the number are kept rather than reused under a running queue pair.
	if (connectx_command(cx, CX_2RST_QP, 3, nullptr, static_cast<uint32_t>(qp->qpn), nullptr) != 0)
		return;
	connectx_mtt_free(cx, &q->mtt);
	heap_free_block(q->wqe, q->wqe_size);
	heap_free_block(q->recv.doorbell, 4);
	free(q);
	free_qpn(cx, qp);
	qp->driver_priv = nullptr;
}

void put_buffer_sge(uint8_t* at, connectx_device* cx, io_buffer* iobuf) {
	put_sge(at, static_cast<uint32_t>(io_buffer_length(iobuf)), cx->lkey, cx_bus(iobuf->data));
}

// Management packets carry headers built by the driver. They are written into the descriptor's own
// tail, so they last as long as the descriptor and need no extra memory.
int wqe_mgmt(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf, uint8_t* wqe) {
	connectx_device* cx = connectx_of(port);
	size_t payload = io_buffer_length(iobuf);
	io_buffer headers{};
	headers.head = wqe + 0x30;
	// The header buffer starts empty at its end because ib_headers_push grows it downwards. It has
	// 0x74 - 0x30 = 68 bytes and begins just above the two scatter entries at 0x10 and 0x20.
	headers.data = headers.tail = headers.end = wqe + 0x74;
	int rc = ib_headers_push(port, &headers, qp, payload, dest);
	if (rc != 0)
		return rc;
	// Descriptor size in 16-byte units: the control part and two scatter entries make 3. Likewise
	// wqe_ud has 16 + 48 + 16 = 80 bytes, so 5, and the two simpler builders have 2.
	cx_put32(wqe, 0x04, 3);
	cx_put32(wqe, 0x08, 0xc | connectx_static_rate(dest) << 12 | (qp->ext_qpn == 0 ? 0x20000 : 0));
	cx_put32(wqe, 0x0c, dest->lid << 16);
	put_sge(wqe + 0x10, static_cast<uint32_t>(io_buffer_length(&headers)), cx->lkey, cx_bus(headers.data));
	put_sge(wqe + 0x20, static_cast<uint32_t>(payload + 4), cx->lkey, cx_bus(iobuf->data));
	return OPCODE_SEND;
}

// The adapter builds the headers itself from the address block at 0x10 to 0x3f, so the buffer
// holds payload alone.
int wqe_ud(ib_port* port, ib_qpair*, const ib_path_address* dest, io_buffer* iobuf, uint8_t* wqe) {
	connectx_device* cx = connectx_of(port);
	cx_put32(wqe, 0x04, 5);
	cx_put32(wqe, 0x08, 0xc);
	cx_put32(wqe, 0x10, port->port << 24 | CX_PD);
	cx_put32(wqe, 0x14, static_cast<uint32_t>(dest->gid_present ? 1 : 0) << 23 | dest->lid);
	cx_put32(wqe, 0x18, connectx_static_rate(dest) << 8);
	cx_put32(wqe, 0x1c, dest->sl << 28);
	memcpy(wqe + 0x20, dest->gid, IB_GID_LEN);
	cx_put32(wqe, 0x30, static_cast<uint32_t>(dest->qpn));
	cx_put32(wqe, 0x34, static_cast<uint32_t>(dest->qkey));
	put_buffer_sge(wqe + 0x40, cx, iobuf);
	return OPCODE_SEND;
}

// The destination is ignored: a connected queue pair got its peer from qp->av in cx_qp_modify.
int wqe_rc(ib_port* port, ib_qpair*, const ib_path_address*, io_buffer* iobuf, uint8_t* wqe) {
	cx_put32(wqe, 0x04, 2);
	cx_put32(wqe, 0x08, 0xc);
	put_buffer_sge(wqe + 0x10, connectx_of(port), iobuf);
	return OPCODE_SEND;
}

int wqe_eth(ib_port* port, ib_qpair*, const ib_path_address*, io_buffer* iobuf, uint8_t* wqe) {
	cx_put32(wqe, 0x04, 2);
	cx_put32(wqe, 0x08, 0xe);
	put_buffer_sge(wqe + 0x10, connectx_of(port), iobuf);
	return OPCODE_SEND;
}

using wqe_builder = int (*)(ib_port*, ib_qpair*, const ib_path_address*, io_buffer*, uint8_t*);
// Indexed by queue-pair type, so the order must follow the enum, as in service_types.
// connectx_send_wqe_build checks the bound.
constexpr wqe_builder send_wqe_builders[] = { wqe_mgmt, wqe_mgmt, wqe_ud, wqe_rc, wqe_eth };

// Uses one running index for two rings of different size. With 8 core slots and 32 descriptors,
// index 37 gives slot 5, descriptor 5 and owner bit 1, as this is the second lap of the
// descriptors.
int cx_post_send(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf) {
	connectx_qp* q = qp_of(qp);
	ib_wqueue* wq = &qp->send;
	uint32_t slot = static_cast<uint32_t>(wq->next_idx & (wq->num_wqes - 1));
	// A buffer still in the slot means its send has not completed, so the ring is full.
	if (wq->iobufs[slot])
		return ERR(ENOBUFS);
	uint8_t* wqe = q->send.wqe + SEND_WQE_LEN * (wq->next_idx & (q->send.num_wqes - 1));
	uint32_t owner = (wq->next_idx & q->send.num_wqes) ? 1 : 0;
	// The first word is left alone because it holds the owner bit; clearing it could hand over a
	// half-built descriptor. If building fails, neither slot nor index has changed and the next
	// post reuses this descriptor.
	memset(wqe + 4, 0, SEND_WQE_LEN - 4);
	int opcode = connectx_send_wqe_build(port, qp, dest, iobuf, wqe);
	if (opcode < 0)
		return opcode;
	wq->iobufs[slot] = iobuf;
	// The body must be visible before the owner word hands it over, and the owner word before the
	// doorbell makes the adapter look.
	wmb();
	cx_put32(wqe, 0, owner << 31 | static_cast<uint32_t>(opcode));
	wmb();
	writel(htonl(static_cast<uint32_t>(qp->qpn) << 8), q->send.doorbell);
	wq->next_idx++;
	return 0;
}

int cx_post_recv(ib_port* port, ib_qpair* qp, io_buffer* iobuf) {
	connectx_device* cx = connectx_of(port);
	connectx_qp* q = qp_of(qp);
	ib_wqueue* wq = &qp->recv;
	uint32_t slot = static_cast<uint32_t>(wq->next_idx & (wq->num_wqes - 1));
	if (wq->iobufs[slot])
		return ERR(ENOBUFS);
	wq->iobufs[slot] = iobuf;
	uint8_t* wqe = q->recv.wqe + RECV_WQE_LEN * slot;
	auto room = static_cast<uint32_t>(io_buffer_tailroom(iobuf));
	// With a route header the adapter splits the packet: the header goes to this slot's place in
	// the shared area, the rest to the caller's buffer.
	if (q->recv.grh) {
		put_sge(wqe, CX_GRH_LEN, cx->lkey, cx_bus(q->recv.grh + CX_GRH_LEN * slot));
		put_sge(wqe + 16, room, cx->lkey, cx_bus(iobuf->data));
	} else {
		put_sge(wqe, room, cx->lkey, cx_bus(iobuf->data));
	}
	wq->next_idx++;
	// The descriptor must be in memory before the count that covers it. The doorbell takes the
	// number of receives posted so far, cut to 16 bits, not a slot number.
	wmb();
	cx_put32(q->recv.doorbell, 0, static_cast<uint32_t>(wq->next_idx & 0xffff));
	return 0;
}

// Turns one completion entry into a call to the core, which gets the buffer back. Entries that
// match no queue or no buffer are dropped, and cx_cq_poll still moves past them.
void complete(ib_port* port, ib_cqueue* cq, const uint8_t* cqe) {
	uint32_t qpn = cx_get32(cqe, 0) & 0xffffff;
	int is_send = (cx_get32(cqe, 28) >> 6) & 1;
	ib_wqueue* wq = ib_cq_find_wq(cq, qpn, is_send);
	if (!wq)
		return;
	ib_qpair* qp = wq->qp;
	// The adapter counts in its own ring, but both sizes are powers of two and its ring is no
	// smaller, so masking with the core's size gives the slot cx_post_send used.
	uint32_t slot = (cx_get32(cqe, 24) >> 16) & (wq->num_wqes - 1);
	io_buffer* iobuf = wq->iobufs[slot];
	if (!iobuf)
		return;
	// Emptied before the core is called, so the slot can be posted again and a repeated completion
	// finds nothing.
	wq->iobufs[slot] = nullptr;
	if (is_send) {
		ib_qp_send_done(port, qp, iobuf, 0);
		return;
	}
	ib_path_address dest{}, source{};
	dest.qpn = qpn;
	size_t len = cx_get32(cqe, 20);
	uint32_t w0 = cx_get32(cqe, 0), w2 = cx_get32(cqe, 8), w3 = cx_get32(cqe, 12);
	if (has_grh(qp)) {
		if (len < CX_GRH_LEN) {
			ib_qp_recv_done(port, qp, nullptr, nullptr, iobuf, ERR(EPROTO));
			return;
		}
		// The reported count includes the route header, which lies outside the buffer: 296 bytes
		// with a 40-byte header leave 256 of payload.
		len -= CX_GRH_LEN;
		source.qpn = w2 & 0xffffff;
		source.lid = w3 & 0xffff;
		source.sl = w3 >> 28;
		// The top bit tells whether the packet had a route header. The two addresses are copied
		// regardless, so readers must look at gid_present first.
		source.gid_present = dest.gid_present = static_cast<int>(w2 >> 31);
		const uint8_t* grh = qp_of(qp)->recv.grh + CX_GRH_LEN * slot;
		memcpy(dest.gid, grh + 24, IB_GID_LEN);
		memcpy(source.gid, grh + 8, IB_GID_LEN);
	} else if (qp->type == IB_QPT_RC) {
		source = qp->av;
	} else {
		source.vlan_present = ((w0 >> 29) & 3) != 0;
		source.vlan_tag = (w3 >> 16) & 0xfff;
	}
	if (len > io_buffer_tailroom(iobuf)) {
		ib_qp_recv_done(port, qp, nullptr, nullptr, iobuf, ERR(EPROTO));
		return;
	}
	io_buffer_put(iobuf, len);
	ib_qp_recv_done(port, qp, &dest, &source, iobuf, 0);
}

// Handles completions until it meets an entry the adapter has not yet written on this lap.
void cx_cq_poll(ib_port* port, ib_cqueue* cq) {
	connectx_cq* c = cq_of(cq);
	for (;;) {
		const uint8_t* cqe = c->entries + CQE_LEN * (cq->next_idx & (cq->num_cqes - 1));
		uint32_t owner = (cx_get32(cqe, 28) >> 7) & 1;
		if (owner != ((cq->next_idx & cq->num_cqes) ? 1u : 0u))
			return;
		// Keeps the other fields from being read before the owner bit that vouches for them.
		rmb();
		complete(port, cq, cqe);
		cq->next_idx++;
		// Tells the adapter the entry is free for reuse, so it must come after complete() has
		// finished reading it.
		cx_put32(c->doorbell, 0, static_cast<uint32_t>(cq->next_idx & 0xffffff));
	}
}

void cx_eq_poll(ib_port* port) {
	connectx_device* cx = connectx_of(port);
	// An open port that is down is also queried at intervals, so its coming up is noticed even
	// without an event.
	if (ib_port_is_open(port) && port->port_state == IB_PORT_STATE_DOWN &&
		timer_ticks() - cx->last_port_poll >= PORT_POLL_TICKS) {
		cx->last_port_poll = timer_ticks();
		(void)ib_smc_update_port(port, connectx_local_mad);
	}
	connectx_eq* eq = &cx->eq;
	// There are no event entries to look at until the event queue has been set up.
	if (!eq->entries)
		return;
	for (;;) {
		const uint8_t* eqe = eq->entries + EQE_LEN * (eq->next_idx & (CX_NUM_EQES - 1));
		uint32_t owner = (cx_get32(eqe, 28) >> 7) & 1;
		// Bit 3 flips every 8 entries, so this test is tied to an event ring of 8; another
		// CX_NUM_EQES needs another shift.
		if (owner != ((eq->next_idx >> 3) & 1))
			return;
		rmb();
		uint32_t w0 = cx_get32(eqe, 0);
		uint8_t type = static_cast<uint8_t>(w0 >> 16);
		if (type == EVENT_PORT_STATE) {
			// Ports count from 1 here. A port number of 0 wraps to the largest unsigned value and
			// fails the bound below, so one comparison covers both ends.
			unsigned int index = ((cx_get32(eqe, 12) >> 28) & 3) - 1;
			if (index < cx->num_ports)
				cx->ports[index].kind->state_change(cx, index, (w0 >> 2) & 1);
		} else if (type == EVENT_PORT_MGMT) {
			unsigned int index = (cx_get32(eqe, 4) & 0xff) - 1;
			if (index < cx->num_ports)
				(void)ib_smc_update_port(cx->ports[index].ibdev, connectx_local_mad);
		}
		// Events of other types are consumed as well; leaving one in place would block those
		// behind it.
		eq->next_idx++;
		writel(htonl(static_cast<uint32_t>(eq->next_idx & 0xffffff)), eq->doorbell);
	}
}

// Takes a hold on the adapter for as long as the port is open; cx_ib_close drops it, as does a
// failure here. The first port query may fail without failing the open.
int cx_ib_open(ib_port* port) {
	connectx_device* cx = connectx_of(port);
	int rc = connectx_hca_get(cx);
	if (rc != 0)
		return rc;
	uint8_t settings[1024] = {};
	cx_put32(settings, 0x00, 0x10784012);
	cx_put32(settings, 0x28, 0x00010001);
	cx_put32(settings, 0x70, 0x10);
	if ((rc = connectx_command(cx, CX_SET_PORT, 0, settings, port->port, nullptr)) != 0 ||
		(rc = connectx_command(cx, CX_INIT_PORT, 0, nullptr, port->port, nullptr)) != 0) {
		connectx_hca_put(cx);
		return rc;
	}
	(void)ib_smc_update_port(port, connectx_local_mad);
	return 0;
}

void cx_ib_close(ib_port* port) {
	connectx_device* cx = connectx_of(port);
	(void)connectx_command(cx, CX_CLOSE_PORT, 0, nullptr, port->port, nullptr);
	connectx_hca_put(cx);
}

// Asks the adapter which multicast table entry a group address falls into, so attach and detach
// arrive at the same index.
int mgid_hash(connectx_device* cx, const uint8_t* gid, uint32_t* index) {
	uint8_t out[8];
	int rc = connectx_command(cx, CX_MGID_HASH, 0, gid, 0, out);
	if (rc == 0)
		*index = cx_get32(out, 4) & 0xffff;
	return rc;
}

int cx_mcast_attach(ib_port* port, ib_qpair* qp, const uint8_t* gid) {
	connectx_device* cx = connectx_of(port);
	uint32_t index;
	int rc = mgid_hash(cx, gid, &index);
	if (rc != 0)
		return rc;
	uint8_t entry[64];
	if ((rc = connectx_command(cx, CX_READ_MCG, 0, nullptr, index, entry)) != 0)
		return rc;
	uint32_t members = cx_get32(entry, 4);
	// The low 24 bits count the members. An occupied entry is refused, so one queue pair can hold
	// a given hash index at a time.
	if (members & 0xffffff)
		return ERR(EBUSY);
	cx_put32(entry, 4, (members & ~0xffffffu) | 1);
	memcpy(entry + 0x10, gid, IB_GID_LEN);
	cx_put32(entry, 0x20, static_cast<uint32_t>(qp->qpn));
	return connectx_command(cx, CX_WRITE_MCG, 0, entry, index, nullptr);
}

void cx_mcast_detach(ib_port* port, ib_qpair*, const uint8_t* gid) {
	connectx_device* cx = connectx_of(port);
	uint32_t index;
	if (mgid_hash(cx, gid, &index) != 0)
		return;
	// Writing zeros brings the member count back to 0, which is what cx_mcast_attach needs to
	// accept the entry again.
	uint8_t entry[64] = {};
	(void)connectx_command(cx, CX_WRITE_MCG, 0, entry, index, nullptr);
}

int cx_set_port_mad(ib_port* port, const uint8_t* mad) {
	// connectx_local_mad overwrites its datagram with the reply, and the caller's is const.
	uint8_t copy[256];
	memcpy(copy, mad, sizeof(copy));
	int rc = connectx_local_mad(port, copy);
	if (rc == 0)
		(void)ib_smc_update_port(port, connectx_local_mad);
	return rc;
}

// What is left of a port once its adapter is gone: nothing reaches it.
int gone_cq(ib_port*, ib_cqueue*) { return ERR(ENODEV); }
void gone_destroy_cq(ib_port*, ib_cqueue*) {}
int gone_qp(ib_port*, ib_qpair*) { return ERR(ENODEV); }
void gone_destroy_qp(ib_port*, ib_qpair*) {}
int gone_send(ib_port*, ib_qpair*, const ib_path_address*, io_buffer*) { return ERR(ENODEV); }
int gone_recv(ib_port*, ib_qpair*, io_buffer*) { return ERR(ENODEV); }
void gone_poll_cq(ib_port*, ib_cqueue*) {}
void gone_poll_eq(ib_port*) {}
int gone_open(ib_port*) { return ERR(ENODEV); }
void gone_close(ib_port*) {}
int gone_attach(ib_port*, ib_qpair*, const uint8_t*) { return ERR(ENODEV); }
void gone_detach(ib_port*, ib_qpair*, const uint8_t*) {}
int gone_mad(ib_port*, const uint8_t*) { return ERR(ENODEV); }

// Destroying does nothing here because connectx_port_release has already freed the queues' memory.
// gone_qp serves both create and modify, which share a signature.
constexpr ib_port_operations gone_operations = {
	.create_cq = gone_cq,
	.destroy_cq = gone_destroy_cq,
	.create_qp = gone_qp,
	.modify_qp = gone_qp,
	.destroy_qp = gone_destroy_qp,
	.post_send = gone_send,
	.post_recv = gone_recv,
	.poll_cq = gone_poll_cq,
	.poll_eq = gone_poll_eq,
	.open = gone_open,
	.close = gone_close,
	.mcast_attach = gone_attach,
	.mcast_detach = gone_detach,
	.set_port_info = gone_mad,
	.set_pkey_table = gone_mad,
};

} // namespace

// Frees host memory directly and sends no commands, so it may run only when the adapter can no
// longer write to that memory. Clearing driver_priv and replacing the operations keeps later calls
// away from what was freed.
void connectx_port_release(ib_port* port) {
	list_for_each_entry(qp, &port->qps, ib_qpair, list) {
		if (connectx_qp* q = qp_of(qp)) {
			heap_free_block(q->wqe, q->wqe_size);
			heap_free_block(q->recv.doorbell, 4);
			free(q);
			qp->driver_priv = nullptr;
		}
	}
	list_for_each_entry(cq, &port->cqs, ib_cqueue, list) {
		if (connectx_cq* c = cq_of(cq)) {
			heap_free_block(c->entries, c->size);
			heap_free_block(c->doorbell, 8);
			free(c);
			cq->driver_priv = nullptr;
		}
	}
	port->op = &gone_operations;
	port->driver_priv = nullptr;
}

// Maps rates 2 to 10 onto 7 to 15, so 3 becomes 8. Anything else gives 0.
uint32_t connectx_static_rate(const ib_path_address* av) {
	return av->rate >= 2 && av->rate <= 10 ? av->rate + 5 : 0;
}

int connectx_send_wqe_build(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf,
	uint8_t* wqe) {
	if (qp->type >= NIMB_ARRAY_SIZE(send_wqe_builders))
		return ERR(ENOTSUP);
	return send_wqe_builders[qp->type](port, qp, dest, iobuf, wqe);
}

// Passes a 256-byte management datagram through the adapter and puts the reply in its place. The
// same buffer serves as input and output.
int connectx_local_mad(ib_port* port, uint8_t* mad) {
	connectx_device* cx = connectx_of(port);
	uint8_t buf[512] = {};
	memcpy(buf, mad, 256);
	int rc = connectx_command(cx, CX_MAD_IFC, 3, buf, port->port, buf);
	if (rc != 0)
		return rc;
	memcpy(mad, buf, 256);
	// The upper half of the second word is the reply's status. On EIO the caller's datagram
	// already holds the reply.
	if (cx_get32(mad, 4) >> 16)
		return ERR(EIO);
	return 0;
}

constinit const ib_port_operations connectx_ib_operations = {
	.create_cq = cx_cq_create,
	.destroy_cq = cx_cq_destroy,
	.create_qp = cx_qp_create,
	.modify_qp = cx_qp_modify,
	.destroy_qp = cx_qp_destroy,
	.post_send = cx_post_send,
	.post_recv = cx_post_recv,
	.poll_cq = cx_cq_poll,
	.poll_eq = cx_eq_poll,
	.open = cx_ib_open,
	.close = cx_ib_close,
	.mcast_attach = cx_mcast_attach,
	.mcast_detach = cx_mcast_detach,
	.set_port_info = cx_set_port_mad,
	.set_pkey_table = cx_set_port_mad,
};

} // namespace nimb

// The Connect-IB family's InfiniBand operations and NODNIC callbacks (see
// connectib.h).  Every queue lives in one 4 KiB page, which is checked
// when it is made; what the adapter writes back (completion counters and
// byte counts, event port numbers) is checked before use.
#include "drivers/infiniband/connectib/connectib.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/string.h"
#include "drivers/bus/io.h"

namespace nimb {

// Turns the InfiniBand core's queue operations into firmware commands and into descriptors in
// rings shared with the adapter. Creating, moving and destroying queues goes through the command
// queue, while sends, receives and polling work on host memory, doorbell records and, for sends,
// the UAR. A completion queue must exist before a queue pair that names it, and a queue pair must
// pass through modify_qp to be ready to send. Polling follows an owner bit that flips on each lap
// of a ring, then hands buffers back through the slot arrays of the work queues. The NODNIC
// callbacks at the end build and read similar entries for rings set up by that layer.
FILE_NUMBER(FILENO_connectib_ib);

namespace {

uint8_t* cmd_in(uint8_t* entry) { return connectib_cmd_in(entry); }
uint8_t* cmd_out(uint8_t* entry) { return connectib_cmd_out(entry); }

// Every command here uses slot 1 and, where it needs one, mailbox 1. A caller must therefore
// prepare, fill, run and read the answer of one command before it prepares the next, which reuses
// the same entry and mailbox.
int run(connectib_device* cib, uint8_t* e, uint16_t mbox_in, uint16_t mbox_out) {
	return connectib_cmd_status(e, connectib_cmd_exec(cib, 1, mbox_in, mbox_out));
}

// Rounds down: 16 gives 4, 17 also gives 4, and 0 gives 0. The callers pass powers of two, so for
// them the result is exact.
uint32_t log2_of(uint32_t v) {
	uint32_t l = 0;
	while ((1u << (l + 1)) <= v && l < 31)
		l++;
	return l;
}

uint8_t* page_alloc() { return connectib_page_alloc(CONNECTIB_PAGE); }
// The pointer comes by value, so only this copy is cleared; the caller's own pointer still holds
// the old address afterwards.
void page_free(uint8_t* p) { connectib_page_free(&p, CONNECTIB_PAGE); }
// A doorbell record is two 32-bit words, zeroed so that both counters start level with a new
// queue. A queue pair keeps its receive counter in the first word and its send counter in the
// second.
uint32_t* doorbell_alloc() {
	auto* d = static_cast<uint32_t*>(heap_alloc_block(8, 8, 0));
	if (d)
		memset(d, 0, 8);
	return d;
}
void doorbell_free(uint32_t* d) {
	if (d)
		heap_free_block(d, 8);
}

// Checked before firmware commands are issued, so operations on a device that is down fail with
// ENETDOWN or, when destroying, release host memory only.
bool up(const connectib_device* cib) { return cib->flags & CONNECTIB_FLAG_UP; }

// Builds the ring and doorbell record first, then gives their bus addresses to the firmware. On
// failure all host memory is released and cq is left unchanged; on success driver_priv owns the
// record until destroy_cq.
int create_cq(ib_port* ibdev, ib_cqueue* cq) {
	connectib_device* cib = connectib_of(ibdev);
	if (!up(cib))
		return ERR(ENETDOWN);
	// The entries share one page.
	if (cq->num_cqes == 0 || cq->num_cqes > CONNECTIB_MAX_CQES || (cq->num_cqes & (cq->num_cqes - 1)))
		return ERR(EINVAL);
	auto* ccq = static_cast<connectib_cq*>(malloc_zeroed(sizeof(connectib_cq)));
	if (!ccq)
		return ERR(ENOMEM);
	ccq->size = cq->num_cqes * CONNECTIB_CQE;
	ccq->doorbell = doorbell_alloc();
	// The page is tried only once the doorbell exists, so a null entries pointer covers both
	// failures and one cleanup path serves them.
	ccq->entries = ccq->doorbell ? page_alloc() : nullptr;
	if (!ccq->entries) {
		doorbell_free(ccq->doorbell);
		free(ccq);
		return ERR(ENOMEM);
	}
	// Marks every entry as not yet written: 0xf1 has opcode 0xf and owner bit 1, while poll_cq
	// expects owner 0 on the first lap. Without this the zeroed page would look like a ring full
	// of finished sends.
	for (uint32_t i = 0; i < cq->num_cqes; i++)
		ccq->entries[i * CONNECTIB_CQE + 0x3f] = 0xf1;
	// The length 0x118 is 16 bytes of inline input plus 0x108 of mailbox, which ends just after
	// the 8-byte page address written at mailbox offset 0x100.
	uint8_t* e = connectib_cmd_prepare(cib, 1, CONNECTIB_CREATE_CQ, 0, 1, CONNECTIB_NO_MBOX, 0x118, 16);
	uint8_t* m = connectib_mbox_in(cib, 1);
	m[0x01] = 0;
	// The top byte holds the log of the ring size and the low bits the UAR index: 16 entries give
	// 4 << 24.
	connectib_put32(m + 0x0c, log2_of(cq->num_cqes) << 24 | cib->uar_index);
	connectib_put16(m + 0x16, cib->eq.eqn);
	connectib_put64(m + 0x38, connectib_bus(ccq->doorbell));
	connectib_put64(m + 0x100, connectib_bus(ccq->entries));
	int rc = run(cib, e, 1, CONNECTIB_NO_MBOX);
	if (rc) {
		page_free(ccq->entries);
		doorbell_free(ccq->doorbell);
		free(ccq);
		return rc;
	}
	cq->cqn = connectib_get32(cmd_out(e) + 0x08) & 0xffffff;
	cq->driver_priv = ccq;
	return 0;
}

// A queue with no driver record is accepted: the free is skipped and the fields are still cleared.
// Queue pairs using this queue must go first, because destroy_qp polls it.
void destroy_cq(ib_port* ibdev, ib_cqueue* cq) {
	connectib_device* cib = connectib_of(ibdev);
	auto* ccq = static_cast<connectib_cq*>(cq->driver_priv);
	if (up(cib)) {
		uint8_t* e = connectib_cmd_prepare(cib, 1, CONNECTIB_DESTROY_CQ, 0, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX, 16, 16);
		connectib_put32(cmd_in(e) + 0x08, static_cast<uint32_t>(cq->cqn));
		(void)run(cib, e, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX);
	}
	cq->cqn = 0;
	if (ccq) {
		page_free(ccq->entries);
		doorbell_free(ccq->doorbell);
		free(ccq);
	}
	cq->driver_priv = nullptr;
}

// By ib_qp_type: SMI, GSI, UD, RC (refused before use).
constexpr uint32_t connectib_qp_service_types[] = { 7, 8, 2, 0 };

// Lays out one page as receive ring, send ring, then GRH buffers, and has the firmware create the
// queue pair in reset. Both completion queues must already be created, since their numbers go into
// the command. Only modify_qp makes the pair usable.
int create_qp(ib_port* ibdev, ib_qpair* qp) {
	connectib_device* cib = connectib_of(ibdev);
	if (qp->type > IB_QPT_UD)
		return ERR(EINVAL);
	if (!up(cib))
		return ERR(ENETDOWN);
	uint32_t rwqes = qp->recv.num_wqes, swqes = qp->send.num_wqes;
	const uint8_t* caps = cib->caps;
	if (connectib_get16(caps + CONNECTIB_CAP_RQ_DESC) < CONNECTIB_RECV_WQE ||
		connectib_get16(caps + CONNECTIB_CAP_SQ_DESC) < CONNECTIB_SEND_WQE ||
		swqes > (1u << (caps[CONNECTIB_CAP_LOG_MAX_QP_SZ] & 0x1f)))
		return ERR(EINVAL);
	// Both rings and the GRH buffers share one page; ring sizes are powers
	// of two (the ring counters are masked).
	uint64_t total = static_cast<uint64_t>(rwqes) * (CONNECTIB_RECV_WQE + CONNECTIB_GRH) +
	                 static_cast<uint64_t>(swqes) * CONNECTIB_SEND_WQE;
	// With 16 receive and 16 send entries the page holds 16 * 72 + 16 * 128 = 3200 bytes, which
	// fits. 32 receive entries with 16 send entries need 4352 and are refused. The sum is 64 bits
	// wide so that huge counts can't wrap past the check.
	if (!rwqes || !swqes || (rwqes & (rwqes - 1)) || (swqes & (swqes - 1)) || total > CONNECTIB_PAGE)
		return ERR(EINVAL);
	auto* cqp = static_cast<connectib_qp*>(malloc_zeroed(sizeof(connectib_qp)));
	if (!cqp)
		return ERR(ENOMEM);
	cqp->grh_size = rwqes * CONNECTIB_GRH;
	cqp->rq_size = rwqes * CONNECTIB_RECV_WQE;
	cqp->sq_size = swqes * CONNECTIB_SEND_WQE;
	// This total covers the two rings only; the GRH buffers follow them in the same page.
	cqp->total = cqp->rq_size + cqp->sq_size;
	cqp->buffer = page_alloc();
	cqp->doorbell = cqp->buffer ? doorbell_alloc() : nullptr;
	if (!cqp->doorbell) {
		page_free(cqp->buffer);
		free(cqp);
		return ERR(ENOMEM);
	}
	cqp->rq = cqp->buffer;
	cqp->sq = cqp->buffer + cqp->rq_size;
	cqp->grh = cqp->sq + cqp->sq_size;
	// Each 32-byte receive entry holds two 16-byte data segments with the key at offset 4. All
	// keys start out invalid, and post_recv puts in the real one when it fills a slot.
	for (uint32_t off = 0; off < cqp->rq_size; off += 16)
		connectib_put32(cqp->rq + off + 4, CONNECTIB_INVALID_KEY);

	uint8_t* e = connectib_cmd_prepare(cib, 1, CONNECTIB_CREATE_QP, 0, 1, CONNECTIB_NO_MBOX, 0x118, 16);
	uint8_t* m = connectib_mbox_in(cib, 1);
	connectib_put32(m + 0x08, connectib_qp_service_types[qp->type] << 16 | 0x1800);
	connectib_put32(m + 0x0c, cib->pdn);
	// For 16 receive entries this byte is 4 << 3 | 1 = 0x21.
	m[0x11] = static_cast<uint8_t>(log2_of(rwqes) << 3 | 1);
	// The send ring is sized in 64-byte units, two to a descriptor: 16 descriptors make 32 units,
	// so the field is 5 << 11 = 0x2800.
	connectib_put16(m + 0x12, static_cast<uint16_t>(log2_of(cqp->sq_size / 64) << 11));
	connectib_put32(m + 0x14, cib->uar_index);
	connectib_put32(m + 0x84, static_cast<uint32_t>(qp->send.cq->cqn));
	connectib_put32(m + 0xa4, static_cast<uint32_t>(qp->recv.cq->cqn));
	connectib_put64(m + 0xa8, connectib_bus(cqp->doorbell));
	connectib_put64(m + 0x100, connectib_bus(cqp->buffer));
	int rc = run(cib, e, 1, CONNECTIB_NO_MBOX);
	if (rc) {
		doorbell_free(cqp->doorbell);
		page_free(cqp->buffer);
		free(cqp);
		return rc;
	}
	qp->qpn = connectib_get32(cmd_out(e) + 0x08) & 0xffffff;
	cqp->state = CONNECTIB_QP_RESET;
	// Shifted once here so that post_send can OR the segment count into the free low byte.
	cqp->qpn_ds = static_cast<uint32_t>(qp->qpn) << 8;
	qp->driver_priv = cqp;
	return 0;
}

int fill_rst2init(ib_port* ibdev, ib_qpair* qp, uint8_t* m) {
	connectib_put32(m + 0x08, connectib_get32(m + 0x08) | 0x00001800);
	m[0x45] = static_cast<uint8_t>(ibdev->port);
	m[0x23] = 0;
	connectib_put32(m + 0xb0, static_cast<uint32_t>(qp->qkey));
	return 0;
}
int fill_mask(ib_port*, ib_qpair*, uint8_t* m) {
	connectib_put32(m + 0x00, 0);
	return 0;
}

using qp_filler = int (*)(ib_port*, ib_qpair*, uint8_t*);
// This table and the one below are indexed by the current state, so their order must match the
// values RESET, INIT and RTR (0, 1, 2).
constexpr qp_filler connectib_qp_fillers[] = { fill_rst2init, fill_mask, fill_mask };
constexpr uint16_t connectib_qp_transitions[] = { CONNECTIB_RST2INIT_QP, CONNECTIB_INIT2RTR_QP, CONNECTIB_RTR2RTS_QP };

// Climbs one state per command until ready to send. The state advances only after a command
// succeeds, so a call after a failure resumes at the step that failed, and a call on a ready queue
// pair does nothing and returns 0.
int modify_qp(ib_port* ibdev, ib_qpair* qp) {
	connectib_device* cib = connectib_of(ibdev);
	auto* cqp = static_cast<connectib_qp*>(qp->driver_priv);
	while (cqp->state <= CONNECTIB_QP_RTR) {
		if (!up(cib))
			return ERR(ENETDOWN);
		uint8_t* e = connectib_cmd_prepare(cib, 1, connectib_qp_transitions[cqp->state], 0, 1, CONNECTIB_NO_MBOX, 0x100, 16);
		connectib_put32(cmd_in(e) + 0x08, static_cast<uint32_t>(qp->qpn));
		int rc = connectib_qp_fillers[cqp->state](ibdev, qp, connectib_mbox_in(cib, 1));
		if (rc)
			return rc;
		if ((rc = run(cib, e, 1, CONNECTIB_NO_MBOX)) != 0)
			return rc;
		cqp->state++;
	}
	return 0;
}

// Works in order: reset the queue pair, collect what has already completed, then destroy it and
// release its memory. A pair still in reset needs no reset command.
void destroy_qp(ib_port* ibdev, ib_qpair* qp) {
	connectib_device* cib = connectib_of(ibdev);
	auto* cqp = static_cast<connectib_qp*>(qp->driver_priv);
	if (up(cib) && cqp->state != CONNECTIB_QP_RESET) {
		uint8_t* e = connectib_cmd_prepare(cib, 1, CONNECTIB_2RST_QP, 0, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX, 0x100, 16);
		connectib_put32(cmd_in(e) + 0x08, static_cast<uint32_t>(qp->qpn));
		if (run(cib, e, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX) == 0)
			cqp->state = CONNECTIB_QP_RESET;
	}
	// Must come before driver_priv is cleared and the page is freed, because poll_cq reads the GRH
	// buffers through that record. A queue shared by both directions is polled once.
	ib_cq_poll(ibdev, qp->recv.cq);
	if (qp->send.cq != qp->recv.cq)
		ib_cq_poll(ibdev, qp->send.cq);
	if (up(cib)) {
		uint8_t* e = connectib_cmd_prepare(cib, 1, CONNECTIB_DESTROY_QP, 0, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX, 16, 16);
		connectib_put32(cmd_in(e) + 0x08, static_cast<uint32_t>(qp->qpn));
		(void)run(cib, e, CONNECTIB_NO_MBOX, CONNECTIB_NO_MBOX);
	}
	qp->qpn = 0;
	qp->driver_priv = nullptr;
	doorbell_free(cqp->doorbell);
	page_free(cqp->buffer);
	free(cqp);
}

// Fills one 128-byte descriptor and rings the doorbell. The caller's buffer sits in the slot array
// until poll_cq returns it through ib_qp_send_done.
int post_send(ib_port* ibdev, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf) {
	connectib_device* cib = connectib_of(ibdev);
	auto* cqp = static_cast<connectib_qp*>(qp->driver_priv);
	ib_wqueue* wq = &qp->send;
	uint32_t slot = static_cast<uint32_t>(wq->next_idx & (wq->num_wqes - 1));
	// A slot still holding a buffer means the ring has wrapped onto a send that has not completed.
	// The call then fails with nothing changed, and the caller keeps the buffer.
	if (wq->iobufs[slot])
		return ERR(ENOMEM);
	wq->iobufs[slot] = iobuf;
	uint8_t* d = cqp->sq + slot * CONNECTIB_SEND_WQE;
	memset(d, 0, CONNECTIB_SEND_WQE_USED);
	connectib_put32(d + 0x00, static_cast<uint32_t>(cqp->sq_pi) << 8 | 0x0a);
	// The 80 bytes used make five 16-byte segments, hence the 5 in the low byte.
	connectib_put32(d + 0x04, cqp->qpn_ds | 5);
	d[0x0b] = 0x08;
	connectib_put32(d + 0x10, static_cast<uint32_t>(dest->qkey));
	connectib_put32(d + 0x18, static_cast<uint32_t>(dest->qpn) | 0x80000000);
	d[0x1c] = static_cast<uint8_t>(connectib_static_rate(dest->rate) << 4 | (dest->sl & 0xf));
	d[0x1d] = static_cast<uint8_t>(ibdev->lid & 0x7f);
	connectib_put16(d + 0x1e, static_cast<uint16_t>(dest->lid));
	connectib_put32(d + 0x2c, static_cast<uint32_t>(dest->gid_present ? 1 : 0) << 30);
	memcpy(d + 0x30, dest->gid, IB_GID_LEN);
	connectib_put32(d + 0x40, static_cast<uint32_t>(io_buffer_length(iobuf)));
	connectib_put32(d + 0x44, cib->mkey);
	connectib_put64(d + 0x48, connectib_bus(iobuf->data));
	wq->next_idx++;
	// The producer counter runs in 64-byte units, so a 128-byte descriptor moves it by two. It
	// wraps at 16 bits, and poll_cq undoes the doubling when it finds the slot.
	cqp->sq_pi = static_cast<uint16_t>(cqp->sq_pi + 2);
	connectib_put16(reinterpret_cast<uint8_t*>(cqp->doorbell) + 6, cqp->sq_pi);
	// The descriptor and the doorbell record must be in memory before the UAR write below tells
	// the adapter to look at them.
	wmb();
	uint64_t first;
	// Copied as raw bytes because the first 8 bytes of the descriptor are already big-endian and
	// must reach the UAR in that order.
	memcpy(&first, d, 8);
	writeq(first, cib->uar + ((cqp->sq_pi & 1) ? CONNECTIB_UAR_BF0 : CONNECTIB_UAR_BF1));
	return 0;
}

// Each receive is scattered over two segments: the first 40 bytes go to the slot's GRH buffer, the
// rest to the I/O buffer. That is why poll_cq takes 40 off the byte count. As with sends, an
// occupied slot refuses the buffer.
int post_recv(ib_port* ibdev, ib_qpair* qp, io_buffer* iobuf) {
	connectib_device* cib = connectib_of(ibdev);
	auto* cqp = static_cast<connectib_qp*>(qp->driver_priv);
	ib_wqueue* wq = &qp->recv;
	uint32_t slot = static_cast<uint32_t>(wq->next_idx & (wq->num_wqes - 1));
	if (wq->iobufs[slot])
		return ERR(ENOMEM);
	wq->iobufs[slot] = iobuf;
	uint8_t* d = cqp->rq + slot * CONNECTIB_RECV_WQE;
	memset(d, 0, CONNECTIB_RECV_WQE);
	if (cqp->grh) {
		connectib_put32(d + 0x00, CONNECTIB_GRH);
		connectib_put32(d + 0x04, cib->mkey);
		connectib_put64(d + 0x08, connectib_bus(cqp->grh + slot * CONNECTIB_GRH));
	}
	connectib_put32(d + 0x10, static_cast<uint32_t>(io_buffer_tailroom(iobuf)));
	connectib_put32(d + 0x14, cib->mkey);
	connectib_put64(d + 0x18, connectib_bus(iobuf->data));
	wq->next_idx++;
	// The adapter may fetch the descriptor as soon as the counter moves, so the descriptor has to
	// be visible first.
	wmb();
	connectib_put16(reinterpret_cast<uint8_t*>(cqp->doorbell) + 2, static_cast<uint16_t>(wq->next_idx));
	return 0;
}

// Handles at most one ring's worth of completions per call. Each valid entry is consumed, and the
// consumer index published, even if it matches no work queue or its slot is empty.
void poll_cq(ib_port* ibdev, ib_cqueue* cq) {
	auto* ccq = static_cast<connectib_cq*>(cq->driver_priv);
	uint32_t n = cq->num_cqes, log_n = log2_of(n);
	for (uint32_t polled = 0; polled < n; polled++) {
		const uint8_t* c = ccq->entries + (cq->next_idx & (n - 1)) * CONNECTIB_CQE;
		uint8_t tail = *reinterpret_cast<const volatile uint8_t*>(c + 0x3f);
		uint8_t opcode = tail >> 4;
		// The expected owner bit is the lap number's low bit: with 16 entries, index 20 is on lap
		// 1 and needs owner 1. An entry left from the previous lap has the other value and stops
		// the loop.
		if ((tail & 1) != ((cq->next_idx >> log_n) & 1) || opcode == 0xf)
			break;
		// Keeps the other fields from being read before the owner byte that makes them valid.
		rmb();
		uint32_t qpn = connectib_get32(c + 0x38) & 0xffffff;
		bool is_send = opcode == 0 || opcode == 0xd;
		int error = opcode == 0xd || opcode == 0xe;
		ib_wqueue* wq = ib_cq_find_wq(cq, qpn, is_send);
		if (wq) {
			uint32_t counter = connectib_get16(c + 0x3c), w = wq->num_wqes;
			// Send counters advance by two per descriptor: with 16 slots, counter 34 masks to 2
			// and halves to slot 1. Receive counters advance by one, so masking is enough.
			uint32_t slot = is_send ? (counter & (2 * w - 1)) >> 1 : counter & (w - 1);
			io_buffer* iobuf = wq->iobufs[slot];
			ib_qpair* qp = wq->qp;
			if (iobuf) {
				// Emptied before the buffer is handed on, so the slot can be posted again and a
				// repeated completion for it finds nothing to return.
				wq->iobufs[slot] = nullptr;
				if (is_send) {
					ib_qp_send_done(ibdev, qp, iobuf, error);
				} else {
					auto* cqp = static_cast<connectib_qp*>(qp->driver_priv);
					ib_path_address dest = {}, source = {};
					dest.qpn = qpn;
					uint32_t word = connectib_get32(c + 0x18);
					source.qpn = word & 0xffffff;
					source.lid = connectib_get16(c + 0x16);
					source.sl = (word >> 24) & 0xf;
					if (word & 0x30000000) {
						const uint8_t* grh = cqp->grh + slot * CONNECTIB_GRH;
						dest.gid_present = source.gid_present = 1;
						// The GRH holds 8 bytes of leading fields, then the source GID at 8 and
						// the destination GID at 24, ending at byte 40.
						memcpy(source.gid, grh + 8, IB_GID_LEN);
						memcpy(dest.gid, grh + 24, IB_GID_LEN);
					}
					// The byte count covers the GRH buffer and must fit the
					// buffer behind it.
					uint32_t count = connectib_get32(c + 0x2c);
					// The lower bound is tested first because the subtraction is unsigned and
					// would wrap. A count of 296 means 256 bytes of data, accepted if the buffer
					// has that much tailroom; a failed check delivers the buffer as an error with
					// no data added.
					if (!error && (count < CONNECTIB_GRH || count - CONNECTIB_GRH > io_buffer_tailroom(iobuf)))
						error = 1;
					if (!error)
						io_buffer_put(iobuf, count - CONNECTIB_GRH);
					ib_qp_recv_done(ibdev, qp, &dest, &source, iobuf, error);
				}
			}
		}
		cq->next_idx++;
		connectib_put32(reinterpret_cast<uint8_t*>(ccq->doorbell), static_cast<uint32_t>(cq->next_idx & 0xffffff));
		connectib_put32(reinterpret_cast<uint8_t*>(ccq->doorbell) + 4, 0);
	}
}

// Handles at most one lap of the event ring. Events other than the accepted port changes are
// consumed without action, so they can't block the ring.
void poll_eq(ib_port* ibdev) {
	connectib_device* cib = connectib_of(ibdev);
	if (!up(cib))
		return;
	connectib_eq* eq = &cib->eq;
	for (uint32_t polled = 0; polled < CONNECTIB_EQ_ENTRIES; polled++) {
		const uint8_t* ev = eq->entries + (eq->cons_index & (CONNECTIB_EQ_ENTRIES - 1)) * CONNECTIB_EQ_ENTRY;
		// The shift by 3 matches the ring's 8 entries and must change along with
		// CONNECTIB_EQ_ENTRIES: index 9 is on lap 1 and needs owner bit 1.
		if ((*reinterpret_cast<const volatile uint8_t*>(ev + 0x3f) & 1) != ((eq->cons_index >> 3) & 1))
			break;
		rmb();
		uint8_t type = ev[0x01], subtype = ev[0x03];
		uint32_t port = ev[0x28] >> 4;
		// Only ports the adapter has are looked up.
		if (type == CONNECTIB_EVENT_PORT_CHANGE && (subtype == 4 || subtype == 9) && port >= 1 &&
			port <= CONNECTIB_PORTS && port <= cib->caps[CONNECTIB_CAP_PORTS]) {
			ib_port* target = cib->ports[port - 1].ibdev;
			// The port's fields are refreshed before the link change is reported, and a failed
			// query suppresses the report. Ports that are not open are skipped.
			if (target && target->open_count && connectib_port_query(target) == 0)
				ib_port_link_changed(target);
		}
		eq->cons_index++;
		connectib_eq_update_ci(eq);
	}
}

// Attach and detach differ only in opcode. The length 0x20 is 16 bytes of inline input plus the
// 16-byte GID, which is all the mailbox carries.
int mcast_cmd(ib_port* ibdev, ib_qpair* qp, const uint8_t* gid, uint16_t opcode) {
	connectib_device* cib = connectib_of(ibdev);
	if (!up(cib))
		return ERR(ENETDOWN);
	uint8_t* e = connectib_cmd_prepare(cib, 1, opcode, 0, 1, CONNECTIB_NO_MBOX, 0x20, 16);
	connectib_put32(cmd_in(e) + 0x08, static_cast<uint32_t>(qp->qpn));
	memcpy(connectib_mbox_in(cib, 1), gid, IB_GID_LEN);
	return run(cib, e, 1, CONNECTIB_NO_MBOX);
}

int mcast_attach(ib_port* ibdev, ib_qpair* qp, const uint8_t* gid) {
	if (!qp)
		return ERR(EFAULT);
	return mcast_cmd(ibdev, qp, gid, CONNECTIB_ATTACH_MCG);
}

void mcast_detach(ib_port* ibdev, ib_qpair* qp, const uint8_t* gid) {
	if (qp)
		(void)mcast_cmd(ibdev, qp, gid, CONNECTIB_DETACH_MCG);
}

int set_port_mad(ib_port* ibdev, const uint8_t* mad) { return (!ibdev || !mad) ? 1 : 0; }

// ---- NODNIC callbacks

int fill_completion(void* entry, nodnic_cqe_info* info) {
	auto* c = static_cast<const uint8_t*>(entry);
	info->owner = c[0x3f] & 1;
	uint32_t opcode = c[0x3f] >> 4;
	// Error entries return early with wqe_counter and byte_count left as they were, so is_error
	// has to be tested before those are used.
	info->is_error = opcode > 0xd;
	if (info->is_error) {
		info->syndrome = c[0x37];
		info->vendor_syndrome = c[0x36];
		info->is_send = 0;
		info->qpn = connectib_get32(c + 0x20) & 0xffffff;
		return 0;
	}
	info->is_send = opcode == 0;
	info->wqe_counter = connectib_get16(c + 0x3c);
	info->byte_count = connectib_get32(c + 0x2c);
	info->qpn = connectib_get32(c + (info->is_send ? 0x38 : 0x20)) & 0xffffff;
	return 0;
}

// The big-endian 1 lands in byte 0x3f, setting the owner bit, and clears the three bytes before
// it, including the counter.
int cqe_set_owner(void* entries, uint32_t count) {
	auto* c = static_cast<uint8_t*>(entries);
	for (uint32_t i = 0; i < count; i++)
		connectib_put32(c + i * CONNECTIB_CQE + 0x3c, 1);
	return 0;
}

size_t cqe_size() { return CONNECTIB_CQE; }

// Builds a 64-byte descriptor, four 16-byte segments, with the start of the frame copied inline
// and the rest referenced by address. It changes iobuf: the inlined bytes are pulled off its
// front.
int fill_eth_send_wqe(ib_port* ibdev, ib_qpair* qp, const ib_path_address*, io_buffer* iobuf, void* wqe,
	uint32_t index) {
	auto* d = static_cast<uint8_t*>(wqe);
	memset(d, 0, TARNWICK_NODNIC_SEND_WQE);
	tarnwick_nodnic_port* tport = tarnwick_nodnic_port_of(ibdev);
	nodnic_qp* rings = static_cast<tarnwick_nodnic_qp*>(qp->driver_priv)->nodnic_queue_pair;
	uint32_t qpn = 0;
	// Looked up before iobuf is touched, so a failure here leaves the frame whole.
	int status = nodnic_port_get_qpn(&tport->port, &rings->send, &qpn);
	if (status)
		return status;
	// The low 16 bits of the index go in the middle of the word: 0x12345 gives 0x23450a.
	connectib_put32(d + 0x00, ((index << 8) & 0xffff00) | 0x0a);
	connectib_put32(d + 0x04, (qpn << 8) | 4);
	d[0x0b] = 0x0c;
	connectib_put16(d + 0x1c, TARNWICK_NODNIC_INLINE_HEADER);
	memcpy(d + 0x1e, iobuf->data, TARNWICK_NODNIC_INLINE_HEADER);
	// Must follow the copy and precede the length and address below, or the header would be sent
	// twice.
	io_buffer_pull(iobuf, TARNWICK_NODNIC_INLINE_HEADER);
	connectib_put32(d + 0x30, static_cast<uint32_t>(io_buffer_length(iobuf)));
	connectib_put32(d + 0x34, tarnwick_nodnic_of(ibdev)->device.lkey);
	connectib_put64(d + 0x38, connectib_bus(iobuf->data));
	return 0;
}

int tx_doorbell(ib_port* ibdev, void* wqe) {
	uint8_t* uar = tarnwick_nodnic_of(ibdev)->device.uar;
	if (!wqe || !uar)
		return MLX_FAILED;
	mb();
	uint64_t first;
	memcpy(&first, wqe, 8);
	// Bit 0x100 is the lowest bit of the index stored by fill_eth_send_wqe, so consecutive
	// descriptors alternate between the two UAR buffers: index 3 goes to BF1, index 4 to BF0.
	bool odd = connectib_get32(static_cast<const uint8_t*>(wqe)) & 0x100;
	writeq(first, uar + (odd ? CONNECTIB_UAR_BF1 : CONNECTIB_UAR_BF0));
	return 0;
}

} // namespace

// Rates 2 to 10 map to 7 to 15, which fit the four bits post_send shifts them into; other rates
// give 0.
uint8_t connectib_static_rate(uint32_t rate) { return static_cast<uint8_t>(rate >= 2 && rate <= 10 ? rate + 5 : 0); }

// The queue number takes the top byte and the index the low 24 bits: queue 5 at index 9 makes
// 0x05000009. The swap puts that word in big-endian order on the device.
void connectib_eq_update_ci(connectib_eq* eq) {
	writel(__builtin_bswap32(static_cast<uint32_t>(eq->eqn) << 24 | (eq->cons_index & 0xffffff)),
		eq->doorbell + CONNECTIB_UAR_EQ_CI);
	mb();
}

// Runs three commands in turn and returns the first failure, so fields copied from earlier answers
// stay updated. Each answer is copied out before the next command reuses the mailbox.
int connectib_port_query(ib_port* ibdev) {
	connectib_device* cib = connectib_of(ibdev);
	if (!up(cib))
		return ERR(ENETDOWN);
	auto port = static_cast<uint8_t>(ibdev->port & 0xf);
	uint8_t* e = connectib_cmd_prepare(cib, 1, CONNECTIB_QUERY_HCA_VPORT_CONTEXT, 0, 1, 1, 16, 0xe0);
	cmd_in(e)[0x09] = port;
	int rc = run(cib, e, 1, 1);
	if (rc)
		return rc;
	const uint8_t* m = connectib_mbox_out(cib, 1);
	memcpy(ibdev->node_guid, m + 0x38, 8);
	ibdev->lid = connectib_get16(m + 0x60);
	ibdev->sm_lid = connectib_get16(m + 0x64);
	ibdev->sm_sl = m[0x66] & 0xf;
	ibdev->port_state = m[0x23] & 0xf;

	e = connectib_cmd_prepare(cib, 1, CONNECTIB_QUERY_HCA_VPORT_GID, 0, 1, 1, 16, 0x20);
	cmd_in(e)[0x09] = port;
	connectib_put16(cmd_in(e) + 0x0e, 0);
	if ((rc = run(cib, e, 1, 1)) != 0)
		return rc;
	memcpy(ibdev->gid, connectib_mbox_out(cib, 1), IB_GID_LEN);

	// The P_Key table's size code is big-endian like every field; the
	// answer is held to the one mailbox block the command has.
	uint32_t s = connectib_get16(cib->caps + CONNECTIB_CAP_PKEY_TABLE);
	// Size code 0 means 128 keys, 16 + 4 * 128 = 528 bytes, exactly the inline part plus one
	// block; code 1 would need 1040 and is cut to 528. Holding the code to 16 keeps the shift in
	// range whatever the adapter reports.
	uint64_t want = 16 + 4ull * (128ull << (s > 16 ? 16 : s));
	auto out_len = static_cast<uint32_t>(want < 16 + CONNECTIB_MBOX_DATA ? want : 16 + CONNECTIB_MBOX_DATA);
	e = connectib_cmd_prepare(cib, 1, CONNECTIB_QUERY_HCA_VPORT_PKEY, 0, 1, 1, 16, out_len);
	cmd_in(e)[0x09] = port;
	connectib_put16(cmd_in(e) + 0x0e, 0xffff);
	return run(cib, e, 1, 1);
}

// Filled by position, so the order here must follow the members of ib_port_operations. Open and
// close come from the bring-up half of the driver.
const ib_port_operations connectib_ib_operations = {
	create_cq,
	destroy_cq,
	create_qp,
	modify_qp,
	destroy_qp,
	post_send,
	post_recv,
	poll_cq,
	poll_eq,
	connectib_open,
	connectib_close,
	mcast_attach,
	mcast_detach,
	set_port_mad,
	set_port_mad,
};

// Also filled by position. Of the nested descriptor fillers only the last, the Ethernet send, is
// supplied; the others are null.
const nodnic_adapter_callbacks connectib_nodnic_callbacks = {
	fill_completion,
	cqe_set_owner,
	cqe_size,
	{ nullptr, nullptr, nullptr, nullptr, fill_eth_send_wqe },
	tarnwick_nodnic_eth_irq,
	tx_doorbell,
};

} // namespace nimb

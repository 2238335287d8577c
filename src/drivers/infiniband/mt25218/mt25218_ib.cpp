// MT25218/MT25204 adapters: the InfiniBand port operations on the commands,
// ICM, doorbell page and event queue of mt25218.cpp: completion queues,
// queue pairs (management ones with headers built here), their
// descriptors and doorbells, completions, port events, the port settings
// through the adapter's own agent and multicast group entries.
#include "core/heap.h"
#include "core/prng.h"
#include "core/string.h"
#include "drivers/bus/io.h"
#include "drivers/bus/pci.h"
#include "drivers/infiniband/mt25218/mt25218.h"
#include "net/infiniband/ib_headers.h"

namespace nimb {

// Carries out the port operations by building contexts for adapter commands, filling descriptor
// rings in host memory and ringing doorbells. A queue pair names the numbers of its completion
// queues, so those must be created first. Posting maps a buffer, parks it in the work queue's
// iobufs slot and writes the matching descriptor; poll_cq later finds that slot again from the
// descriptor address in the completion, unmaps the buffer and hands it to the core. Numbers for
// completion queues and ordinary queue pairs come from bitmasks in the shared device record, and
// the doorbell record indexes are derived from them.
FILE_NUMBER(FILENO_mt25218_ib);

namespace {

constexpr uint32_t EVENT_PORT_CHANGE = 9;
// poll_eq masks its index with EQ_ENTRIES - 1, so the count must stay a power of two.
constexpr uint32_t EQ_ENTRY_LEN = 32, EQ_ENTRIES = 4;

// Assembled byte by byte, so it works at any alignment and on any host byte order; at is a byte
// offset.
uint32_t get_be32(const void* p, size_t at) {
	const auto* b = static_cast<const uint8_t*>(p) + at;
	return uint32_t{ b[0] } << 24 | uint32_t{ b[1] } << 16 | uint32_t{ b[2] } << 8 | b[3];
}

void put_be32(void* p, size_t at, uint32_t v) {
	auto* b = static_cast<uint8_t*>(p) + at;
	b[0] = static_cast<uint8_t>(v >> 24);
	b[1] = static_cast<uint8_t>(v >> 16);
	b[2] = static_cast<uint8_t>(v >> 8);
	b[3] = static_cast<uint8_t>(v);
}

// Input length in bytes is shifted to bit 12 and output length to bit 21, and both must match the
// arrays passed with the command. Lengths are multiples of four, so 64u << 12 is 0x40000 and bits
// 12 and 13 stay free for the 0x1000 and 0x2000 flags.
constexpr uint32_t READ_MGM = 0x025 | 0x2000 | (64u << 21);
constexpr uint32_t WRITE_MGM = 0x026 | 0x1000 | (64u << 12);
constexpr uint32_t MGID_HASH = 0x027 | 0x1000 | (16u << 12) | (8u << 21);

mt25218_device* device_of(ib_port* port) { return static_cast<mt25218_device*>(port->driver_priv); }

struct mt25218_cq {
	unsigned int ci_doorbell_idx;
	unsigned int arm_doorbell_idx;
	uint8_t* entries;
	dma_mapping map;
	size_t size;
};

// Starts zeroed, which lets qp_free tell from the null pointers how far create_qp got.
struct mt25218_qp {
	unsigned int send_doorbell_idx;
	uint8_t* send_ring;
	dma_mapping send_map;
	size_t send_size;
	unsigned int recv_doorbell_idx;
	uint8_t* recv_ring;
	dma_mapping recv_map;
	size_t recv_size;
	// One 40-byte slot per receive descriptor, for the routing header that precedes a datagram;
	// null for IB_QPT_RC.
	uint8_t* grh;
	dma_mapping grh_map;
	size_t grh_size;
	// 1 after create_qp, 2 once ready to receive, 3 once ready to send; modify_qp continues from
	// here.
	unsigned int state;
};

constexpr uint32_t SW2HW_CQ = 0x016 | 0x1000 | (64u << 12);
constexpr uint32_t HW2SW_CQ = 0x017 | 0x2000 | (64u << 21);
constexpr uint32_t RST2INIT_QPEE = 0x019 | 0x1000 | (512u << 12);
constexpr uint32_t INIT2RTR_QPEE = 0x01a | 0x1000 | (512u << 12);
constexpr uint32_t RTR2RTS_QPEE = 0x01b | 0x1000 | (512u << 12);
constexpr uint32_t RTS2RTS_QPEE = 0x01c | 0x1000 | (512u << 12);
constexpr uint32_t TO_RESET_QPEE = 0x021;

// Must fit in 24 bits, since send_wqe_ud puts the port number in the byte above it.
constexpr uint32_t PD = 0x00123456;
// The send and receive descriptor sizes are tied to the shifts by 7 and 6 in poll_cq. Both are
// multiples of 64, which leaves the low six bits of a descriptor's address free for other use.
constexpr uint32_t CQE_LEN = 32, SEND_WQE_LEN = 128, RECV_WQE_LEN = 64, GRH_LEN = 40;
constexpr uint32_t INVALID_KEY = 0x100;
constexpr uint32_t OWNER_HW = 0x80;
constexpr uint32_t SEND_OPCODE = 0x0a;
constexpr uint32_t CQE_RECV_ERROR = 0xfe, CQE_SEND_ERROR = 0xff;
// Record types of the doorbell page.
constexpr uint32_t DB_CQ_CI = 1, DB_CQ_ARM = 2, DB_QP_SEND = 3, DB_QP_RECV = 4;
// Service types by queue pair type.
constexpr uint32_t service_type(ib_qp_type type) { return type == IB_QPT_UD ? 3 : type == IB_QPT_RC ? 0 : 7; }

mt25218_cq* cq_of(ib_cqueue* cq) { return static_cast<mt25218_cq*>(cq->driver_priv); }
mt25218_qp* qp_of(ib_qpair* qp) { return static_cast<mt25218_qp*>(qp->driver_priv); }

// Each record is 8 bytes, a counter and then an owner word, so indexes 0 to 511 fill 4096 bytes.
uint8_t* db_record(mt25218_device* mt, unsigned int index) { return mt->db_rec + 8 * index; }

// Zeroes the counter before the owner word makes the record valid, so no count from a former owner
// shows. Number 0x85 with type 3 gives 0x8560.
void db_record_set(mt25218_device* mt, unsigned int index, uint32_t number, uint32_t type) {
	put_be32(db_record(mt, index), 0, 0);
	put_be32(db_record(mt, index), 4, number << 8 | type << 5);
}

void db_record_clear(mt25218_device* mt, unsigned int index) { put_be32(db_record(mt, index), 4, 0); }

// Rates 2 to 10 become 7 to 15; anything else gives 0.
uint32_t rate_code(uint32_t rate) { return rate >= 2 && rate <= 10 ? rate + 5 : 0; }

void put_data_segment(uint8_t* at, uint32_t len, uint32_t key, uint64_t address) {
	put_be32(at, 0, len);
	put_be32(at, 4, key);
	put_be32(at, 8, static_cast<uint32_t>(address >> 32));
	put_be32(at, 12, static_cast<uint32_t>(address));
}

// Takes the number, record, ring and doorbell records in that order and releases them in reverse
// on failure. driver_priv is set only once the adapter has accepted the queue.
int create_cq(ib_port* port, ib_cqueue* cq) {
	mt25218_device* mt = device_of(port);
	int index = mt25218_bitmask_alloc(&mt->cq_inuse);
	if (index < 0)
		return index;
	cq->cqn = mt->limits.reserved_cqs + static_cast<unsigned int>(index);
	auto* mcq = static_cast<mt25218_cq*>(malloc_zeroed(sizeof(mt25218_cq)));
	// Covers both allocation failures below; the command's result replaces it later.
	int rc = ERR(ENOMEM, 1);
	if (!mcq)
		goto release;
	// Completion queues use records from both ends of the page, 511 downwards and 0 upwards, while
	// queue pairs use 8 + k and 503 - k. The two groups stay apart as long as index is below 8.
	mcq->ci_doorbell_idx = 511 - static_cast<unsigned int>(index);
	mcq->arm_doorbell_idx = static_cast<unsigned int>(index);
	mcq->size = size_t{ cq->num_cqes } * CQE_LEN;
	mcq->entries = static_cast<uint8_t*>(dma_buffer_alloc(&mt->pci->dma, &mcq->map, mcq->size, CQE_LEN));
	if (!mcq->entries)
		goto free_record;
	memset(mcq->entries, 0, mcq->size);
	// Every entry must start out as the adapter's, or poll_cq would take a zeroed one for a
	// completion.
	for (uint32_t i = 0; i < cq->num_cqes; i++)
		put_be32(mcq->entries, i * CQE_LEN + 28, OWNER_HW);
	db_record_set(mt, mcq->ci_doorbell_idx, static_cast<uint32_t>(cq->cqn), DB_CQ_CI);
	db_record_set(mt, mcq->arm_doorbell_idx, static_cast<uint32_t>(cq->cqn), DB_CQ_ARM);
	{
		uint8_t ctx[64] = {};
		uint64_t entries = dma_address(&mcq->map, mcq->entries);
		put_be32(ctx, 0x00, 0x00000a00);
		put_be32(ctx, 0x04, static_cast<uint32_t>(entries >> 32));
		put_be32(ctx, 0x08, static_cast<uint32_t>(entries));
		// For a power of two this is the base-two logarithm: 8 entries give fls(7) = 3. poll_cq's
		// index mask needs a power of two as well.
		put_be32(ctx, 0x0c, mt25218_fls(cq->num_cqes - 1) << 24 | mt->limits.reserved_uars);
		put_be32(ctx, 0x14, static_cast<uint32_t>(mt->eq.eqn));
		put_be32(ctx, 0x18, PD);
		put_be32(ctx, 0x1c, static_cast<uint32_t>(mt->lkey));
		put_be32(ctx, 0x30, static_cast<uint32_t>(cq->cqn));
		put_be32(ctx, 0x34, mcq->ci_doorbell_idx);
		put_be32(ctx, 0x38, mcq->arm_doorbell_idx);
		rc = mt25218_command(mt, SW2HW_CQ, 0, ctx, static_cast<uint32_t>(cq->cqn), nullptr);
	}
	if (rc == 0) {
		cq->driver_priv = mcq;
		return 0;
	}
	// A failed command is taken to leave the ring with the driver, so unlike in destroy_cq it is
	// freed.
	db_record_clear(mt, mcq->ci_doorbell_idx);
	db_record_clear(mt, mcq->arm_doorbell_idx);
	dma_buffer_free(&mcq->map, mcq->entries, mcq->size);
free_record:
	free(mcq);
release:
	mt25218_bitmask_free(&mt->cq_inuse, index);
	return rc;
}

void destroy_cq(ib_port* port, ib_cqueue* cq) {
	mt25218_device* mt = device_of(port);
	mt25218_cq* mcq = cq_of(cq);
	uint8_t out[64];
	// The adapter may still write the entries: kept.
	if (mt25218_command(mt, HW2SW_CQ, 0, nullptr, static_cast<uint32_t>(cq->cqn), out) != 0)
		return;
	// Reached only once the adapter has given the queue up. After a failure the number stays taken
	// too, so no new queue can share it with the old one.
	db_record_clear(mt, mcq->ci_doorbell_idx);
	db_record_clear(mt, mcq->arm_doorbell_idx);
	dma_buffer_free(&mcq->map, mcq->entries, mcq->size);
	free(mcq);
	mt25218_bitmask_free(&mt->cq_inuse, static_cast<int>(cq->cqn - mt->limits.reserved_cqs));
	cq->driver_priv = nullptr;
}

// The queue pair's offset among the adapter's numbers.
unsigned int qp_offset(mt25218_device* mt, unsigned long qpn) {
	// Drops the random bits 12 to 23 that create_qp adds. With a special base of 0x400, number
	// 0x5a3442 becomes 0x442 and then offset 0x42.
	return static_cast<unsigned int>((qpn & ~0xfff000ul) - mt->special_qpn_base);
}

// Also cleans up after a partly built queue pair. Both doorbell indexes must be set before this is
// called, because a zeroed index would clear record 0, which belongs to a completion queue.
void qp_free(mt25218_device* mt, ib_qpair* qp, mt25218_qp* mqp) {
	db_record_clear(mt, mqp->send_doorbell_idx);
	db_record_clear(mt, mqp->recv_doorbell_idx);
	if (mqp->grh)
		dma_buffer_free(&mqp->grh_map, mqp->grh, mqp->grh_size);
	if (mqp->recv_ring)
		dma_buffer_free(&mqp->recv_map, mqp->recv_ring, mqp->recv_size);
	if (mqp->send_ring)
		dma_buffer_free(&mqp->send_map, mqp->send_ring, mqp->send_size);
	free(mqp);
	// The management pairs have fixed numbers that never came from the bitmask.
	if (qp->type == IB_QPT_UD || qp->type == IB_QPT_RC)
		mt25218_bitmask_free(&mt->qp_inuse, static_cast<int>((qp->qpn & 0xfff) - mt->qpn_base));
}

int create_qp(ib_port* port, ib_qpair* qp) {
	mt25218_device* mt = device_of(port);
	// Ports count from 1, so the management numbers run: port 1 SMI at the base, port 2 SMI at +1,
	// port 1 GSI at +2, port 2 GSI at +3.
	if (qp->type == IB_QPT_SMI) {
		qp->qpn = mt->special_qpn_base + port->port - 1;
	} else if (qp->type == IB_QPT_GSI) {
		qp->qpn = mt->special_qpn_base + 2 + port->port - 1;
	} else if (qp->type == IB_QPT_UD || qp->type == IB_QPT_RC) {
		int index = mt25218_bitmask_alloc(&mt->qp_inuse);
		if (index < 0)
			return index;
		// The low 12 bits select the adapter's entry and bits 12 to 23 are random, so a reused
		// entry usually gets a different number. Base 0x440, index 2 and random 0x5a3000 give
		// 0x5a3442. The base plus index must stay below 0x1000 for the masks to recover it.
		qp->qpn = (mt->qpn_base + static_cast<unsigned int>(index)) |
			(static_cast<uint32_t>(prng_next()) & 0xfff000);
	} else {
		return ERR(ENOTSUP, 1);
	}
	auto* mqp = static_cast<mt25218_qp*>(malloc_zeroed(sizeof(mt25218_qp)));
	if (!mqp) {
		// qp_free reads the record, so without one the number is returned by hand.
		if (qp->type == IB_QPT_UD || qp->type == IB_QPT_RC)
			mt25218_bitmask_free(&mt->qp_inuse, static_cast<int>((qp->qpn & 0xfff) - mt->qpn_base));
		return ERR(ENOMEM, 2);
	}
	unsigned int k = qp_offset(mt, qp->qpn);
	// One record range grows up and the other down; they stay apart while k is at most 247, which
	// gives 255 and 256.
	mqp->send_doorbell_idx = 8 + k;
	mqp->recv_doorbell_idx = 503 - k;
	int rc = ERR(ENOMEM, 3);
	uint32_t sends = qp->send.num_wqes, recvs = qp->recv.num_wqes;
	mqp->send_size = size_t{ sends } * SEND_WQE_LEN;
	mqp->recv_size = size_t{ recvs } * RECV_WQE_LEN;
	mqp->send_ring = static_cast<uint8_t*>(dma_buffer_alloc(&mt->pci->dma, &mqp->send_map, mqp->send_size, SEND_WQE_LEN));
	mqp->recv_ring = static_cast<uint8_t*>(dma_buffer_alloc(&mt->pci->dma, &mqp->recv_map, mqp->recv_size, RECV_WQE_LEN));
	if (qp->type != IB_QPT_RC) {
		mqp->grh_size = size_t{ recvs } * GRH_LEN;
		mqp->grh = static_cast<uint8_t*>(dma_buffer_alloc(&mt->pci->dma, &mqp->grh_map, mqp->grh_size, 8));
	}
	// Declared before the first goto because C++ forbids jumping over an initialisation into its
	// scope; the command buffer below has its own block for the same reason.
	uint64_t send_ring = 0, recv_ring = 0;
	if (!mqp->send_ring || !mqp->recv_ring || (qp->type != IB_QPT_RC && !mqp->grh))
		goto fail;
	memset(mqp->send_ring, 0, mqp->send_size);
	memset(mqp->recv_ring, 0, mqp->recv_size);
	send_ring = dma_address(&mqp->send_map, mqp->send_ring);
	recv_ring = dma_address(&mqp->recv_map, mqp->recv_ring);
	// Links the slots into a ring, the last pointing back to the first. post_send later changes
	// only the low bits of this word, so the link lasts as long as the queue pair.
	for (uint32_t i = 0; i < sends; i++) {
		uint8_t* slot = mqp->send_ring + i * SEND_WQE_LEN;
		put_be32(slot, 0, static_cast<uint32_t>(send_ring + ((i + 1) % sends) * SEND_WQE_LEN) & ~0x3fu);
		put_be32(slot, 4, 0x00000080);
	}
	for (uint32_t i = 0; i < recvs; i++) {
		uint8_t* slot = mqp->recv_ring + i * RECV_WQE_LEN;
		put_be32(slot, 0, static_cast<uint32_t>(recv_ring + ((i + 1) % recvs) * RECV_WQE_LEN) & ~0x3fu);
		put_be32(slot, 4, 0x00000002);
		// Both data segments start with the invalid key. For IB_QPT_RC, post_recv fills only the
		// first, and the second stays invalid.
		put_be32(slot, 0x10 + 4, INVALID_KEY);
		put_be32(slot, 0x20 + 4, INVALID_KEY);
	}
	// The context has one upper address half, at 0x70, for both rings, so they must lie in the
	// same 4 GB range. Rings at 0x1fffff000 and 0x200000000 are refused.
	if ((send_ring >> 32) != (recv_ring >> 32)) {
		rc = ERR(ENOTSUP, 2);
		goto fail;
	}
	db_record_set(mt, mqp->send_doorbell_idx, static_cast<uint32_t>(qp->qpn), DB_QP_SEND);
	db_record_set(mt, mqp->recv_doorbell_idx, static_cast<uint32_t>(qp->qpn), DB_QP_RECV);
	{
		uint8_t in[512] = {};
		put_be32(in, 0x08, service_type(qp->type) << 16 | 0x1900);
		// Ring sizes go in as logarithms, so both counts must be powers of two: 32 receives give
		// fls(31) = 5.
		put_be32(in, 0x10, mt25218_fls(recvs - 1) << 19 | 2u << 16 | mt25218_fls(sends - 1) << 11 | 3u << 8);
		put_be32(in, 0x14, mt->limits.reserved_uars);
		put_be32(in, 0x28, port->port << 24);
		put_be32(in, 0x6c, PD);
		put_be32(in, 0x70, static_cast<uint32_t>(send_ring >> 32));
		put_be32(in, 0x74, static_cast<uint32_t>(mt->lkey));
		put_be32(in, 0x78, 0x00000008);
		put_be32(in, 0x84, static_cast<uint32_t>(qp->send.cq->cqn));
		put_be32(in, 0x88, static_cast<uint32_t>(send_ring) & ~0x3fu);
		put_be32(in, 0x8c, mqp->send_doorbell_idx);
		put_be32(in, 0x98, 0x0000e008);
		put_be32(in, 0xa4, static_cast<uint32_t>(qp->recv.cq->cqn));
		put_be32(in, 0xa8, static_cast<uint32_t>(recv_ring) & ~0x3fu);
		put_be32(in, 0xac, mqp->recv_doorbell_idx);
		rc = mt25218_command(mt, RST2INIT_QPEE, 0, in, static_cast<uint32_t>(qp->qpn), nullptr);
	}
	if (rc != 0)
		goto fail;
	mqp->state = 1;
	qp->driver_priv = mqp;
	return 0;
fail:
	qp_free(mt, qp, mqp);
	return rc;
}

// Climbs from the recorded state to ready-to-send and then sets the queue key. Each step is
// recorded as it succeeds, so a call after a failure resumes at the failed step, and a call on a
// running queue pair sends only the last command.
int modify_qp(ib_port* port, ib_qpair* qp) {
	mt25218_device* mt = device_of(port);
	mt25218_qp* mqp = qp_of(qp);
	uint8_t in[512];
	int rc;
	if (mqp->state == 1) {
		memset(in, 0, sizeof(in));
		put_be32(in, 0x10, 0x9f000000);
		put_be32(in, 0x1c, static_cast<uint32_t>(qp->av.qpn));
		put_be32(in, 0x2c, 0xe0000000 | qp->av.lid);
		put_be32(in, 0x30, rate_code(qp->av.rate) << 8 | 0x70000000);
		memcpy(in + 0x38, qp->av.gid, IB_GID_LEN);
		put_be32(in, 0x78, 0x00070000);
		// The receive sequence number goes in with this step, the send one with the next.
		put_be32(in, 0x9c, qp->recv.psn);
		// Gives each queue pair its own index past the reserved ones, scaled by 32: offset 0x42
		// after 16 reserved gives 0x52 << 5 = 0xa40.
		put_be32(in, 0xa0, (qp_offset(mt, qp->qpn) + mt->limits.reserved_rdbs) << 5);
		if ((rc = mt25218_command(mt, INIT2RTR_QPEE, 0, in, static_cast<uint32_t>(qp->qpn), nullptr)) != 0)
			return rc;
		mqp->state = 2;
	}
	if (mqp->state == 2) {
		memset(in, 0, sizeof(in));
		put_be32(in, 0x2c, 0xe0000000);
		put_be32(in, 0x30, 0x70000000);
		put_be32(in, 0x78, 0x00070010);
		put_be32(in, 0x80, qp->send.psn);
		if ((rc = mt25218_command(mt, RTR2RTS_QPEE, 0, in, static_cast<uint32_t>(qp->qpn), nullptr)) != 0)
			return rc;
		mqp->state = 3;
	}
	memset(in, 0, sizeof(in));
	put_be32(in, 0x00, 0x00000020);
	put_be32(in, 0xb0, static_cast<uint32_t>(qp->qkey));
	return mt25218_command(mt, RTS2RTS_QPEE, 0, in, static_cast<uint32_t>(qp->qpn), nullptr);
}

void destroy_qp(ib_port* port, ib_qpair* qp) {
	mt25218_device* mt = device_of(port);
	mt25218_qp* mqp = qp_of(qp);
	// The reset must come before any unmapping, since until it succeeds the adapter may still use
	// the buffers and rings. On failure everything stays in place, the number included.
	if (mt25218_command(mt, TO_RESET_QPEE, 3, nullptr, static_cast<uint32_t>(qp->qpn), nullptr) != 0)
		return;
	// The buffers still posted go back to the core, no longer the adapter's.
	for (uint32_t i = 0; i < qp->send.num_wqes; i++) {
		if (qp->send.iobufs[i])
			dma_unmap_region(&qp->send.iobufs[i]->map);
	}
	for (uint32_t i = 0; i < qp->recv.num_wqes; i++) {
		if (qp->recv.iobufs[i])
			dma_unmap_region(&qp->recv.iobufs[i]->map);
	}
	qp_free(mt, qp, mqp);
	qp->driver_priv = nullptr;
}

// Returns the descriptor's length in 16-byte units, as the other two builders do. The data segment
// at 0x40 ends at 0x50, hence 5.
unsigned int send_wqe_ud(ib_port* port, ib_qpair*, const ib_path_address* dest, io_buffer* iobuf, uint8_t* wqe,
	uint64_t) {
	mt25218_device* mt = device_of(port);
	put_be32(wqe, 0x08, 0x00000001);
	put_be32(wqe, 0x10, port->port << 24 | PD);
	// Bit 23 says whether a GID follows: LID 0x12 with a GID gives 0x800012.
	put_be32(wqe, 0x14, static_cast<uint32_t>(dest->gid_present ? 1 : 0) << 23 | dest->lid);
	put_be32(wqe, 0x18, rate_code(dest->rate) << 8 | 0x3000);
	put_be32(wqe, 0x1c, dest->sl << 28);
	if (dest->gid_present)
		memcpy(wqe + 0x20, dest->gid, IB_GID_LEN);
	else
		wqe[0x20 + 12] = 0x02;
	put_be32(wqe, 0x30, static_cast<uint32_t>(dest->qpn));
	put_be32(wqe, 0x34, static_cast<uint32_t>(dest->qkey));
	put_data_segment(wqe + 0x40, static_cast<uint32_t>(io_buffer_length(iobuf)), static_cast<uint32_t>(mt->lkey),
		dma_address(&iobuf->map, iobuf->data));
	return 5;
}

// Management packets carry headers built by the driver, so the descriptor has two data segments:
// one for headers stored in the slot itself and one for the payload. wqe_bus is needed to give the
// adapter the address of the first.
unsigned int send_wqe_mgmt(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf, uint8_t* wqe,
	uint64_t wqe_bus) {
	mt25218_device* mt = device_of(port);
	size_t len = io_buffer_length(iobuf);
	// The headers in the slot's bytes 0x30 to 0x73.
	io_buffer headers = {};
	// The 68 bytes hold exactly the longest datagram header: local 8, global 40, base 12 and
	// datagram 8. Headers are pushed down from 0x74, so without the global one they start at 0x58,
	// and header_at has to be worked out from the result.
	headers.head = wqe + 0x30;
	headers.data = headers.tail = headers.end = wqe + 0x74;
	(void)ib_headers_push(port, &headers, qp, len, dest);
	size_t header_len = io_buffer_length(&headers);
	size_t header_at = static_cast<size_t>(static_cast<uint8_t*>(headers.data) - wqe);
	put_be32(wqe, 0x08, rate_code(dest->rate) << 12 | (qp->type == IB_QPT_SMI ? 0x20000u : 0) | 0x8);
	put_be32(wqe, 0x0c, dest->lid << 16);
	put_data_segment(wqe + 0x10, static_cast<uint32_t>(header_len), static_cast<uint32_t>(mt->lkey), wqe_bus + header_at);
	put_data_segment(wqe + 0x20, static_cast<uint32_t>(len + 4), static_cast<uint32_t>(mt->lkey),
		dma_address(&iobuf->map, iobuf->data));
	return 3;
}

// The peer's address was put in the queue pair's context by modify_qp, so no destination is needed
// here.
unsigned int send_wqe_rc(ib_port* port, ib_qpair*, const ib_path_address*, io_buffer* iobuf, uint8_t* wqe, uint64_t) {
	mt25218_device* mt = device_of(port);
	put_be32(wqe, 0x08, 0x00000001);
	put_data_segment(wqe + 0x10, static_cast<uint32_t>(io_buffer_length(iobuf)), static_cast<uint32_t>(mt->lkey),
		dma_address(&iobuf->map, iobuf->data));
	return 2;
}

// The order matters: the descriptor is complete before the previous one names it, and the
// doorbells come last. Otherwise the adapter could fetch a half-written descriptor.
int post_send(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf) {
	mt25218_device* mt = device_of(port);
	mt25218_qp* mqp = qp_of(qp);
	ib_wqueue* wq = &qp->send;
	uint32_t n = wq->num_wqes;
	// The index runs freely and is masked to a slot, which needs a power-of-two ring. A slot is
	// busy until poll_cq clears it, so an occupied one means the ring is full.
	unsigned long slot = wq->next_idx & (n - 1);
	if (wq->iobufs[slot])
		return ERR(ENOBUFS, 1);
	// The payload and the ICRC room the management descriptor names.
	size_t len = io_buffer_length(iobuf);
	int rc = dma_map_region(&mt->pci->dma, &iobuf->map, iobuf->data, len + 4, DMA_TX);
	if (rc != 0)
		return rc;
	// Recorded only after mapping succeeds, so on an error the buffer is still the caller's.
	wq->iobufs[slot] = iobuf;
	uint8_t* wqe = mqp->send_ring + slot * SEND_WQE_LEN;
	uint64_t wqe_bus = dma_address(&mqp->send_map, wqe);
	// Spares the first 8 bytes, which hold the link to the next slot, and clears what an earlier
	// send left in the rest.
	memset(wqe + 0x08, 0, SEND_WQE_LEN - 0x08);
	unsigned int size = qp->type == IB_QPT_UD ? send_wqe_ud(port, qp, dest, iobuf, wqe, wqe_bus)
		: qp->type == IB_QPT_RC		  ? send_wqe_rc(port, qp, dest, iobuf, wqe, wqe_bus)
						  : send_wqe_mgmt(port, qp, dest, iobuf, wqe, wqe_bus);
	// At index 0 the unsigned subtraction wraps and the mask gives the last slot, for example 7 of
	// 8.
	uint8_t* prev = mqp->send_ring + ((wq->next_idx - 1) & (n - 1)) * SEND_WQE_LEN;
	put_be32(prev, 0, (get_be32(prev, 0) & ~0x1fu) | SEND_OPCODE);
	// The size stored here is that of the new descriptor, not of the one it is written into.
	put_be32(prev, 4, 0x80 | size);
	// The count is 16 bits wide and wraps: after index 0xffff it becomes 0.
	put_be32(db_record(mt, mqp->send_doorbell_idx), 0, static_cast<uint32_t>(wq->next_idx + 1) & 0xffff);
	// Byte-swapped because the doorbell takes big-endian words. Index 5 gives 0x0100050a, the low
	// byte being the send opcode.
	writel(__builtin_bswap32((static_cast<uint32_t>(wq->next_idx << 8) & 0xffff00) | 0x0100000a), mt->uar + 0x10);
	// Queue pair 0x5a3442 with size 5 gives 0x5a344205.
	writel(__builtin_bswap32(static_cast<uint32_t>(qp->qpn << 8) | size), mt->uar + 0x14);
	wq->next_idx++;
	return 0;
}

// Needs no register write: the links between slots are permanent, and raising the count in the
// doorbell record offers the new descriptor to the adapter.
int post_recv(ib_port* port, ib_qpair* qp, io_buffer* iobuf) {
	mt25218_device* mt = device_of(port);
	mt25218_qp* mqp = qp_of(qp);
	ib_wqueue* wq = &qp->recv;
	unsigned long slot = wq->next_idx & (wq->num_wqes - 1);
	if (wq->iobufs[slot])
		return ERR(ENOBUFS, 2);
	size_t room = io_buffer_tailroom(iobuf);
	int rc = dma_map_region(&mt->pci->dma, &iobuf->map, iobuf->tail, room, DMA_RX);
	if (rc != 0)
		return rc;
	wq->iobufs[slot] = iobuf;
	uint8_t* wqe = mqp->recv_ring + slot * RECV_WQE_LEN;
	uint8_t* data = wqe + 0x10;
	// Datagram types receive the global header into the first segment and the payload into the
	// second; IB_QPT_RC puts the payload in the first.
	if (mqp->grh) {
		put_data_segment(wqe + 0x10, GRH_LEN, static_cast<uint32_t>(mt->lkey),
			dma_address(&mqp->grh_map, mqp->grh + slot * GRH_LEN));
		data = wqe + 0x20;
	}
	put_data_segment(data, static_cast<uint32_t>(room), static_cast<uint32_t>(mt->lkey),
		dma_address(&iobuf->map, iobuf->tail));
	// Written after the descriptor, because the count tells the adapter that the slot is ready.
	put_be32(db_record(mt, mqp->recv_doorbell_idx), 0, static_cast<uint32_t>(wq->next_idx + 1) & 0xffff);
	wq->next_idx++;
	return 0;
}

// Consumes completions in ring order until it meets an entry the adapter still owns. Entries that
// match no work queue or buffer are consumed too, or they would block those behind them.
void poll_cq(ib_port* port, ib_cqueue* cq) {
	mt25218_device* mt = device_of(port);
	mt25218_cq* mcq = cq_of(cq);
	for (;;) {
		uint8_t* cqe = mcq->entries + (cq->next_idx & (cq->num_cqes - 1)) * CQE_LEN;
		uint32_t word7 = get_be32(cqe, 28);
		if (word7 & OWNER_HW)
			break;
		uint32_t opcode = word7 >> 24;
		int status = 0;
		bool send = (word7 >> 23) & 1;
		// For errors the direction comes from the opcode, replacing the bit read above.
		if (opcode == CQE_RECV_ERROR || opcode == CQE_SEND_ERROR) {
			status = ERR(EIO, 1);
			send = opcode == CQE_SEND_ERROR;
		}
		unsigned long qpn = get_be32(cqe, 0) & 0xffffff;
		ib_wqueue* wq = ib_cq_find_wq(cq, qpn, send);
		if (wq) {
			ib_qpair* qp = wq->qp;
			mt25218_qp* mqp = qp_of(qp);
			uint32_t ring = static_cast<uint32_t>(dma_address(send ? &mqp->send_map : &mqp->recv_map,
				send ? mqp->send_ring : mqp->recv_ring));
			// The entry carries only the low half of the descriptor's address, with other bits in
			// its low six. With a send ring at 0x1000, address 0x1180 gives 0x180 >> 7 = slot 3.
			// An address below the ring wraps to a huge offset and fails the range check.
			uint32_t offset = (get_be32(cqe, 24) & ~0x3fu) - ring;
			uint32_t slot = offset >> (send ? 7 : 6);
			// A descriptor address outside the ring completes nothing.
			io_buffer* iobuf = slot < wq->num_wqes ? wq->iobufs[slot] : nullptr;
			if (iobuf) {
				// Emptied before the core is called, so a handler that posts again can use the
				// slot and its new buffer is not wiped out afterwards.
				wq->iobufs[slot] = nullptr;
				dma_unmap_region(&iobuf->map);
				if (send) {
					ib_qp_send_done(port, qp, iobuf, status);
				} else {
					uint8_t* wqe = mqp->recv_ring + slot * RECV_WQE_LEN;
					put_data_segment(wqe + 0x10, 0, INVALID_KEY, 0);
					size_t len = get_be32(cqe, 20);
					ib_path_address dest = {}, source = {};
					dest.qpn = qpn;
					if (qp->type == IB_QPT_RC) {
						source = qp->av;
					} else {
						// The GRH room comes first; a count that does
						// not cover it is no datagram.
						const uint8_t* grh = mqp->grh + slot * GRH_LEN;
						// Service level in the top four bits, GID flag in bit 23, LID in the low
						// 16: 0x40800012 means level 4, GID present, LID 0x12.
						uint32_t word3 = get_be32(cqe, 12);
						source.qpn = get_be32(cqe, 8) & 0xffffff;
						source.lid = word3 & 0xffff;
						source.sl = word3 >> 28;
						source.gid_present = dest.gid_present = (word3 >> 23) & 1;
						// The global header holds the source GID at byte 8 and the destination GID
						// at byte 24. Both are copied regardless, but mean something only when
						// gid_present is set.
						memcpy(source.gid, grh + 8, IB_GID_LEN);
						memcpy(dest.gid, grh + 24, IB_GID_LEN);
						if (len < GRH_LEN) {
							// An error already found is kept rather than replaced.
							status = status ? status : ERR(EIO, 2);
							len = 0;
						} else {
							len -= GRH_LEN;
						}
					}
					// Checked before io_buffer_put, which would otherwise move the tail past the
					// buffer's end.
					if (len > io_buffer_tailroom(iobuf)) {
						status = status ? status : ERR(EIO, 3);
						len = 0;
					}
					io_buffer_put(iobuf, len);
					ib_qp_recv_done(port, qp, &dest, &source, iobuf, status);
				}
			}
		}
		// The entry goes back to the adapter before the consumer count is raised. In the other
		// order the adapter could write a new completion that this store then overwrites.
		put_be32(cqe, 28, OWNER_HW);
		cq->next_idx++;
		put_be32(db_record(mt, mcq->ci_doorbell_idx), 0, static_cast<uint32_t>(cq->next_idx));
	}
}

void poll_eq(ib_port* port) {
	mt25218_device* mt = device_of(port);
	// A port down may come up without an event.
	for (ib_port* p : mt->ports) {
		if (ib_port_is_open(p) && p->port_state == IB_PORT_STATE_DOWN)
			(void)ib_smc_update_port(p, mt25218_local_mad);
	}
	mt25218_eq* eq = &mt->eq;
	// The port check above runs even when there is no event queue.
	if (!eq->entries)
		return;
	for (;;) {
		uint8_t* entry = eq->entries + (eq->next_idx & (EQ_ENTRIES - 1)) * EQ_ENTRY_LEN;
		if (get_be32(entry, 28) & 0x80)
			break;
		uint32_t type = (get_be32(entry, 0) >> 16) & 0xff;
		// The port number is in bits 28 and 29, counted from 1: 0x20000000 means port 2, ports[1].
		// Values 0 and 3 name no port and are skipped.
		uint32_t which = (get_be32(entry, 12) >> 28) & 3;
		if (type == EVENT_PORT_CHANGE && (which == 1 || which == 2))
			(void)ib_smc_update_port(mt->ports[which - 1], mt25218_local_mad);
		// Returned before the consumer index moves on, for the same reason as in poll_cq.
		put_be32(entry, 28, 0x00000080);
		eq->next_idx++;
		writel(__builtin_bswap32(static_cast<uint32_t>(eq->next_idx)), eq->doorbell);
	}
}

// The group entry the GID hashes to.
int mgm_index(mt25218_device* mt, const uint8_t* gid, uint32_t* index) {
	// The hash comes back in the low 16 bits of the second word. On failure index is left unset,
	// so callers must check the result first.
	uint8_t out[8];
	int rc = mt25218_command(mt, MGID_HASH, 0, gid, 0, out);
	if (rc == 0)
		*index = get_be32(out, 4) & 0xffff;
	return rc;
}

// Reads the entry, adds the queue pair and writes it back, keeping the other fields as read.
int mcast_attach(ib_port* port, ib_qpair* qp, const uint8_t* gid) {
	mt25218_device* mt = device_of(port);
	uint32_t index;
	uint8_t entry[64];
	int rc = mgm_index(mt, gid, &index);
	if (rc == 0)
		rc = mt25218_command(mt, READ_MGM, 0, nullptr, index, entry);
	if (rc != 0)
		return rc;
	// One member per group, no chaining.
	if (get_be32(entry, 0x20) & 0x80000000u)
		return ERR(EBUSY, 1);
	// Bit 31 marks the member as present: queue pair 0x5a3442 is stored as 0x805a3442.
	put_be32(entry, 0x20, static_cast<uint32_t>(qp->qpn) | 0x80000000u);
	memcpy(entry + 0x10, gid, IB_GID_LEN);
	return mt25218_command(mt, WRITE_MGM, 0, entry, index, nullptr);
}

// Writes an all-zero entry, which clears the member bit so the group can be attached again. The
// queue pair is not compared, since an entry holds just one; failures are dropped because the
// operation returns nothing.
void mcast_detach(ib_port* port, ib_qpair*, const uint8_t* gid) {
	mt25218_device* mt = device_of(port);
	uint32_t index;
	uint8_t entry[64] = {};
	if (mgm_index(mt, gid, &index) == 0)
		(void)mt25218_command(mt, WRITE_MGM, 0, entry, index, nullptr);
}

// Works on a copy because the agent call takes a writable buffer while the caller's is const; mad
// must hold 256 bytes. The port's state is then read back from the adapter, so the core sees what
// actually took effect.
int set_port_mad(ib_port* port, const uint8_t* mad) {
	uint8_t copy[256];
	memcpy(copy, mad, sizeof(copy));
	int rc = mt25218_local_mad(port, copy);
	if (rc != 0)
		return rc;
	return ib_smc_update_port(port, mt25218_local_mad);
}

} // namespace

// The entries are positional and must follow the order of the fields in ib_port_operations. The
// last two share one function, as both settings are passed on as a management datagram.
constinit const ib_port_operations mt25218_ib_operations = {
	create_cq,
	destroy_cq,
	create_qp,
	modify_qp,
	destroy_qp,
	post_send,
	post_recv,
	poll_cq,
	poll_eq,
	mt25218_open,
	mt25218_close,
	mcast_attach,
	mcast_detach,
	set_port_mad,
	set_port_mad,
};

} // namespace nimb

// The software host channel adapter (see the header).  A received packet is
// delivered only when its headers parse, its payload is all there, its
// partition is ours and (but on the subnet management queue pair) its Q_Key
// is the queue pair's; anything else is dropped, as an adapter would.
//
// A reliable-connected queue pair sends and receives SEND Only packets to
// and from the peer its address vector names, in order of PSN: a packet out
// of sequence is dropped.  The peer's RDMA WRITE Only and RDMA READ Request
// packets must carry the port's key and address memory within one of the
// port's RDMA windows; writes are copied in, reads answered with READ
// Response packets.  Nothing is acknowledged or retried: the wire loses
// nothing here.
#include "drivers/infiniband/softhca.h"

#include "core/heap.h"
#include "core/prng.h"
#include "core/string.h"
#include "net/infiniband/ib_headers.h"
#include "net/infiniband/ib_mad.h"

namespace nimb {

FILE_NUMBER(FILENO_softhca);

namespace {

// Pad (at most 3), then the invariant and variant CRCs.
constexpr size_t TRAILER_MAX = 3 + 4 + 2;
constexpr size_t LRH_LEN = 8, GRH_LEN = 40;
constexpr size_t BTH_LEN = 12, RETH_LEN = 16, AETH_LEN = 4, ICRC_LEN = 4, VCRC_LEN = 2;
constexpr uint8_t LNH_IBA_LOCAL = 2, LNH_IBA_GLOBAL = 3;
constexpr uint8_t GRH_NEXT_HEADER_BTH = 0x1b;

// Reliable-connection opcodes.
enum : uint8_t {
	RC_SEND_ONLY = 0x04,
	RC_RDMA_WRITE_ONLY = 0x0a,
	RC_RDMA_READ_REQUEST = 0x0c,
	RC_RDMA_READ_RESPONSE_FIRST = 0x0d,
	RC_RDMA_READ_RESPONSE_MIDDLE = 0x0e,
	RC_RDMA_READ_RESPONSE_LAST = 0x0f,
	RC_RDMA_READ_RESPONSE_ONLY = 0x10,
};

// The path MTU every connection uses.
constexpr size_t RC_MTU = 2048;

struct softhca {
	const softhca_transport* transport;
	void* transport_priv;
	// Packets from the wire, oldest first.
	list_head rx;
	unsigned int rx_count;
	// The subnet manager moved the port: tell the core at the next poll.
	bool state_changed;
};

softhca* hca_of(ib_port* port) { return static_cast<softhca*>(port->driver_priv); }

void drop_rx(softhca* hca) {
	list_for_each_entry_safe(iobuf, tmp, &hca->rx, io_buffer, list) {
		list_del(&iobuf->list);
		io_buffer_free(iobuf);
	}
	hca->rx_count = 0;
}

int take_slot(ib_wqueue* wq, io_buffer* iobuf) {
	for (uint32_t i = 0; i < wq->num_wqes; i++) {
		if (!wq->iobufs[i]) {
			wq->iobufs[i] = iobuf;
			return 0;
		}
	}
	return ERR(ENOBUFS);
}

int softhca_create_cq(ib_port*, ib_cqueue*) { return 0; }
void softhca_destroy_cq(ib_port*, ib_cqueue*) {}

int softhca_create_qp(ib_port* port, ib_qpair* qp) {
	static constinit unsigned long next_qpn = 0x40;
	if (qp->type == IB_QPT_SMI || qp->type == IB_QPT_GSI) {
		qp->qpn = qp->type;
		return 0;
	}
	if (qp->type != IB_QPT_UD && qp->type != IB_QPT_RC)
		return ERR(ENOTSUP);
	qp->qpn = next_qpn;
	next_qpn = next_qpn >= 0xfff0 ? 0x40 : next_qpn + 1;
	return 0;
}

int softhca_modify_qp(ib_port*, ib_qpair*) { return 0; }
void softhca_destroy_qp(ib_port*, ib_qpair*) {}

void put16(uint8_t* p, uint32_t v) { mad_put16(p, 0, v); }
void put32(uint8_t* p, uint32_t v) { mad_put32(p, 0, v); }

// Builds the route and transport headers of a reliable-connection packet
// of `opcode` in front of the payload already in `packet`, `extra` bytes of
// extension headers before it, and the trailer behind it.
void rc_headers_push(ib_port* port, ib_qpair* qp, io_buffer* packet, uint8_t opcode, uint32_t psn, size_t extra) {
	size_t payload_len = io_buffer_length(packet) - extra;
	unsigned int pad = static_cast<unsigned int>(-payload_len) & 3;
	memset(io_buffer_put(packet, pad + ICRC_LEN + VCRC_LEN), 0, pad + ICRC_LEN + VCRC_LEN);
	const ib_path_address* av = &qp->av;
	bool grh = av->gid_present != 0;
	auto* bth = static_cast<uint8_t*>(io_buffer_push(packet, BTH_LEN));
	memset(bth, 0, BTH_LEN);
	bth[0] = opcode;
	bth[1] = static_cast<uint8_t>(pad << 4);
	put16(bth + 2, port->pkey);
	put32(bth + 4, static_cast<uint32_t>(av->qpn) & 0xffffff);
	put32(bth + 8, psn & 0xffffff);
	size_t transport = BTH_LEN + extra + payload_len + pad + ICRC_LEN;
	if (grh) {
		auto* g = static_cast<uint8_t*>(io_buffer_push(packet, GRH_LEN));
		put32(g, 0x60000000);
		put16(g + 4, static_cast<uint32_t>(transport));
		g[6] = GRH_NEXT_HEADER_BTH;
		g[7] = 0;
		memcpy(g + 8, port->gid, IB_GID_LEN);
		memcpy(g + 24, av->gid, IB_GID_LEN);
	}
	auto* lrh = static_cast<uint8_t*>(io_buffer_push(packet, LRH_LEN));
	lrh[0] = 0;
	lrh[1] = static_cast<uint8_t>((av->sl & 0x0f) << 4 | (grh ? LNH_IBA_GLOBAL : LNH_IBA_LOCAL));
	put16(lrh + 2, av->lid);
	put16(lrh + 4, static_cast<uint32_t>((LRH_LEN + (grh ? GRH_LEN : 0) + transport) / 4));
	put16(lrh + 6, port->lid);
}

int softhca_post_send(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf) {
	softhca* hca = hca_of(port);
	size_t len = io_buffer_length(iobuf);
	if (len > IB_MAX_PAYLOAD)
		return ERR(EINVAL);
	if (qp->type == IB_QPT_RC) {
		io_buffer* packet = io_buffer_alloc(IB_MAX_HEADER_SIZE + len + TRAILER_MAX);
		if (!packet)
			return ERR(ENOMEM);
		io_buffer_reserve(packet, IB_MAX_HEADER_SIZE);
		memcpy(io_buffer_put(packet, len), iobuf->data, len);
		rc_headers_push(port, qp, packet, RC_SEND_ONLY, qp->send.psn, 0);
		int rc = take_slot(&qp->send, iobuf);
		if (rc == 0) {
			rc = hca->transport->transmit(port, packet->data, io_buffer_length(packet));
			if (rc != 0) {
				for (uint32_t i = 0; i < qp->send.num_wqes; i++) {
					if (qp->send.iobufs[i] == iobuf)
						qp->send.iobufs[i] = nullptr;
				}
			} else {
				qp->send.psn = (qp->send.psn + 1) & 0xffffff;
			}
		}
		io_buffer_free(packet);
		return rc;
	}
	io_buffer* packet = io_buffer_alloc(IB_MAX_HEADER_SIZE + len + TRAILER_MAX);
	if (!packet)
		return ERR(ENOMEM);
	io_buffer_reserve(packet, IB_MAX_HEADER_SIZE);
	memcpy(io_buffer_put(packet, len), iobuf->data, len);
	int rc = ib_headers_push(port, packet, qp, len, dest);
	if (rc == 0) {
		size_t trailer = (static_cast<size_t>(-len) & 3) + 4 + 2;
		memset(io_buffer_put(packet, trailer), 0, trailer);
		rc = take_slot(&qp->send, iobuf);
	}
	if (rc == 0) {
		rc = hca->transport->transmit(port, packet->data, io_buffer_length(packet));
		if (rc != 0) {
			for (uint32_t i = 0; i < qp->send.num_wqes; i++) {
				if (qp->send.iobufs[i] == iobuf)
					qp->send.iobufs[i] = nullptr;
			}
		}
	}
	io_buffer_free(packet);
	return rc;
}

int softhca_post_recv(ib_port*, ib_qpair* qp, io_buffer* iobuf) { return take_slot(&qp->recv, iobuf); }

// Answers an RDMA READ Request of len bytes at `address` (checked) with
// Response packets from psn on; false when one could not be sent.
bool rc_read_respond(ib_port* port, ib_qpair* qp, uint64_t address, size_t len, uint32_t psn) {
	const auto* from = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(address));
	size_t packets = len ? (len + RC_MTU - 1) / RC_MTU : 1;
	for (size_t i = 0; i < packets; i++) {
		size_t piece = len - i * RC_MTU < RC_MTU ? len - i * RC_MTU : RC_MTU;
		uint8_t opcode = packets == 1 ? RC_RDMA_READ_RESPONSE_ONLY
			: i == 0		 ? RC_RDMA_READ_RESPONSE_FIRST
			: i + 1 == packets	 ? RC_RDMA_READ_RESPONSE_LAST
						 : RC_RDMA_READ_RESPONSE_MIDDLE;
		bool aeth = opcode != RC_RDMA_READ_RESPONSE_MIDDLE;
		io_buffer* packet = io_buffer_alloc(IB_MAX_HEADER_SIZE + AETH_LEN + piece + TRAILER_MAX);
		if (!packet)
			return false;
		io_buffer_reserve(packet, IB_MAX_HEADER_SIZE);
		if (aeth)
			memset(io_buffer_put(packet, AETH_LEN), 0, AETH_LEN);
		memcpy(io_buffer_put(packet, piece), from + i * RC_MTU, piece);
		rc_headers_push(port, qp, packet, opcode, psn + static_cast<uint32_t>(i), aeth ? AETH_LEN : 0);
		int rc = hca_of(port)->transport->transmit(port, packet->data, io_buffer_length(packet));
		io_buffer_free(packet);
		if (rc != 0)
			return false;
	}
	return true;
}

// A reliable-connection packet (its LRH at the front of `packet`, the
// headers before the BTH `bth` long): as deliver.
bool deliver_rc(ib_port* port, ib_cqueue* cq, io_buffer* packet, size_t bth) {
	const auto* raw = static_cast<const uint8_t*>(packet->data);
	size_t whole = io_buffer_length(packet);
	if (whole < bth + BTH_LEN)
		return true;
	uint8_t opcode = raw[bth];
	ib_qpair* qp = ib_qp_find_by_qpn(port, mad_get32(raw, bth + 4) & 0xffffff);
	if (!qp || qp->type != IB_QPT_RC)
		return true;
	if (qp->recv.cq != cq)
		return false;
	// From the source the connection names, in its partition.
	if (mad_get16(raw, 6) != qp->av.lid || (mad_get16(raw, bth + 2) & 0x7fff) != (port->pkey & 0x7fff))
		return true;
	size_t extra = opcode == RC_RDMA_WRITE_ONLY || opcode == RC_RDMA_READ_REQUEST ? RETH_LEN : 0;
	if (opcode != RC_SEND_ONLY && !extra)
		return true;
	// The length the route header gives must be there and hold the headers.
	size_t packet_len = 4 * static_cast<size_t>(mad_get16(raw, 4) & 0x7ff);
	size_t overhead = bth + BTH_LEN + extra + ((raw[bth + 1] >> 4) & 3) + ICRC_LEN;
	if (packet_len > whole || packet_len < overhead)
		return true;
	size_t payload_len = packet_len - overhead;
	const uint8_t* payload = raw + bth + BTH_LEN + extra;
	uint32_t psn = mad_get32(raw, bth + 8) & 0xffffff;
	if (psn != qp->recv.psn)
		return true;
	if (opcode == RC_SEND_ONLY) {
		for (uint32_t i = 0; i < qp->recv.num_wqes; i++) {
			io_buffer* iobuf = qp->recv.iobufs[i];
			if (!iobuf)
				continue;
			if (payload_len > io_buffer_tailroom(iobuf))
				return true;
			qp->recv.iobufs[i] = nullptr;
			qp->recv.psn = (psn + 1) & 0xffffff;
			memcpy(io_buffer_put(iobuf, payload_len), payload, payload_len);
			ib_qp_recv_done(port, qp, &qp->av, &qp->av, iobuf, 0);
			return true;
		}
		// No receive buffer posted: the peer would hear "not ready" and
		// send again; here it is lost, and so is the sequence.
		return true;
	}
	const uint8_t* reth = raw + bth + BTH_LEN;
	uint64_t address = uint64_t{ mad_get32(reth, 0) } << 32 | mad_get32(reth, 4);
	uint32_t key = mad_get32(reth, 8);
	size_t len = mad_get32(reth, 12);
	if (key != port->rdma_key || !ib_rdma_window_covers(port, address, len))
		return true;
	if (opcode == RC_RDMA_WRITE_ONLY) {
		if (len != payload_len)
			return true;
		memcpy(reinterpret_cast<uint8_t*>(static_cast<uintptr_t>(address)), payload, len);
		qp->recv.psn = (psn + 1) & 0xffffff;
		return true;
	}
	if (payload_len != 0)
		return true;
	// A read takes one PSN for every response packet.
	uint32_t packets = len ? static_cast<uint32_t>((len + RC_MTU - 1) / RC_MTU) : 1;
	if (rc_read_respond(port, qp, address, len, psn))
		qp->recv.psn = (psn + packets) & 0xffffff;
	return true;
}

// Delivers the packet if it is for a queue pair completing on `cq`: true
// when it is done with (delivered or dropped), false to keep it queued.
bool deliver(ib_port* port, ib_cqueue* cq, io_buffer* packet) {
	size_t whole = io_buffer_length(packet);
	if (whole >= LRH_LEN) {
		const auto* lrh = static_cast<const uint8_t*>(packet->data);
		size_t bth = LRH_LEN + ((lrh[1] & 3) == LNH_IBA_GLOBAL ? GRH_LEN : 0);
		// Opcodes below 0x20 are the reliable connection's.
		if (whole >= bth + 1 && lrh[bth] < 0x20 && ((lrh[1] & 3) == LNH_IBA_LOCAL || (lrh[1] & 3) == LNH_IBA_GLOBAL))
			return deliver_rc(port, cq, packet, bth);
	}
	ib_qpair* qp;
	size_t payload_len;
	ib_path_address dest, source;
	if (ib_headers_pull(port, packet, &qp, &payload_len, &dest, &source) != 0)
		return true;
	size_t headers = whole - io_buffer_length(packet);
	if (qp->recv.cq != cq) {
		io_buffer_push(packet, headers);
		return false;
	}
	// The length the route header gives must be there.
	if (payload_len > io_buffer_length(packet))
		return true;
	io_buffer_unput(packet, io_buffer_length(packet) - payload_len);
	if (qp->type != IB_QPT_SMI) {
		// The partition key of the base transport header.
		const uint8_t* lrh = static_cast<const uint8_t*>(packet->data) - headers;
		size_t bth = LRH_LEN + ((lrh[1] & 3) == LNH_IBA_GLOBAL ? GRH_LEN : 0);
		uint16_t pkey = mad_get16(lrh, bth + 2);
		if ((pkey & 0x7fff) != (port->pkey & 0x7fff) || source.qkey != qp->qkey)
			return true;
	}
	for (uint32_t i = 0; i < qp->recv.num_wqes; i++) {
		io_buffer* iobuf = qp->recv.iobufs[i];
		if (!iobuf)
			continue;
		if (payload_len > io_buffer_tailroom(iobuf))
			return true;
		qp->recv.iobufs[i] = nullptr;
		memcpy(io_buffer_put(iobuf, payload_len), packet->data, payload_len);
		ib_qp_recv_done(port, qp, &dest, &source, iobuf, 0);
		return true;
	}
	// No receive buffer posted: lost, as on the wire.
	return true;
}

void softhca_poll_cq(ib_port* port, ib_cqueue* cq) {
	softhca* hca = hca_of(port);
	// Every send was on the wire when it was posted.
	list_for_each_entry(qp, &port->qps, ib_qpair, list) {
		if (qp->send.cq != cq)
			continue;
		for (uint32_t i = 0; i < qp->send.num_wqes; i++) {
			if (io_buffer* iobuf = qp->send.iobufs[i]) {
				qp->send.iobufs[i] = nullptr;
				ib_qp_send_done(port, qp, iobuf, 0);
			}
		}
	}
	list_for_each_entry_safe(packet, tmp, &hca->rx, io_buffer, list) {
		if (!deliver(port, cq, packet))
			continue;
		list_del(&packet->list);
		hca->rx_count--;
		io_buffer_free(packet);
	}
}

void softhca_poll_eq(ib_port* port) {
	softhca* hca = hca_of(port);
	hca->transport->poll(port);
	if (hca->state_changed) {
		hca->state_changed = false;
		ib_port_link_changed(port);
	}
}

int softhca_open(ib_port* port) {
	// The physical link is up; the subnet manager does the rest.
	port->port_state = IB_PORT_STATE_INIT;
	return 0;
}

void softhca_close(ib_port* port) {
	drop_rx(hca_of(port));
	hca_of(port)->state_changed = false;
	port->port_state = IB_PORT_STATE_DOWN;
}

int softhca_mcast_attach(ib_port*, ib_qpair*, const uint8_t*) { return 0; }
void softhca_mcast_detach(ib_port*, ib_qpair*, const uint8_t*) {}

int softhca_set_port_info(ib_port* port, const uint8_t* mad) {
	uint8_t state = mad[IB_SMP_DATA + 32] & 0x0f;
	// 0 leaves the state as it is.
	if (state == 0)
		return 0;
	if (state > IB_PORT_STATE_ACTIVE)
		return ERR(EINVAL);
	if (state != port->port_state) {
		port->port_state = state;
		hca_of(port)->state_changed = true;
	}
	return 0;
}

int softhca_set_pkey_table(ib_port*, const uint8_t*) { return 0; }

constinit const ib_port_operations softhca_operations = {
	softhca_create_cq,
	softhca_destroy_cq,
	softhca_create_qp,
	softhca_modify_qp,
	softhca_destroy_qp,
	softhca_post_send,
	softhca_post_recv,
	softhca_poll_cq,
	softhca_poll_eq,
	softhca_open,
	softhca_close,
	softhca_mcast_attach,
	softhca_mcast_detach,
	softhca_set_port_info,
	softhca_set_pkey_table,
};

} // namespace

ib_port* softhca_alloc(const softhca_transport* transport, void* transport_priv, const uint8_t* guid) {
	ib_port* port = ib_port_alloc(sizeof(softhca));
	if (!port)
		return nullptr;
	softhca* hca = hca_of(port);
	hca->transport = transport;
	hca->transport_priv = transport_priv;
	list_init(&hca->rx);
	port->op = &softhca_operations;
	port->port = 1;
	port->ports = 1;
	port->port_state = IB_PORT_STATE_DOWN;
	memcpy(port->node_guid, guid, 8);
	memcpy(port->gid + 8, guid, 8);
	// Not to be guessed by a peer that was never handed it.
	port->rdma_key = static_cast<uint32_t>(prng_next());
	// One lane at 2.5 Gb/s.
	port->link_width_supported = port->link_width_enabled = port->link_width_active = 1;
	port->link_speed_supported = port->link_speed_enabled = port->link_speed_active = 1;
	return port;
}

void* softhca_transport_priv(ib_port* port) { return hca_of(port)->transport_priv; }

void softhca_receive(ib_port* port, const void* data, size_t len) {
	softhca* hca = hca_of(port);
	if (!ib_port_is_open(port) || hca->rx_count >= SOFTHCA_RX_QUEUE ||
	    len > IB_MAX_HEADER_SIZE + IB_MAX_PAYLOAD + TRAILER_MAX)
		return;
	io_buffer* packet = io_buffer_alloc(len ? len : 1);
	if (!packet)
		return;
	memcpy(io_buffer_put(packet, len), data, len);
	list_push_back(&packet->list, &hca->rx);
	hca->rx_count++;
}

void softhca_free(ib_port* port) {
	if (!list_empty(&port->list))
		ib_port_unregister(port);
	drop_rx(hca_of(port));
	ref_put(port);
}

} // namespace nimb

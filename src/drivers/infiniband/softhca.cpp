// The software host channel adapter (see the header).  A received packet is
// delivered only when its headers parse, its payload is all there, its
// partition is ours and (but on the subnet management queue pair) its Q_Key
// is the queue pair's; anything else is dropped, as an adapter would.
#include "drivers/infiniband/softhca.h"

#include "core/heap.h"
#include "core/string.h"
#include "net/infiniband/ib_headers.h"
#include "net/infiniband/ib_mad.h"

namespace nimb {

FILE_NUMBER(FILENO_softhca);

namespace {

// Pad (at most 3), then the invariant and variant CRCs.
constexpr size_t TRAILER_MAX = 3 + 4 + 2;
constexpr size_t LRH_LEN = 8, GRH_LEN = 40;
constexpr uint8_t LNH_IBA_GLOBAL = 3;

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
	if (qp->type != IB_QPT_UD)
		return ERR(ENOTSUP);
	qp->qpn = next_qpn;
	next_qpn = next_qpn >= 0xfff0 ? 0x40 : next_qpn + 1;
	return 0;
}

int softhca_modify_qp(ib_port*, ib_qpair*) { return 0; }
void softhca_destroy_qp(ib_port*, ib_qpair*) {}

int softhca_post_send(ib_port* port, ib_qpair* qp, const ib_path_address* dest, io_buffer* iobuf) {
	softhca* hca = hca_of(port);
	size_t len = io_buffer_length(iobuf);
	if (len > IB_MAX_PAYLOAD)
		return ERR(EINVAL);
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

// Delivers the packet if it is for a queue pair completing on `cq`: true
// when it is done with (delivered or dropped), false to keep it queued.
bool deliver(ib_port* port, ib_cqueue* cq, io_buffer* packet) {
	size_t whole = io_buffer_length(packet);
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

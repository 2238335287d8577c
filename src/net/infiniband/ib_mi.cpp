// Management channels and MAD exchanges (see the header).
#include "net/infiniband/ib_mi.h"

#include "core/heap.h"
#include "core/string.h"
#include "core/util.h"

namespace nimb {

// Carries management datagrams over a queue pair and pairs requests with their answers. Creating
// an exchange only lists it and arms its timer; each expiry sends the request through ib_mgmt_send
// until an answer arrives or the timer gives up. ib_mgmt_recv_done offers a received datagram
// first to the waiting exchanges and then to the handler table. An exchange ends in its complete
// callback with an answer, a time-out or a cancellation, unless its owner destroys it earlier.
FILE_NUMBER(FILENO_ib_mi);

TABLE_DEFINE(ib_mad_handlers);

namespace {

// Transaction IDs of MADs sent without one: "Nimb" and this counter.
constinit uint32_t transaction_counter = 0;

// The transaction ID picks the exchange.  A subnet administration answer
// must also be a response for the same attribute from the address the
// request went to, as any node could guess the ID.
bool exchange_answered(const ib_mad_exchange* exchange, const uint8_t* mad, const ib_path_address* source) {
	if (memcmp(exchange->mad + IB_MAD_TID, mad + IB_MAD_TID, 8) != 0)
		return false;
	if (exchange->mad[IB_MAD_MGMT_CLASS] != IB_MGMT_CLASS_SUBN_ADM)
		return true;
	return mad[IB_MAD_MGMT_CLASS] == IB_MGMT_CLASS_SUBN_ADM && (mad[IB_MAD_METHOD] & IB_MGMT_METHOD_RESPONSE) &&
	       mad_get16(mad, IB_MAD_ATTR_ID) == mad_get16(exchange->mad, IB_MAD_ATTR_ID) && source &&
	       source->lid == exchange->dest.lid;
}

void ib_mgmt_recv_done(ib_port* port, ib_qpair* qp, const ib_path_address*, const ib_path_address* source,
	io_buffer* iobuf, int rc) {
	auto* mad = static_cast<uint8_t*>(iobuf->data);
	if (rc != 0 || io_buffer_length(iobuf) != IB_MAD_LEN || mad[IB_MAD_BASE_VERSION] != 1) {
		io_buffer_free(iobuf);
		return;
	}
	auto* channel = static_cast<ib_mgmt_channel*>(qp->owner_priv);
	// The walk needs no safe variant, since it returns right after complete has destroyed the
	// entry.
	list_for_each_entry(exchange, &channel->exchanges, ib_mad_exchange, list) {
		if (exchange_answered(exchange, mad, source)) {
			exchange->op->complete(port, channel, exchange, 0, mad, source);
			io_buffer_free(iobuf);
			return;
		}
	}
	// A response nothing awaits is dropped: answering it could start an
	// endless exchange with another agent.  Subnet management MADs count
	// only on the subnet management queue pair, the others only on the
	// general services one.
	bool smp_class = (mad[IB_MAD_MGMT_CLASS] & IB_MGMT_CLASS_MASK) == IB_MGMT_CLASS_SUBN_LID_ROUTED;
	// For example, a Get of class 0x81 masks to 0x01 and is accepted only on the SMI queue pair.
	if ((mad[IB_MAD_METHOD] & IB_MGMT_METHOD_RESPONSE) || smp_class != (qp->type == IB_QPT_SMI)) {
		io_buffer_free(iobuf);
		return;
	}
	for_each_table_entry(handler, ib_mad_handlers) {
		// Handlers must register the masked class: an entry with 0x81 would not match. The first
		// match ends the search, and handle may use mad only until it returns.
		if (handler->mgmt_class == (mad[IB_MAD_MGMT_CLASS] & IB_MGMT_CLASS_MASK) &&
		    handler->class_version == mad[IB_MAD_CLASS_VERSION] &&
		    handler->attr_id == mad_get16(mad, IB_MAD_ATTR_ID)) {
			handler->handle(port, channel, mad, source);
			break;
		}
	}
	io_buffer_free(iobuf);
}

constinit const ib_cqueue_handlers channel_cq_handlers = { nullptr, ib_mgmt_recv_done };
constinit const ib_qpair_handlers channel_qp_handlers = { io_buffer_alloc };

void exchange_timed_out(retry_timer* timer, int fail) {
	ib_mad_exchange* exchange = container_of(timer, ib_mad_exchange, timer);
	ib_mgmt_channel* channel = exchange->channel;
	ib_port* port = channel->port;
	if (fail) {
		// The callback destroys the exchange and the timer within it, so neither may be touched
		// afterwards.
		exchange->op->complete(port, channel, exchange, ERR(ETIMEDOUT), nullptr, nullptr);
		return;
	}
	// Also the path of the first transmission, as creation starts the timer with a delay of 0.
	retry_timer_start(timer);
	// A failed send is tried again at the next time-out.
	(void)ib_mgmt_send(port, channel, exchange->mad, &exchange->dest);
}

} // namespace

int ib_mgmt_channel_create(ib_port* port, ib_qp_type type, ib_mgmt_channel** out) {
	auto* channel = static_cast<ib_mgmt_channel*>(malloc_zeroed(sizeof(ib_mgmt_channel)));
	if (!channel)
		return ERR(ENOMEM);
	channel->port = port;
	list_init(&channel->exchanges);
	int rc = ib_cq_create(port, 8, &channel_cq_handlers, &channel->cq);
	if (rc != 0)
		goto err_cq;
	rc = ib_qp_create(port, type, 4, channel->cq, 2, channel->cq, &channel_qp_handlers,
		type == IB_QPT_SMI ? "SMI" : "GSI", &channel->qp);
	if (rc != 0)
		goto err_qp;
	// Receive completions find the channel through this, so it is set before receive buffers are
	// supplied.
	channel->qp->owner_priv = channel;
	channel->qp->qkey = type == IB_QPT_SMI ? 0 : IB_GSI_QKEY;
	if ((rc = ib_qp_modify(port, channel->qp)) != 0)
		goto err_modify;
	ib_qp_replenish_recv(port, channel->qp);
	*out = channel;
	return 0;
err_modify:
	ib_qp_destroy(port, channel->qp);
err_qp:
	ib_cq_destroy(port, channel->cq);
err_cq:
	free(channel);
	return rc;
}

void ib_mgmt_channel_destroy(ib_port* port, ib_mgmt_channel* channel) {
	// Each callback frees its own entry, hence the safe walk; the queue pair still exists while
	// the owners are told.
	list_for_each_entry_safe(exchange, tmp, &channel->exchanges, ib_mad_exchange, list)
		exchange->op->complete(port, channel, exchange, ERR(ECANCELED), nullptr, nullptr);
	ib_qp_destroy(port, channel->qp);
	ib_cq_destroy(port, channel->cq);
	free(channel);
}

int ib_mgmt_send(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad, const ib_path_address* dest) {
	mad[IB_MAD_BASE_VERSION] = 1;
	static constexpr uint8_t zero_tid[8] = {};
	// An all-zero ID means none was set. The new one is written into the caller's array, so a
	// retransmitted exchange keeps its first ID and an answer to an earlier copy still matches.
	// The first ID made here is "Nimb" followed by 00 00 00 01.
	if (memcmp(mad + IB_MAD_TID, zero_tid, 8) == 0) {
		memcpy(mad + IB_MAD_TID, "Nimb", 4);
		mad_put32(mad, IB_MAD_TID + 4, ++transaction_counter);
	}
	if (mad[IB_MAD_MGMT_CLASS] == IB_MGMT_CLASS_SUBN_DIRECTED_ROUTE) {
		mad_put16(mad, IB_MAD_STATUS, mad_get16(mad, IB_MAD_STATUS) | IB_SMP_STATUS_D_INBOUND);
		uint8_t hop = mad[IB_SMP_HOP_POINTER];
		// Hop 63 is the last that fits: it lands on byte 192 + 63 = 255, the end of the datagram.
		if (hop >= IB_SMP_PATH_LEN)
			return ERR(EINVAL);
		mad[IB_SMP_RETURN_PATH + hop] = static_cast<uint8_t>(port->port);
	}
	io_buffer* iobuf = io_buffer_alloc(IB_MAD_LEN);
	if (!iobuf)
		return ERR(ENOMEM);
	// Copied, so callers may build the request on the stack.
	memcpy(io_buffer_put(iobuf, IB_MAD_LEN), mad, IB_MAD_LEN);
	int rc = ib_qp_post_send(port, channel->qp, dest, iobuf);
	if (rc != 0)
		io_buffer_free(iobuf);
	return rc;
}

ib_mad_exchange* ib_mad_exchange_create(ib_port* port, ib_mgmt_channel* channel, const uint8_t* mad,
	const ib_path_address* dest, const ib_mad_exchange_operations* op) {
	auto* exchange = static_cast<ib_mad_exchange*>(malloc_zeroed(sizeof(ib_mad_exchange)));
	if (!exchange)
		return nullptr;
	exchange->channel = channel;
	retry_timer_init(&exchange->timer, exchange_timed_out, nullptr);
	if (dest) {
		exchange->dest = *dest;
	} else {
		// The subnet manager's general services interface.
		exchange->dest.qpn = 1;
		exchange->dest.qkey = IB_GSI_QKEY;
		exchange->dest.lid = port->sm_lid;
		exchange->dest.sl = port->sm_sl;
	}
	memcpy(exchange->mad, mad, IB_MAD_LEN);
	exchange->op = op;
	list_push_front(&exchange->list, &channel->exchanges);
	retry_timer_start_fixed(&exchange->timer, 0);
	return exchange;
}

void ib_mad_exchange_destroy(ib_port*, ib_mgmt_channel*, ib_mad_exchange* exchange) {
	// No completion is called, so an owner can also use this to give up early.
	retry_timer_stop(&exchange->timer);
	list_del(&exchange->list);
	free(exchange);
}

} // namespace nimb

// Management channels: the subnet management (QP 0) and general services
// (QP 1) queue pairs of an open port, the dispatch of received MADs to the
// exchange awaiting them or to a handler, and exchanges that retransmit a
// request until its response comes.
#pragma once

#include "core/retry.h"
#include "core/table.h"
#include "net/infiniband/ib_mad.h"
#include "net/infiniband/infiniband.h"

namespace nimb {

struct ib_mad_exchange;

inline constexpr unsigned long IB_GSI_QKEY = 0x80010000;

struct ib_mgmt_channel {
	ib_port* port;
	ib_cqueue* cq;
	ib_qpair* qp;
	// Outstanding exchanges, newest first.
	list_head exchanges;
};

struct ib_mad_exchange_operations {
	// Must destroy the exchange before returning; mad and source (either
	// may be none) live only during the call.
	void (*complete)(ib_port* port, ib_mgmt_channel* channel, ib_mad_exchange* exchange, int rc,
		const uint8_t* mad, const ib_path_address* source);
};

struct ib_mad_exchange {
	ib_mgmt_channel* channel;
	list_head list;
	retry_timer timer;
	ib_path_address dest;
	uint8_t mad[IB_MAD_LEN];
	const ib_mad_exchange_operations* op;
	void* owner_priv;
};

struct ib_mad_handler {
	uint8_t mgmt_class;
	uint8_t class_version;
	// Big-endian on the wire; host order here.
	uint16_t attr_id;
	void (*handle)(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad, const ib_path_address* source);
};
TABLE_DECLARE(ib_mad_handler, ib_mad_handlers);

// Order keys of the handler table.
#define IB_MAD_HANDLER_KEY_SMA 01
#define IB_MAD_HANDLER_KEY_CM 02

int ib_mgmt_channel_create(ib_port* port, ib_qp_type type, ib_mgmt_channel** out);
void ib_mgmt_channel_destroy(ib_port* port, ib_mgmt_channel* channel);
// The MAD is modified in place (version, transaction ID, direction).
int ib_mgmt_send(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad, const ib_path_address* dest);
ib_mad_exchange* ib_mad_exchange_create(ib_port* port, ib_mgmt_channel* channel, const uint8_t* mad,
	const ib_path_address* dest, const ib_mad_exchange_operations* op);
void ib_mad_exchange_destroy(ib_port* port, ib_mgmt_channel* channel, ib_mad_exchange* exchange);

} // namespace nimb

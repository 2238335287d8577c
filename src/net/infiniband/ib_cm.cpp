// The communication manager (see the header).  A reply counts for a
// connection only when it carries both communication IDs of it: our own as
// its remote ID and, once the peer has given one, the peer's as its local
// ID; a transaction ID alone is easily guessed.
#include "net/infiniband/ib_cm.h"

#include "core/heap.h"
#include "core/prng.h"
#include "core/string.h"
#include "core/util.h"

namespace nimb {

FILE_NUMBER(FILENO_ib_cm);

namespace {

constinit list_head ib_cm_sessions = LIST_HEAD_INIT(ib_cm_sessions);

// ConnectReject reasons with their own error.
enum : uint16_t {
	IB_CM_REJ_INVALID_SERVICE_ID = 8,
	IB_CM_REJ_STALE_CONN = 10,
	IB_CM_REJ_CONSUMER = 28,
};

void cm_mad_init(uint8_t* mad, uint16_t attr) {
	memset(mad, 0, IB_MAD_LEN);
	mad[IB_MAD_MGMT_CLASS] = IB_MGMT_CLASS_CM;
	mad[IB_MAD_CLASS_VERSION] = 2;
	mad[IB_MAD_METHOD] = IB_MGMT_METHOD_SEND;
	mad_put16(mad, IB_MAD_ATTR_ID, attr);
}

// A message of only the two communication IDs, in answer to `request`.
void cm_send_ids(ib_port* port, ib_mgmt_channel* channel, uint16_t attr, const uint8_t* request,
	uint32_t local_id, uint32_t remote_id, const ib_path_address* dest) {
	uint8_t mad[IB_MAD_LEN];
	cm_mad_init(mad, attr);
	memcpy(mad + IB_MAD_TID, request + IB_MAD_TID, 8);
	mad_put32(mad, IB_CM_MSG + 0, local_id);
	mad_put32(mad, IB_CM_MSG + 4, remote_id);
	// A lost answer is sent again when the peer repeats itself.
	(void)ib_mgmt_send(port, channel, mad, dest);
}

bool cm_ids_match(const ib_cm_session* conn, const uint8_t* msg) {
	if (mad_get32(msg, 4) != conn->local_id)
		return false;
	return conn->remote_id == 0 || mad_get32(msg, 0) == conn->remote_id;
}

void ib_cm_req_done(ib_port* port, ib_mgmt_channel* channel, ib_mad_exchange* exchange, int rc, const uint8_t* mad,
	const ib_path_address* source);

constinit const ib_mad_exchange_operations req_operations = { ib_cm_req_done };

void ib_cm_req_done(ib_port* port, ib_mgmt_channel* channel, ib_mad_exchange* exchange, int rc, const uint8_t* mad,
	const ib_path_address* source) {
	auto* conn = static_cast<ib_cm_session*>(exchange->owner_priv);
	ib_qpair* qp = conn->qp;
	const void* private_data = nullptr;
	size_t private_data_len = 0;
	if (rc == 0 && mad_get16(mad, IB_MAD_STATUS) != 0) {
		rc = ERR(EIO);
	} else if (rc == 0) {
		const uint8_t* msg = mad + IB_CM_MSG;
		if (mad_get32(msg, 4) != conn->local_id) {
			// Someone else's answer to our transaction: keep waiting
			// for the peer's under a fresh exchange of the same request.
			ib_mad_exchange* again = ib_mad_exchange_create(port, channel, exchange->mad, &exchange->dest,
				&req_operations);
			if (again) {
				again->owner_priv = conn;
				ib_mad_exchange_destroy(port, channel, exchange);
				conn->exchange = again;
				return;
			}
			rc = ERR(ENOMEM);
		} else {
			conn->remote_id = mad_get32(msg, 0);
			switch (mad_get16(mad, IB_MAD_ATTR_ID)) {
			case IB_CM_ATTR_REP:
				qp->av.qpn = mad_get32(msg, 12) >> 8;
				qp->send.psn = mad_get32(msg, 20) >> 8;
				rc = ib_qp_modify(port, qp);
				if (rc == 0)
					cm_send_ids(port, channel, IB_CM_ATTR_RTU, mad, conn->local_id, conn->remote_id,
						source);
				private_data = msg + 36;
				private_data_len = IB_CM_REP_PRIVATE_DATA_LEN;
				break;
			case IB_CM_ATTR_REJ:
				switch (mad_get16(msg, 10)) {
				case IB_CM_REJ_CONSUMER:
					rc = ERR(ENOTTY);
					private_data = msg + 84;
					private_data_len = IB_CM_REJ_PRIVATE_DATA_LEN;
					break;
				case IB_CM_REJ_INVALID_SERVICE_ID:
					rc = ERR(ENODEV);
					break;
				case IB_CM_REJ_STALE_CONN:
					rc = ERR(EALREADY);
					break;
				default:
					rc = ERR(EPERM);
					break;
				}
				break;
			default:
				rc = ERR(ENOTSUP);
				break;
			}
		}
	}
	// The exchange's MAD goes with it; copy nothing out of it after.
	ib_mad_exchange_destroy(port, channel, exchange);
	conn->exchange = nullptr;
	conn->op->changed(port, qp, conn, rc, private_data, private_data_len);
}

void ib_cm_build_req(const ib_cm_session* conn, const ib_path_address* path, uint8_t* mad) {
	ib_port* port = conn->port;
	ib_qpair* qp = conn->qp;
	cm_mad_init(mad, IB_CM_ATTR_REQ);
	uint8_t* msg = mad + IB_CM_MSG;
	mad_put32(msg, 0, conn->local_id);
	memcpy(msg + 8, conn->service_id, 8);
	memcpy(msg + 16, port->node_guid, 8);
	// Responder resources 1, initiator depth 1.
	mad_put32(msg, 32, static_cast<uint32_t>(qp->qpn) << 8 | 1);
	mad_put32(msg, 36, 1);
	// Remote CM response timeout 20, reliable connection, no flow control.
	msg[43] = 20 << 3;
	// Local CM response timeout 20, 7 retries.
	mad_put32(msg, 44, qp->recv.psn << 8 | 20 << 3 | 7);
	mad_put16(msg, 48, port->pkey);
	// Path MTU 2048, RDC exists, 7 RNR retries; 15 CM retries.
	msg[50] = 4 << 4 | 1 << 3 | 7;
	msg[51] = 15 << 4;
	mad_put16(msg, 52, port->lid);
	mad_put16(msg, 54, path->lid);
	memcpy(msg + 56, port->gid, IB_GID_LEN);
	memcpy(msg + 72, path->gid, IB_GID_LEN);
	msg[91] = static_cast<uint8_t>(path->rate & 0x3f);
	// Subnet local in every case, whether or not a GRH is used.
	msg[94] = static_cast<uint8_t>((path->sl & 0x0f) << 4 | 1 << 3);
	// Local ACK timeout 19.
	msg[95] = 19 << 3;
	memcpy(msg + 140, conn->private_data, conn->private_data_len);
}

void ib_cm_path_done(ib_port* port, ib_path_query* query, int rc, const ib_path_address* resolved) {
	auto* conn = static_cast<ib_cm_session*>(query->owner_priv);
	ib_qpair* qp = conn->qp;
	ib_path_address address = *resolved;
	ib_path_query_destroy(port, query);
	conn->path = nullptr;
	if (rc != 0) {
		conn->op->changed(port, qp, conn, rc, nullptr, 0);
		return;
	}
	qp->av = address;
	uint8_t mad[IB_MAD_LEN];
	ib_cm_build_req(conn, &address, mad);
	address.qpn = 1;
	address.qkey = IB_GSI_QKEY;
	conn->exchange = port->gsi ? ib_mad_exchange_create(port, port->gsi, mad, &address, &req_operations) : nullptr;
	if (!conn->exchange) {
		conn->op->changed(port, qp, conn, ERR(ENOMEM), nullptr, 0);
		return;
	}
	conn->exchange->owner_priv = conn;
}

constinit const ib_path_query_operations path_operations = { ib_cm_path_done };

// A reply after the exchange is over: our ReadyToUse was lost.
void ib_cm_answer_rep(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad, const ib_path_address* source) {
	const uint8_t* msg = mad + IB_CM_MSG;
	list_for_each_entry(conn, &ib_cm_sessions, ib_cm_session, list) {
		if (conn->port != port || conn->exchange || conn->path || !cm_ids_match(conn, msg))
			continue;
		cm_send_ids(port, channel, IB_CM_ATTR_RTU, mad, conn->local_id, conn->remote_id, source);
		return;
	}
}

void ib_cm_answer_dreq(ib_port* port, ib_mgmt_channel* channel, uint8_t* mad, const ib_path_address* source) {
	const uint8_t* msg = mad + IB_CM_MSG;
	uint32_t peer_id = mad_get32(msg, 0), our_id = mad_get32(msg, 4);
	// Answered first: the owner may destroy the connection on hearing of
	// it, and the peer waits for the reply either way.
	cm_send_ids(port, channel, IB_CM_ATTR_DREP, mad, our_id, peer_id, source);
	list_for_each_entry(conn, &ib_cm_sessions, ib_cm_session, list) {
		if (conn->port != port || conn->remote_id == 0 || !cm_ids_match(conn, msg))
			continue;
		conn->op->changed(port, conn->qp, conn, ERR(ENOTCONN), msg + 12, IB_CM_DREQ_PRIVATE_DATA_LEN);
		return;
	}
}

} // namespace

TABLE_ENTRY(ib_mad_handlers, IB_MAD_HANDLER_KEY_CM) ib_mad_handler ib_cm_handlers[] = {
	{ IB_MGMT_CLASS_CM, 2, IB_CM_ATTR_REP, ib_cm_answer_rep },
	{ IB_MGMT_CLASS_CM, 2, IB_CM_ATTR_DREQ, ib_cm_answer_dreq },
};

ib_cm_session* ib_cm_session_create(ib_port* port, ib_qpair* qp, const uint8_t* dgid, const uint8_t* service_id,
	const void* private_data, size_t private_data_len, const ib_cm_session_operations* op) {
	private_data_len = min(private_data_len, IB_CM_REQ_PRIVATE_DATA_LEN);
	auto* conn = static_cast<ib_cm_session*>(malloc_zeroed(sizeof(ib_cm_session) + private_data_len));
	if (!conn)
		return nullptr;
	conn->port = port;
	conn->qp = qp;
	memset(&qp->av, 0, sizeof(qp->av));
	qp->av.gid_present = 1;
	memcpy(qp->av.gid, dgid, IB_GID_LEN);
	conn->local_id = static_cast<uint32_t>(prng_next());
	memcpy(conn->service_id, service_id, 8);
	conn->op = op;
	conn->private_data_len = private_data_len;
	memcpy(conn->private_data, private_data, private_data_len);
	conn->path = ib_path_query_create(port, &qp->av, &path_operations);
	if (!conn->path) {
		free(conn);
		return nullptr;
	}
	conn->path->owner_priv = conn;
	list_push_front(&conn->list, &ib_cm_sessions);
	return conn;
}

void ib_cm_session_destroy(ib_port* port, ib_qpair*, ib_cm_session* conn) {
	list_del(&conn->list);
	if (conn->exchange)
		ib_mad_exchange_destroy(port, port->gsi, conn->exchange);
	if (conn->path)
		ib_path_query_destroy(port, conn->path);
	free(conn);
}

} // namespace nimb

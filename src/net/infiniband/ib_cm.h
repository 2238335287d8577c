// The communication manager, active side only: it connects a reliable
// queue pair to a remote service (a GID and an 8-byte service ID) with a
// ConnectRequest carrying the owner's private data, loads the peer's queue
// pair number and starting PSN from the ConnectReply and answers
// ReadyToUse; it also answers the peer's DisconnectRequests.  Every outcome
// reaches the owner through `changed`.
#pragma once

#include "net/infiniband/ib_sa.h"

namespace nimb {

struct ib_cm_session;

struct ib_cm_session_operations {
	// Status 0 means connected; the private data (or none) lives only
	// during the call.  The owner may destroy the connection here.
	void (*changed)(ib_port* port, ib_qpair* qp, ib_cm_session* conn, int rc, const void* private_data,
		size_t private_data_len);
};

inline constexpr size_t IB_CM_REQ_PRIVATE_DATA_LEN = 92;
inline constexpr size_t IB_CM_REP_PRIVATE_DATA_LEN = 196;
inline constexpr size_t IB_CM_REJ_PRIVATE_DATA_LEN = 148;
inline constexpr size_t IB_CM_DREQ_PRIVATE_DATA_LEN = 220;

enum : uint16_t {
	IB_CM_ATTR_REQ = 0x0010,
	IB_CM_ATTR_MRA = 0x0011,
	IB_CM_ATTR_REJ = 0x0012,
	IB_CM_ATTR_REP = 0x0013,
	IB_CM_ATTR_RTU = 0x0014,
	IB_CM_ATTR_DREQ = 0x0015,
	IB_CM_ATTR_DREP = 0x0016,
};

// Offset of the message within a CM MAD.
inline constexpr size_t IB_CM_MSG = 24;

struct ib_cm_session {
	ib_port* port;
	ib_qpair* qp;
	uint32_t local_id;
	uint32_t remote_id;
	uint8_t service_id[8];
	const ib_cm_session_operations* op;
	// In ib_cm_sessions, newest first.
	list_head list;
	ib_path_query* path;
	ib_mad_exchange* exchange;
	size_t private_data_len;
	uint8_t private_data[];
};

// Starts resolving the path to dgid and then connecting; none when out of
// memory.  At most 92 bytes of the private data go into the request.
ib_cm_session* ib_cm_session_create(ib_port* port, ib_qpair* qp, const uint8_t* dgid, const uint8_t* service_id,
	const void* private_data, size_t private_data_len, const ib_cm_session_operations* op);
// Sends no DisconnectRequest.
void ib_cm_session_destroy(ib_port* port, ib_qpair* qp, ib_cm_session* conn);

} // namespace nimb

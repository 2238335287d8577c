// Subnet administration clients on a port's GSI channel: path record
// queries (and a four-entry cache of them) that turn a peer's GID into
// the LID, service level and rate that reach it, and multicast group
// membership.
#pragma once

#include "net/infiniband/ib_mi.h"

namespace nimb {

enum : uint16_t {
	IB_SA_ATTR_PATH_REC = 0x0035,
	IB_SA_ATTR_MC_MEMBER_REC = 0x0038,
};

struct ib_mcast_membership {
	ib_qpair* qp;
	ib_path_address* address;
	int attached;
	ib_mad_exchange* exchange;
	void (*complete)(ib_mcast_membership* membership, int rc);
};

struct ib_path_query;

struct ib_path_query_operations {
	void (*complete)(ib_port* port, ib_path_query* query, int rc, const ib_path_address* address);
};

struct ib_path_query {
	ib_port* port;
	ib_path_address address;
	ib_mad_exchange* exchange;
	const ib_path_query_operations* op;
	void* owner_priv;
};

int ib_mcast_group_join(ib_port* port, ib_qpair* qp, ib_mcast_membership* membership, ib_path_address* address,
	uint32_t mask, void (*complete)(ib_mcast_membership* membership, int rc));
void ib_mcast_group_leave(ib_port* port, ib_qpair* qp, ib_mcast_membership* membership);

ib_path_query* ib_path_query_create(ib_port* port, const ib_path_address* address,
	const ib_path_query_operations* op);
void ib_path_query_destroy(ib_port* port, ib_path_query* query);
int ib_path_cache_resolve(ib_port* port, ib_path_address* address);
// Forgets the port's paths: the subnet manager may give new LIDs while the
// port is down, and a closed port may go away.
void ib_path_cache_flush(ib_port* port);

} // namespace nimb

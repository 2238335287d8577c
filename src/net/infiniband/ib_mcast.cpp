// Multicast group membership (see ib_sa.h).
#include "core/string.h"
#include "net/infiniband/ib_sa.h"

namespace nimb {

// Joins a queue pair to a multicast group and takes it out again. A join attaches the group
// locally, then starts an exchange with subnet administration, whose answer updates the caller's
// address and the queue pair's key before the owner's callback runs. The membership links these
// steps: its attached flag and exchange pointer tell ib_mcast_group_leave what is left to undo.
FILE_NUMBER(FILENO_ib_mcast);

namespace {

// The MCMemberRecord request for the group of `address`.
void ib_mcast_group_mad(ib_port* port, const ib_path_address* address, uint8_t method, uint32_t mask, uint8_t* mad) {
	memset(mad, 0, IB_MAD_LEN);
	mad[IB_MAD_MGMT_CLASS] = IB_MGMT_CLASS_SUBN_ADM;
	mad[IB_MAD_CLASS_VERSION] = 2;
	mad[IB_MAD_METHOD] = method;
	mad_put16(mad, IB_MAD_ATTR_ID, IB_SA_ATTR_MC_MEMBER_REC);
	// MGID, PortGID and JoinState.
	mad_put32(mad, IB_SA_COMP_MASK + 4, mask | 0x00010003);
	uint8_t* data = mad + IB_SA_DATA;
	memcpy(data, address->gid, IB_GID_LEN);
	memcpy(data + 16, port->gid, IB_GID_LEN);
	mad_put32(data, 32, static_cast<uint32_t>(address->qkey));
	mad_put16(data, 40, port->pkey | 0x8000);
	data[42] = static_cast<uint8_t>(address->rate);
	// The value goes into the top 4 bits, so 3 is sent as 0x30000000; the join answer is shifted
	// back by the same 28.
	mad_put32(data, 44, address->sl << 28);
	// Full member.
	data[48] = 0x01;
}

void ib_mcast_group_join_done(ib_port* port, ib_mgmt_channel* channel, ib_mad_exchange* exchange, int rc,
	const uint8_t* mad, const ib_path_address*) {
	auto* membership = static_cast<ib_mcast_membership*>(exchange->owner_priv);
	if (rc == 0 && mad_get16(mad, IB_MAD_STATUS) != 0)
		rc = ERR(ENOTCONN);
	if (rc == 0) {
		const uint8_t* data = mad + IB_SA_DATA;
		ib_path_address* address = membership->address;
		address->qkey = mad_get32(data, 32);
		address->lid = mad_get16(data, 36);
		address->rate = data[42] & 0x3f;
		address->sl = mad_get32(data, 44) >> 28;
		membership->qp->qkey = address->qkey;
		rc = ib_qp_modify(port, membership->qp);
	}
	ib_mad_exchange_destroy(port, channel, exchange);
	// Cleared before the callback, which may call ib_mcast_group_leave and would otherwise destroy
	// the exchange twice. After a failed join the group is still attached, so the owner has to
	// leave it.
	membership->exchange = nullptr;
	membership->complete(membership, rc);
}

constinit const ib_mad_exchange_operations join_operations = { ib_mcast_group_join_done };

} // namespace

int ib_mcast_group_join(ib_port* port, ib_qpair* qp, ib_mcast_membership* membership, ib_path_address* address,
	uint32_t mask, void (*complete)(ib_mcast_membership* membership, int rc)) {
	membership->qp = qp;
	// Kept as a pointer and written by the answer, so the address must live until the group is
	// left.
	membership->address = address;
	membership->complete = complete;
	int rc = ib_mcast_attach(port, qp, address->gid);
	if (rc != 0)
		return rc;
	membership->attached = 1;
	uint8_t mad[IB_MAD_LEN];
	ib_mcast_group_mad(port, address, IB_MGMT_METHOD_SET, mask, mad);
	ib_mad_exchange* exchange = ib_mad_exchange_create(port, port->gsi, mad, nullptr, &join_operations);
	if (!exchange) {
		ib_mcast_detach(port, qp, address->gid);
		membership->attached = 0;
		return ERR(ENOMEM);
	}
	// Early enough, as the exchange sends from its timer and not during creation.
	exchange->owner_priv = membership;
	membership->exchange = exchange;
	return 0;
}

void ib_mcast_group_leave(ib_port* port, ib_qpair* qp, ib_mcast_membership* membership) {
	if (!membership->attached)
		return;
	ib_path_address* address = membership->address;
	ib_mcast_detach(port, qp, address->gid);
	membership->attached = 0;
	if (membership->exchange) {
		ib_mad_exchange_destroy(port, port->gsi, membership->exchange);
		membership->exchange = nullptr;
	}
	uint8_t mad[IB_MAD_LEN];
	ib_mcast_group_mad(port, address, IB_MGMT_METHOD_DELETE, 0, mad);
	// The request is sent once, with no exchange to repeat it, so the subnet manager's address
	// that ib_mad_exchange_create would supply is filled in here.
	ib_path_address sm = {};
	sm.qpn = 1;
	sm.qkey = IB_GSI_QKEY;
	sm.lid = port->sm_lid;
	sm.sl = port->sm_sl;
	(void)ib_mgmt_send(port, port->gsi, mad, &sm);
}

} // namespace nimb

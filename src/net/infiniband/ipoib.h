// IP over InfiniBand: a network device per registered port that the rest of
// the system treats as Ethernet (14-byte headers, 6-byte addresses, ARP),
// carried as unreliable datagrams with a 4-byte IPoIB header on one queue
// pair.  Broadcast and multicast go to the partition's broadcast group;
// unicast peers are found through MACs made from their QPN and LID, learnt
// from ARP, whose packets are rewritten between the two address sizes.
// Only IPv4 and ARP are carried.
#pragma once

#include "net/infiniband/ib_sa.h"
#include "net/netdevice.h"

namespace nimb {

inline constexpr size_t IPOIB_ALEN = 20;
inline constexpr size_t IPOIB_HLEN = 4;

struct ipoib_hw_address {
	// Network order; the top byte is 0 for local addresses.
	uint32_t qpn;
	uint8_t gid[IB_GID_LEN];
} NIMB_PACKED;
static_assert(sizeof(ipoib_hw_address) == IPOIB_ALEN);

struct ipoib_peer {
	list_head list;
	uint8_t mac[6];
	ipoib_hw_address address;
};

struct ipoib_broadcast {
	ipoib_hw_address address;
	ib_path_address av;
	ib_mcast_membership membership;
};

struct ipoib_context {
	net_device* netdev;
	ib_port* port;
	list_head list;
	ib_cqueue* cq;
	ib_qpair* qp;
	ipoib_hw_address local_address;
	ipoib_broadcast broadcast;
	// Most recently used first.
	list_head peers;
};

extern const net_device_operations ipoib_operations;

net_device* ipoib_netdev_of_port(ib_port* port);
// The MAC that stands for a remote interface: 02, its QPN, its LID.
void ipoib_peer_mac(unsigned long qpn, uint32_t lid, uint8_t* mac);

int ipoib_port_probe(ib_port* port);
void ipoib_port_notify(ib_port* port);
void ipoib_port_remove(ib_port* port);

} // namespace nimb

// ARP: the network protocol "ARP" and the neighbour-discovery method of
// the network layers that it resolves (IPv4).
#pragma once

#include "net/neighbour.h"

namespace nimb {

struct arphdr {
	// Network order.
	uint16_t ar_hrd;
	uint16_t ar_pro;
	uint8_t ar_hln;
	uint8_t ar_pln;
	uint16_t ar_op;
} NIMB_PACKED;
static_assert(sizeof(arphdr) == 8);

enum : uint16_t {
	ARPOP_REQUEST = 1,
	ARPOP_REPLY = 2,
};

// A network layer resolved by ARP.
struct arp_net_protocol {
	const network_protocol* net_protocol;
	// 0 when the address is one of the device's own.
	int (*check)(net_device* netdev, const void* net_addr);
};
TABLE_DECLARE(arp_net_protocol, arp_net_protocols);

#define ARP_NET_PROTOCOL_KEY_IPV4 01

extern const network_protocol arp_protocol;
extern const neighbour_discovery arp_discovery;

int arp_send_request(net_device* netdev, const network_protocol* net_protocol, const void* net_dest,
	const void* net_source);

inline int arp_tx(io_buffer* iobuf, net_device* netdev, const network_protocol* net_protocol,
	const void* net_dest, const void* net_source, const void* ll_source) {
	return neighbour_transmit(iobuf, netdev, net_protocol, net_dest, &arp_discovery, net_source, ll_source);
}

} // namespace nimb

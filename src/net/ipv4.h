// IPv4: the network protocol "IP", one route per configured device, and
// reassembly of fragmented datagrams.
#pragma once

#include "net/byteorder.h"
#include "net/fragment.h"
#include "net/in.h"
#include "net/tcpip.h"

namespace nimb {

struct iphdr {
	uint8_t verhdrlen;
	uint8_t service;
	// Network order from here on.
	uint16_t len;
	uint16_t ident;
	uint16_t frags;
	uint8_t ttl;
	uint8_t protocol;
	uint16_t chksum;
	in_addr src;
	in_addr dest;
} NIMB_PACKED;
static_assert(sizeof(iphdr) == 20);

inline constexpr uint8_t IP_VER = 0x40;
inline constexpr uint8_t IP_MASK_VER = 0xf0;
inline constexpr uint8_t IP_MASK_HLEN = 0x0f;
inline constexpr uint16_t IP_MASK_OFFSET = 0x1fff;
inline constexpr uint16_t IP_MASK_MOREFRAGS = 0x2000;
inline constexpr uint8_t IP_TTL = 64;

struct ipv4_pseudo_header {
	in_addr src;
	in_addr dest;
	uint8_t zero_padding;
	uint8_t protocol;
	uint16_t len;
} NIMB_PACKED;
static_assert(sizeof(ipv4_pseudo_header) == 12);

// Network order throughout.
struct ipv4_miniroute {
	list_head list;
	net_device* netdev;
	in_addr address;
	in_addr netmask;
	// 0 for none.
	in_addr gateway;
};

extern const network_protocol ipv4_protocol;
extern const tcpip_network_protocol ipv4_tcpip_protocol;

// The routes, on-link ones first (entries via `list`).
list_head* ipv4_routes();
// Whether an address reaches a group rather than one host: the limited
// broadcast, a multicast address, or the directed broadcast of one of the
// device's subnets.
bool ipv4_is_group_address(net_device* netdev, in_addr address);
// The route a datagram to *dest (scope id for multicast) leaves by; *dest
// becomes the next hop.
ipv4_miniroute* ipv4_route(unsigned int scope_id, in_addr* dest);
// Lines of "route" for one device.
void ipv4_route_print(net_device* netdev);
// Rebuilds the routes from the settings.
int ipv4_create_routes();

// The socket address view of an IPv4 address.
inline in_addr sa_in_addr(const socket_address* sa) {
	in_addr address;
	__builtin_memcpy(&address, sa->address.ipv4, sizeof(address));
	return address;
}
inline void sa_set_in_addr(socket_address* sa, in_addr address) {
	__builtin_memcpy(sa->address.ipv4, &address, sizeof(address));
}

inline bool ipv4_is_multicast(in_addr address) {
	uint32_t first = ntohl(address.s_addr) >> 24;
	return first >= 224 && first <= 239;
}

} // namespace nimb

// IPv6: the network protocol "IPv6", its addresses and routes, which come
// entirely from the settings tree, and reassembly of fragmented datagrams.
#pragma once

#include "net/byteorder.h"
#include "net/in.h"
#include "net/tcpip.h"

namespace nimb {

struct ipv6_header {
	// Version, traffic class and flow label; network order from here on.
	uint32_t ver_tc_label;
	uint16_t len;
	uint8_t next_header;
	uint8_t hop_limit;
	in6_addr src;
	in6_addr dest;
} NIMB_PACKED;
static_assert(sizeof(ipv6_header) == 40);

// Hop-by-hop options, destination options and routing headers.
struct ipv6_options_header {
	uint8_t next_header;
	// In 8-byte units, not counting the first 8 bytes.
	uint8_t len;
} NIMB_PACKED;
static_assert(sizeof(ipv6_options_header) == 2);

struct ipv6_fragment_header {
	uint8_t next_header;
	uint8_t reserved;
	// The offset in the top 13 bits, bit 0 more fragments; network order.
	uint16_t offset_more;
	uint32_t ident;
} NIMB_PACKED;
static_assert(sizeof(ipv6_fragment_header) == 8);

struct ipv6_pseudo_header {
	in6_addr src;
	in6_addr dest;
	// Network order.
	uint32_t len;
	uint8_t zero[3];
	uint8_t next_header;
} NIMB_PACKED;
static_assert(sizeof(ipv6_pseudo_header) == 40);

enum : uint8_t {
	IPV6_HOPBYHOP = 0,
	IPV6_ROUTING = 43,
	IPV6_FRAGMENT = 44,
	IPV6_ICMP = 58,
	IPV6_DESTINATION = 60,
};

inline constexpr uint8_t IPV6_HOP_LIMIT = 255;
inline constexpr uint16_t IPV6_MASK_OFFSET = 0xfff8;
inline constexpr uint16_t IPV6_MASK_MOREFRAGS = 0x0001;
// Extension headers one datagram may carry before its transport.
inline constexpr unsigned int IPV6_MAX_EXTENSION_HEADERS = 8;

// Flags of a route.
enum : uint32_t {
	IPV6_HAS_ADDRESS = 0x01,
	IPV6_HAS_ROUTER = 0x02,
};

struct ipv6_miniroute {
	list_head list;
	net_device* netdev;
	in6_addr address;
	unsigned int prefix_len;
	in6_addr prefix_mask;
	in6_addr router;
	unsigned int scope;
	uint32_t flags;
};

extern const network_protocol ipv6_protocol;
extern const tcpip_network_protocol ipv6_tcpip_protocol;

// Address scopes, as in the multicast scope field.
enum : unsigned int {
	IPV6_SCOPE_LINK = 2,
	IPV6_SCOPE_SITE = 5,
	IPV6_SCOPE_ORGANISATION = 8,
	IPV6_SCOPE_GLOBAL = 14,
};

inline bool ipv6_is_multicast(const in6_addr* address) { return address->s6_addr[0] == 0xff; }
inline bool ipv6_is_link_local(const in6_addr* address) {
	return address->s6_addr[0] == 0xfe && (address->s6_addr[1] & 0xc0) == 0x80;
}
inline bool ipv6_is_unspecified(const in6_addr* address) {
	for (uint8_t byte : address->s6_addr) {
		if (byte)
			return false;
	}
	return true;
}
unsigned int ipv6_address_scope(const in6_addr* address);
// Whether a router's prefix or a server's lease may become the device's
// own address: no multicast group, no link-local address (the device has
// its own) and nothing in ::/64, which holds the unspecified, loopback,
// IPv4-compatible and IPv4-mapped addresses.
bool ipv6_is_assignable(const in6_addr* address);

// The interface identifier of the device's link-layer address, its
// universal/local bit inverted, into the low 64 bits of *address.
int ipv6_eui64(net_device* netdev, in6_addr* address);
// fe80::/64 with the device's interface identifier.
int ipv6_link_local(net_device* netdev, in6_addr* address);
// The solicited-node multicast address of an address.
void ipv6_solicited_node(const in6_addr* address, in6_addr* group);

// The routes, the newest first (entries via `list`).
list_head* ipv6_routes();
// The route a datagram to *dest leaves by (scope id 0 for any device);
// *dest becomes the next hop.
ipv6_miniroute* ipv6_route(unsigned int scope_id, const in6_addr** dest);
// Whether the address is one of the device's.
bool ipv6_has_address(net_device* netdev, const in6_addr* address);
// Lines of "route" for one device.
void ipv6_route_print(net_device* netdev);
// Rebuilds the routes from the settings.
int ipv6_create_routes();

// The socket address view of an IPv6 address.
inline in6_addr sa_in6_addr(const socket_address* sa) {
	in6_addr address;
	__builtin_memcpy(&address, sa->address.ipv6, sizeof(address));
	return address;
}
inline void sa_set_in6_addr(socket_address* sa, const in6_addr* address) {
	__builtin_memcpy(sa->address.ipv6, address, sizeof(*address));
}

} // namespace nimb

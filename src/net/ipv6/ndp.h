// Neighbour discovery: link-layer addresses of IPv6 neighbours, answers to
// solicitations, router advertisements turned into settings, and the
// "ipv6" configurator that solicits them.
#pragma once

#include "net/ipv6/ipv6.h"
#include "net/neighbour.h"

namespace nimb {

struct ndp_header {
	uint8_t type;
	uint8_t code;
	// Network order.
	uint16_t chksum;
} NIMB_PACKED;
static_assert(sizeof(ndp_header) == 4);

struct ndp_neighbour_header {
	ndp_header icmp;
	uint8_t flags;
	uint8_t reserved[3];
	in6_addr target;
} NIMB_PACKED;
static_assert(sizeof(ndp_neighbour_header) == 24);

struct ndp_router_solicitation_header {
	ndp_header icmp;
	uint32_t reserved;
} NIMB_PACKED;
static_assert(sizeof(ndp_router_solicitation_header) == 8);

struct ndp_router_advertisement_header {
	ndp_header icmp;
	uint8_t hop_limit;
	uint8_t flags;
	// Network order.
	uint16_t lifetime;
	uint32_t reachable;
	uint32_t retransmit;
} NIMB_PACKED;
static_assert(sizeof(ndp_router_advertisement_header) == 16);

struct ndp_option_header {
	uint8_t type;
	// In units of 8 bytes, the header included.
	uint8_t blocks;
} NIMB_PACKED;

struct ndp_prefix_information_option {
	ndp_option_header header;
	uint8_t prefix_len;
	uint8_t flags;
	// Network order.
	uint32_t valid;
	uint32_t preferred;
	uint32_t reserved;
	in6_addr prefix;
} NIMB_PACKED;
static_assert(sizeof(ndp_prefix_information_option) == 32);

enum : uint8_t {
	NDP_OPTION_SOURCE_LL_ADDR = 1,
	NDP_OPTION_TARGET_LL_ADDR = 2,
	NDP_OPTION_PREFIX_INFORMATION = 3,
	NDP_OPTION_RDNSS = 25,
	NDP_OPTION_DNSSL = 31,
};

// Flags of advertisements.
enum : uint8_t {
	NDP_NEIGHBOUR_SOLICITED = 0x40,
	NDP_NEIGHBOUR_OVERRIDE = 0x20,
	NDP_ROUTER_MANAGED = 0x80,
	NDP_ROUTER_OTHER = 0x40,
	NDP_PREFIX_ON_LINK = 0x80,
	NDP_PREFIX_AUTONOMOUS = 0x40,
};

extern const neighbour_discovery ndp_discovery;

// The message (its checksum field cleared) with a link-layer address
// option of the device appended, sent as ICMPv6.
int ndp_tx_ll_addr(net_device* netdev, const socket_address* st_src, const socket_address* st_dest,
	const void* data, size_t len, uint8_t option_type);

} // namespace nimb

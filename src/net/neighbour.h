// The neighbour cache: link-layer addresses of the network-layer
// neighbours of every device, for every network layer.  Packets to a
// neighbour not yet resolved wait in the entry while its discovery
// method asks for the address.
#pragma once

#include "net/netdevice.h"

namespace nimb {

inline constexpr size_t NEIGHBOUR_MAX_NET_ADDR_LEN = 16;

struct neighbour_discovery {
	const char* name;
	int (*tx_request)(net_device* netdev, const network_protocol* net_protocol, const void* net_dest,
		const void* net_source);
};

struct neighbour_entry {
	refcount refcnt;
	// In the cache, the most recently used first.
	list_head list;
	net_device* netdev;
	const network_protocol* net_protocol;
	uint8_t net_dest[NEIGHBOUR_MAX_NET_ADDR_LEN];
	uint8_t ll_dest[MAX_LL_ADDR_LEN];
	// None for entries defined directly.
	const neighbour_discovery* discovery;
	uint8_t net_source[NEIGHBOUR_MAX_NET_ADDR_LEN];
	// Running while the entry is incomplete.
	retry_timer timer;
	// Packets carrying their network-layer header.
	list_head tx_queue;
};

inline bool neighbour_has_ll_dest(const neighbour_entry* neighbour) {
	return !retry_timer_running(&neighbour->timer);
}

// Consumes the buffer on every path.
int neighbour_transmit(io_buffer* iobuf, net_device* netdev, const network_protocol* net_protocol,
	const void* net_dest, const neighbour_discovery* discovery, const void* net_source,
	const void* ll_source);
// Refreshes an existing entry only.
int neighbour_update(net_device* netdev, const network_protocol* net_protocol, const void* net_dest,
	const void* ll_dest);
// Completes an entry still waiting for its address; a known one stays.
int neighbour_complete(net_device* netdev, const network_protocol* net_protocol, const void* net_dest,
	const void* ll_dest);
int neighbour_define(net_device* netdev, const network_protocol* net_protocol, const void* net_dest,
	const void* ll_dest);
// Whether a link-layer address a peer claims can be a host's own: not the
// broadcast, a group or the all-zero address.
bool neighbour_ll_usable(const net_device* netdev, const void* ll_addr);
// Empties the whole cache unless the device is open.
void neighbour_flush(net_device* netdev);
unsigned int neighbour_discard();

// The cache, the most recently used first (entries via `list`).
list_head* neighbour_list();

// The "nstat" listing.
void neighbour_print_all();

} // namespace nimb

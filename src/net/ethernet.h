// The Ethernet link layer, and the Ethernet helpers that other link
// layers reuse: address text, multicast mapping and EUI-64.
#pragma once

#include "net/netdevice.h"

namespace nimb {

inline constexpr size_t ETH_ALEN = 6;
inline constexpr size_t ETH_HLEN = 14;
inline constexpr size_t ETH_FRAME_LEN = 1514;
inline constexpr size_t ETH_DATA_LEN = 1500;
// Shortest frame without its frame check sequence.
inline constexpr size_t ETH_ZLEN = 60;

struct ethhdr {
	uint8_t h_dest[ETH_ALEN];
	uint8_t h_source[ETH_ALEN];
	// Network order: an EtherType, or an 802.3 length below 0x0600.
	uint16_t h_protocol;
} NIMB_PACKED;
static_assert(sizeof(ethhdr) == ETH_HLEN);

extern const link_layer_protocol ethernet_protocol;
extern const uint8_t eth_broadcast[ETH_ALEN];

int eth_push(net_device* netdev, io_buffer* iobuf, const void* ll_dest, const void* ll_source,
	uint16_t net_proto);
int eth_pull(net_device* netdev, io_buffer* iobuf, const void** ll_dest, const void** ll_source,
	uint16_t* net_proto, unsigned int* flags);
void eth_init_addr(const void* hw_addr, void* ll_addr);
// "%02x:%02x:%02x:%02x:%02x:%02x" in a static buffer.
const char* ethernet_format_address(const void* ll_addr);
inline const char* eth_ntoa(const void* ll_addr) { return ethernet_format_address(ll_addr); }
int eth_mc_hash(unsigned int af, const void* net_addr, void* ll_addr);
int eth_eth_addr(const void* ll_addr, void* eth_addr);
int eth_eui64(const void* ll_addr, void* eui64);

// A device with the Ethernet link layer, its broadcast address, a
// maximum frame of 1514 bytes and an MTU of 1500.
[[nodiscard]] net_device* ethernet_device_alloc(size_t priv_len);
// A random, locally administered, individual address.
void ethernet_random_address(void* ll_addr);

} // namespace nimb

// DHCP packets between our settings and the firmware: packets made from
// the current settings (what a PXE stack would have received), and the
// cache of packets the firmware's own PXE stack received before us.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct net_device;
struct dhcp_packet;
struct settings_block;

int fake_dhcp_create_discover(net_device* netdev, void* data, size_t max_len);
int fake_dhcp_create_ack(net_device* netdev, void* data, size_t max_len);
int fake_dhcp_create_pxebs_ack(net_device* netdev, void* data, size_t max_len);
// Every tag of the block (none: the whole tree) into the packet, the
// sub-options of 43 and 175 one by one.
int fake_dhcp_copy_settings(dhcp_packet* pkt, settings_block* settings, unsigned int encap);

enum dhcp_cache_slot_index : unsigned int {
	DHCP_CACHE_DHCP = 0,
	DHCP_CACHE_PROXYDHCP = 1,
	DHCP_CACHE_PXEBS = 2,
	DHCP_CACHE_SLOTS = 3,
};
// 0, ENOMEM, EEXIST (a slot already holds the same packet), EINVAL (an
// option runs past the end, or shorter than the fixed header).
int dhcp_cache_store(unsigned int slot, const void* data, size_t len);
// Registered below the device's block when the packet names its address,
// at the root without a device; the slot is emptied on success.
int dhcp_cache_apply(unsigned int slot, net_device* netdev);
// The packet a slot holds, or none.
dhcp_packet* dhcp_cache_peek(unsigned int slot);
// The "cachedhcp" start-up step and the device observer's probe.
void dhcp_cache_startup();
int dhcp_cache_probe(net_device* netdev);

} // namespace nimb

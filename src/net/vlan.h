// 802.1Q VLAN devices on top of an Ethernet trunk: software tagging
// through the network protocol "VLAN", and hand-over of frames whose tag
// the hardware has already stripped.
#pragma once

#include "net/netdevice.h"

namespace nimb {

inline constexpr size_t VLAN_HLEN = 4;
inline constexpr unsigned int VLAN_MAX_TAG = 4094;
inline constexpr unsigned int VLAN_MAX_PRIORITY = 7;

struct vlan_header {
	// Network order: priority in bits 15-13, the tag in bits 11-0.
	uint16_t tci;
	uint16_t net_proto;
} NIMB_PACKED;
static_assert(sizeof(vlan_header) == VLAN_HLEN);

struct vlan_device {
	// A reference is held.
	net_device* trunk;
	unsigned int tag;
	unsigned int priority;
};

extern const network_protocol vlan_protocol;

int vlan_device_create(net_device* trunk, unsigned int tag, unsigned int priority);
int vlan_device_destroy(net_device* netdev);
bool vlan_is_device(const net_device* netdev);
// 0 for a device that is not a VLAN device.
unsigned int vlan_device_tag(const net_device* netdev);
bool vlan_can_be_trunk(const net_device* trunk);
net_device* vlan_device_find(net_device* trunk, unsigned int tag);

// For drivers whose hardware strips the tag; they consume the buffer.
void vlan_receive(net_device* trunk, unsigned int tag, io_buffer* iobuf);
void vlan_receive_failed(net_device* trunk, unsigned int tag, io_buffer* iobuf, int rc);

} // namespace nimb

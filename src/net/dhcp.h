// The DHCPv4 client: configures a device (DISCOVER, REQUEST and, where
// the network offers it, a ProxyDHCP exchange on port 4011) and asks PXE
// boot servers for a boot file.  The replies themselves are registered as
// the settings blocks "dhcp" (below the device), "proxydhcp" and "pxebs".
#pragma once

#include "core/features.h"

#include "core/interface.h"
#include "core/table.h"
#include "net/dhcppkt.h"

namespace nimb {

struct net_device;

enum : uint8_t {
	DHCPNONE = 0,
	DHCPDISCOVER = 1,
	DHCPOFFER = 2,
	DHCPREQUEST = 3,
	DHCPDECLINE = 4,
	DHCPACK = 5,
	DHCPNAK = 6,
	DHCPRELEASE = 7,
	DHCPINFORM = 8,
};

enum : uint16_t {
	BOOTPS_PORT = 67,
	BOOTPC_PORT = 68,
	PXE_PORT = 4011,
};

// Options of the system's space (175) and of the PXE space (43).
enum : unsigned int {
	DHCP_OWN_ENCAP = 175,
	DHCP_OWN_PRIORITY = (175 << 8) | 1,
	DHCP_OWN_YIADDR = (175 << 8) | 2,
	DHCP_OWN_SIADDR = (175 << 8) | 3,
	DHCP_OWN_NO_PXEDHCP = (175 << 8) | 176,
	DHCP_OWN_BUS_ID = (175 << 8) | 177,
	DHCP_OWN_VERSION = 235,
	DHCP_PXE_ENCAP = 43,
	DHCP_PXE_DISCOVERY_CONTROL = (43 << 8) | 6,
	DHCP_PXE_DISCOVERY_MCAST_ADDR = (43 << 8) | 7,
	DHCP_PXE_BOOT_SERVERS = (43 << 8) | 8,
	DHCP_PXE_BOOT_MENU = (43 << 8) | 9,
	DHCP_PXE_BOOT_MENU_ITEM = (43 << 8) | 71,
};

// Discovery control bits (43.6).
enum : uint8_t {
	PXEBS_NO_BROADCAST = 1,
	PXEBS_NO_MULTICAST = 2,
	PXEBS_SKIP = 4,
};

// The feature tables: core/features.h.

// The transaction id of the configuration session started last.
extern constinit uint32_t dhcp_last_xid;

int dhcp_create_packet(dhcp_packet* pkt, net_device* netdev, uint8_t msgtype, uint32_t xid, const void* options,
	size_t options_len, void* data, size_t max_len);
int dhcp_create_request(dhcp_packet* pkt, net_device* netdev, uint8_t msgtype, uint32_t xid, in_addr ciaddr,
	void* data, size_t max_len);

// The "dhcp" configurator's start routine.
int dhcp_start(object_interface* job, net_device* netdev);
// Boot-server discovery for one server type (host order).
int dhcp_pxebs_start(object_interface* job, net_device* netdev, unsigned int pxe_type);

} // namespace nimb

// The DHCPv6 client: stateful (Solicit, Request) when the router says the
// addresses are managed, else stateless (Information-request).  The reply
// becomes the settings block "dhcpv6" below the device's block.
#pragma once

#include "core/interface.h"
#include "net/netdevice.h"

namespace nimb {

enum : uint16_t {
	DHCPV6_CLIENT_PORT = 546,
	DHCPV6_SERVER_PORT = 547,
};

enum : uint8_t {
	DHCPV6_SOLICIT = 1,
	DHCPV6_ADVERTISE = 2,
	DHCPV6_REQUEST = 3,
	DHCPV6_REPLY = 7,
	DHCPV6_INFORMATION_REQUEST = 11,
};

enum : uint16_t {
	DHCPV6_CLIENT_ID = 1,
	DHCPV6_SERVER_ID = 2,
	DHCPV6_IA_NA = 3,
	DHCPV6_IAADDR = 5,
	DHCPV6_OPTION_REQUEST = 6,
	DHCPV6_ELAPSED_TIME = 8,
	DHCPV6_STATUS_CODE = 13,
	DHCPV6_USER_CLASS = 15,
	DHCPV6_VENDOR_CLASS = 16,
	DHCPV6_DNS_SERVERS = 23,
	DHCPV6_DOMAIN_LIST = 24,
	DHCPV6_BOOTFILE_URL = 59,
	DHCPV6_BOOTFILE_PARAM = 60,
	DHCPV6_CLIENT_ARCHITECTURE = 61,
	DHCPV6_CLIENT_NDI = 62,
};

// The longest DUID a server may name itself by (RFC 8415: 128 bytes and
// the type).
inline constexpr size_t DHCPV6_MAX_DUID_LEN = 130;

struct dhcpv6_option_header {
	// Network order.
	uint16_t code;
	uint16_t len;
} NIMB_PACKED;
static_assert(sizeof(dhcpv6_option_header) == 4);

// An option list: the options and their total length.
struct dhcpv6_option_list {
	const uint8_t* data;
	size_t len;
};

int dhcpv6_start(object_interface* job, net_device* netdev, bool stateful);

// The first option with that code, its data and length, or none; a
// length running past the list ends the search.
const uint8_t* dhcpv6_option(const dhcpv6_option_list* options, uint16_t code, size_t* len);
// 0 when no status code (or success), else EPROTO with the status.
int dhcpv6_status_code(const dhcpv6_option_list* options);
// ENOENT when absent, EINVAL when it differs.
int dhcpv6_check_duid(const dhcpv6_option_list* options, uint16_t code, const void* duid, size_t len);

} // namespace nimb

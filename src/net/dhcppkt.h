// DHCP packets: the fixed BOOTP header and an option block, read and
// written as a settings block.
#pragma once

#include "core/refcount.h"
#include "core/settings.h"
#include "net/dhcpopts.h"
#include "net/in.h"

namespace nimb {

inline constexpr uint32_t DHCP_MAGIC_COOKIE = 0x63825363;
inline constexpr uint16_t BOOTP_FLAG_BROADCAST = 0x8000;
inline constexpr size_t DHCP_CHADDR_LEN = 16;

enum : uint8_t {
	BOOTP_REQUEST = 1,
	BOOTP_REPLY = 2,
};

// Network byte order throughout.
struct dhcp_header {
	uint8_t op;
	uint8_t htype;
	uint8_t hlen;
	uint8_t hops;
	uint32_t xid;
	uint16_t secs;
	uint16_t flags;
	in_addr ciaddr;
	in_addr yiaddr;
	in_addr siaddr;
	in_addr giaddr;
	uint8_t chaddr[DHCP_CHADDR_LEN];
	char sname[64];
	char file[128];
	uint32_t magic;
} NIMB_PACKED;
static_assert(sizeof(dhcp_header) == 240);

struct dhcp_packet {
	refcount refcnt;
	dhcp_header* dhcphdr;
	dhcp_option_block options;
	settings_block settings;
};

inline dhcp_packet* dhcppkt_get(dhcp_packet* pkt) { return ref_get(pkt); }
inline void dhcppkt_put(dhcp_packet* pkt) { ref_put(pkt); }
// The length on the wire.
inline size_t dhcppkt_len(const dhcp_packet* pkt) { return sizeof(dhcp_header) + pkt->options.len; }

extern const settings_operations dhcp_packet_settings_operations;

// The caller zeroes the record (and sets its refcount) first and keeps the
// buffer for the packet's life.
void dhcp_packet_init(dhcp_packet* pkt, void* data, size_t len);
int dhcp_packet_store(dhcp_packet* pkt, unsigned int tag, const void* data, size_t len);
int dhcp_packet_fetch(dhcp_packet* pkt, unsigned int tag, void* data, size_t len);
// True when no option runs past len (the end option or the end stops the
// walk): a packet that fails this was cut short and is not to be trusted.
bool dhcp_options_whole(const uint8_t* options, size_t len);

} // namespace nimb

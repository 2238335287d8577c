// ICMP: echo requests answered, echo replies passed to the echo sockets.
#pragma once

#include "net/tcpip.h"

namespace nimb {

struct icmp_header {
	uint8_t type;
	uint8_t code;
	// Network order.
	uint16_t chksum;
} NIMB_PACKED;
static_assert(sizeof(icmp_header) == 4);

struct icmp_echo {
	icmp_header icmp;
	// Network order.
	uint16_t ident;
	uint16_t sequence;
} NIMB_PACKED;
static_assert(sizeof(icmp_echo) == 8);

enum : uint8_t {
	ICMP_ECHO_REPLY = 0,
	ICMP_ECHO_REQUEST = 8,
};

struct icmp_echo_protocol {
	uint16_t family;
	uint8_t request;
	uint8_t reply;
	// Set when the checksum covers the network layer's pseudo-header.
	uint32_t net_checksum;
	const transport_protocol* tcpip_protocol;
};
TABLE_DECLARE(icmp_echo_protocol, icmp_echo_protocols);

#define ICMP_ECHO_KEY_IPV4 01
#define ICMP_ECHO_KEY_IPV6 02

extern const transport_protocol icmpv4_protocol;

// Each consumes the buffer on every path.
int icmp_rx_echo_request(io_buffer* iobuf, socket_address* st_src, const icmp_echo_protocol* echo_protocol);
int icmp_rx_echo_reply(io_buffer* iobuf, socket_address* st_src);
int icmp_tx_echo(io_buffer* iobuf, socket_address* st_dest, const icmp_echo_protocol* echo_protocol);
int icmp_tx_echo_request(io_buffer* iobuf, socket_address* st_dest);

} // namespace nimb

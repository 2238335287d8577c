// TCP/IP dispatch: the network layer by address family on transmit, the
// transport by protocol number on receive, Internet checksums and local
// port choice.
#pragma once

#include "core/socket.h"
#include "net/netdevice.h"

namespace nimb {

// Transport binding flags of a socket address.
enum : uint16_t {
	// Ask for a local port below 1024.
	TCPIP_BIND_PRIVILEGED = 0x0400,
};

struct tcpip_network_protocol {
	const char* name;
	uint16_t sa_family;
	uint16_t header_len;
	const network_protocol* net_protocol;
	// Consumes the buffer on every path.  The transport checksum, when
	// given, is continued over the pseudo-header.
	int (*tx)(io_buffer* iobuf, const transport_protocol* tcpip_protocol, const socket_address* st_src,
		const socket_address* st_dest, net_device* netdev, uint16_t* trans_csum);
	net_device* (*netdev)(const socket_address* st_dest);
};
TABLE_DECLARE(tcpip_network_protocol, tcpip_network_protocols);

#define TCPIP_NET_PROTOCOL_KEY_IPV4 01
#define TCPIP_NET_PROTOCOL_KEY_IPV6 02

// Consume the buffer on every path.
int tcpip_receive(io_buffer* iobuf, net_device* netdev, uint8_t tcpip_proto, socket_address* st_src,
	socket_address* st_dest, uint16_t pshdr_csum);
int tcpip_transmit(io_buffer* iobuf, const transport_protocol* tcpip_protocol, const socket_address* st_src,
	const socket_address* st_dest, net_device* netdev, uint16_t* trans_csum);

const tcpip_network_protocol* tcpip_network_protocol_find(unsigned int sa_family);
net_device* tcpip_device_for_address(const socket_address* st_dest);
size_t tcpip_mtu(const socket_address* st_dest);

// A local port: the given one when set, else the first free one from a
// random start.  available() returns 0 (or more) when a port is free.
int tcpip_bind(const socket_address* st_local, int (*available)(int port));

// The Internet checksum, continued from an earlier result.
uint16_t tcpip_continue_checksum(uint16_t partial, const void* data, size_t len);
inline uint16_t tcpip_checksum(const void* data, size_t len) { return tcpip_continue_checksum(0, data, len); }

} // namespace nimb

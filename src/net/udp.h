// UDP: datagram sockets over the TCP/IP dispatch (socket semantics
// "datagram" and the "udp" URI scheme).
#pragma once

#include "core/interface.h"
#include "core/list.h"
#include "core/socket.h"
#include "net/netdevice.h"

namespace nimb {

struct udp_header {
	uint16_t src;
	uint16_t dest;
	// Header included.
	uint16_t len;
	// 0: none sent.
	uint16_t chksum;
};
static_assert(sizeof(udp_header) == 8);

// Room kept in front of a datagram for the UDP, IP and link headers.
constexpr size_t UDP_HEADROOM = 104;

struct udp_connection {
	refcount refcnt;
	// In the list of connections, the newest first.
	list_head list;
	object_interface xfer;
	// The port in network order; zero fields match anything.
	socket_address local;
	// The default destination.
	socket_address peer;
};

extern const transport_protocol udp_protocol;

int udp_open(object_interface* xfer, socket_address* peer, socket_address* local);
// Binds no port: takes every datagram that no connection opened after it takes.
int udp_open_catch_all(object_interface* xfer);
int udp_open_common(object_interface* xfer, socket_address* peer, socket_address* local, bool promisc);

} // namespace nimb

// Echo sockets: a data-transfer interface sends numbered echo requests
// and receives the replies (socket semantics "echo").
#pragma once

#include "core/interface.h"
#include "core/socket.h"
#include "net/netdevice.h"

namespace nimb {

struct ping_socket {
	refcount refcnt;
	// In the list of echo sockets, the newest first.
	list_head list;
	socket_address peer;
	// The echo identifier.
	uint16_t port;
	object_interface xfer;
};

int ping_open(object_interface* xfer, socket_address* peer, socket_address* local);
// An echo reply, its ICMP header still on; consumes the buffer.
int ping_rx(io_buffer* iobuf, socket_address* st_src);

} // namespace nimb

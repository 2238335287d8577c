// Stands in for the socket openers and for opening a socket by host name
// until the openers and the name resolvers join the build: an opener table
// by semantics, and names that are literal IPv4 addresses.  It goes when
// the real openers arrive.
#pragma once

#include "core/interface.h"
#include "core/socket_address_standin.h"
#include "core/table.h"

namespace nimb {

// Socket semantics.
enum : uint32_t {
	SOCKET_STREAM = 1,
	SOCKET_DATAGRAM = 2,
	SOCKET_ECHO = 3,
};

struct socket_opener {
	uint32_t semantics;
	uint32_t reserved;
	// local: none for any.
	int (*open)(object_interface* intf, socket_address* peer, socket_address* local);
};
TABLE_DECLARE(socket_opener, socket_openers);

#define SOCKET_OPENER_KEY_STREAM 01
#define SOCKET_OPENER_KEY_DATAGRAM 02
#define SOCKET_OPENER_KEY_ECHO 03

// ENOTSUP for semantics without an opener.
int transfer_open_socket(object_interface* intf, uint32_t semantics, socket_address* peer, socket_address* local);
// peer: a template (port, scope) or none.  The user hears a window change
// once the socket can send, as it would after a resolution.
int transfer_open_named_socket(object_interface* intf, uint32_t semantics, socket_address* peer, const char* name,
	socket_address* local);

} // namespace nimb

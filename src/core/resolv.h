// Name resolution: resolvers tried in table order (literal addresses
// first, then DNS), and sockets opened to a host name, which become real
// sockets by a redirect once the name is resolved.
#pragma once

#include "core/interface.h"
#include "core/table.h"

namespace nimb {

struct socket_address;

struct name_resolver {
	const char* name;
	// Plugs a resolution to intf that later sends resolution_done and
	// closes, or fails at once.  sa is the template of the answer.
	int (*resolve)(object_interface* intf, const char* name, socket_address* sa);
};

TABLE_DECLARE(name_resolver, name_resolvers);

// Order keys of the resolver table.
#define RESOLVER_KEY_NUMERIC 01
#define RESOLVER_KEY_DNS 02

// A resolver's answer to its requester; nothing without a handler.
INTERFACE_OPERATION(resolution_done, void, socket_address*);
void resolution_done(object_interface* intf, socket_address* sa);

// Tries each resolver in turn until one answers; the requester hears the
// answer and then a close, or only a close with the last failure.
// sa: a template (port, scope) or none.
int name_resolve(object_interface* intf, const char* name, socket_address* sa);

// A socket to a host name: the user sees a window of 0 until the name is
// resolved, then is redirected to the real socket.
int transfer_open_named_socket(object_interface* xfer, uint32_t semantics, socket_address* peer,
			       const char* name, socket_address* local);

} // namespace nimb

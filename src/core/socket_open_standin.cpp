// Stand-in for the socket openers and named sockets; see the header.
#include "core/socket_open_standin.h"

#include "core/errno.h"
#include "core/string.h"
#include "core/xfer.h"
#include "net/in.h"

namespace nimb {

FILE_ERRFILE(ERRFILE_open);

TABLE_DEFINE(socket_openers);

int transfer_open_socket(object_interface* intf, uint32_t semantics, socket_address* peer, socket_address* local) {
	// The first entry with matching semantics decides, and its result goes back to the caller
	// unchanged.
	for_each_table_entry(opener, socket_openers) {
		if (opener->semantics == semantics)
			return opener->open(intf, peer, local);
	}
	return ERR(ENOTSUP);
}

int transfer_open_named_socket(object_interface* intf, uint32_t semantics, socket_address* peer, const char* name,
	socket_address* local) {
	// Work on a copy, so the caller's template stays as it was: its family and address are
	// replaced below, while a port set there survives. Without a template these fields stay zero.
	socket_address sa = {};
	if (peer)
		sa = *peer;
	in_addr address;
	if (!inet_aton(name, &address))
		return ERR(ENXIO);
	sa.family = SA_FAMILY_IPV4;
	memcpy(sa.address.ipv4, &address, sizeof(address));
	int rc = transfer_open_socket(intf, semantics, &sa, local);
	if (rc != 0)
		return rc;
	// Only a successful open gets here.
	transfer_window_changed(intf->peer);
	return 0;
}

} // namespace nimb

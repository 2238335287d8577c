// Openers: a user of data transfer never creates a protocol object by
// name; it opens a location (a URI, a URI text or a socket) and the opener
// registered for the URI's scheme or the socket's semantics creates it.
#pragma once

#include <stdarg.h>

#include "core/interface.h"
#include "core/table.h"

namespace nimb {

struct uri;
struct socket_address;

struct uri_opener {
	const char* scheme;
	// Plugs a new object to intf or fails; takes its own reference on the
	// uri when it keeps it.
	int (*open)(object_interface* intf, uri* u);
};

TABLE_DECLARE(uri_opener, uri_openers);

// Order keys of the URI-opener table.
#define URI_OPENER_KEY_FILE 01
#define URI_OPENER_KEY_HTTP 02
#define URI_OPENER_KEY_ISCSI 03
#define URI_OPENER_KEY_TCP 04
#define URI_OPENER_KEY_MTFTP 05
#define URI_OPENER_KEY_TFTM 06
#define URI_OPENER_KEY_TFTP 07
#define URI_OPENER_KEY_UDP 08
#define URI_OPENER_KEY_IB_SRP 09
#define URI_OPENER_KEY_AOE 10

struct socket_opener {
	// SOCKET_STREAM, SOCKET_DATAGRAM or SOCKET_ECHO.
	uint32_t semantics;
	uint32_t reserved;
	// local: none for any.
	int (*open)(object_interface* intf, socket_address* peer, socket_address* local);
};

TABLE_DECLARE(socket_opener, socket_openers);

// Order keys of the socket-opener table.
#define SOCKET_OPENER_KEY_STREAM 01
#define SOCKET_OPENER_KEY_DATAGRAM 02
#define SOCKET_OPENER_KEY_ECHO 03

// The first opener whose scheme matches, ASCII letters compared without
// case; none when there is none.
const uri_opener* uri_opener_find(const char* scheme);

// Resolved against the working URI first; ENOTSUP for an unknown scheme.
int transfer_open_uri(object_interface* intf, uri* u);
int transfer_open_uri_string(object_interface* intf, const char* text);
int transfer_open_socket(object_interface* intf, uint32_t semantics, socket_address* peer,
			 socket_address* local);

// By location kind: LOCATION_URI (uri*), LOCATION_URI_STRING (const char*)
// or LOCATION_SOCKET (semantics, peer, local or none); ENOTSUP otherwise.
int transfer_open_va(object_interface* intf, int kind, va_list args);
int transfer_open(object_interface* intf, int kind, ...);
// Restarts intf, then opens it anew at the location.
int transfer_reopen_va(object_interface* intf, int kind, va_list args);

} // namespace nimb

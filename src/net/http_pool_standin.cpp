// Stands in for the idle connection pool: every transaction opens a fresh
// stream connection, and a finished keep-alive connection is closed
// rather than kept.  Same contract as the pool's connect and recycle.
#include "core/errno.h"
#include "core/open.h"
#include "core/resolv.h"
#include "core/socket.h"
#include "core/uri.h"
#include "net/byteorder.h"
#include "net/http.h"

namespace nimb {

FILE_ERRFILE(ERRFILE_http_pool);

namespace {

constexpr unsigned int HTTP_PORT = 80;

int http_connect_direct(object_interface* conn, uri* u) {
	if (!u->host || !u->host[0])
		return ERR(EINVAL);
	unsigned int port = uri_port_or_default(u, HTTP_PORT);
	if (port == 0 || port > 0xffff)
		return ERR(EINVAL);
	socket_address server = {};
	server.port = htons(static_cast<uint16_t>(port));
	return transfer_open_named_socket(conn, SOCKET_STREAM, &server, u->host, nullptr);
}

} // namespace

constinit int (*http_connector)(object_interface* conn, uri* u) = http_connect_direct;

int http_connect(object_interface* conn, uri* u) { return http_connector(conn, u); }

void http_recycle(object_interface* conn) { interface_shutdown(conn, 0); }

} // namespace nimb

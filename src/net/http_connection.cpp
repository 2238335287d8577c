// Server connections for HTTP: a stream socket per scheme, host and port,
// parked in the idle pool after a keep-alive response and handed to the
// next transaction for the same server.
#include "core/errno.h"
#include "core/heap.h"
#include "core/resolv.h"
#include "core/socket.h"
#include "core/string.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/byteorder.h"
#include "net/http.h"
#include "net/pool.h"

namespace nimb {

// Gives a transaction a byte stream to the server its URI names, reusing an idle connection before
// opening a socket. http_connect plugs the caller's interface to a connection, which then relays
// between that interface and the socket. To be kept for reuse, a connection must be marked
// recyclable before its user closes with 0; any other close shuts down both sides. Parked
// connections sit on one shared list until they are reused, expire or lose their socket.
FILE_NUMBER(FILENO_httpconn);

namespace {

struct http_scheme {
	const char* name;
	unsigned int port;
};

constexpr http_scheme http_schemes[] = {
	{ "http", 80 },
};

struct http_connection {
	refcount refcnt;
	uri* u;
	const http_scheme* scheme;
	unsigned int port;
	// To the stream socket.
	object_interface socket;
	// To the transaction using it, unplugged while idle.
	object_interface xfer;
	pooled_connection pool;
};

// Idle connections, oldest first.
constinit list_head http_connection_pool = LIST_HEAD_INIT(http_connection_pool);

int http_open_socket(object_interface* socket, const char* host, unsigned int port) {
	socket_address server = {};
	server.port = htons(static_cast<uint16_t>(port));
	return transfer_open_named_socket(socket, SOCKET_STREAM, &server, host, nullptr);
}

void http_connection_free(refcount* refcnt) {
	auto* conn = container_of(refcnt, http_connection, refcnt);
	uri_put(conn->u);
	free(conn);
}

void http_connection_close(http_connection* conn, int rc) {
	// A connection in use is on no list, so only a parked one is unlinked here.
	if (!list_empty(&conn->pool.list))
		connection_pool_del(&conn->pool);
	interface_shutdown_many(rc, &conn->socket, &conn->xfer, nullptr);
}

int http_connection_deliver(http_connection* conn, io_buffer* iobuf, const transfer_metadata* meta) {
	// Set before the data is passed on, so the mark is already there if the consumer closes during
	// delivery.
	conn->pool.flags |= POOL_ALIVE;
	return transfer_deliver(&conn->xfer, iobuf, meta);
}

void http_connection_socket_close(http_connection* conn, int rc) {
	// The server dropped a reused connection before answering on it:
	// its user starts again on a fresh one instead of failing.
	ref_get(conn);
	// The reopen needs conn->xfer still plugged to its user, so it comes before the close that
	// shuts that interface down.
	if (connection_pool_is_dead_reuse(&conn->pool))
		connection_pool_reopen(&conn->xfer);
	http_connection_close(conn, rc);
	ref_put(conn);
}

void http_connection_recycle(http_connection* conn) { conn->pool.flags |= POOL_RECYCLABLE; }

void http_connection_xfer_close(http_connection* conn, int rc) {
	// A clean close alone is not enough: rc 0 without the recyclable mark closes the socket, and
	// so does a marked connection closed with an error.
	if (rc == 0 && (conn->pool.flags & POOL_RECYCLABLE) && list_empty(&conn->pool.list)) {
		interface_unplug(&conn->xfer);
		connection_pool_add(&conn->pool, &http_connection_pool, HTTP_CONNECTION_IDLE_TICKS);
		return;
	}
	http_connection_close(conn, rc);
}

void http_connection_expired(pooled_connection* pool) {
	http_connection_close(container_of(pool, http_connection, pool), 0);
}

constexpr interface_operation http_connection_socket_ops[] = {
	INTF_OP(transfer_deliver, http_connection, http_connection_deliver),
	INTF_OP(interface_close, http_connection, http_connection_socket_close),
};
constexpr interface_operation http_connection_xfer_ops[] = {
	INTF_OP(connection_pool_recycle, http_connection, http_connection_recycle),
	INTF_OP(interface_close, http_connection, http_connection_xfer_close),
};
constexpr interface_descriptor http_connection_socket_desc =
	INTF_DESC_PASSTHRU(http_connection, socket, http_connection_socket_ops, xfer);
constexpr interface_descriptor http_connection_xfer_desc =
	INTF_DESC_PASSTHRU(http_connection, xfer, http_connection_xfer_ops, socket);

} // namespace

constinit int (*http_socket_opener)(object_interface* socket, const char* host, unsigned int port) = http_open_socket;

// Returns 0 with xfer plugged, or an error with xfer left unplugged.
int http_connect(object_interface* xfer, uri* u) {
	const http_scheme* scheme = nullptr;
	for (const auto& entry : http_schemes) {
		if (u->scheme && strcasecmp(u->scheme, entry.name) == 0)
			scheme = &entry;
	}
	if (!scheme)
		return ERR(ENOTSUP);
	if (!u->host || !u->host[0])
		return ERR(EINVAL);
	unsigned int port = uri_port_or_default(u, scheme->port);
	// http_open_socket narrows the port to 16 bits, so 65616 would otherwise connect to port 80.
	if (port == 0 || port > 0xffff)
		return ERR(EINVAL);

	// The most recently parked match first: the least likely to have
	// been dropped by the server.
	list_for_each_entry_reverse(idle, &http_connection_pool, http_connection, pool.list) {
		// Schemes compare by address because both point into http_schemes. Host case matters here:
		// a mismatch only costs a fresh connection.
		if (idle->scheme == scheme && idle->port == port && strcmp(idle->u->host, u->host) == 0) {
			connection_pool_del(&idle->pool);
			interface_plug_both(&idle->xfer, xfer);
			return 0;
		}
	}

	auto* conn = static_cast<http_connection*>(malloc_zeroed(sizeof(http_connection)));
	if (!conn)
		return ERR(ENOMEM);
	conn->refcnt = REFCOUNT_INIT(http_connection_free);
	interface_init(&conn->socket, &http_connection_socket_desc, &conn->refcnt);
	interface_init(&conn->xfer, &http_connection_xfer_desc, &conn->refcnt);
	pooled_connection_init(&conn->pool, http_connection_expired, &conn->refcnt);
	// The connection can outlast the caller's use of the URI, and its host is compared while
	// parked; http_connection_free drops this reference.
	conn->u = uri_get(u);
	conn->scheme = scheme;
	conn->port = port;
	int rc = http_socket_opener(&conn->socket, u->host, port);
	if (rc != 0) {
		http_connection_close(conn, rc);
		ref_put(conn);
		return rc;
	}
	interface_plug_both(&conn->xfer, xfer);
	// Drops the creation reference; from here the plugged interfaces keep the connection alive.
	ref_put(conn);
	return 0;
}

size_t http_connections_idle() {
	size_t count = 0;
	list_head* entry;
	// Counted by walking the list, so there is no separate total to keep in step.
	for (entry = http_connection_pool.next; entry != &http_connection_pool; entry = entry->next)
		count++;
	return count;
}

} // namespace nimb

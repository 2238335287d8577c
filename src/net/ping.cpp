/*
 * Carries data between transfer interfaces and ICMP echo messages, with the transfer offset
 * serving as the sequence number in both directions. Opening a socket binds a local port number,
 * which doubles as the echo identifier, and puts the socket on a shared list. Outgoing data gets
 * an echo header in reserved headroom; an incoming reply is matched to its socket by searching
 * that list for its identifier.
 */
#include "net/ping.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/open.h"
#include "core/socket.h"
#include "core/xfer.h"
#include "net/byteorder.h"
#include "net/icmp.h"

namespace nimb {

FILE_NUMBER(FILENO_ping);

namespace {

constexpr size_t PING_HEADROOM = 112;

constinit list_head ping_sockets = LIST_HEAD_INIT(ping_sockets);

ping_socket* ping_find(uint16_t port) {
	list_for_each_entry(ping, &ping_sockets, ping_socket, list) {
		if (ping->port == port)
			return ping;
	}
	return nullptr;
}

// Callback for tcpip_bind: zero accepts the port, an error rejects it. Refusing duplicates keeps
// ping_find's first match the only one.
int ping_port_available(int port) {
	return ping_find(static_cast<uint16_t>(port)) ? ERR(EADDRINUSE) : 0;
}

int ping_deliver(ping_socket* ping, io_buffer* iobuf, const transfer_metadata* meta) {
	// ping_alloc_iob reserves this room, but a buffer may come from elsewhere; this function owns
	// it and frees it on failure.
	if (io_buffer_headroom(iobuf) < sizeof(icmp_echo)) {
		io_buffer_free(iobuf);
		return ERR(ENOBUFS);
	}
	auto* echo = static_cast<icmp_echo*>(io_buffer_push(iobuf, sizeof(icmp_echo)));
	echo->icmp.type = 0;
	echo->icmp.code = 0;
	echo->icmp.chksum = 0;
	echo->ident = htons(ping->port);
	// Only the low 16 bits fit the header: offset 65537 goes out as sequence 1.
	echo->sequence = htons(static_cast<uint16_t>(meta->offset));
	return icmp_tx_echo_request(iobuf, &ping->peer);
}

io_buffer* ping_alloc_iob(ping_socket*, size_t len) {
	io_buffer* iobuf = io_buffer_alloc(len + PING_HEADROOM);
	if (iobuf)
		io_buffer_reserve(iobuf, PING_HEADROOM);
	return iobuf;
}

void ping_close(ping_socket* ping, int rc) {
	interface_shutdown(&ping->xfer, rc);
	// Unlinked before the put, which may free the socket; the list must not keep a dead entry.
	list_del(&ping->list);
	ref_put(ping);
}

constexpr interface_operation ping_xfer_op[] = {
	INTF_OP(transfer_deliver, ping_socket, ping_deliver),
	INTF_OP(transfer_alloc_buffer, ping_socket, ping_alloc_iob),
	INTF_OP(interface_close, ping_socket, ping_close),
};
constexpr interface_descriptor ping_xfer_desc = INTF_DESC(ping_socket, xfer, ping_xfer_op);

TABLE_ENTRY(socket_openers, SOCKET_OPENER_KEY_ECHO) socket_opener ping_socket_opener = {
	.semantics = SOCKET_ECHO,
	.reserved = 0,
	.open = ping_open,
};

} // namespace

int ping_open(object_interface* xfer, socket_address* peer, socket_address* local) {
	auto* ping = static_cast<ping_socket*>(malloc_zeroed(sizeof(ping_socket)));
	if (!ping)
		return ERR(ENOMEM);
	ping->refcnt = refcount REFCOUNT_INIT(nullptr);
	interface_init(&ping->xfer, &ping_xfer_desc, &ping->refcnt);
	ping->peer = *peer;

	int port = tcpip_bind(local, ping_port_available);
	if (port < 0) {
		// Not listed yet, so dropping the creation reference is the whole cleanup.
		ref_put(ping);
		return port;
	}
	ping->port = static_cast<uint16_t>(port);

	interface_plug_both(&ping->xfer, xfer);
	// The list holds the creation reference.
	list_push_front(&ping->list, &ping_sockets);
	return 0;
}

int ping_rx(io_buffer* iobuf, socket_address* st_src) {
	auto* echo = static_cast<icmp_echo*>(iobuf->data);
	ping_socket* ping = ping_find(ntohs(echo->ident));
	if (!ping) {
		io_buffer_free(iobuf);
		return ERR(ENOTCONN);
	}
	uint16_t sequence = ntohs(echo->sequence);
	io_buffer_pull(iobuf, sizeof(icmp_echo));

	transfer_metadata meta = {};
	meta.flags = TRANSFER_FLAG_ABSOLUTE;
	meta.offset = sequence;
	meta.src = st_src;
	return transfer_deliver(&ping->xfer, iobuf, &meta);
}

} // namespace nimb

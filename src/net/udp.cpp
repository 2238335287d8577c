/*
 * Sends and receives datagrams for connections kept in one list, udp_conns. Opening a connection
 * settles its local port, plugs it to the caller's interface and lists it; closing unlists it. A
 * datagram written to that interface goes through udp_deliver() to udp_tx(), which adds the header
 * and hands it to the IP layer. Incoming ones enter at udp_rx() through the protocol table, are
 * checked, matched by udp_demux() and passed up the same interface with both addresses as
 * metadata.
 */
#include "net/udp.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/open.h"
#include "core/resolv.h"
#include "core/string.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/byteorder.h"
#include "net/tcpip.h"

namespace nimb {

FILE_NUMBER(FILENO_udp);

namespace {

constinit list_head udp_conns = LIST_HEAD_INIT(udp_conns);

// Callback for tcpip_bind(). Only the port is compared, so a listed port counts as taken even
// under a different local address.
int udp_port_available(int port) {
	uint16_t nport = htons(static_cast<uint16_t>(port));
	list_for_each_entry(conn, &udp_conns, udp_connection, list) {
		if (conn->local.port == nport)
			return ERR(EADDRINUSE);
	}
	return 0;
}

int udp_tx(udp_connection* conn, io_buffer* iobuf, const socket_address* src, const socket_address* dest,
	   net_device* netdev) {
	// The buffer is freed on both early failures, so the caller must not reuse it after an error
	// from here.
	if (io_buffer_headroom(iobuf) < UDP_HEADROOM) {
		io_buffer_free(iobuf);
		return ERR(ENOBUFS);
	}
	if (!src)
		src = &conn->local;
	if (!dest)
		dest = &conn->peer;
	size_t len = io_buffer_length(iobuf) + sizeof(udp_header);
	if (len > 0xffff) {
		io_buffer_free(iobuf);
		return ERR(EMSGSIZE);
	}
	auto* hdr = static_cast<udp_header*>(io_buffer_push(iobuf, sizeof(udp_header)));
	hdr->src = src->port;
	hdr->dest = dest->port;
	hdr->len = htons(static_cast<uint16_t>(len));
	// The field lies inside the summed range, so it must be zero first. The sum covers only the
	// UDP header and payload; the IP layer gets a pointer to the field as well.
	hdr->chksum = 0;
	hdr->chksum = tcpip_checksum(hdr, len);
	return tcpip_transmit(iobuf, &udp_protocol, src, dest, netdev, &hdr->chksum);
}

int udp_deliver(udp_connection* conn, io_buffer* iobuf, const transfer_metadata* meta) {
	return udp_tx(conn, iobuf, meta->src, meta->dest, meta->netdev);
}

io_buffer* udp_alloc_iob(udp_connection*, size_t len) {
	io_buffer* iobuf = io_buffer_alloc(len + UDP_HEADROOM);
	if (iobuf)
		io_buffer_reserve(iobuf, UDP_HEADROOM);
	return iobuf;
}

void udp_close(udp_connection* conn, int rc) {
	interface_shutdown(&conn->xfer, rc);
	list_del(&conn->list);
	ref_put(conn);
}

constexpr interface_operation udp_xfer_op[] = {
	INTF_OP(transfer_deliver, udp_connection, udp_deliver),
	INTF_OP(transfer_alloc_buffer, udp_connection, udp_alloc_iob),
	INTF_OP(interface_close, udp_connection, udp_close),
};
constexpr interface_descriptor udp_xfer_desc = INTF_DESC(udp_connection, xfer, udp_xfer_op);

bool all_zero(const void* bytes, size_t len) {
	const auto* b = static_cast<const uint8_t*>(bytes);
	for (size_t i = 0; i < len; i++) {
		if (b[i])
			return false;
	}
	return true;
}

// The first match wins, and new connections go to the front of the list, so of two connections
// with overlapping local fields the later one gets the datagram.
udp_connection* udp_demux(const socket_address* dest) {
	list_for_each_entry(conn, &udp_conns, udp_connection, list) {
		if (conn->local.family && conn->local.family != dest->family)
			continue;
		if (conn->local.port && conn->local.port != dest->port)
			continue;
		if (!all_zero(&conn->local.address, sizeof(conn->local.address)) &&
		    memcmp(&conn->local.address, &dest->address, sizeof(dest->address)) != 0)
			continue;
		return conn;
	}
	return nullptr;
}

int udp_rx(io_buffer* iobuf, net_device*, socket_address* st_src, socket_address* st_dest, uint16_t pshdr_csum) {
	size_t len = io_buffer_length(iobuf);
	if (len < sizeof(udp_header)) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	auto* hdr = static_cast<udp_header*>(iobuf->data);
	// The UDP length may be smaller than what IP delivered, but not larger. With 26 bytes
	// delivered and a length of 12, the checksum covers 12 bytes, the last 14 are cut off below,
	// and 4 bytes of payload remain after the header is pulled.
	size_t ulen = ntohs(hdr->len);
	if (ulen < sizeof(udp_header) || ulen > len) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	if (hdr->chksum && tcpip_continue_checksum(pshdr_csum, hdr, ulen) != 0) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	st_src->port = hdr->src;
	st_dest->port = hdr->dest;
	udp_connection* conn = udp_demux(st_dest);
	io_buffer_unput(iobuf, len - ulen);
	io_buffer_pull(iobuf, sizeof(udp_header));
	if (!conn) {
		io_buffer_free(iobuf);
		return ERR(ENOTCONN);
	}
	transfer_metadata meta = {};
	meta.src = st_src;
	meta.dest = st_dest;
	return transfer_deliver(&conn->xfer, iobuf, &meta);
}

int udp_open_uri(object_interface* xfer, uri* u) {
	if (!u->host)
		return ERR(EINVAL);
	socket_address peer = {};
	peer.port = htons(static_cast<uint16_t>(uri_port_or_default(u, 0)));
	return transfer_open_named_socket(xfer, SOCKET_DATAGRAM, &peer, u->host, nullptr);
}

TABLE_ENTRY(socket_openers, SOCKET_OPENER_KEY_DATAGRAM) socket_opener udp_socket_opener = {
	.semantics = SOCKET_DATAGRAM,
	.reserved = 0,
	.open = udp_open,
};

TABLE_ENTRY(uri_openers, URI_OPENER_KEY_UDP) uri_opener udp_uri_opener = {
	.scheme = "udp",
	.open = udp_open_uri,
};

} // namespace

NIMB_TABLE_ATTRIBUTES(transport_protocols, TRANSPORT_KEY_UDP) constinit const transport_protocol udp_protocol = {
	.name = "UDP",
	.rx = udp_rx,
	.zero_csum = 0xffff,
	.tcpip_proto = 17,
};

int udp_open_common(object_interface* xfer, socket_address* peer, socket_address* local, bool promisc) {
	auto* conn = static_cast<udp_connection*>(malloc_zeroed(sizeof(udp_connection)));
	if (!conn)
		return ERR(ENOMEM);
	conn->refcnt = refcount REFCOUNT_INIT(nullptr);
	interface_init(&conn->xfer, &udp_xfer_desc, &conn->refcnt);
	if (peer)
		conn->peer = *peer;
	if (local)
		conn->local = *local;
	// Binding comes before the connection enters the list, so udp_port_available() cannot trip
	// over the new connection itself.
	if (!promisc) {
		int port = tcpip_bind(local, udp_port_available);
		if (port < 0) {
			ref_put(conn);
			return port;
		}
		conn->local.port = htons(static_cast<uint16_t>(port));
	}
	interface_plug_both(&conn->xfer, xfer);
	// The list holds the creation reference.
	list_push_front(&conn->list, &udp_conns);
	return 0;
}

int udp_open(object_interface* xfer, socket_address* peer, socket_address* local) {
	return udp_open_common(xfer, peer, local, false);
}

int udp_open_catch_all(object_interface* xfer) { return udp_open_common(xfer, nullptr, nullptr, true); }

} // namespace nimb

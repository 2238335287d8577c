#include "net/tcpip.h"

#include "core/errno.h"
#include "core/string.h"
#include "crypto/random.h"
#include "net/byteorder.h"

namespace nimb {

FILE_NUMBER(FILENO_tcpip);

TABLE_DEFINE(tcpip_network_protocols);

int tcpip_receive(io_buffer* iobuf, net_device* netdev, uint8_t tcpip_proto, socket_address* st_src,
	socket_address* st_dest, uint16_t pshdr_csum) {
	for_each_table_entry(tcpip, transport_protocols) {
		if (tcpip->tcpip_proto == tcpip_proto)
			return tcpip->rx(iobuf, netdev, st_src, st_dest, pshdr_csum);
	}
	io_buffer_free(iobuf);
	return ERR(EPROTONOSUPPORT);
}

const tcpip_network_protocol* tcpip_network_protocol_find(unsigned int sa_family) {
	for_each_table_entry(tcpip_net, tcpip_network_protocols) {
		if (tcpip_net->sa_family == sa_family)
			return tcpip_net;
	}
	return nullptr;
}

int tcpip_transmit(io_buffer* iobuf, const transport_protocol* tcpip_protocol, const socket_address* st_src,
	const socket_address* st_dest, net_device* netdev, uint16_t* trans_csum) {
	const tcpip_network_protocol* tcpip_net = tcpip_network_protocol_find(st_dest->family);
	if (!tcpip_net) {
		io_buffer_free(iobuf);
		return ERR(EAFNOSUPPORT);
	}
	return tcpip_net->tx(iobuf, tcpip_protocol, st_src, st_dest, netdev, trans_csum);
}

net_device* tcpip_device_for_address(const socket_address* st_dest) {
	const tcpip_network_protocol* tcpip_net = tcpip_network_protocol_find(st_dest->family);
	if (!tcpip_net)
		return nullptr;
	return tcpip_net->netdev(st_dest);
}

size_t tcpip_mtu(const socket_address* st_dest) {
	const tcpip_network_protocol* tcpip_net = tcpip_network_protocol_find(st_dest->family);
	if (!tcpip_net)
		return 0;
	net_device* netdev = tcpip_net->netdev(st_dest);
	if (!netdev || netdev->mtu < tcpip_net->header_len)
		return 0;
	return netdev->mtu - tcpip_net->header_len;
}

int tcpip_bind(const socket_address* st_local, int (*available)(int port)) {
	if (st_local && st_local->port) {
		// The tests answer with a status, not a port: the port asked for is
		// the result once it is free.
		int port = ntohs(st_local->port);
		int rc = available(port);
		return rc < 0 ? rc : port;
	}

	bool privileged = st_local && (st_local->flags & TCPIP_BIND_PRIVILEGED);
	uint32_t mask = privileged ? 0x03ff : 0xffff;
	uint32_t lowest = privileged ? 1 : 1025;
	// The search starts at an unpredictable port, so each boot's first
	// connection takes a different one and an off-path peer cannot guess it.
	uint32_t start = net_random();
	for (uint32_t i = 0; i <= mask; i++) {
		uint32_t port = (start + i) & mask;
		if (port < lowest)
			continue;
		if (available(static_cast<int>(port)) >= 0)
			return static_cast<int>(port);
	}
	return ERR(EADDRINUSE);
}

uint16_t tcpip_continue_checksum(uint16_t partial, const void* data, size_t len) {
	const auto* bytes = static_cast<const uint8_t*>(data);
	// Words are summed as they lie in memory; the ones' complement sum
	// is the same in either byte order once folded.
	uint64_t sum = static_cast<uint16_t>(~partial);
	for (size_t i = 0; i + 1 < len; i += 2) {
		uint16_t word;
		__builtin_memcpy(&word, bytes + i, 2);
		sum += word;
	}
	if (len & 1) {
		uint8_t last[2] = { bytes[len - 1], 0 };
		uint16_t word;
		__builtin_memcpy(&word, last, 2);
		sum += word;
	}
	while (sum >> 16)
		sum = (sum & 0xffff) + (sum >> 16);
	return static_cast<uint16_t>(~sum);
}

} // namespace nimb

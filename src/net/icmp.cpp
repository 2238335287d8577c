/*
 * Handles ICMPv4 messages and provides the echo functions that any address family in
 * icmp_echo_protocols can use. Received messages are checked, then a request is turned into its
 * reply in the same buffer, while a reply goes on to the ping code. Outgoing requests and replies
 * meet in icmp_tx_echo, which sets the checksum and transmits. Each function that takes a buffer
 * frees it or passes it on, so callers must not touch it afterwards.
 */
#include "net/icmp.h"

#include "core/errno.h"
#include "net/ipv4.h"
#include "net/ping.h"

namespace nimb {

FILE_NUMBER(FILENO_icmp);

TABLE_DEFINE(icmp_echo_protocols);

namespace {

const icmp_echo_protocol* icmp_echo_protocol_family(unsigned int family) {
	for_each_table_entry(echo_protocol, icmp_echo_protocols) {
		if (echo_protocol->family == family)
			return echo_protocol;
	}
	return nullptr;
}

int icmpv4_rx(io_buffer* iobuf, net_device* netdev, socket_address* st_src, socket_address* st_dest, uint16_t) {
	size_t len = io_buffer_length(iobuf);
	// The sum runs over the stored checksum too, so an intact message gives 0. The length is
	// tested first because the type is read from the header below.
	if (len < sizeof(icmp_header) || tcpip_checksum(iobuf->data, len) != 0) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	switch (static_cast<icmp_header*>(iobuf->data)->type) {
	case ICMP_ECHO_REQUEST:
		// A request to a broadcast or multicast address would have
		// every host answer at once: it goes unanswered.
		if (st_dest && ipv4_is_group_address(netdev, sa_in_addr(st_dest))) {
			io_buffer_free(iobuf);
			return 0;
		}
		// The lookup finds the IPv4 entry registered below, so the unchecked result is not null.
		return icmp_rx_echo_request(iobuf, st_src, icmp_echo_protocol_family(SA_FAMILY_IPV4));
	case ICMP_ECHO_REPLY:
		return icmp_rx_echo_reply(iobuf, st_src);
	default:
		io_buffer_free(iobuf);
		return 0;
	}
}

TABLE_ENTRY(icmp_echo_protocols, ICMP_ECHO_KEY_IPV4) icmp_echo_protocol icmpv4_echo_protocol = {
	.family = SA_FAMILY_IPV4,
	.request = ICMP_ECHO_REQUEST,
	.reply = ICMP_ECHO_REPLY,
	.net_checksum = 0,
	.tcpip_protocol = &icmpv4_protocol,
};

} // namespace

NIMB_TABLE_ATTRIBUTES(transport_protocols, TRANSPORT_KEY_ICMPV4) constinit const transport_protocol icmpv4_protocol = {
	.name = "ICMPv4",
	.rx = icmpv4_rx,
	.zero_csum = 0,
	.tcpip_proto = 1,
};

int icmp_rx_echo_request(io_buffer* iobuf, socket_address* st_src, const icmp_echo_protocol* echo_protocol) {
	size_t len = io_buffer_length(iobuf);
	if (len < sizeof(icmp_echo)) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	// The request itself becomes the reply.  IP never fragments what it
	// sends, so a reassembled request too large to go back is dropped.
	size_t mtu = tcpip_mtu(st_src);
	// An MTU of 0 sets no limit here.
	if (mtu && len > mtu) {
		io_buffer_free(iobuf);
		return ERR(EMSGSIZE);
	}
	// Only the type changes; identifier, sequence and payload go back as they came, so the sender
	// can match the reply.
	static_cast<icmp_header*>(iobuf->data)->type = echo_protocol->reply;
	return icmp_tx_echo(iobuf, st_src, echo_protocol);
}

int icmp_rx_echo_reply(io_buffer* iobuf, socket_address* st_src) {
	if (io_buffer_length(iobuf) < sizeof(icmp_echo)) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	return ping_rx(iobuf, st_src);
}

int icmp_tx_echo(io_buffer* iobuf, socket_address* st_dest, const icmp_echo_protocol* echo_protocol) {
	auto* echo = static_cast<icmp_echo*>(iobuf->data);
	// The sum covers this field, so the old checksum must be cleared before the new one is
	// computed.
	echo->icmp.chksum = 0;
	echo->icmp.chksum = tcpip_checksum(echo, io_buffer_length(iobuf));
	return tcpip_transmit(iobuf, echo_protocol->tcpip_protocol, nullptr, st_dest, nullptr,
		echo_protocol->net_checksum ? reinterpret_cast<uint16_t*>(iob_byte(echo) + offsetof(icmp_header, chksum))
					    : nullptr);
}

// The buffer must already hold a complete icmp_echo header, as its length is not checked; only the
// type and checksum are filled in on the way out. A family without a table entry gives ENOTSUP.
int icmp_tx_echo_request(io_buffer* iobuf, socket_address* st_dest) {
	const icmp_echo_protocol* echo_protocol = icmp_echo_protocol_family(st_dest->family);
	if (!echo_protocol) {
		io_buffer_free(iobuf);
		return ERR(ENOTSUP);
	}
	static_cast<icmp_header*>(iobuf->data)->type = echo_protocol->request;
	return icmp_tx_echo(iobuf, st_dest, echo_protocol);
}

} // namespace nimb

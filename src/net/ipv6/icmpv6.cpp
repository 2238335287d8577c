/*
 * Checks each ICMPv6 message's checksum and passes it to the first handler in the icmpv6_handlers
 * table with its type. The echo handlers registered here forward to the shared ICMP echo code,
 * with icmpv6_echo_protocol describing the IPv6 side of an answer. A message no handler claims is
 * freed and turned into an error code for the caller.
 */
#include "net/ipv6/icmpv6.h"

#include "core/errno.h"

namespace nimb {

FILE_NUMBER(FILENO_icmpv6);

TABLE_DEFINE(icmpv6_handlers);

namespace {

TABLE_ENTRY(icmp_echo_protocols, ICMP_ECHO_KEY_IPV6) icmp_echo_protocol icmpv6_echo_protocol = {
	.family = SA_FAMILY_IPV6,
	.request = ICMPV6_ECHO_REQUEST,
	.reply = ICMPV6_ECHO_REPLY,
	.net_checksum = 1,
	.tcpip_protocol = &icmpv6_protocol,
};

int icmpv6_rx_echo_request(io_buffer* iobuf, net_device*, socket_address* st_src, socket_address*) {
	return icmp_rx_echo_request(iobuf, st_src, &icmpv6_echo_protocol);
}

int icmpv6_rx_echo_reply(io_buffer* iobuf, net_device*, socket_address* st_src, socket_address*) {
	return icmp_rx_echo_reply(iobuf, st_src);
}

TABLE_ENTRY(icmpv6_handlers, ICMPV6_HANDLER_KEY_ECHO) icmpv6_handler icmpv6_echo_handlers[] = {
	{ ICMPV6_ECHO_REPLY, {}, icmpv6_rx_echo_reply },
	{ ICMPV6_ECHO_REQUEST, {}, icmpv6_rx_echo_request },
};

// The error a message without a handler stands for.
int icmpv6_error(uint8_t type, uint8_t code) {
	// Only five bits of the code are kept as detail.
	unsigned int reason = code & 0x1f;
	switch (type) {
	case ICMPV6_DESTINATION_UNREACHABLE:
		return ERR(EHOSTUNREACH, reason);
	case ICMPV6_TIME_EXCEEDED:
		return ERR(ETIMEDOUT, reason);
	case ICMPV6_PARAMETER_PROBLEM:
		return ERR(EPROTO, reason);
	case ICMPV6_PACKET_TOO_BIG:
		return ERR(ERANGE);
	default:
		return ERR(ENOTSUP);
	}
}

int icmpv6_rx(io_buffer* iobuf, net_device* netdev, socket_address* st_src, socket_address* st_dest,
	uint16_t pshdr_csum) {
	size_t len = io_buffer_length(iobuf);
	// pshdr_csum already covers the pseudo header. Continuing it over the whole message, checksum
	// field included, gives 0 when nothing was damaged.
	if (len < sizeof(icmp_header) || tcpip_continue_checksum(pshdr_csum, iobuf->data, len) != 0) {
		io_buffer_free(iobuf);
		return ERR(EINVAL);
	}
	const auto* icmp = static_cast<const icmp_header*>(iobuf->data);
	// The buffer belongs to the handler from the call on, so only the path without one frees it
	// here.
	for_each_table_entry(handler, icmpv6_handlers) {
		if (handler->type == icmp->type)
			return handler->rx(iobuf, netdev, st_src, st_dest);
	}
	int rc = icmpv6_error(icmp->type, icmp->code);
	io_buffer_free(iobuf);
	return rc;
}

} // namespace

NIMB_TABLE_ATTRIBUTES(transport_protocols, TRANSPORT_KEY_ICMPV6) constinit const transport_protocol icmpv6_protocol = {
	.name = "ICMPv6",
	.rx = icmpv6_rx,
	.zero_csum = 0,
	.tcpip_proto = 58,
};

} // namespace nimb

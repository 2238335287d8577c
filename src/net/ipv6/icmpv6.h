// ICMPv6: the transport protocol "ICMPv6", which answers echo requests and
// hands every other message to the handler of its type.
#pragma once

#include "net/icmp.h"

namespace nimb {

struct icmpv6_handler {
	uint8_t type;
	uint8_t reserved[7];
	// Consumes the buffer on every path.
	int (*rx)(io_buffer* iobuf, net_device* netdev, socket_address* st_src, socket_address* st_dest);
};
TABLE_DECLARE(icmpv6_handler, icmpv6_handlers);

#define ICMPV6_HANDLER_KEY_NDP 01
#define ICMPV6_HANDLER_KEY_ROUTER 02
#define ICMPV6_HANDLER_KEY_ECHO 03

enum : uint8_t {
	ICMPV6_DESTINATION_UNREACHABLE = 1,
	ICMPV6_PACKET_TOO_BIG = 2,
	ICMPV6_TIME_EXCEEDED = 3,
	ICMPV6_PARAMETER_PROBLEM = 4,
	ICMPV6_ECHO_REQUEST = 128,
	ICMPV6_ECHO_REPLY = 129,
	ICMPV6_ROUTER_SOLICITATION = 133,
	ICMPV6_ROUTER_ADVERTISEMENT = 134,
	ICMPV6_NEIGHBOUR_SOLICITATION = 135,
	ICMPV6_NEIGHBOUR_ADVERTISEMENT = 136,
};

extern const transport_protocol icmpv6_protocol;

} // namespace nimb

// Stands in for the socket addresses and their text form until the openers
// and the IP layers provide them: only what building a "tftp" URI needs.
#pragma once

#include "core/compiler.h"

namespace nimb {

enum : uint16_t {
	SA_FAMILY_IPV4 = 1,
	SA_FAMILY_IPV6 = 2,
};

struct socket_address {
	uint16_t family;
	uint16_t flags;
	uint16_t port; // network byte order
	uint16_t scope;
	union {
		uint8_t ipv4[4];
		uint8_t ipv6[16];
	} address;
};

// The address (not the port) as text in a static buffer, or none for an
// unknown family.
const char* socket_address_format(const socket_address* address);

} // namespace nimb

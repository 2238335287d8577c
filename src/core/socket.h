// Socket addresses, their text form through a table of per-family
// converters, and the socket semantics that socket openers serve.
#pragma once

#include "core/table.h"

namespace nimb {

// The system's own family numbers, not the host's.
enum : uint16_t {
	SA_FAMILY_IPV4 = 1,
	SA_FAMILY_IPV6 = 2,
};

// Socket semantics.
enum : uint32_t {
	SOCKET_STREAM = 1,
	SOCKET_DATAGRAM = 2,
	SOCKET_ECHO = 3,
};

struct socket_address {
	uint16_t family;
	// Binding flags of the transport layer.
	uint16_t flags;
	// Network byte order.
	uint16_t port;
	// The network device's index, for IPv6 link-local and multicast.
	uint16_t scope;
	// The family's address; the rest stays zero.
	union {
		uint8_t ipv4[4];
		uint8_t ipv6[16];
		uint8_t bytes[24];
	} address;
};
static_assert(sizeof(socket_address) == 32);

struct socket_address_converter {
	uint16_t family;
	uint16_t reserved[3];
	// The address as text in a static buffer.
	const char* (*format)(const socket_address* address);
	// Writes only the address; 0 or an error.
	int (*parse)(const char* text, socket_address* address);
};

TABLE_DECLARE(socket_address_converter, socket_address_converters);

// Order keys of the converter table.
#define SOCKADDR_KEY_IPV4 01
#define SOCKADDR_KEY_IPV6 02

// None for a family without a converter.
const char* socket_address_format(const socket_address* address);
// The first converter that parses the text sets the family; port, flags
// and scope keep what the caller put there.  EINVAL when none can.
int socket_address_parse(const char* text, socket_address* address);

inline uint16_t socket_port_from_host(uint16_t port) { return static_cast<uint16_t>((port >> 8) | (port << 8)); }
inline uint16_t socket_port_to_host(uint16_t port) { return socket_port_from_host(port); }

} // namespace nimb

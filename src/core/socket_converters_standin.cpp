// Stands in for the socket-address converters of the IPv4 and IPv6 layers
// until those layers are part of the build; it goes when they arrive.
#include "core/errno.h"
#include "net/in.h"
#include "core/socket.h"
#include "core/string.h"

namespace nimb {

FILE_ERRFILE(ERRFILE_socket_converters_standin);

namespace {

const char* ipv4_format(const socket_address* address) {
	in_addr in;
	memcpy(&in.s_addr, address->address.ipv4, sizeof(in.s_addr));
	return inet_ntoa(in);
}

int ipv4_parse(const char* text, socket_address* address) {
	in_addr in;
	if (!inet_aton(text, &in))
		return ERR(EINVAL);
	memcpy(address->address.ipv4, &in.s_addr, sizeof(in.s_addr));
	return 0;
}

const char* ipv6_format(const socket_address* address) {
	in6_addr in6;
	memcpy(in6.s6_addr, address->address.ipv6, sizeof(in6.s6_addr));
	return inet6_ntoa(&in6);
}

int ipv6_parse(const char* text, socket_address* address) {
	in6_addr in6;
	int rc = inet6_aton(text, &in6);
	if (rc != 0)
		return rc;
	memcpy(address->address.ipv6, in6.s6_addr, sizeof(in6.s6_addr));
	return 0;
}

} // namespace

TABLE_ENTRY(socket_address_converters, SOCKADDR_KEY_IPV4)
socket_address_converter ipv4_converter = { SA_FAMILY_IPV4, {}, ipv4_format, ipv4_parse };
TABLE_ENTRY(socket_address_converters, SOCKADDR_KEY_IPV6)
socket_address_converter ipv6_converter = { SA_FAMILY_IPV6, {}, ipv6_format, ipv6_parse };

} // namespace nimb

// Stand-in for the socket-address text form; see the header.  IPv6 is
// printed uncompressed, which every IPv6 parser accepts.
#include "core/socket_address_standin.h"

#include "core/format.h"

namespace nimb {

namespace {

constinit char socket_address_text[40];

} // namespace

const char* socket_address_format(const socket_address* address) {
	const uint8_t* a = address->address.ipv6;
	switch (address->family) {
	case SA_FAMILY_IPV4:
		snprintf(socket_address_text, sizeof(socket_address_text), "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
		return socket_address_text;
	case SA_FAMILY_IPV6:
		snprintf(socket_address_text, sizeof(socket_address_text), "%x:%x:%x:%x:%x:%x:%x:%x",
			 (a[0] << 8) | a[1], (a[2] << 8) | a[3], (a[4] << 8) | a[5], (a[6] << 8) | a[7],
			 (a[8] << 8) | a[9], (a[10] << 8) | a[11], (a[12] << 8) | a[13], (a[14] << 8) | a[15]);
		return socket_address_text;
	default:
		return nullptr;
	}
}

} // namespace nimb

// Stands in for the address text and the socket-address converter of the
// IPv6 layer, which the "ipv6" setting type and the openers use; it goes
// when that layer arrives.
#include "core/base16.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/socket.h"
#include "core/string.h"
#include "net/in.h"

namespace nimb {

FILE_NUMBER(FILENO_inet_stub);

// Collects the groups as they are read and places them afterwards: those before the "::" count
// from the front, those after it from the back. For "fe80::1" the groups are fe80 and 1 with gap
// 1, so the 1 goes to slot 8 - (2 - 1) = 7. The address is written only once the whole text has
// passed.
int inet6_aton(const char* text, in6_addr* address) {
	uint16_t groups[8];
	unsigned int count = 0;
	int gap = -1;
	const char* p = text;

	if (p[0] == ':') {
		if (p[1] != ':')
			return ERR(EINVAL);
		gap = 0;
		p += 2;
	}
	while (*p) {
		if (hex_digit_value(*p) < 0 || count == 8)
			return ERR(EINVAL);
		uint32_t value = 0;
		for (int digit; (digit = hex_digit_value(*p)) >= 0; p++) {
			value = value * 16 + static_cast<uint32_t>(digit);
			if (value > 0xffff)
				return ERR(EINVAL);
		}
		groups[count++] = static_cast<uint16_t>(value);
		if (!*p)
			break;
		// A single trailing colon is refused, as in "1:", while "1::" gets through because a
		// second colon follows and marks the gap.
		if (*p++ != ':' || !*p)
			return ERR(EINVAL);
		if (*p == ':') {
			if (gap >= 0)
				return ERR(EINVAL);
			gap = static_cast<int>(count);
			p++;
		}
	}
	// A "::" has to stand for at least one group, so seven is the most that may accompany it.
	if (gap < 0 ? count != 8 : count > 7)
		return ERR(EINVAL);

	uint8_t* out = address->s6_addr;
	memset(out, 0, 16);
	unsigned int head = gap < 0 ? count : static_cast<unsigned int>(gap);
	for (unsigned int i = 0; i < count; i++) {
		unsigned int slot = i < head ? i : 8 - (count - i);
		out[slot * 2] = static_cast<uint8_t>(groups[i] >> 8);
		out[slot * 2 + 1] = static_cast<uint8_t>(groups[i]);
	}
	return 0;
}

const char* inet6_ntoa(const in6_addr* address) {
	// Shared by all calls, so a result lasts until the next one; the longest text is 39 characters
	// and its terminator.
	static constinit char text[40];
	uint16_t groups[8];
	for (int i = 0; i < 8; i++)
		groups[i] = static_cast<uint16_t>((address->s6_addr[i * 2] << 8) | address->s6_addr[i * 2 + 1]);

	// The first longest run of two or more zero groups.
	int best = -1, best_len = 1;
	for (int i = 0; i < 8;) {
		int j = i;
		while (j < 8 && !groups[j])
			j++;
		if (j - i > best_len) {
			best = i;
			best_len = j - i;
		}
		i = j > i ? j : i + 1;
	}

	size_t pos = 0;
	for (int i = 0; i < 8; i++) {
		if (i == best) {
			pos += static_cast<size_t>(snprintf(text + pos, sizeof(text) - pos, "::"));
			i += best_len - 1;
			continue;
		}
		// The "::" already ends in a colon, so the group right after the run takes none: 1::2, not
		// 1:::2.
		const char* sep = (i && i != best + best_len) ? ":" : "";
		pos += static_cast<size_t>(snprintf(text + pos, sizeof(text) - pos, "%s%x", sep, groups[i]));
	}
	return text;
}

namespace {

const char* ipv6_sock_format(const socket_address* address) {
	in6_addr in6;
	memcpy(in6.s6_addr, address->address.ipv6, sizeof(in6.s6_addr));
	return inet6_ntoa(&in6);
}

int ipv6_sock_parse(const char* text, socket_address* address) {
	in6_addr in6;
	int rc = inet6_aton(text, &in6);
	if (rc != 0)
		return rc;
	memcpy(address->address.ipv6, in6.s6_addr, sizeof(in6.s6_addr));
	return 0;
}

TABLE_ENTRY(socket_address_converters, SOCKADDR_KEY_IPV6) socket_address_converter ipv6_sock_converter = {
	.family = SA_FAMILY_IPV6,
	.reserved = {},
	.format = ipv6_sock_format,
	.parse = ipv6_sock_parse,
};

} // namespace

} // namespace nimb

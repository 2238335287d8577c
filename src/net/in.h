// Internet addresses and their text form.
#pragma once

#include "core/compiler.h"

namespace nimb {

// Network byte order.
struct in_addr {
	uint32_t s_addr;
};

struct in6_addr {
	uint8_t s6_addr[16];
};

// Four numbers of at most 255 each, with "0x" and "0" prefixes, separated
// by "." and ending the text.
bool inet_aton(const char* text, in_addr* address);
// "%d.%d.%d.%d" in a static buffer.
const char* inet_ntoa(in_addr address);
// Up to eight hexadecimal groups with at most one "::"; 0 or EINVAL.
int inet6_aton(const char* text, in6_addr* address);
// Lower-case groups without leading zeros, the first longest run of two or
// more zero groups as "::", in a static buffer.
const char* inet6_ntoa(const in6_addr* address);

} // namespace nimb

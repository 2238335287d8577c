// Network byte order.  Wire headers keep their multi-byte fields in
// network order and convert at the struct; nothing in network order is
// passed across internal calls except where a record says so.
#pragma once

#include "core/compiler.h"

namespace nimb {

constexpr uint16_t htons(uint16_t value) { return __builtin_bswap16(value); }
constexpr uint16_t ntohs(uint16_t value) { return __builtin_bswap16(value); }
constexpr uint32_t htonl(uint32_t value) { return __builtin_bswap32(value); }
constexpr uint32_t ntohl(uint32_t value) { return __builtin_bswap32(value); }

} // namespace nimb

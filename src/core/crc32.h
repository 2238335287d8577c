// Bitwise CRC-32 over the reflected polynomial.
#pragma once

#include "core/compiler.h"

namespace nimb {

inline constexpr uint32_t CRC32_REFLECTED_POLY = 0xedb88320;

// Continues a running value over count bytes, least significant bit first;
// the caller chooses the initial value and applies any final inversion
// (~crc32_reflected_update(~0u, ...) is the common CRC-32).
uint32_t crc32_reflected_update(uint32_t crc, const void* bytes, size_t count);

} // namespace nimb

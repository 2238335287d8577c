// UUID text.
#pragma once

#include "core/compiler.h"

namespace nimb {

inline constexpr size_t UUID_LEN = 16;

// The 16 bytes in their stored order (all fields big-endian) as
// "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx", in one static buffer that the next
// call overwrites.
const char* uuid_format(const void* uuid);

} // namespace nimb

// Standard Base64 text ("A-Za-z0-9+/", padded with "=").
#pragma once

#include "core/compiler.h"

namespace nimb {

// Measure then fill: returns the full text length; the terminator goes at
// the smaller of that length and length - 1 when length is above 0.
size_t base64_format(const void* bytes, size_t count, char* buffer, size_t length);

// Zeroes the buffer, then stores at most length bytes; white space is
// skipped anywhere and padding is required.  Returns the number of bytes the
// text holds (even when they did not all fit) or EINVAL.
int base64_parse(const char* text, void* buffer, size_t length);

} // namespace nimb

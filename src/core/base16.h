// Hexadecimal text of byte strings: two lower-case digits per byte with an
// optional separator character between bytes.
#pragma once

#include "core/compiler.h"

namespace nimb {

// Measure then fill: returns the full text length; the buffer is always
// terminated when length is above 0.  A separator of 0 means none.
size_t base16_format(char separator, const void* bytes, size_t count, char* buffer, size_t length);

// Stores at most length bytes; returns the number of bytes the text holds
// (even when they did not all fit, so callers compare) or EINVAL.
int base16_parse(char separator, const char* text, void* buffer, size_t length);

// The value of one hexadecimal digit in either case, or -1.
int hex_digit_value(char c);

} // namespace nimb

// zlib images: a DEFLATE stream in the two-byte zlib header and Adler-32
// trailer.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct image;

// The header test alone: method 8 with a window of at most 32 KiB, and the
// check bits right.
bool zlib_header_valid(const void* data, size_t len);

int zlib_probe(image* img);
int zlib_extract(image* img, image* extracted);

} // namespace nimb

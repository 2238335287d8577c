// The "PNG" image type: a picture decoded to a pixel buffer (drawn over
// black where it has alpha).  It cannot run.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct image;
struct pixel_buffer;

int png_probe(image* img);
int png_pixbuf(image* img, pixel_buffer** pixbuf);

// Where IDAT data can come from: a DEFLATE stream yields at most this many
// bytes per byte of input (a 258-byte match in two one-bit codes).
inline constexpr uint64_t PNG_INFLATE_MAX_RATIO = 1032;

} // namespace nimb

// The "PNM" image type: portable bitmaps, greymaps and pixmaps, in text
// (P1 to P3) and raw (P4 to P6) form, decoded to a pixel buffer.  It cannot
// run.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct image;
struct pixel_buffer;

int pnm_probe(image* img);
int pnm_pixbuf(image* img, pixel_buffer** pixbuf);

// The largest maximum sample value of the format (two bytes per raw sample).
inline constexpr uint64_t PNM_MAX_VALUE = 65535;

} // namespace nimb

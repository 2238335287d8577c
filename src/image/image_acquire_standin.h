// Stand-in for the image commands' acquire routine until they arrive:
// the same contract, so that "imgextract" can name an image or a URI.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct image;

// A registered image of exactly that name, else the text downloaded as a
// URI (waiting at most timeout ticks of no progress, 0 for no limit) and
// registered.  *img is held by the image list, not by the caller.
int image_acquire(const char* name, uint64_t timeout, image** img);

} // namespace nimb

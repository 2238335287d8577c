// Extraction of compressed images: a new image holding the unpacked
// contents of another, registered under a name derived from the source's.
#pragma once

#include "core/inflate.h"

namespace nimb {

struct image;

// Inflates data into extracted, sizing it exactly: one pass over its
// current area, and a second after a resize when the size was wrong.
// EINVAL for a stream that ends early, the decoder's errors, ENOMEM.
int image_inflate(image* extracted, inflate_format format, const void* data, size_t len);

// Unpacks img into a new registered image named name, or after img with
// its last extension cut off.  On success *result points at it (held by
// the image list alone).  ENOTSUP when img's type cannot be extracted.
int image_extract(image* img, const char* name, image** result);

// The exec routine of the compressed types: extract, then run the result
// once with img's command line.
int image_extract_exec(image* img);

} // namespace nimb

// Pixel buffers: pictures decoded to 32-bit 0x00RRGGBB pixels, rows top to
// bottom, in page memory.  Reference counted; the last drop frees them.
#pragma once

#include "core/refcount.h"

namespace nimb {

struct image;

struct pixel_buffer {
	refcount refcnt;
	uint32_t width;
	uint32_t height;
	uint32_t* data;
	// 4 × width × height bytes.
	size_t len;
};

// None when width × height does not fit 32 bits or memory runs out.  The
// pixels start black.
[[nodiscard]] pixel_buffer* pixel_buffer_alloc(uint32_t width, uint32_t height);

inline pixel_buffer* pixbuf_get(pixel_buffer* pixbuf) { return ref_get(pixbuf); }
inline void pixbuf_put(pixel_buffer* pixbuf) { ref_put(pixbuf); }

// The image type's conversion: 0 with a held buffer in *pixbuf, or an
// error (ENOTSUP when the type has no conversion) with none.
int image_pixel_buffer(image* img, pixel_buffer** pixbuf);

} // namespace nimb

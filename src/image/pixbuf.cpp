/*
 * Creates, frees and hands out pixel buffers. The struct and its pixels are two allocations with
 * one life: the count sits in the struct, and its last drop releases both. Decoders fill the
 * buffers behind an image type's pixbuf hook.
 */
#include "image/pixbuf.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/pages.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_pixbuf);

namespace {

void pixel_buffer_free(refcount* refcnt) {
	pixel_buffer* pixbuf = container_of(refcnt, pixel_buffer, refcnt);
	(void)page_realloc(pixbuf->data, 0);
	free(pixbuf);
}

} // namespace

pixel_buffer* pixel_buffer_alloc(uint32_t width, uint32_t height) {
	// Widened first: 65536 × 65536 would wrap to 0 in 32 bits and pass the limit.
	uint64_t pixels = uint64_t{ width } * height;
	if (pixels > 0xffffffffu)
		return nullptr;
	auto* pixbuf = static_cast<pixel_buffer*>(malloc_zeroed(sizeof(pixel_buffer)));
	if (!pixbuf)
		return nullptr;
	pixbuf->refcnt = REFCOUNT_INIT(pixel_buffer_free);
	pixbuf->width = width;
	pixbuf->height = height;
	pixbuf->len = static_cast<size_t>(pixels) * sizeof(uint32_t);
	pixbuf->data = static_cast<uint32_t*>(page_realloc(nullptr, pixbuf->len));
	if (!pixbuf->data) {
		free(pixbuf);
		return nullptr;
	}
	if (pixbuf->len)
		memset(pixbuf->data, 0, pixbuf->len);
	return pixbuf;
}

int image_pixel_buffer(image* img, pixel_buffer** pixbuf) {
	*pixbuf = nullptr;
	if (!img->type || !img->type->pixbuf)
		return ERR(ENOTSUP);
	int rc = img->type->pixbuf(img, pixbuf);
	// Whatever a failed conversion stored is cleared.
	if (rc != 0)
		*pixbuf = nullptr;
	return rc;
}

} // namespace nimb

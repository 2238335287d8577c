// Images: named blocks of contents in page memory with an optional URI,
// command line and type.  Registered images form the image list; running
// one calls its type's exec routine and then the replacement it named.
#pragma once

#include "core/list.h"
#include "core/refcount.h"
#include "core/table.h"

namespace nimb {

struct uri;
struct image_type;
struct pixel_buffer;

enum : uint32_t {
	IMAGE_REGISTERED = 1,
	IMAGE_SELECTED = 2,
	IMAGE_TRUSTED = 4,
	// Taken off the image list after its next run.
	IMAGE_AUTOFREE = 8,
};

struct image {
	refcount refcnt; // released with image_destroy
	list_head list;
	// Held; none for images made from memory.
	nimb::uri* uri;
	char* name;
	uint32_t flags;
	char* cmdline;
	// Page memory; none until the first resize.
	void* data;
	uint64_t len;
	// None until probed.
	const image_type* type;
	// Held; run after this image.
	image* replacement;
};

struct image_type {
	const char* name;
	// 0 when the image is of this type.
	int (*probe)(image* img);
	// Absent for types that cannot run.
	int (*exec)(image* img);
	// Absent, or converts a picture.
	int (*pixbuf)(image* img, pixel_buffer** pixbuf);
	// Absent, or fills the extracted image from this one.
	int (*extract)(image* img, image* extracted);
};

TABLE_DECLARE(image_type, image_types);

// Order keys of the image-type table: the probing order.
#define IMAGE_TYPE_KEY_EFI 01
#define IMAGE_TYPE_KEY_GZIP 02
#define IMAGE_TYPE_KEY_SCRIPT 03
#define IMAGE_TYPE_KEY_ZLIB 04
#define IMAGE_TYPE_KEY_PNG 05
#define IMAGE_TYPE_KEY_PNM 06

// Registered images in registration order.
extern list_head images;
// The image whose exec routine is running, or none.
extern image* current_image;

#define for_each_image(img) list_for_each_entry(img, &::nimb::images, ::nimb::image, list)
#define for_each_image_safe(img, tmp) list_for_each_entry_safe(img, tmp, &::nimb::images, ::nimb::image, list)

inline image* image_get(image* img) { return ref_get(img); }
inline void image_put(image* img) { ref_put(img); }

// None when out of memory (or when attaching the URI fails).
[[nodiscard]] image* image_create(uri* u);
void image_destroy(refcount* refcnt);
int image_rename(image* img, const char* name);
int image_assign_uri(image* img, uri* u);
int image_assign_cmdline(image* img, const char* cmdline);
int image_resize(image* img, uint64_t length);
int image_fill(image* img, const void* data, uint64_t length);
int image_enlist(image* img);
void image_delist(image* img);
image* image_lookup(const char* name);
int image_run(image* img);
int image_queue_replacement(image* img);
int image_mark_selected(image* img);
image* image_selected();
// Registered, the list holding the only reference; none on failure.
image* image_from_memory(const char* name, const void* data, uint64_t length);

inline bool image_executable(const image* img) { return img->type && img->type->exec; }

} // namespace nimb

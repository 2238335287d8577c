// Image management: fetching images by URI, selecting them, giving them
// command lines, running, listing and freeing them, and making images from
// memory.
#pragma once

#include <stdint.h>

namespace nimb {

struct uri;
struct image;

// Downloads uri in the foreground and registers the image; on success
// *img is held by the image list, not by the caller.  timeout: ticks
// without progress, 0 for none.
int image_download(uri* u, uint64_t timeout, image** img);
// The text parsed as a URI, then downloaded.
int image_acquire_uri(const char* text, uint64_t timeout, image** img);
// A registered image of exactly that name, else a download.
int image_acquire(const char* name_or_uri, uint64_t timeout, image** img);

void image_print_info(image* img);
int image_memory(const char* name, const void* data, uint64_t length);

} // namespace nimb

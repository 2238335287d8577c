// Image files named on the command line: read before the system starts,
// registered in the order given once the heap exists.
#include "platform/host/host_images.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/format.h"
#include "core/image.h"
#include "core/init.h"

namespace nimb {
namespace {

// Files pass through two stages that share one growing array: host_image_add() reads each file
// whole and appends an entry owning its name and bytes, and the init step later registers the
// entries in order, then frees them and the array. Files must be added before that step runs, as
// it goes through the array once.
struct host_image {
	char* name;
	unsigned char* data;
	size_t length;
};

constinit host_image* host_images = nullptr;
constinit size_t host_image_count = 0;

bool read_file(FILE* file, unsigned char** data, size_t* length) {
	size_t size = 0;
	size_t capacity = 0;
	unsigned char* buffer = nullptr;
	for (;;) {
		// The buffer doubles when full, so a file of exactly 4096 bytes grows it to 8192 before
		// the read that finds the end. An empty file still gets a buffer, with length 0.
		if (size == capacity) {
			capacity = capacity ? capacity * 2 : 4096;
			unsigned char* grown = static_cast<unsigned char*>(::realloc(buffer, capacity));
			if (!grown) {
				::free(buffer);
				return false;
			}
			buffer = grown;
		}
		size_t got = ::fread(buffer + size, 1, capacity - size, file);
		size += got;
		if (got == 0)
			break;
	}
	// fread() returns 0 both at the end and on an error; only ferror() tells them apart.
	if (::ferror(file)) {
		::free(buffer);
		return false;
	}
	*data = buffer;
	*length = size;
	return true;
}

void host_images_register() {
	for (size_t i = 0; i < host_image_count; i++) {
		host_image* file = &host_images[i];
		if (!image_from_memory(file->name, file->data, file->length))
			printf("Could not register %s\n", file->name);
		::free(file->name);
		::free(file->data);
	}
	::free(host_images);
	host_images = nullptr;
	host_image_count = 0;
}

} // namespace

bool host_image_add(const char* path) {
	FILE* file = ::fopen(path, "rb");
	if (!file) {
		::fprintf(stderr, "%s: %s\n", path, ::strerror(errno));
		return false;
	}
	host_image entry = {};
	bool ok = read_file(file, &entry.data, &entry.length);
	::fclose(file);
	const char* slash = ::strrchr(path, '/');
	entry.name = ::strdup(slash ? slash + 1 : path);
	host_image* grown =
		static_cast<host_image*>(::realloc(host_images, (host_image_count + 1) * sizeof(host_image)));
	if (!ok || !entry.name || !grown) {
		::fprintf(stderr, "%s: cannot read it\n", path);
		::free(entry.name);
		::free(entry.data);
		// A successful realloc() may have moved the array, so the new pointer is kept even though
		// this file is dropped. If it failed, the old array is still valid.
		if (grown)
			host_images = grown;
		return false;
	}
	host_images = grown;
	host_images[host_image_count++] = entry;
	return true;
}

// Where the system registers its own images.
TABLE_ENTRY(init_steps, INIT_KEY_EMBEDDED_IMAGE) init_step host_images_init_step = { host_images_register };

} // namespace nimb

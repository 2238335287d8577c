// Extraction of compressed images into new registered images.
#include "image/archive.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_archive);

int image_inflate(image* extracted, inflate_format format, const void* data, size_t len) {
	inflate_state* state = static_cast<inflate_state*>(malloc_zeroed(sizeof(*state)));
	if (!state)
		return ERR(ENOMEM);
	int rc;
	for (;;) {
		inflate_init(state, format);
		inflate_chunk in;
		inflate_chunk_init(&in, data, 0, len);
		// The area is the image's contents as they are: too small a
		// pass only counts, too large a one is cut down below.
		size_t area = static_cast<size_t>(extracted->len);
		inflate_chunk out;
		inflate_chunk_init(&out, area ? extracted->data : nullptr, 0, area);
		rc = inflate_step(state, &in, &out);
		if (rc != 0)
			break;
		if (inflate_in_progress(state) || !inflate_finished(state)) {
			rc = ERR(EINVAL);
			break;
		}
		if (out.offset == extracted->len)
			break;
		rc = image_resize(extracted, out.offset);
		if (rc != 0)
			break;
	}
	free(state);
	return rc;
}

namespace {

// The source's name without its last extension; none for a name that
// would be empty, so that registration gives a default name instead.
int name_after(image* extracted, const char* source) {
	char* name = source ? strdup(source) : nullptr;
	if (source && !name)
		return ERR(ENOMEM);
	if (name) {
		char* dot = strrchr(name, '.');
		if (dot)
			*dot = '\0';
	}
	free(extracted->name);
	extracted->name = nullptr;
	if (name && *name) {
		extracted->name = name;
		return 0;
	}
	free(name);
	return 0;
}

} // namespace

int image_extract(image* img, const char* name, image** result) {
	if (!img->type || !img->type->extract)
		return ERR(ENOTSUP);
	image* extracted = image_create(img->uri);
	if (!extracted)
		return ERR(ENOMEM);
	int rc = name ? image_rename(extracted, name) : name_after(extracted, img->name);
	if (rc == 0)
		rc = img->type->extract(img, extracted);
	if (rc == 0)
		rc = image_enlist(extracted);
	if (rc == 0) {
		if (img->flags & IMAGE_TRUSTED)
			extracted->flags |= IMAGE_TRUSTED;
		*result = extracted;
	}
	// The list holds it from here, or nobody does.
	image_put(extracted);
	return rc;
}

int image_extract_exec(image* img) {
	image* extracted;
	int rc = image_extract(img, nullptr, &extracted);
	if (rc != 0)
		return rc;
	rc = image_assign_cmdline(extracted, img->cmdline);
	if (rc != 0) {
		image_delist(extracted);
		return rc;
	}
	extracted->flags |= IMAGE_AUTOFREE;
	return image_run(extracted);
}

} // namespace nimb

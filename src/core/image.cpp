// The image registry: creation, naming, registration with type probing,
// selection, and running with replacements.
#include "core/image.h"

#include "core/basename.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/pages.h"
#include "core/string.h"
#include "core/uri.h"

namespace nimb {

FILE_NUMBER(FILENO_image);

TABLE_DEFINE(image_types);

constinit list_head images = LIST_HEAD_INIT(images);
constinit image* current_image = nullptr;

namespace {

constinit unsigned int image_default_name_counter = 0;

} // namespace

// The caller owns the returned reference. Zeroed memory leaves every pointer field null, so
// image_destroy can also clean up a half-built image.
image* image_create(uri* u) {
	image* img = static_cast<image*>(malloc_zeroed(sizeof(*img)));
	if (!img)
		return nullptr;
	img->refcnt = REFCOUNT_INIT(image_destroy);
	list_init(&img->list);
	if (u && image_assign_uri(img, u) != 0) {
		image_put(img);
		return nullptr;
	}
	return img;
}

void image_destroy(refcount* refcnt) {
	image* img = container_of(refcnt, image, refcnt);
	free(img->name);
	free(img->cmdline);
	uri_put(img->uri);
	if (img->data)
		(void)page_realloc(img->data, 0);
	image_put(img->replacement);
	free(img);
}

// Copies before freeing, so the old name survives a failure and name may point into it.
int image_rename(image* img, const char* name) {
	char* copy = strdup(name);
	if (!copy)
		return ERR(ENOMEM);
	free(img->name);
	img->name = copy;
	return 0;
}

int image_assign_uri(image* img, uri* u) {
	if (u->path && (!img->name || !*img->name)) {
		char* path = strdup(u->path);
		if (!path)
			return ERR(ENOMEM);
		int rc = image_rename(img, basename(path));
		free(path);
		if (rc != 0)
			return rc;
	}
	// The new reference is taken before the old one is dropped, so assigning the URI the image
	// already holds cannot release it in between.
	uri* old = img->uri;
	img->uri = uri_get(u);
	uri_put(old);
	return 0;
}

// The old command line is freed first: after ENOMEM the image has none, and cmdline must not point
// into it. Null just clears it.
int image_assign_cmdline(image* img, const char* cmdline) {
	free(img->cmdline);
	img->cmdline = nullptr;
	if (cmdline) {
		img->cmdline = strdup(cmdline);
		if (!img->cmdline)
			return ERR(ENOMEM);
	}
	return 0;
}

int image_resize(image* img, uint64_t length) {
	// Rejects lengths that size_t cannot represent, which the cast below would silently truncate.
	if (length != static_cast<size_t>(length))
		return ERR(ENOMEM);
	void* data = page_realloc(img->data, static_cast<size_t>(length));
	if (!data)
		return ERR(ENOMEM);
	img->data = data;
	img->len = length;
	return 0;
}

int image_fill(image* img, const void* data, uint64_t length) {
	int rc = image_resize(img, length);
	if (rc != 0)
		return rc;
	if (length)
		memcpy(img->data, data, static_cast<size_t>(length));
	return 0;
}

int image_enlist(image* img) {
	if (!img->name) {
		char name[8];
		snprintf(name, sizeof(name), "img%d", image_default_name_counter);
		int rc = image_rename(img, name);
		if (rc != 0)
			return rc;
		// Advanced only once the name is set, so a failed attempt does not use up a number.
		image_default_name_counter++;
	}
	// This image is not on the list yet, so a hit is another image; that one keeps the selection
	// and at most one stays selected.
	if (image_selected())
		img->flags &= ~IMAGE_SELECTED;
	image_get(img);
	img->flags |= IMAGE_REGISTERED;
	list_push_back(&img->list, &images);
	// The first type whose probe returns 0 wins. If none does, registration still succeeds, but
	// the image cannot be run or selected.
	if (!img->type) {
		for_each_table_entry(type, image_types) {
			if (type->probe(img) == 0) {
				img->type = type;
				break;
			}
		}
	}
	return 0;
}

void image_delist(image* img) {
	if (!(img->flags & IMAGE_REGISTERED))
		return;
	list_del(&img->list);
	list_init(&img->list);
	img->flags &= ~IMAGE_REGISTERED;
	// Drops the reference image_enlist took; unless the caller holds its own, img may be destroyed
	// here.
	image_put(img);
}

// The result is borrowed: no reference is taken for the caller.
image* image_lookup(const char* name) {
	for_each_image(img) {
		if (img->name && strcmp(img->name, name) == 0)
			return img;
	}
	return nullptr;
}

int image_run(image* img) {
	// Held for the run: a replacement's only other holder may be the image
	// list, which the run may change.
	image_get(img);
	// Each pass runs one image and owns one reference to it, taken above for the first and
	// inherited from the replacement field for later ones. Looping keeps a long chain from nesting
	// calls. Only the last image's result is returned.
	for (;;) {
		uri* saved_cwuri = uri_get(cwuri);
		if (img->uri)
			cwuri_set(img->uri);
		image* saved_current = current_image;
		current_image = img;

		int rc;
		image* replacement = nullptr;
		if (!image_executable(img)) {
			rc = ERR(ENOEXEC);
		} else {
			rc = img->type->exec(img);
			// Taken over, so that a later run of this image does
			// not run it again.
			replacement = img->replacement;
			img->replacement = nullptr;
		}
		if (img->flags & IMAGE_AUTOFREE)
			image_delist(img);

		// Undone before any replacement starts, so that it sees the original cwuri and not its
		// predecessor's. The reference in saved_cwuri passes back to cwuri.
		current_image = saved_current;
		uri_put(cwuri);
		cwuri = saved_cwuri;
		image_put(img);
		if (!replacement)
			return rc;
		img = replacement;
	}
}

int image_queue_replacement(image* img) {
	if (!current_image)
		return ERR(ENOTTY);
	if (!image_executable(img))
		return ERR(ENOEXEC);
	// A second call during the same run displaces the image queued earlier.
	image_put(current_image->replacement);
	current_image->replacement = image_get(img);
	return 0;
}

int image_mark_selected(image* img) {
	// Clears the old selection before the check, so a refused image leaves nothing selected.
	for_each_image(other)
		other->flags &= ~IMAGE_SELECTED;
	if (!image_executable(img))
		return ERR(ENOEXEC);
	img->flags |= IMAGE_SELECTED;
	return 0;
}

image* image_selected() {
	for_each_image(img) {
		if (img->flags & IMAGE_SELECTED)
			return img;
	}
	return nullptr;
}

image* image_from_memory(const char* name, const void* data, uint64_t length) {
	image* img = image_create(nullptr);
	if (!img)
		return nullptr;
	int rc = image_rename(img, name);
	if (rc == 0)
		rc = image_fill(img, data, length);
	if (rc == 0)
		rc = image_enlist(img);
	// Drops the creation reference on both paths: after success the list keeps the image alive,
	// after failure this destroys it.
	image_put(img);
	return rc == 0 ? img : nullptr;
}

} // namespace nimb

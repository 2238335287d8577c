// Acquiring images for the image commands: by name from the image list,
// or by downloading a URI in the foreground.
#include "core/downloader.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/job.h"
#include "core/strerror.h"
#include "core/uri.h"
#include "shell/image_commands.h"

namespace nimb {

FILE_NUMBER(FILENO_image_acquire);

namespace {

// What the progress line shows: the URI without its credentials, query and
// fragment, so that nothing secret reaches the screen.
char* uri_display_text(const uri* u) {
	uri* shown = uri_copy(u);
	if (!shown)
		return nullptr;
	shown->user = nullptr;
	shown->password = nullptr;
	shown->equery = nullptr;
	shown->efragment = nullptr;
	char* text = uri_format_alloc(shown);
	uri_put(shown);
	return text;
}

} // namespace

int image_download(uri* u, uint64_t timeout, image** img) {
	char* text = uri_display_text(u);
	if (!text)
		return ERR(ENOMEM);
	int rc = ERR(ENOMEM);
	uri* resolved = uri_resolve(cwuri, u);
	image* fetched = resolved ? image_create(resolved) : nullptr;
	if (fetched) {
		rc = downloader_start(&foreground_job, fetched);
		if (rc != 0) {
			printf("Could not start download: %s\n", strerror(rc));
		} else {
			rc = foreground_job_wait(text, timeout);
			if (rc == 0) {
				rc = image_enlist(fetched);
				if (rc != 0)
					printf("Could not register image: %s\n", strerror(rc));
			}
		}
		if (rc == 0)
			*img = fetched;
	}
	image_put(fetched);
	uri_put(resolved);
	free(text);
	return rc;
}

int image_acquire_uri(const char* text, uint64_t timeout, image** img) {
	uri* u = uri_parse(text);
	if (!u)
		return ERR(ENOMEM);
	int rc = image_download(u, timeout, img);
	uri_put(u);
	return rc;
}

int image_acquire(const char* name_or_uri, uint64_t timeout, image** img) {
	if (image* found = image_lookup(name_or_uri)) {
		*img = found;
		return 0;
	}
	return image_acquire_uri(name_or_uri, timeout, img);
}

} // namespace nimb

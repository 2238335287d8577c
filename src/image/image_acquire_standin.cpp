// Stand-in for the image commands' acquire routine (see the header).
#include "image/image_acquire_standin.h"

#include "core/downloader.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/image.h"
#include "core/job.h"
#include "core/strerror.h"
#include "core/uri.h"

namespace nimb {

FILE_ERRFILE(ERRFILE_image_acquire_standin);

int image_acquire(const char* name, uint64_t timeout, image** img) {
	image* found = image_lookup(name);
	if (found) {
		*img = found;
		return 0;
	}
	uri* parsed = uri_parse(name);
	if (!parsed)
		return ERR(ENOMEM);
	uri* resolved = uri_resolve(cwuri, parsed);
	uri_put(parsed);
	if (!resolved)
		return ERR(ENOMEM);
	image* fetched = image_create(resolved);
	uri_put(resolved);
	if (!fetched)
		return ERR(ENOMEM);
	int rc = downloader_start(&foreground_job, fetched);
	if (rc != 0)
		printf("Could not start download: %s\n", strerror(rc));
	// The image's name, never the URI text, which may carry a password.
	if (rc == 0)
		rc = foreground_job_wait(fetched->name, timeout);
	if (rc == 0)
		rc = image_enlist(fetched);
	if (rc == 0)
		*img = fetched;
	image_put(fetched);
	return rc;
}

} // namespace nimb

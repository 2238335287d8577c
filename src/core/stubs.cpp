// Stand-ins for routines whose components are not part of this build yet.
// Each keeps the caller's contract so that start-up and shut-down run in
// their real order.
#include "core/errno.h"
#include "core/image.h"
#include "core/init.h"

namespace nimb {

FILE_ERRFILE(ERRFILE_stubs);

// Stands for the boot policy: it runs the first registered image, as the
// real one does; with nothing to boot from it fails as the real one does
// when no network device gets configured.
int boot_policy_run(net_device*) {
	image* first = list_first_entry(&images, image, list);
	if (!first)
		return ERR(ENODEV);
	return image_run(first);
}

} // namespace nimb

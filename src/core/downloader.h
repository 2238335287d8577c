// The downloader: fills an image from its URI through the opener of the
// URI's scheme, and reports progress to a job.
#pragma once

#include "core/interface.h"

namespace nimb {

struct image;

// Plugs a new downloader to job; the job's close ends the download with
// its status.  The image's length is then what arrived, even on failure.
int downloader_start(object_interface* job, image* img);

} // namespace nimb

// Image files named on nimb-host's command line.
#pragma once

namespace nimb {

// Reads the file now; it is registered as an image, named after the
// file, when the system registers its own images at start-up.  False,
// with a message on standard error, when it cannot be read.
bool host_image_add(const char* path);

} // namespace nimb

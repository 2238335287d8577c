// Test hook of the host's noise source: scripted samples in place of the
// kernel's, so that the generator's outputs and health tests can be
// checked.  A null script returns to the kernel source.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nimb {

// Samples are served from the script in order; past its end sampling fails
// with EIO.  The script must outlive its use.
void host_noise_inject(const uint8_t* samples, size_t count);
// Scripted samples served since the last injection.
size_t host_noise_consumed();
// True while the source is started and not yet stopped.
bool host_noise_running();

} // namespace nimb

// Stands in for the firmware noise source until the UEFI entropy support
// joins the build: the source reports itself unsupported, so the random bit
// generator stays uninstantiated and its users fall back or fail cleanly.
#include "core/entropy.h"
#include "core/errno.h"

namespace nimb {

FILE_ERRFILE(ERRFILE_efi_noise_standin);

int noise_start() { return ERR(ENOTSUP); }

int noise_sample(uint8_t*) { return ERR(ENOTSUP); }

void noise_stop() {}

} // namespace nimb

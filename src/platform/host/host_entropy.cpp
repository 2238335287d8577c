// The host platform's noise source: the kernel's random source, behind the
// same interface as the firmware's.
#include <fcntl.h>
#include <unistd.h>

#include "core/entropy.h"
#include "core/errno.h"

namespace nimb {

FILE_ERRFILE(ERRFILE_host_platform);

namespace {
constinit int random_fd = -1;
}

int noise_start() {
	random_fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
	return random_fd < 0 ? ERR(ENODEV) : 0;
}

int noise_sample(uint8_t* sample) {
	if (random_fd < 0 || ::read(random_fd, sample, 1) != 1)
		return ERR(EIO);
	return 0;
}

void noise_stop() {
	if (random_fd >= 0)
		::close(random_fd);
	random_fd = -1;
}

} // namespace nimb

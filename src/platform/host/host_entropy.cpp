// The host platform's noise source: the kernel's random source, behind the
// same interface as the firmware's, or a test's scripted samples.
#include <fcntl.h>
#include <unistd.h>

#include "core/entropy.h"
#include "core/errno.h"
#include "platform/host/host_noise.h"

namespace nimb {

FILE_NUMBER(FILENO_host_platform);

namespace {
constinit int random_fd = -1;
constinit bool running;
constinit const uint8_t* script;
constinit size_t script_count;
constinit size_t script_used;
}

void host_noise_inject(const uint8_t* samples, size_t count) {
	script = samples;
	script_count = samples ? count : 0;
	script_used = 0;
}

size_t host_noise_consumed() { return script_used; }

bool host_noise_running() { return running; }

int noise_start() {
	if (!script) {
		random_fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
		if (random_fd < 0)
			return ERR(ENODEV);
	}
	running = true;
	return 0;
}

int noise_sample(uint8_t* sample) {
	if (script) {
		if (!running || script_used >= script_count)
			return ERR(EIO);
		*sample = script[script_used++];
		return 0;
	}
	if (random_fd < 0 || ::read(random_fd, sample, 1) != 1)
		return ERR(EIO);
	return 0;
}

void noise_stop() {
	if (random_fd >= 0)
		::close(random_fd);
	random_fd = -1;
	running = false;
}

} // namespace nimb

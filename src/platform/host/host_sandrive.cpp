// The host's SAN drives: none can be attached, described or booted.
#include "core/errno.h"
#include "core/sandrive.h"
#include "platform/host/host_sandrive.h"

namespace nimb {

FILE_NUMBER(FILENO_host_sandrive);

constinit const host_sandrive_hooks* host_sandrive_hooks_active = nullptr;

int sandrive_attach(unsigned int drive, uri** uris, unsigned int count, unsigned int flags) {
	if (host_sandrive_hooks_active)
		return host_sandrive_hooks_active->attach(drive, uris, count, flags);
	if (!count)
		return ERR(ENOTTY);
	return ERR(ENOTSUP);
}

void sandrive_detach(unsigned int drive) {
	if (host_sandrive_hooks_active)
		host_sandrive_hooks_active->detach(drive);
}

// Nothing is ever attached: nothing to describe.
int sandrive_describe() { return host_sandrive_hooks_active ? host_sandrive_hooks_active->describe() : 0; }

int sandrive_boot(unsigned int drive, const char* filename) {
	if (host_sandrive_hooks_active)
		return host_sandrive_hooks_active->boot(drive, filename);
	return ERR(ENOTSUP);
}

} // namespace nimb

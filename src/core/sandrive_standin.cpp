// Stand-in for the SAN drives: nothing can be attached or booted yet.
#include "core/sandrive_standin.h"

#include "core/errno.h"

namespace nimb {

FILE_NUMBER(FILENO_sandrive_standin);

constinit const sandrive_standin_hooks* sandrive_hooks = nullptr;

int efi_sandrive_attach(unsigned int drive, uri** uris, unsigned int count, unsigned int flags) {
	if (sandrive_hooks)
		return sandrive_hooks->attach(drive, uris, count, flags);
	if (!count)
		return ERR(ENOTTY);
	return ERR(ENOTSUP);
}

void efi_sandrive_detach(unsigned int drive) {
	if (sandrive_hooks)
		sandrive_hooks->detach(drive);
}

// No drive is ever attached: nothing to describe.
int efi_sandrive_describe() { return sandrive_hooks ? sandrive_hooks->describe() : 0; }

int efi_sandrive_boot(unsigned int drive, const char* filename) {
	if (sandrive_hooks)
		return sandrive_hooks->boot(drive, filename);
	return ERR(ENOTSUP);
}

} // namespace nimb

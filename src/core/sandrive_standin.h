// Stand-in for the firmware SAN drives (attach, describe, boot, detach),
// until SAN block devices are published to the firmware.
// The boot policy and the SAN commands call these; without a SAN layer
// every attach and boot fails with ENOTSUP.
#pragma once

#include <stdint.h>

namespace nimb {

struct uri;

// The drive number attached, or an error.
int efi_sandrive_attach(unsigned int drive, uri** uris, unsigned int count, unsigned int flags);
void efi_sandrive_detach(unsigned int drive);
int efi_sandrive_describe();
// The status of the started image, or an error.
int efi_sandrive_boot(unsigned int drive, const char* filename);

// Tests put a recording drive here; none means the stand-in's own answers.
struct sandrive_standin_hooks {
	int (*attach)(unsigned int drive, uri** uris, unsigned int count, unsigned int flags);
	void (*detach)(unsigned int drive);
	int (*describe)();
	int (*boot)(unsigned int drive, const char* filename);
};
extern const sandrive_standin_hooks* sandrive_hooks;

} // namespace nimb

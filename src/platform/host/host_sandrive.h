// SAN drives on the host: there is no firmware to hand a disk to, so
// attaching and booting are not supported; unit tests put a recording
// drive in their place.
#pragma once

namespace nimb {

struct uri;

struct host_sandrive_hooks {
	int (*attach)(unsigned int drive, uri** uris, unsigned int count, unsigned int flags);
	void (*detach)(unsigned int drive);
	int (*describe)();
	int (*boot)(unsigned int drive, const char* filename);
};
// When set, the SAN drive routines call these.
extern const host_sandrive_hooks* host_sandrive_hooks_active;

} // namespace nimb

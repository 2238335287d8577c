// SAN drives handed to the platform's firmware: attach a SAN disk as a
// firmware disk, describe every attached disk to the operating system,
// boot from one, detach it.  The platform's routines under their
// system-wide names (UEFI: Block I/O devices; the host has no firmware to
// hand a disk to).
#pragma once

namespace nimb {

struct uri;

// The drive number attached, or an error (ENOTTY without a URI).
int sandrive_attach(unsigned int drive, uri** uris, unsigned int count, unsigned int flags);
void sandrive_detach(unsigned int drive);
int sandrive_describe();
// The status of the started image, or an error.
int sandrive_boot(unsigned int drive, const char* filename);

} // namespace nimb

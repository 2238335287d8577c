// Stand-in for the lookup of the network devices we publish to the
// firmware, until they are part of this build: no handle is ours yet.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

// True when the handle is one of our own published network devices, which
// our drivers must never take.
bool efi_snp_is_published(efi_handle handle);

} // namespace nimb

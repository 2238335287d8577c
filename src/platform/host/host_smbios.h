// The host's SMBIOS table: none, unless a test gives one.  The host's own
// firmware tables are never read.
#pragma once

#include "core/smbios.h"

namespace nimb {

// The table lies at data (kept by the caller) with the given structure
// count (0: unknown) and version; none puts the firmware back to offering
// no table.
void host_smbios_set(const void* data, size_t len, uint32_t count, uint16_t version);
void host_smbios_clear();

} // namespace nimb

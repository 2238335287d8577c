// Where the firmware's SMBIOS structure table lies.
#pragma once

#include "core/smbios.h"

namespace nimb {

// The entry points from the configuration tables, or none.
extern void* efi_smbios3_entry;
extern void* efi_smbios_entry;

// 0 or ENODEV.
int efi_smbios_locate(smbios_table* table);

} // namespace nimb

// Where the firmware's SMBIOS structure table lies.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct smbios_table {
	uint64_t address;
	uint64_t length;
	uint32_t count; // 0 when unknown
	uint16_t version; // major << 8 | minor
};

// The entry points from the configuration tables, or none.
extern void* efi_smbios3_entry;
extern void* efi_smbios_entry;

// 0 or ENODEV.
int efi_smbios_locate(smbios_table* table);

} // namespace nimb

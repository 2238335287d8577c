// The firmware's SMBIOS structure table: finding a structure by type and
// instance, and reading its formatted area and strings.  Every read stays
// inside the table's stated length.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct smbios_table {
	uint64_t address;
	uint64_t length;
	uint32_t count; // 0 when unknown
	uint16_t version; // major << 8 | minor
};

// The platform's locator: 0 or ENODEV when the firmware offers no table.
int smbios_locate(smbios_table* table);

struct smbios_header {
	uint8_t type;
	uint8_t length; // of the formatted area, header included
	uint16_t handle;
} NIMB_PACKED;
static_assert(sizeof(smbios_header) == 4);

inline constexpr uint8_t SMBIOS_TYPE_END = 127;

struct smbios_structure {
	smbios_header header;
	// From the table's start.
	size_t offset;
	// The strings up to and including the first of the two zero bytes.
	size_t strings_len;
};

// 0, ENOENT, or the locator's error.
int smbios_find_structure(uint8_t type, unsigned int instance, smbios_structure* structure);
// Copies the smaller of the formatted area and len.
int smbios_read_structure(const smbios_structure* structure, void* data, size_t len);
// String index (from 1): its full length, or ENOENT.
int smbios_read_string(const smbios_structure* structure, unsigned int index, void* data, size_t len);
// major << 8 | minor, or the locator's error.
int smbios_get_version();

// Forgets the located table, so that the next use locates it afresh (for
// tests that change what the firmware offers).
void smbios_forget();

} // namespace nimb

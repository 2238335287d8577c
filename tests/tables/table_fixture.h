// A table with entries from three files, shared by the host unit test and
// the UEFI test image, to prove that both linkers keep every entry and
// sort them by key across files.
#pragma once

#include "core/table.h"

namespace nimb {

struct fixture_entry {
	uint32_t order;
	uint32_t file;
	const char* name;
};
TABLE_DECLARE(fixture_entry, table_fixture);

// The orders the entries must come out in; 0 ends the list.
inline constexpr uint32_t table_fixture_expected[] = { 5, 10, 15, 20, 30, 40, 40, 42, 50, 60, 0 };

// Returns 0 when the table is complete and in order, else the 1-based
// position of the first wrong entry.
int table_fixture_check();

} // namespace nimb

#include "table_fixture.h"

namespace nimb {

TABLE_DEFINE(table_fixture);

// Nothing refers to these by name: they must survive garbage collection.
TABLE_ENTRY(table_fixture, 30) fixture_entry a30 = { 30, 1, "a30" };
TABLE_ENTRY(table_fixture, 10) fixture_entry a10 = { 10, 1, "a10" };
TABLE_ENTRY(table_fixture, 60) fixture_entry a60 = { 60, 1, "a60" };
// Two identical entries: identical-data folding must not merge them.
TABLE_ENTRY(table_fixture, 40) fixture_entry a40[] = { { 40, 1, "same" } };
TABLE_ENTRY(table_fixture, 41) fixture_entry a41[] = { { 40, 1, "same" } };

int table_fixture_check() {
	size_t i = 0;
	for_each_table_entry(entry, table_fixture) {
		if (table_fixture_expected[i] == 0 || entry->order != table_fixture_expected[i])
			return static_cast<int>(i + 1);
		i++;
	}
	if (table_fixture_expected[i] != 0)
		return static_cast<int>(i + 1);
	return 0;
}

} // namespace nimb

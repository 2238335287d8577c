// Link-time tables: entries from several files, none referenced by name,
// come out complete and sorted by key.
#include <gtest/gtest.h>

#include "core/init.h"
#include "table_fixture.h"

using namespace nimb;

TEST(tables, entries_from_several_files_come_out_in_key_order) {
	EXPECT_EQ(table_fixture_check(), 0);
	EXPECT_EQ(table_count(table_fixture), 10u);
	// Identical entries are not folded into one.
	const fixture_entry* e = table_start(table_fixture);
	EXPECT_NE(&e[5], &e[6]);
	EXPECT_STREQ(e[5].name, "same");
	EXPECT_STREQ(e[6].name, "same");
}

TEST(tables, empty_table_walks_nothing) {
	size_t n = 0;
	for_each_table_entry(entry, quiescers) {
		(void)entry;
		n++;
	}
	EXPECT_EQ(n, table_count(quiescers));
}

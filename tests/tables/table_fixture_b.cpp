/*
 * Adds the entries keyed 20, 05 and 50, declared out of key order.
 */
#include "table_fixture.h"

namespace nimb {

TABLE_ENTRY(table_fixture, 20) fixture_entry b20 = { 20, 2, "b20" };
// Two digits keep this key ahead of 10 even when keys sort as text.
TABLE_ENTRY(table_fixture, 05) fixture_entry b05 = { 5, 2, "b05" };
TABLE_ENTRY(table_fixture, 50) fixture_entry b50 = { 50, 2, "b50" };

} // namespace nimb

/*
 * Adds keys 15 and 42, which sort between other files' entries.
 */
#include "table_fixture.h"

namespace nimb {

TABLE_ENTRY(table_fixture, 15) fixture_entry c15 = { 15, 3, "c15" };
TABLE_ENTRY(table_fixture, 42) fixture_entry c42 = { 42, 3, "c42" };

} // namespace nimb

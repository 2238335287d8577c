// Link-time tables: contiguous, ordered arrays of fixed-size entries that
// the linker gathers from many files.
//
// An entry lives in a section named after its table and a two-digit order
// key.  COFF sorts grouped ".tbl$<table>$<key>" sections by name; on ELF the
// linker script fragment cmake/tables.ld keeps and sorts ".tbl.<table>.<key>".
// Keys 00 and 99 hold the zero-length start and end markers.
#pragma once

#include "core/compiler.h"
#include "core/util.h"

#if defined(NIMB_COFF)
#define NIMB_TABLE_SECTION(table, key) ".tbl$" #table "$" NIMB_STRINGIFY(key)
#else
#define NIMB_TABLE_SECTION(table, key) ".tbl." #table "." NIMB_STRINGIFY(key)
#endif

#define NIMB_TABLE_ATTRIBUTES(table, key) \
	__attribute__((used, section(NIMB_TABLE_SECTION(table, key)), aligned(8))) NIMB_NO_ASAN

// In the header that owns the table.  Entry sizes are a multiple of the
// section alignment, so the linker leaves no gap between two entries.
#define TABLE_DECLARE(type, table)                                                  \
	static_assert(sizeof(type) % 8 == 0, "table entries must be 8-byte multiples"); \
	using table##_entry_type = type;                                                \
	extern const type table##_table_start[];                                        \
	extern const type table##_table_end[]

// In exactly one source file of the table's owner.
#define TABLE_DEFINE(table)                                                               \
	NIMB_TABLE_ATTRIBUTES(table, 00) constinit const table##_entry_type table##_table_start[0] = {}; \
	NIMB_TABLE_ATTRIBUTES(table, 99) constinit const table##_entry_type table##_table_end[0] = {}

// An entry: TABLE_ENTRY(init_steps, INIT_HEAP) init_step heap_init_step = { ... };
#define TABLE_ENTRY(table, key) static NIMB_TABLE_ATTRIBUTES(table, key) constinit const

#define table_start(table) (::nimb::launder_pointer(&table##_table_start[0]))
#define table_end(table) (::nimb::launder_pointer(&table##_table_end[0]))
#define table_count(table) (static_cast<size_t>(table_end(table) - table_start(table)))

#define for_each_table_entry(entry, table) \
	for (const table##_entry_type* entry = table_start(table); entry < table_end(table); entry++)

#define for_each_table_entry_reverse(entry, table) \
	for (const table##_entry_type* entry = table_end(table); entry != table_start(table) && (--entry, true);)

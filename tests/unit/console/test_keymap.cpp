// Keyboard maps: the table, the rows that tell the layouts apart, and the
// translation with its modifier flags.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/errno.h"
#include "core/keymap.h"

using namespace nimb;

namespace {

using pair_map = std::map<int, int>;

// Copies entries until one with a zero `from`, which ends every list and is itself not copied. An
// empty list is therefore a lone terminator, not a null pointer.
pair_map pairs_of(const keymap_pair* pairs) {
	pair_map out;
	for (; pairs->from; pairs++)
		out.emplace(pairs->from, pairs->to);
	return out;
}

// Counts the entries ahead of the zero `from`, so a list holding just its terminator counts as 0.
size_t count_of(const keymap_pair* pairs) {
	size_t n = 0;
	while (pairs[n].from)
		n++;
	return n;
}

const keyboard_map& map_named(const char* name) {
	const keyboard_map* map = keyboard_map_find(name);
	EXPECT_NE(map, nullptr) << name;
	return *map;
}

class keymap_test : public ::testing::Test {
protected:
	// The selected map is global and outlives a test, so each test hands back the default. The
	// check of the default in `find_takes_the_exact_name_only` depends on this.
	void TearDown() override { keyboard_map_select(nullptr); }
};

} // namespace

// Basic and AltGr pair counts that each layout's list stays within.
TEST_F(keymap_test, table_holds_the_thirty_layouts_in_order_within_their_counts) {
	// Each row is a name, the most basic pairs and the most AltGr pairs. The two numbers are upper
	// bounds, so a shorter list passes; the exact counts for "us", "ro" and "uk" are checked after
	// the loop.
	const std::vector<std::tuple<std::string, size_t, size_t>> layouts = {
		{ "us", 0, 0 },   { "al", 20, 10 }, { "by", 2, 0 },  { "cf", 13, 11 },       { "cz", 33, 35 },
		{ "de", 28, 18 }, { "dk", 20, 19 }, { "es", 20, 29 }, { "et", 18, 13 },      { "fi", 18, 14 },
		{ "fr", 48, 20 }, { "gr", 2, 0 },   { "hu", 20, 43 }, { "il", 14, 6 },       { "it", 20, 21 },
		{ "lt", 0, 5 },   { "mk", 2, 0 },   { "mt", 5, 10 },  { "nl", 26, 4 },       { "no-latin1", 22, 13 },
		{ "no", 22, 16 }, { "pl", 2, 0 },   { "pt", 23, 11 }, { "ro", 0, 0 },        { "ru", 3, 0 },
		{ "se", 20, 16 }, { "sg", 28, 13 }, { "sr-latin", 2, 0 }, { "ua", 2, 0 },    { "uk", 4, 0 },
	};
	// Must stop the test on a mismatch: the loop below indexes `layouts` by table position and
	// would run past its end if the table were longer.
	ASSERT_EQ(table_count(keyboard_maps), layouts.size());
	size_t i = 0;
	for_each_table_entry(map, keyboard_maps) {
		auto& [name, basic, altgr] = layouts[i++];
		EXPECT_EQ(map->name, name);
		EXPECT_LE(count_of(map->basic), basic) << name;
		EXPECT_LE(count_of(map->altgr), altgr) << name;
		// Duplicates are looked for within one list at a time, as the same key may have both a
		// basic and an AltGr pair.
		for (const keymap_pair* list : { map->basic, map->altgr }) {
			std::set<int> froms;
			for (const keymap_pair* p = list; p->from; p++) {
				EXPECT_TRUE(froms.insert(p->from).second) << name << ": a second pair for " << int(p->from);
				EXPECT_LT(p->to, 0x80) << name << ": only 7-bit characters come out";
				// A key without a pair comes out unchanged, so a pair that maps a key to itself
				// would have no effect.
				EXPECT_NE(p->from, p->to) << name;
			}
		}
	}
	EXPECT_EQ(count_of(map_named("us").basic) + count_of(map_named("us").altgr), 0u);
	EXPECT_EQ(count_of(map_named("ro").basic) + count_of(map_named("ro").altgr), 0u);
	EXPECT_EQ(count_of(map_named("uk").basic), 4u);
}

TEST_F(keymap_test, telling_rows_of_uk_and_de) {
	// Compares the whole list, so an extra pair fails as well as a missing one. For "de" only
	// chosen rows are checked.
	EXPECT_EQ(pairs_of(map_named("uk").basic), (pair_map{ { '"', '@' }, { '@', '"' }, { '\\', '#' }, { '|', '~' } }));

	pair_map de = pairs_of(map_named("de").basic);
	// 0x19 and 0x1a are Ctrl-Y and Ctrl-Z ('y' & 0x1f is 0x19), so control characters swap along
	// with their letters.
	const std::vector<std::pair<int, int>> de_rows = {
		{ 'y', 'z' }, { 'z', 'y' }, { 'Y', 'Z' }, { 'Z', 'Y' }, { 0x19, 0x1a }, { 0x1a, 0x19 },
		{ '/', '-' }, { '<', ';' }, { '?', '_' },
	};
	for (auto [from, to] : de_rows) {
		// Checked before the lookup because `operator[]` would insert a missing key with the value
		// 0.
		ASSERT_TRUE(de.count(from)) << from;
		EXPECT_EQ(de[from], to) << from;
	}
	pair_map de_altgr = pairs_of(map_named("de").altgr);
	EXPECT_EQ(de_altgr['q'], '@');
	EXPECT_EQ(de_altgr['7'], '{');
}

TEST_F(keymap_test, find_takes_the_exact_name_only) {
	EXPECT_EQ(keyboard_map_find("DE"), nullptr);
	EXPECT_EQ(keyboard_map_find("d"), nullptr);
	EXPECT_EQ(keyboard_map_find(""), nullptr);
	// "no-latin1" stands ahead of "no" in the table, so a search that compared only the length of
	// the wanted name would return the wrong one here.
	EXPECT_NE(keyboard_map_find("no"), keyboard_map_find("no-latin1"));
	EXPECT_STREQ(keyboard_map_find("no")->name, "no");
	EXPECT_EQ(keyboard_map_selected(), table_start(keyboard_maps)) << "\"us\" is the default";
}

TEST_F(keymap_test, translate_applies_map_ctrl_caps_and_altgr) {
	struct {
		const char* map;
		// The character in the low byte, with the modifier flags or-ed on top. 0xdc and 0xfc are
		// '\\' and '|' with bit 0x80 set, which keeps that extra key apart from the ordinary one:
		// under "uk" a plain '\\' gives '#', but 0xdc gives '\\'.
		int key;
		// Ctrl acts on the mapped character, not on the key: under "de", 'y' becomes 'z' (0x7a)
		// and then 0x7a & 0x1f = 26; under "fr", ';' becomes 'm' (0x6d) and then 0x0d.
		int expected;
	} cases[] = {
		{ "us", 'y', 'y' },
		{ "us", 'a' | key_mod_ctrl, 1 },
		{ "us", 'a' | key_mod_caps, 'A' },
		{ "us", 'A' | key_mod_caps, 'a' },           // Shift with caps lock
		{ "us", 'A' | key_mod_caps | key_mod_caps_undo, 'A' }, // the firmware applied it already
		{ "us", '1' | key_mod_caps, '1' },           // caps lock leaves digits alone
		{ "us", 0xdc, '\\' },                        // the key next to the left shift
		{ "us", 0xfc, '|' },
		{ "de", 'y', 'z' },
		{ "de", 'Z', 'Y' },
		{ "de", 'y' | key_mod_ctrl, 26 },
		{ "de", 0x19, 0x1a },                        // Ctrl folded in by the firmware
		{ "de", 'y' | key_mod_caps, 'Z' },
		{ "de", 'Y' | key_mod_caps | key_mod_caps_undo, 'Z' },
		{ "de", 'q' | key_mod_altgr, '@' },
		{ "de", '7' | key_mod_altgr, '{' },
		{ "de", 'y' | key_mod_altgr, 'y' },          // AltGr consults its own pairs only
		{ "de", '/', '-' },
		{ "de", 0xdc, '<' },
		{ "de", 0xfc, '>' },
		{ "fr", 'q', 'a' },
		{ "fr", 'q' | key_mod_ctrl, 1 },
		{ "fr", ';' | key_mod_ctrl, 0x0d },          // the m key of the layout
		{ "fr", '1', '&' },
		{ "uk", '"', '@' },
		{ "uk", '\\', '#' },
		{ "uk", 0xdc, '\\' },
	};
	for (auto& c : cases) {
		keyboard_map_select(keyboard_map_find(c.map));
		EXPECT_EQ(keyboard_map_translate(c.key), c.expected) << c.map << " key 0x" << std::hex << c.key;
	}
}

TEST_F(keymap_test, the_keymap_setting_selects_keeps_or_restores) {
	EXPECT_EQ(keymap_apply_setting("de"), 0);
	EXPECT_EQ(keyboard_map_translate('y'), 'z');

	// Starts from "de" rather than the default, so that keeping the current map can be told from
	// falling back to "us".
	EXPECT_EQ(keymap_apply_setting("klingon"), make_error(POSIX_ENOENT, FILENO_keymap));
	EXPECT_STREQ(keyboard_map_selected()->name, "de") << "an unknown name keeps the current map";
	EXPECT_EQ(keyboard_map_translate('y'), 'z');

	// A null value stands for an absent setting and brings back the default, unlike an unknown
	// name.
	EXPECT_EQ(keymap_apply_setting(nullptr), 0);
	EXPECT_STREQ(keyboard_map_selected()->name, "us");
	EXPECT_EQ(keyboard_map_translate('y'), 'y');
}

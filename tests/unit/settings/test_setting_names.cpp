// Setting names (blocks part, numeric tags, type suffix) and the expansion
// of ${...} references.
#include <string>
#include <vector>

#include "settings_fixture.h"

using namespace nimb;
using settings_test::owned_block;

namespace {

// Exercises the two text paths of the settings code: splitting a name into block, tag and type,
// and replacing ${...} references in a string. The parser cuts the text it is given by writing
// terminators into it, so the tests hand it a writable std::string that outlives the use of the
// parsed name. Blocks are registered under the root for a test and have to be unregistered before
// it returns, because the fixture's teardown counts the root's children. Values stored in the root
// itself are cleared by that teardown.
class setting_names : public settings_test::fixture {};

TEST_F(setting_names, numeric_and_predefined_names) {
	struct name_case {
		const char* name;
		uint64_t tag;
		const char* resolved_name;
		const setting_type* type;
	};
	// Each part of a dotted number adds eight bits: 175.1 is 0xaf << 8 | 1 = 0xaf01, and 1.8.16 is
	// 0x10810. The parts are not cut to a byte, so 300.1 gives 0x12c01. A part with trailing
	// letters makes the whole text a plain name with tag 0. 1.8.16 keeps its own text as its name
	// here because "uuid" has that tag only in the SMBIOS scope, which the root does not select.
	const name_case cases[] = {
		// Encapsulated options: the predefined entry with that tag takes over.
		{ "175.1", 0xaf01, "priority", &setting_type_int8 },
		{ "175.2", 0xaf02, "ip", &setting_type_ipv4 },
		{ "ip", 0xaf02, "ip", &setting_type_ipv4 },
		{ "1.8.16", 0x10810, "1.8.16", nullptr },
		{ "0x10.5", 0x1005, "0x10.5", nullptr },
		{ "12", 12, "hostname", &setting_type_string },
		{ "12abc", 0, "12abc", nullptr },
		{ "1.2x", 0, "1.2x", nullptr },
		{ "nothing-known", 0, "nothing-known", nullptr },
		{ "ip:hex", 0xaf02, "ip", &setting_type_hex },
		{ "300.1", (300 << 8) | 1, "300.1", nullptr },
	};
	for (const auto& c : cases) {
		std::string text(c.name);
		settings_block* block = nullptr;
		setting s;
		ASSERT_EQ(setting_name_parse(text.data(), settings_find_child, &block, &s), 0) << c.name;
		EXPECT_EQ(block, settings_root()) << c.name;
		EXPECT_EQ(s.tag, c.tag) << c.name;
		EXPECT_STREQ(s.name, c.resolved_name) << c.name;
		// Types are compared by address. A suffix wins over the predefined type, so "ip:hex" gives
		// hex and not ipv4.
		EXPECT_EQ(s.type, c.type) << c.name;
	}
}

TEST_F(setting_names, failures_restore_the_name) {
	std::string text = "nosuch/ip";
	settings_block* block;
	setting s;
	EXPECT_TRUE(error_is(setting_name_parse(text.data(), settings_find_child, &block, &s), POSIX_ENODEV));
	EXPECT_EQ(text, std::string("nosuch/ip")) << "the \"/\" was not put back";

	text = "blk/ip:nosuchtype";
	owned_block blk;
	ASSERT_EQ(settings_block_register(blk.block(), nullptr, "blk"), 0);
	// The block has to exist here, or the parse would already stop at "blk" with ENODEV and never
	// reach the type.
	EXPECT_TRUE(error_is(setting_name_parse(text.data(), settings_find_child, &block, &s), POSIX_ENOTSUP));
	EXPECT_EQ(text, std::string("blk/ip:nosuchtype"));

	// Success leaves the terminators in place, the name pointing into it.
	text = "blk/ip:hex";
	ASSERT_EQ(setting_name_parse(text.data(), settings_find_child, &block, &s), 0);
	EXPECT_EQ(block, blk.block());
	EXPECT_EQ(text.compare(0, 3, "blk"), 0);
	// Index 3 is where the "/" stood. The std::string still has its full length, so the rest of
	// the name lies behind this zero.
	EXPECT_EQ(text[3], '\0');
	settings_block_unregister(blk.block());

	// Storing through a new dotted name creates the blocks.
	text = "new.block/hostname";
	ASSERT_EQ(setting_name_parse(text.data(), settings_autovivify_child, &block, &s), 0);
	EXPECT_EQ(settings_find_by_name("new.block"), block);
	// Dropping "new" has to release "new.block" with it: teardown compares the free heap bytes.
	settings_block_unregister(settings_find_by_name("new"));
}

TEST_F(setting_names, scope_of_the_block_selects_the_tagged_entry) {
	// "dns6" exists under three scopes: the block's default scope picks.
	stored_settings stored;
	stored_settings_init(&stored, nullptr);
	// Without this scope tag 23 would not select "dns6", whose other entries are 6 with no scope
	// and 8.25 for NDP.
	stored.settings.default_scope = &dhcpv6_scope;
	ASSERT_EQ(settings_block_register(&stored.settings, nullptr, "v6"), 0);

	std::string text = "v6/23";
	settings_block* block;
	setting s;
	ASSERT_EQ(setting_name_parse(text.data(), settings_find_child, &block, &s), 0);
	EXPECT_STREQ(s.name, "dns6");
	EXPECT_EQ(s.scope, &dhcpv6_scope);
	text = "v6/59";
	ASSERT_EQ(setting_name_parse(text.data(), settings_find_child, &block, &s), 0);
	EXPECT_STREQ(s.name, "filename");
	// The unscoped "filename" has tag 67, so 59 shows that the DHCPv6 entry was taken.
	EXPECT_EQ(s.tag, 59u);
	settings_block_unregister(&stored.settings);
}

TEST_F(setting_names, expansion_replaces_references_innermost_first) {
	owned_block blk;
	ASSERT_EQ(settings_block_register(blk.block(), nullptr, "blk"), 0);
	ASSERT_EQ(store_text("blk/mac", "00:11:22"), 0);
	ASSERT_EQ(store_text("selected", "blk"), 0);
	ASSERT_EQ(store_text("greeting", "hello ${selected}"), 0);

	struct expand_case {
		const char* text;
		const char* expanded;
	};
	// In "${${selected}/mac}" the inner reference goes first, giving "${blk/mac}", which then
	// resolves. In "$${selected}}" the first "$" has no brace after it and the reference ends at
	// the first "}", so both outer characters survive.
	const expand_case cases[] = {
		{ "plain", "plain" },
		{ "a${b", "a${b" },
		{ "a$b", "a$b" },
		{ "a}b", "a}b" },
		{ "${nosuch}", "" },
		{ "[${nosuch/ip}]", "[]" },
		{ "[${ip:nosuchtype}]", "[]" },
		{ "${blk/mac}", "00:11:22" },
		{ "${blk/mac:hexhyp}", "00-11-22" },
		{ "${${selected}/mac}", "00:11:22" },
		{ "<${selected}|${selected}>", "<blk|blk>" },
		// A value holding a reference is expanded in turn.
		{ "${greeting}!", "hello blk!" },
		{ "$${selected}}", "$blk}" },
	};
	for (const auto& c : cases) {
		char* expanded = settings_expand_string(c.text);
		ASSERT_NE(expanded, nullptr) << c.text;
		EXPECT_STREQ(expanded, c.expanded) << c.text;
		nimb::free(expanded);
	}
	settings_block_unregister(blk.block());
}

TEST_F(setting_names, self_reference_ends_with_an_error) {
	// Directly, through another setting, and growing on every round.
	ASSERT_EQ(store_text("loop", "${loop}"), 0);
	ASSERT_EQ(store_text("ping", "x${pong}"), 0);
	ASSERT_EQ(store_text("pong", "y${ping}"), 0);
	ASSERT_EQ(store_text("grow", "${grow}${grow}"), 0);
	for (const char* text : { "${loop}", "a ${ping} b", "${grow}" }) {
		// Taken anew for each text, so that a failed expansion has to give back its partial
		// results itself.
		size_t before = nimb::heap_free_bytes();
		EXPECT_EQ(settings_expand_string(text), nullptr) << text;
		EXPECT_EQ(nimb::heap_free_bytes(), before) << text;
	}

	// The limit leaves ordinary lines alone, however many references they
	// hold, and chains of references up to its depth.
	ASSERT_EQ(store_text("x", "1"), 0);
	std::string line, expected;
	for (unsigned int i = 0; i < 4 * SETTINGS_EXPAND_MAX; i++) {
		line += "${x}";
		expected += "1";
	}
	char* expanded = settings_expand_string(line.c_str());
	EXPECT_EQ(std::string(expanded), expected);
	nimb::free(expanded);

	std::vector<std::string> names;
	for (unsigned int i = 0; i <= SETTINGS_EXPAND_MAX + 1; i++)
		names.push_back("chain" + std::to_string(i));
	// Links chain0 to chain1 and so on up to the last name, which holds "end". Starting at chain1
	// takes SETTINGS_EXPAND_MAX + 1 replacements and still succeeds; chain0 needs one more.
	for (unsigned int i = 0; i <= SETTINGS_EXPAND_MAX; i++)
		ASSERT_EQ(store_text(names[i].c_str(), ("${" + names[i + 1] + "}").c_str()), 0);
	ASSERT_EQ(store_text(names.back().c_str(), "end"), 0);
	expanded = settings_expand_string("${chain1}");
	ASSERT_NE(expanded, nullptr);
	EXPECT_STREQ(expanded, "end");
	nimb::free(expanded);
	EXPECT_EQ(settings_expand_string("${chain0}"), nullptr) << "one link past the limit";
}

} // namespace

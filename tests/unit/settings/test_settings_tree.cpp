// The settings tree: fetch order and lengths, registration, replacement,
// priority order, applicators and block paths.
#include <cstdio>
#include <cstring>

#include "shell/exec.h"
#include "core/builtin_settings.h"
#include "core/string.h"
#include "settings_fixture.h"

using namespace nimb;
using settings_test::owned_block;

namespace {

// "errno" as "show" prints it: "0x0" until a command has failed.
std::string last_error_text() {
	// "%#x" of a 32-bit value takes at most ten characters, as in "0xffffffff", so 16 bytes leave
	// room for the terminator.
	char text[16];
	snprintf(text, sizeof(text), "%#x", nimb::command_last_error());
	// The "#" flag adds no prefix to zero: 0 comes out as "0" and 7 as "0x7". The bare "0" is
	// therefore rewritten to the form that "show" gives.
	return text[0] == '0' && text[1] == '\0' ? "0x0" : text;
}

int applicator_runs;
int count_applicator() {
	applicator_runs++;
	return 0;
}
// A table entry stays linked in for the whole test program, so the counter also moves in tests
// that never look at it. A test that counts runs sets applicator_runs to 0 first.
TABLE_ENTRY(settings_applicators, APPLICATOR_KEY_TEST) settings_applicator counting_applicator = { count_applicator };

class settings_tree : public settings_test::fixture {};

TEST_F(settings_tree, fetch_measures_then_fills_and_returns_full_length) {
	setting hostname = *setting_find_by_name("hostname");
	ASSERT_EQ(settings_store(nullptr, &hostname, "example", 7), 0);

	char buf[8];
	// The filler makes an overrun visible: a byte the fetch must not touch has to be 'x'
	// afterwards.
	std::memset(buf, 'x', sizeof(buf));
	// A null buffer of length 0 just measures: the result is the stored length, with nothing
	// copied.
	EXPECT_EQ(settings_fetch_raw(nullptr, &hostname, nullptr, 0), 7);
	EXPECT_EQ(settings_fetch_raw(nullptr, &hostname, buf, 3), 7);
	// Three bytes were allowed, so "exa" is copied and the fourth byte is still the filler.
	EXPECT_EQ(std::string(buf, 4), "exax") << "wrote past the given length";

	std::memset(buf, 'x', sizeof(buf));
	// The terminator counts towards the length given: 4 bytes hold "exa" and a zero, while the
	// result is still the full 7.
	EXPECT_EQ(settings_fetch_string(nullptr, &hostname, buf, 4), 7);
	EXPECT_STREQ(buf, "exa");
	// With length 0 there is no room even for the terminator, and the value is still measured.
	EXPECT_EQ(settings_fetch_string(nullptr, &hostname, buf, 0), 7);

	char* copy;
	EXPECT_EQ(settings_fetch_string_copy(nullptr, &hostname, &copy), 7);
	EXPECT_STREQ(copy, "example");
	// The copy belongs to the caller and comes from the nimb heap, so it goes back there rather
	// than through the standard free.
	nimb::free(copy);

	// Length 0 deletes; deleting what is absent is no error.
	EXPECT_EQ(settings_store(nullptr, &hostname, nullptr, 0), 0);
	EXPECT_EQ(settings_store(nullptr, &hostname, nullptr, 0), 0);
	// A deleted setting reports an error and not length 0, so absence can't be taken for an empty
	// value.
	EXPECT_TRUE(error_is(settings_fetch_raw(nullptr, &hostname, buf, sizeof(buf)), POSIX_ENOENT));
}

TEST_F(settings_tree, root_value_hides_every_other_block_including_builtin) {
	owned_block child;
	builtin_settings_init();
	ASSERT_EQ(settings_block_register(child.block(), nullptr, "child"), 0);
	ASSERT_EQ(store_text("child/hostname", "from-child"), 0);
	EXPECT_EQ(show("hostname"), "from-child");

	ASSERT_EQ(store_text("hostname", "from-root"), 0);
	settings_block* origin;
	setting fetched;
	char buf[16];
	setting hostname = named("hostname");
	// One call gives three answers: the length of "from-root", the block that held the value, and
	// the setting as it was resolved there.
	EXPECT_EQ(settings_fetch(nullptr, &hostname, &origin, &fetched, buf, sizeof(buf)), 9);
	EXPECT_EQ(origin, settings_root());
	EXPECT_EQ(fetched.type, &setting_type_string) << "a value without a type shows as a string";

	// The last error of whatever command ran before, in this process.
	EXPECT_EQ(show("errno"), last_error_text());
	ASSERT_EQ(store_text("errno", "7"), 0);
	// The 7 stored in the root now stands in front of the built-in value, although that block is
	// still registered.
	EXPECT_EQ(show("errno"), "0x7");

	settings_block_unregister(child.block());
	settings_block_unregister(&builtin_settings_block);
	// Unregistering gives back the tree's reference. A count of 0 with released still false means
	// the block remains held by this test and was not freed.
	EXPECT_EQ(child.refcnt.count, 0);
	EXPECT_FALSE(child.released);
}

TEST_F(settings_tree, block_without_fetch_is_not_searched_below) {
	// Value-initialised, so each operation pointer is null and the block can neither fetch nor
	// store.
	static constexpr settings_operations no_fetch = {};
	settings_block opaque;
	settings_init(&opaque, &no_fetch, nullptr, nullptr);
	owned_block below;
	ASSERT_EQ(settings_block_register(&opaque, nullptr, "opaque"), 0);
	ASSERT_EQ(settings_block_register(below.block(), &opaque, "below"), 0);
	setting hostname = named("hostname");
	ASSERT_EQ(settings_store(below.block(), &hostname, "h", 1), 0);

	char buf[4];
	// The child does hold a "hostname", but the search ends with an error at a block that can't
	// fetch and never gets down to it.
	EXPECT_TRUE(error_is(settings_fetch_raw(&opaque, &hostname, buf, sizeof(buf)), POSIX_ENOTSUP));
	EXPECT_TRUE(error_is(settings_store(&opaque, &hostname, "h", 1), POSIX_ENOTSUP));
	// Asked directly, the child answers, so the value was there and the parent alone stood in the
	// way.
	EXPECT_EQ(settings_fetch_raw(below.block(), &hostname, buf, sizeof(buf)), 1);
	// This one call detaches both blocks, which is why "below" has no unregister call of its own.
	settings_block_unregister(&opaque);
	EXPECT_EQ(below.block()->parent, nullptr) << "children go with their parent";
}

TEST_F(settings_tree, same_name_registration_replaces_sibling_and_its_children) {
	owned_block first, first_child, second;
	ASSERT_EQ(settings_block_register(first.block(), nullptr, "blk"), 0);
	ASSERT_EQ(settings_block_register(first_child.block(), first.block(), "sub"), 0);
	EXPECT_EQ(settings_find_by_name("blk.sub"), first_child.block());

	// Taking the name "blk" again unregisters the first holder together with its subtree. The new
	// block starts without children, so "blk.sub" no longer resolves.
	ASSERT_EQ(settings_block_register(second.block(), nullptr, "blk"), 0);
	EXPECT_EQ(settings_find_by_name("blk"), second.block());
	EXPECT_EQ(settings_find_by_name("blk.sub"), nullptr);
	EXPECT_EQ(first.block()->parent, nullptr);
	EXPECT_EQ(first_child.block()->parent, nullptr);
	// Both detached blocks must have lost the tree's reference, the child as well as the block
	// that was replaced.
	EXPECT_EQ(first.refcnt.count, 0);
	EXPECT_EQ(first_child.refcnt.count, 0);
	// Two registrations under one name leave a net gain of one child at the root.
	EXPECT_EQ(child_names(nullptr).size(), children_before + 1);
	settings_block_unregister(second.block());
}

TEST_F(settings_tree, empty_name_never_replaces_the_parent) {
	owned_block parent, sibling, unnamed, unnamed_again;
	ASSERT_EQ(settings_block_register(parent.block(), nullptr, "parent"), 0);
	ASSERT_EQ(settings_block_register(sibling.block(), parent.block(), "sibling"), 0);
	// An empty name looked up from a block yields that block itself, as settings_find_by_name("")
	// yields the root. Registration must not take that result for a sibling to replace, or it
	// would unregister the parent.
	ASSERT_EQ(settings_block_register(unnamed.block(), parent.block(), ""), 0);
	EXPECT_EQ(parent.block()->parent, settings_root()) << "the parent was unregistered";
	EXPECT_EQ(sibling.block()->parent, parent.block());

	// A second unnamed block replaces the first, like any same-named one.
	ASSERT_EQ(settings_block_register(unnamed_again.block(), parent.block(), ""), 0);
	EXPECT_EQ(unnamed.block()->parent, nullptr);
	// Exactly one unnamed child is left, and the named sibling has kept its place.
	EXPECT_EQ(child_names(parent.block()), (std::vector<std::string>{ "sibling", "" }));

	// And under the root, too.
	owned_block top_unnamed;
	ASSERT_EQ(settings_block_register(top_unnamed.block(), nullptr, ""), 0);
	EXPECT_EQ(parent.block()->parent, settings_root());
	settings_block_unregister(top_unnamed.block());
	settings_block_unregister(parent.block());
}

TEST_F(settings_tree, priority_reorders_siblings) {
	owned_block a, b, c;
	ASSERT_EQ(settings_block_register(a.block(), nullptr, "a"), 0);
	ASSERT_EQ(settings_block_register(b.block(), nullptr, "b"), 0);
	// Reads the root's current child order but keeps just the three names used here, so that other
	// blocks under the root don't disturb the comparison.
	auto order = [&] {
		std::vector<std::string> names;
		for (auto& name : child_names(nullptr))
			if (name == "a" || name == "b" || name == "c")
				names.push_back(name);
		return names;
	};
	EXPECT_EQ(order(), (std::vector<std::string>{ "a", "b" })) << "ties keep registration order";

	ASSERT_EQ(store_text("b/priority", "1"), 0);
	// Storing a priority re-sorts the siblings at once: b has 1, a has none, and b moves ahead
	// without being registered again.
	EXPECT_EQ(order(), (std::vector<std::string>{ "b", "a" }));

	// The numeric name of the same setting does the same.
	ASSERT_EQ(store_text("a/175.1:int8", "2"), 0);
	// The tag 175.1 addresses "priority" by number, with the type spelled out. Now a has 2 against
	// b's 1.
	EXPECT_EQ(order(), (std::vector<std::string>{ "a", "b" }));

	// A priority stored below a block counts for the block, when the block
	// itself has none.
	ASSERT_EQ(store_text("b/priority", ""), 0);
	// An empty text deletes the setting, so b has no priority of its own and a leads with 2.
	EXPECT_EQ(order(), (std::vector<std::string>{ "a", "b" }));
	owned_block inner;
	ASSERT_EQ(settings_block_register(inner.block(), b.block(), "inner"), 0);
	ASSERT_EQ(store_text("b.inner/priority", "3"), 0);
	// b itself has none, so the 3 of b.inner is found for it and beats a's 2.
	EXPECT_EQ(order(), (std::vector<std::string>{ "b", "a" }));

	// A larger order field wins over a larger priority.
	owned_block ordered(1);
	// This block stores no priority at all. Its order value of 1 is enough to put it before b with
	// 3 and a with 2.
	ASSERT_EQ(settings_block_register(ordered.block(), nullptr, "c"), 0);
	EXPECT_EQ(order(), (std::vector<std::string>{ "c", "b", "a" }));

	settings_block_unregister(ordered.block());
	settings_block_unregister(b.block());
	settings_block_unregister(a.block());
}

TEST_F(settings_tree, applicators_run_on_changes_of_the_attached_tree_only) {
	owned_block attached, loose;
	setting hostname = named("hostname");
	applicator_runs = 0;
	ASSERT_EQ(settings_block_register(attached.block(), nullptr, "attached"), 0);
	// Registering a block counts as a change of the tree, even while the block is still empty.
	EXPECT_EQ(applicator_runs, 1);
	ASSERT_EQ(settings_store(attached.block(), &hostname, "x", 1), 0);
	EXPECT_EQ(applicator_runs, 2);

	ASSERT_EQ(settings_store(loose.block(), &hostname, "x", 1), 0);
	EXPECT_EQ(applicator_runs, 2) << "a store into an unregistered block";
	char buf[2];
	// The value did arrive in the loose block; what is left out is the applicator run.
	EXPECT_EQ(settings_fetch_raw(loose.block(), &hostname, buf, sizeof(buf)), 1);

	// Failed stores change nothing and run nothing.
	builtin_settings_init();
	// Reset after builtin_settings_init, because registering that block runs the applicators too.
	applicator_runs = 0;
	// Two different refusals: the block does not handle "hostname" at all, while it knows
	// "platform" but can't store it.
	EXPECT_TRUE(error_is(settings_store(&builtin_settings_block, &hostname, "x", 1), POSIX_ENOTTY));
	EXPECT_TRUE(error_is(settings_store(&builtin_settings_block, setting_find_by_name("platform"), "x", 1),
		POSIX_ENOTSUP));
	EXPECT_EQ(applicator_runs, 0);

	settings_block_unregister(&builtin_settings_block);
	settings_block_unregister(attached.block());
	// One run for each of the two blocks taken out of the tree.
	EXPECT_EQ(applicator_runs, 2);
}

TEST_F(settings_tree, autovivified_blocks_belong_to_the_tree) {
	// The callback makes the blocks that are missing on the way: first "made" under the root, then
	// "up" under "made".
	settings_block* block = settings_name_parse_dotted("made.up", settings_autovivify_child);
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(settings_find_by_name("made.up"), block);
	EXPECT_EQ(settings_find_by_name("made..up"), block) << "an empty part keeps the block";
	EXPECT_EQ(settings_find_by_name(""), settings_root());
	// A plain lookup makes nothing, so an unknown last part gives null although "made" exists.
	EXPECT_EQ(settings_find_by_name("made.other"), nullptr);
	ASSERT_EQ(store_text("made.up/hostname", "deep"), 0);
	EXPECT_EQ(show("hostname"), "deep");
	EXPECT_EQ(settings_name_parse_dotted("made.up", settings_autovivify_child), block) << "found, not made";

	// Unregistering the top frees both blocks and the stored value.
	settings_block_unregister(settings_find_by_name("made"));
	EXPECT_EQ(settings_find_by_name("made"), nullptr);
}

TEST_F(settings_tree, block_path_joins_names_and_is_cut_to_15_characters) {
	owned_block outer, inner;
	EXPECT_STREQ(settings_block_path(nullptr), "");
	ASSERT_EQ(settings_block_register(outer.block(), nullptr, "abcdefgh"), 0);
	ASSERT_EQ(settings_block_register(inner.block(), outer.block(), "ijklmnop"), 0);
	EXPECT_STREQ(settings_block_path(outer.block()), "abcdefgh");
	// Eight characters, the dot and six more make 15; the final "op" is dropped.
	EXPECT_STREQ(settings_block_path(inner.block()), "abcdefgh.ijklmn");

	char name[64];
	setting ip = *setting_find_by_name("ip");
	// The result is the length of "ip:ipv4". For the root there is no path and no slash in front.
	EXPECT_EQ(setting_full_name(nullptr, &ip, name, sizeof(name)), 7);
	EXPECT_STREQ(name, "ip:ipv4");
	setting_full_name(outer.block(), &ip, name, sizeof(name));
	EXPECT_STREQ(name, "abcdefgh/ip:ipv4");
	settings_block_unregister(outer.block());
}

TEST_F(settings_tree, numbers_decode_big_endian_with_sign_bytes) {
	struct number_case {
		std::vector<uint8_t> raw;
		// Only the sign counts: a negative value stands for a range error, otherwise the fetch
		// returns the number of raw bytes.
		int rc;
		int64_t as_int;
		uint64_t as_uint;
	};
	// Bytes are read most significant first: 01 02 is 1 * 256 + 2 = 0x102. A set top bit makes the
	// signed reading negative, so ff is -1 signed and 255 unsigned. In the last row nine bytes
	// start with 01, which is no sign byte, and decoding stops with 1.
	const number_case cases[] = {
		{ { 0x01, 0x02 }, 0, 0x102, 0x102 },
		{ { 0xff }, 0, -1, 0xff },
		{ { 0xff, 0xfe }, 0, -2, 0xfffe },
		// Longer than 8 bytes: only sign bytes may lead.
		{ { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x05 }, 0, 5, 5 },
		{ { 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfb }, 0, -5, 0xff /* unsigned: see below */ },
		{ { 0x01, 0, 0, 0, 0, 0, 0, 0, 0x05 }, -1, 1, 1 },
	};
	setting scratch = named("scratch");
	for (const auto& c : cases) {
		ASSERT_EQ(settings_store(nullptr, &scratch, c.raw.data(), c.raw.size()), 0);
		EXPECT_EQ(settings_fetch_int_or_zero(nullptr, &scratch), c.as_int) << c.raw.size() << " bytes";
		// Starts at 99, a value no case expects, so a fetch that leaves it unwritten is noticed.
		uint64_t value = 99;
		int rc = settings_fetch_uint(nullptr, &scratch, &value);
		if (c.raw.size() == 10 && c.raw[0] == 0xff) {
			// Unsigned, 0xff bytes are not sign bytes: a range error that
			// keeps what was decoded up to the first one.
			EXPECT_TRUE(error_is(rc, POSIX_ERANGE));
			EXPECT_EQ(value, 0xffu);
			continue;
		}
		if (c.rc < 0) {
			EXPECT_TRUE(error_is(rc, POSIX_ERANGE));
		} else {
			EXPECT_EQ(rc, static_cast<int>(c.raw.size()));
		}
		EXPECT_EQ(value, c.as_uint);
	}
	ASSERT_EQ(settings_store(nullptr, &scratch, nullptr, 0), 0);
	EXPECT_EQ(settings_fetch_int_or_zero(nullptr, &scratch), 0) << "absent counts as 0";
	uint64_t value = 99;
	EXPECT_TRUE(error_is(settings_fetch_uint(nullptr, &scratch, &value), POSIX_ENOENT));
	// Even a failed fetch overwrites the result: the 99 becomes 0.
	EXPECT_EQ(value, 0u);
}

TEST_F(settings_tree, fixed_length_fetches_check_the_length) {
	setting scratch = named("scratch");
	// Two complete addresses, then a 9 that makes a ninth byte; the rest is zero.
	uint8_t raw[16] = { 192, 0, 2, 1, 192, 0, 2, 2, 9 };
	uint8_t out[16];

	ASSERT_EQ(settings_store(nullptr, &scratch, raw, 8), 0);
	EXPECT_EQ(settings_fetch_ipv4_array(nullptr, &scratch, out, 2), 8);
	EXPECT_EQ(out[7], 2);
	EXPECT_EQ(settings_fetch_ipv4(nullptr, &scratch, out), 8) << "the full length, only 4 bytes copied";
	ASSERT_EQ(settings_store(nullptr, &scratch, raw, 9), 0);
	// The buffer has room for four addresses, so the error comes from the length: 9 is not a
	// multiple of 4.
	EXPECT_TRUE(error_is(settings_fetch_ipv4_array(nullptr, &scratch, out, 4), POSIX_ERANGE));
	// A value shorter than an address, or with a part of one, leaves
	// nothing behind: no address is made of part of a value.
	for (size_t len : { 2u, 6u }) {
		SCOPED_TRACE(len);
		ASSERT_EQ(settings_store(nullptr, &scratch, raw, len), 0);
		// The filler separates the two effects checked below: the four address bytes are cleared
		// and the fifth is left alone.
		std::memset(out, 0xaa, sizeof(out));
		EXPECT_TRUE(error_is(settings_fetch_ipv4(nullptr, &scratch, out), POSIX_ERANGE));
		EXPECT_EQ(std::vector<uint8_t>(out, out + 4), std::vector<uint8_t>(4, 0));
		EXPECT_EQ(out[4], 0xaa);
	}

	ASSERT_EQ(settings_store(nullptr, &scratch, raw, 16), 0);
	// A UUID needs exactly 16 bytes; one byte less is a range error.
	EXPECT_EQ(settings_fetch_uuid(nullptr, &scratch, out), 16);
	ASSERT_EQ(settings_store(nullptr, &scratch, raw, 15), 0);
	EXPECT_TRUE(error_is(settings_fetch_uuid(nullptr, &scratch, out), POSIX_ERANGE));
}

TEST_F(settings_tree, formatted_and_number_stores_go_through_the_type) {
	setting mtu = *setting_find_by_name("mtu");
	ASSERT_EQ(settings_store_number(nullptr, &mtu, 1500), 0);
	uint8_t raw[4];
	// The type of "mtu" is int16, so 1500 = 0x05dc is stored as two bytes, high byte first.
	EXPECT_EQ(settings_fetch_raw(nullptr, &mtu, raw, sizeof(raw)), 2);
	EXPECT_EQ(raw[0], 0x05);
	EXPECT_EQ(raw[1], 0xdc);
	uint64_t value = 0;
	setting fetched;
	// Success is 0 here, unlike settings_fetch_uint, which returns the length.
	EXPECT_EQ(settings_fetch_number(nullptr, &mtu, nullptr, &fetched, &value), 0);
	EXPECT_EQ(value, 1500u);
	EXPECT_EQ(fetched.type, &setting_type_int16);

	// The text has to parse as a whole before anything is stored, so the valid "15" in front does
	// not count.
	EXPECT_TRUE(error_is(settings_store_formatted(nullptr, &mtu, "15x"), POSIX_EINVAL));
	EXPECT_EQ(show("mtu"), "1500") << "a failed store keeps the old value";
	EXPECT_EQ(settings_store_formatted(nullptr, &mtu, ""), 0);
	EXPECT_EQ(show("mtu"), "<error>");

	setting untyped = named("untyped", nullptr);
	// Without a type nothing can turn the text into bytes, so the store is refused.
	EXPECT_TRUE(error_is(settings_store_formatted(nullptr, &untyped, "x"), POSIX_ENOTSUP));
}

} // namespace

// Menus and the login form with scripted keys: which item "choose" takes
// (defaults, shortcuts, moves that skip gaps, the countdown), the list of
// menus by name, the screen they draw, and credentials kept off the screen.
#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "tui_fixture.h"

#include "core/errno.h"
#include "core/image.h"
#include "core/strerror.h"
#include "ui/menu.h"

using namespace shell_test;

namespace {

const std::string UP = ui_test::KEY_UP, DOWN = ui_test::KEY_DOWN, HOME = ui_test::KEY_HOME, END = ui_test::KEY_END;

class menu_test : public ui_test::tui_fixture {
protected:
	void TearDown() override {
		while (nimb::shell_menu* menu = nimb::shell_menu_find(nullptr))
			nimb::shell_menu_destroy(menu);
		for (const char* name : { "x", "other" })
			while (nimb::shell_menu* menu = nimb::shell_menu_find(name))
				nimb::shell_menu_destroy(menu);
		tui_fixture::TearDown();
	}

	static std::string value_of(const char* name) {
		nimb::setting s = { name, nullptr, nullptr, 0, nullptr };
		char buf[128];
		int rc = nimb::settings_fetch_string(nullptr, &s, buf, sizeof(buf));
		return rc < 0 ? "<none>" : std::string(buf);
	}

	void build_menu() {
		for (const char* line : {
				"menu Boot menu",
				"item --gap -- Top gap",
				"item --key a alpha Alpha item",
				"item --key b beta Beta item",
				"item --gap --key g -- Middle gap",
				"item --default --key c gamma Gamma item",
				"item delta Delta item",
			})
			ASSERT_EQ(run(line), 0) << line << take_output();
	}
};

TEST_F(menu_test, choose_takes_the_item_that_the_keys_lead_to) {
	struct row {
		const char* options;
		std::string keys;
		const char* chosen;
	};
	const std::vector<row> rows = {
		// The last default-flagged item is current at the start.
		{ "", "\n", "gamma" },
		// A label asked for beats the flag; an unknown one leaves the first.
		{ "--default beta", "\n", "beta" },
		{ "--default nosuch", "\n", "alpha" },
		// A shortcut chooses at once; on a gap it moves to the next item.
		{ "", "b", "beta" },
		{ "", "g\n", "gamma" },
		{ "", "z\n", "gamma" },
		// Moves skip gaps, and turn back at the ends.
		{ "", HOME + "\n", "alpha" },
		{ "", HOME + UP + "\n", "alpha" },
		{ "--default beta", DOWN + "\n", "gamma" },
		{ "", UP + "\n", "beta" },
		{ "", END + DOWN + "\n", "delta" },
	};
	for (const auto& r : rows) {
		build_menu();
		type(r.keys);
		EXPECT_EQ(run(std::string("choose ") + r.options + " chosen"), 0) << r.options << take_output();
		EXPECT_EQ(value_of("chosen"), r.chosen) << "options '" << r.options << "'";
		EXPECT_EQ(nimb::shell_menu_find(nullptr), nullptr) << "menu kept without --keep";
		run("clear chosen");
	}
}

TEST_F(menu_test, cancelling_stores_nothing_and_still_drops_the_menu_unless_kept) {
	for (const std::string key : { "\x03", "\x1b" }) {
		kbd.guard = false;
		build_menu();
		type(key);
		EXPECT_TRUE(nimb::error_is(run("choose chosen"), nimb::POSIX_ECANCELED));
		EXPECT_EQ(value_of("chosen"), "<none>");
		EXPECT_EQ(nimb::shell_menu_find(nullptr), nullptr);
	}

	build_menu();
	type("\x03");
	EXPECT_TRUE(nimb::error_is(run("choose --keep chosen"), nimb::POSIX_ECANCELED));
	ASSERT_NE(nimb::shell_menu_find(nullptr), nullptr);
	type("\n");
	EXPECT_EQ(run("choose -k chosen"), 0);
	EXPECT_EQ(value_of("chosen"), "gamma");
	EXPECT_NE(nimb::shell_menu_find(nullptr), nullptr);
}

TEST_F(menu_test, time_out_without_a_key_counts_down_and_takes_the_preselected_item) {
	kbd.guard = false;
	build_menu();
	uint64_t start = nimb::timer_ticks();
	EXPECT_EQ(run("choose --timeout 10240 --default beta chosen"), 0) << take_output();
	uint64_t waited = nimb::timer_ticks() - start;
	EXPECT_EQ(value_of("chosen"), "beta");
	EXPECT_GE(waited, 10240u);
	EXPECT_LT(waited, 10240u + 1024u);

	// Beta is the third item: screen row 5.  The countdown ends two
	// characters before the row does, and is gone once it has run out.
	std::vector<std::string> shown;
	std::regex countdown(R"(^   Beta item +\((\d+)\)$)");
	for (const std::string& text : screen.history(5)) {
		std::smatch m;
		if (std::regex_match(text, m, countdown) && (shown.empty() || shown.back() != m[1]))
			shown.push_back(m[1]);
	}
	EXPECT_EQ(shown, (std::vector<std::string>{ "10", "9", "8", "7", "6", "5", "4", "3", "2", "1" }));
	EXPECT_EQ(screen.last_frame()[5], "   Beta item");
}

TEST_F(menu_test, a_key_ends_the_countdown) {
	build_menu();
	type(DOWN + "\n");
	uint64_t start = nimb::timer_ticks();
	EXPECT_EQ(run("choose --timeout 10240 chosen"), 0);
	EXPECT_LT(nimb::timer_ticks() - start, 1024u);
	EXPECT_EQ(value_of("chosen"), "delta");
	EXPECT_EQ(screen.last_frame()[8], "   Delta item");
}

// The boot menu's own road: no key, the time-out takes the first item
// "default", which is no network device and so ends at the ":default" label.
TEST_F(menu_test, time_out_in_the_boot_menu_script_ends_at_default) {
	kbd.guard = false;
	const std::string text =
		"#!nimb\n"
		"menu Network boot options\n"
		"item --key a default Try to boot (a)ll network adapters in turn\n"
		"item\n"
		"item --gap -- --- Alternatives ---\n"
		"item --key s shell\tDrop to Nimb (s)hell\n"
		"choose --timeout 2048 selected && goto select || goto default\n"
		"echo fell through\n"
		"exit\n"
		":select\n"
		"isset ${${selected}/mac} && goto nic || goto label\n"
		":nic\n"
		"echo at nic\n"
		"exit\n"
		":label\n"
		"goto ${selected} || \n"
		"exit\n"
		":shell\n"
		"echo at shell\n"
		"exit\n"
		":default\n"
		"echo at default\n"
		"exit\n";
	for (const std::string keys : { "", "s" }) {
		type(keys);
		nimb::image* img = nimb::image_from_memory("menu.nimb", text.data(), text.size());
		ASSERT_NE(img, nullptr);
		EXPECT_EQ(nimb::image_run(img), 0);
		nimb::image_delist(img);
		EXPECT_EQ(take_output(), keys.empty() ? "at default\n" : "at shell\n");
		run("clear selected");
	}
}

TEST_F(menu_test, menus_are_found_replaced_and_deleted_by_name) {
	ASSERT_EQ(run("menu --name x First"), 0);
	ASSERT_EQ(run("menu --name x Second"), 0);
	ASSERT_EQ(run("menu Unnamed"), 0);
	nimb::shell_menu* x = nimb::shell_menu_find("x");
	ASSERT_NE(x, nullptr);
	EXPECT_STREQ(x->title, "Second");
	EXPECT_STREQ(nimb::shell_menu_find(nullptr)->title, "Unnamed");
	EXPECT_EQ(nimb::shell_menu_find("X"), nullptr);

	// Items go to the unnamed menu unless one is named.
	ASSERT_EQ(run("item here In the unnamed menu"), 0);
	ASSERT_EQ(run("item -m x there In x"), 0);
	// The list entry leads the item.
	EXPECT_STREQ(reinterpret_cast<nimb::shell_menu_item*>(nimb::shell_menu_find(nullptr)->items.next)->label, "here");
	type("\n");
	EXPECT_EQ(run("choose -m x chosen"), 0);
	EXPECT_EQ(value_of("chosen"), "there");
	EXPECT_EQ(nimb::shell_menu_find("x"), nullptr);

	ASSERT_EQ(run("menu --name x Again"), 0);
	ASSERT_EQ(run("menu --delete --name x"), 0);
	EXPECT_EQ(nimb::shell_menu_find("x"), nullptr);
	EXPECT_NE(nimb::shell_menu_find(nullptr), nullptr);

	take_output();
	EXPECT_TRUE(nimb::error_is(run("item --menu nosuch a b"), nimb::POSIX_ENOENT));
	EXPECT_EQ(take_output(), "\"nosuch\": no such menu\n");
	ASSERT_EQ(run("menu -d"), 0);
	EXPECT_TRUE(nimb::error_is(run("choose chosen"), nimb::POSIX_ENOENT));
	EXPECT_EQ(take_output(), "No default menu\n");

	// Only gaps: nothing to choose, and no screen opened.
	ASSERT_EQ(run("menu Gaps"), 0);
	ASSERT_EQ(run("item"), 0);
	ASSERT_EQ(run("item --gap -- Just a gap"), 0);
	EXPECT_TRUE(nimb::error_is(run("choose chosen"), nimb::POSIX_ENOENT));
	EXPECT_EQ(nimb::shell_menu_find(nullptr), nullptr);
	EXPECT_EQ(screen.row(1), "");
}

TEST_F(menu_test, screen_shows_a_centred_title_the_items_and_page_markers) {
	ASSERT_EQ(run("menu Pick one"), 0);
	ASSERT_EQ(run("item --gap -- Header"), 0);
	for (int i = 1; i <= 30; i++)
		ASSERT_EQ(run("item l" + std::to_string(i) + " Item " + std::to_string(i)), 0);
	type("\x03");
	kbd.guard = false;
	run("choose --keep chosen");
	// What the screen showed last, before the cancel closed it: the 25-line
	// console shows 20 items on rows 3 to 22.
	const std::string title = "Pick one";
	EXPECT_EQ(screen.last_frame()[1], std::string((80 - title.size()) / 2, ' ') + title);
	EXPECT_EQ(screen.last_frame()[2], "");
	EXPECT_EQ(screen.last_frame()[3], "   Header");
	EXPECT_EQ(screen.last_frame()[4], "   Item 1");
	EXPECT_EQ(screen.last_frame()[22], "   Item 19");
	EXPECT_EQ(screen.last_frame()[23], "   ...");

	// End pages on: the markers swap, rows after the last item are empty.
	type(END + "\n");
	EXPECT_EQ(run("choose --keep chosen"), 0);
	EXPECT_EQ(value_of("chosen"), "l30");
	EXPECT_EQ(screen.last_frame()[2], "   ...");
	EXPECT_EQ(screen.last_frame()[3], "   Item 20");
	EXPECT_EQ(screen.last_frame()[13], "   Item 30");
	EXPECT_EQ(screen.last_frame()[14], "");

	// A title longer than the screen is cut before it is centred.
	std::string long_title(100, 'T');
	ASSERT_EQ(run("menu " + long_title), 0);
	ASSERT_EQ(run("item only Only"), 0);
	type("\n");
	EXPECT_EQ(run("choose chosen"), 0);
	EXPECT_EQ(screen.last_frame()[1], " " + std::string(78, 'T'));
}

// The login form: labels on rows 8 and 14, boxes on rows 10 and 16, the
// password in stars.
TEST_F(menu_test, login_stores_both_credentials_and_never_shows_the_password) {
	type("bob\n" "s3cret\n");
	EXPECT_EQ(run("login"), 0) << take_output();
	EXPECT_EQ(value_of("username"), "bob");
	EXPECT_EQ(value_of("password"), "s3cret");
	const std::string boxes(30, ' ');
	EXPECT_EQ(screen.history(8)[screen.history(8).size() - 2], std::string(36, ' ') + "Username:");
	EXPECT_EQ(screen.history(14)[screen.history(14).size() - 2], std::string(36, ' ') + "Password:");
	EXPECT_NE(std::find(screen.history(10).begin(), screen.history(10).end(), boxes + "bob_________________"),
		screen.history(10).end());
	EXPECT_NE(std::find(screen.history(16).begin(), screen.history(16).end(), boxes + "******______________"),
		screen.history(16).end());
	for (unsigned int r = 0; r < 25; r++)
		for (const std::string& text : screen.history(r))
			EXPECT_EQ(text.find("s3cret"), std::string::npos) << "row " << r;
	EXPECT_EQ(take_output().find("s3cret"), std::string::npos);

	// Existing values are the starting texts; Tab, up and down change box.
	type("\tx" + UP + "y" + DOWN + "\n");
	EXPECT_EQ(run("login"), 0);
	EXPECT_EQ(value_of("username"), "boby");
	EXPECT_EQ(value_of("password"), "s3cretx");
}

TEST_F(menu_test, login_cancelled_stores_nothing) {
	for (const std::string key : { "\x03", "\x1b" }) {
		kbd.guard = false;
		type("eve\tpw" + key);
		take_output();
		int rc = run("login");
		EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ECANCELED));
		EXPECT_EQ(take_output(), std::string("Could not set credentials: ") + nimb::strerror(rc) + "\n");
		EXPECT_EQ(value_of("username"), "<none>");
		EXPECT_EQ(value_of("password"), "<none>");
	}
}

} // namespace

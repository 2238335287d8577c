// The "config" editor with scripted keys on a block of its own with a
// child: the rows it shows, values of the block itself against values of
// the child, editing, discarding, deleting, alerts, and secrets.
#include <regex>
#include <string>

#include "../settings/settings_fixture.h"
#include "tui_fixture.h"

#include "core/strerror.h"

using namespace ui_test;

namespace {

const std::string CTRL_C = "\x03", CTRL_D = "\x04", CTRL_X = "\x18";

std::string repeat(const std::string& key, int n) {
	std::string keys;
	while (n-- > 0)
		keys += key;
	return keys;
}

class settings_ui_test : public tui_fixture {
protected:
	settings_test::owned_block block, kid;

	void SetUp() override {
		tui_fixture::SetUp();
		ASSERT_EQ(nimb::settings_block_register(block.block(), nullptr, "cfgtest"), 0);
		ASSERT_EQ(nimb::settings_block_register(kid.block(), block.block(), "kid"), 0);
	}
	void TearDown() override {
		nimb::settings_clear(kid.block());
		nimb::settings_clear(block.block());
		nimb::settings_block_unregister(kid.block());
		nimb::settings_block_unregister(block.block());
		tui_fixture::TearDown();
	}

	static std::string value_in(nimb::settings_block* settings, const char* name) {
		char buf[128];
		int rc = nimb::settings_fetch_string(settings, nimb::setting_find_by_name(name), buf, sizeof(buf));
		return rc < 0 ? "<none>" : std::string(buf);
	}

	// Runs the editor on cfgtest with the keys and a closing Ctrl-X.
	void config(const std::string& keys) {
		type(keys + CTRL_X);
		ASSERT_EQ(run("config cfgtest"), 0) << take_output();
	}

	// Where the editor lists the setting: found page by page on the screen
	// (16 rows on 25 lines).
	int row_of(const std::string& name) {
		std::regex pattern("^  " + name + "\\.* .*");
		for (int page = 0; page < 20; page++) {
			config(repeat(KEY_PAGE_DOWN, page));
			for (unsigned int r = 3; r < 19; r++) {
				if (std::regex_match(screen.last_frame()[r], pattern))
					return page * 16 + static_cast<int>(r) - 3;
			}
		}
		ADD_FAILURE() << name << " not listed";
		return 0;
	}
};

TEST_F(settings_ui_test, shows_the_parent_children_and_values_with_their_origin) {
	ASSERT_EQ(nimb::settings_store_formatted(kid.block(), nimb::setting_find_by_name("hostname"), "kidhost"), 0);
	config("");
	const std::string title = "Nimb configuration settings - cfgtest";
	EXPECT_EQ(screen.last_frame()[1], std::string((80 - title.size()) / 2, ' ') + title);
	EXPECT_EQ(screen.last_frame()[3], "  ../");
	EXPECT_EQ(screen.last_frame()[4], "  kid/");
	EXPECT_EQ(screen.last_frame_bold()[4].substr(2, 4), "BBBB");
	// More rows than fit: the lower marker.
	EXPECT_EQ(screen.last_frame()[19], "  ...");

	int row = row_of("hostname");
	ASSERT_GE(row, 2);
	config(repeat(KEY_DOWN, row));
	const auto& f = screen.last_frame();
	const auto& bold = screen.last_frame_bold();
	// A value of the child: shown, normal weight, no Ctrl-D.
	unsigned int r = 3 + static_cast<unsigned int>(row % 16);
	EXPECT_EQ(f[r], "  hostname....... kidhost");
	EXPECT_EQ(bold[r].find('B'), std::string::npos);
	EXPECT_NE(f[20].find("kid/hostname:string - Host name"), std::string::npos) << f[20];
	EXPECT_NE(f[21].find("/cfg/hostname"), std::string::npos);
	EXPECT_EQ(f[23], std::string(22, ' ') + "Ctrl-X - exit configuration utility");

	// Ctrl-D there deletes from cfgtest only, which leaves the child alone.
	config(repeat(KEY_DOWN, row) + CTRL_D);
	EXPECT_EQ(value_in(kid.block(), "hostname"), "kidhost");

	// Typing appends to the value shown; Enter stores it in cfgtest.
	config(repeat(KEY_DOWN, row) + "x\n");
	EXPECT_EQ(value_in(block.block(), "hostname"), "kidhostx");
	EXPECT_EQ(value_in(kid.block(), "hostname"), "kidhost");
	EXPECT_EQ(screen.last_frame()[r], "  hostname....... kidhostx");
	EXPECT_EQ(screen.last_frame_bold()[r].substr(2, 8), "BBBBBBBB");
	EXPECT_EQ(screen.last_frame()[23],
		std::string(8, ' ') + "Ctrl-D - delete setting     Ctrl-X - exit configuration utility");

	// Ctrl-C while editing puts the value back as it was.
	config(repeat(KEY_DOWN, row) + "abc" + CTRL_C);
	EXPECT_EQ(value_in(block.block(), "hostname"), "kidhostx");
	EXPECT_EQ(screen.last_frame()[r], "  hostname....... kidhostx");

	// Ctrl-D on the block's own value deletes it: the child's shows again.
	config(repeat(KEY_DOWN, row) + CTRL_D);
	nimb::settings_block* origin = nullptr;
	nimb::settings_fetch(block.block(), nimb::setting_find_by_name("hostname"), &origin, nullptr, nullptr, 0);
	EXPECT_EQ(origin, kid.block());
	EXPECT_EQ(screen.last_frame()[r], "  hostname....... kidhost");
	EXPECT_EQ(value_in(kid.block(), "hostname"), "kidhost");
}

TEST_F(settings_ui_test, enter_on_a_block_row_opens_it_and_dot_dot_goes_back) {
	config(KEY_DOWN + "\n");
	EXPECT_NE(screen.last_frame()[1].find("Nimb configuration settings - cfgtest.kid"), std::string::npos);
	EXPECT_EQ(screen.last_frame()[3], "  ../");
	config(KEY_DOWN + "\n\n");
	EXPECT_NE(screen.last_frame()[1].find("Nimb configuration settings - cfgtest"), std::string::npos);
	EXPECT_EQ(screen.last_frame()[1].find("kid"), std::string::npos);
	EXPECT_EQ(screen.last_frame()[4], "  kid/");
	// The root has no parent row.
	type(CTRL_X);
	ASSERT_EQ(run("config"), 0);
	EXPECT_EQ(screen.last_frame()[1], std::string(26, ' ') + "Nimb configuration settings");
	EXPECT_NE(screen.last_frame()[3], "  ../");

	take_output();
	EXPECT_TRUE(nimb::error_is(run("config nosuch"), nimb::POSIX_EINVAL));
	EXPECT_EQ(take_output(), "\"nosuch\": no such scope\n");
}

TEST_F(settings_ui_test, a_secret_is_never_drawn_and_is_typed_afresh) {
	ASSERT_EQ(nimb::settings_store_formatted(block.block(), nimb::setting_find_by_name("password"), "hunter2"), 0);
	int row = row_of("password");
	config(repeat(KEY_DOWN, row) + "new\n");
	EXPECT_EQ(value_in(block.block(), "password"), "new");
	unsigned int r = 3 + static_cast<unsigned int>(row % 16);
	EXPECT_EQ(screen.last_frame()[r], "  password....... ********");
	bool box_shown = false;
	for (unsigned int i = 0; i < 25; i++) {
		for (const std::string& text : screen.history(i)) {
			EXPECT_EQ(text.find("hunter2"), std::string::npos) << "row " << i;
			EXPECT_EQ(text.find("new"), std::string::npos) << "row " << i;
			box_shown |= text.rfind("  password....... ***_", 0) == 0;
		}
	}
	EXPECT_TRUE(box_shown);
}

TEST_F(settings_ui_test, a_failed_store_shows_an_alert_for_two_seconds) {
	const nimb::setting* ip = nimb::setting_find_by_name("ip");
	int expected = nimb::settings_store_formatted(block.block(), ip, "x");
	ASSERT_TRUE(nimb::error_is(expected, nimb::POSIX_EINVAL)) << expected;
	int row = row_of("ip");
	uint64_t start = nimb::timer_ticks();
	// The alert's pause reads the keys that come meanwhile: the exit waits.
	kbd.guard = false;
	type(repeat(KEY_DOWN, row) + "x\n");
	type_after(3000, CTRL_X);
	ASSERT_EQ(run("config cfgtest"), 0);
	EXPECT_GE(nimb::timer_ticks() - start, 2048u);
	std::string text = std::string(" ") + nimb::strerror(expected);
	bool shown = false;
	for (const std::string& line : screen.history(23))
		shown |= line.size() >= text.size() && line.compare(line.size() - text.size(), text.size(), text) == 0;
	EXPECT_TRUE(shown) << text;
	EXPECT_EQ(value_in(block.block(), "ip"), "<none>");
}

} // namespace

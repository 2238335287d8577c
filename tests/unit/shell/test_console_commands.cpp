// "console", "colour" and "cpair": the configuration a console driver is
// given (geometry, margins, depth and a decoded picture), the picture image
// unregistered unless kept, and the colour definitions sent at once.
#include "image/image_fixture.h"

#include <cstring>
#include <optional>

#include "core/errno.h"
#include "core/strerror.h"
#include "image/pixbuf.h"
#include "ui/ansi_screen.h"

using namespace nimb;

namespace {

// A driver that takes configurations when a test arms it.
struct configured {
	// Held by value so a test can read it after the command returns; its picture pointer is always
	// null here, and the pixels stand in for it.
	console_config config;
	std::vector<uint32_t> pixels;
};
// The driver below is entered in the console table for the whole program, so it must ignore
// configurations while this is false. Only the fixture's SetUp and TearDown switch it.
bool armed = false;
int refusal = 0;
// One entry per call while armed, in call order. An empty optional records a call with a null
// configuration, which is a reset and not a configuration of zeros.
std::vector<std::optional<configured>> seen;

int recording_configure(const console_config* config) {
	if (!armed)
		return 0;
	if (!config) {
		seen.emplace_back(std::nullopt);
		return 0;
	}
	// A reset has returned before this point, so a test's refusal applies only to real
	// configurations and never makes a reset fail.
	configured c = { *config, {} };
	// The pixels are copied now because the command may drop the picture once it is done; width *
	// height values are read, two for a 2 by 1 picture.
	if (config->picture)
		c.pixels.assign(config->picture->data, config->picture->data + config->picture->width * config->picture->height);
	// Clearing the pointer keeps the stored entry from referring to pixel data that may be gone
	// when a test looks at it.
	c.config.picture = nullptr;
	seen.emplace_back(c);
	return refusal;
}

} // namespace

namespace nimb {
// The input and output callbacks are null, so the entry is marked disabled for both; the configure
// callback is what these tests use.
TABLE_ENTRY(console_drivers, CONSOLE_KEY_TEST) console_driver configurable_console = {
	CONSOLE_DISABLED_INPUT | CONSOLE_DISABLED_OUTPUT, nullptr, nullptr, nullptr, recording_configure, 0,
};
} // namespace nimb

namespace {

class console_commands : public image_test::fixture {
protected:
	uint32_t colours[TUI_COLOURS];
	tui_colour_pair pairs[TUI_PAIRS];

	void SetUp() override {
		image_test::fixture::SetUp();
		// The colour tables are global and the commands write to them, so both are saved before a
		// test runs and put back in TearDown.
		std::memcpy(colours, tui_colours, sizeof(colours));
		std::memcpy(pairs, tui_colour_pairs, sizeof(pairs));
		seen.clear();
		refusal = 0;
		armed = true;
	}
	void TearDown() override {
		// Disarming comes first, so the reset further down is neither recorded nor answered with a
		// leftover refusal.
		armed = false;
		seen.clear();
		std::memcpy(tui_colours, colours, sizeof(colours));
		std::memcpy(tui_colour_pairs, pairs, sizeof(pairs));
		console_apply_config(nullptr);
		image_test::fixture::TearDown();
	}
};

// Sequences 39 and 49 select the default foreground and background, which is what pair 0 gives
// before a test changes it.
const std::string pair0 = "\x1b[39m\x1b[49m";

TEST_F(console_commands, console_passes_geometry_margins_and_picture) {
	// A plain-text pixmap of 2 by 1 with maximum 255: one red and one blue pixel, hence 0xff0000
	// and 0x0000ff below.
	add("pic", image_test::to_bytes("P3 2 1 255 255 0 0 0 0 255"));
	EXPECT_EQ(run("console --picture pic -l 1 --right 2 -t 3 --bottom 4 -d 32"), 0);
	ASSERT_EQ(seen.size(), 1u);
	ASSERT_TRUE(seen[0].has_value());
	const console_config& c = seen[0]->config;
	EXPECT_EQ(c.width, 2u) << "taken from the picture";
	EXPECT_EQ(c.height, 1u);
	EXPECT_EQ(c.left, 1u);
	EXPECT_EQ(c.right, 2u);
	EXPECT_EQ(c.top, 3u);
	EXPECT_EQ(c.bottom, 4u);
	EXPECT_EQ(c.depth, 32u);
	EXPECT_EQ(seen[0]->pixels, (std::vector<uint32_t>{ 0xff0000, 0x0000ff }));
	EXPECT_EQ(take_output(), pair0 + "\x1b[2J\x1b[H");
	EXPECT_EQ(image_lookup("pic"), nullptr) << "the picture is unregistered unless kept";

	add("kept", image_test::to_bytes("P2 1 1 255 9"));
	EXPECT_EQ(run("console -p kept -x 100 --y 40 --keep"), 0);
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_EQ(seen[1]->config.width, 100u) << "a given size wins over the picture's";
	EXPECT_EQ(seen[1]->config.height, 40u);
	EXPECT_NE(image_lookup("kept"), nullptr);

	// Without options the driver still gets a configuration, not a reset: the entry has a value,
	// its width is 0 and it carries no pixels.
	EXPECT_EQ(run("console"), 0);
	ASSERT_EQ(seen.size(), 3u);
	EXPECT_EQ(seen[2]->config.width, 0u);
	EXPECT_TRUE(seen[2]->pixels.empty());
	take_output();
}

TEST_F(console_commands, console_failures_print_their_message) {
	// A script is a valid image but no picture, so it is refused with ENOTSUP. Here --keep holds
	// it registered even though the command fails.
	add("notes", image_test::to_bytes("#!nimb\necho\n"));
	int rc = run("console --picture notes --keep");
	EXPECT_EQ(rc, make_error(POSIX_ENOTSUP, FILENO_pixbuf));
	EXPECT_EQ(take_output(), std::string("Could not use picture: ") + nimb::strerror(rc) + "\n");
	EXPECT_TRUE(seen.empty()) << "no driver is configured without the picture";
	EXPECT_NE(image_lookup("notes"), nullptr);

	// The header promises one grey sample and none follows. Without --keep the image is
	// unregistered on this failure too.
	add("broken", image_test::to_bytes("P2 1 1 255"));
	EXPECT_EQ(run("console --picture broken"), make_error(POSIX_EINVAL, FILENO_pnm));
	EXPECT_EQ(image_lookup("broken"), nullptr);
	take_output();

	refusal = make_error(POSIX_ENOTSUP, 0, 9);
	rc = run("console -x 1024 -y 768");
	EXPECT_EQ(rc, refusal);
	EXPECT_EQ(take_output(), std::string("Could not configure console: ") + nimb::strerror(rc) + "\n");
	// Two calls are expected: the refused configuration, then the reset with a null configuration.
	ASSERT_EQ(seen.size(), 2u);
	EXPECT_FALSE(seen[1].has_value()) << "the drivers are put back to their defaults";
}

TEST_F(console_commands, colour_and_cpair_define_and_send_at_once) {
	EXPECT_EQ(run("colour --rgb 0x123456 1"), 0);
	// The basic colour sits in the top four bits and the RGB value below it: 9 << 28 | 0x123456 is
	// 0x90123456. With no basic colour given, 9, the default, is stored.
	EXPECT_EQ(tui_colours[1], 9u << 28 | 0x123456);
	EXPECT_EQ(take_output(), pair0);
	EXPECT_EQ(run("cpair --foreground 1 0"), 0);
	// 0x12, 0x34 and 0x56 are 18, 52 and 86. The basic code is 30 + 9 = 39, so a terminal without
	// 24-bit colour still gets a usable foreground.
	EXPECT_EQ(take_output(), "\x1b[39m\x1b[38;2;18;52;86m\x1b[49m") << "the basic code, then the 24-bit colour";
	EXPECT_EQ(tui_colour_pairs[0].fg, 1);
	EXPECT_EQ(tui_colour_pairs[0].bg, 9);

	EXPECT_EQ(run("colour -b 4 2"), 0);
	EXPECT_EQ(tui_colours[2], 4u << 28 | TUI_COLOUR_NO_RGB) << "no RGB value by default";
	EXPECT_EQ(run("cpair -b 2 3"), 0);
	EXPECT_EQ(tui_colour_pairs[3].fg, 9) << "the default foreground";
	EXPECT_EQ(tui_colour_pairs[3].bg, 2);
	take_output();

	// Index 8 is refused for colours and for pairs alike, by the screen code; a missing index
	// fails earlier, in the option parser, with a different error.
	int rc = run("colour 8");
	EXPECT_EQ(rc, make_error(POSIX_EINVAL, FILENO_ansi_screen));
	EXPECT_EQ(take_output(), std::string("Could not define colour: ") + nimb::strerror(rc) + "\n");
	rc = run("cpair -f 1 8");
	EXPECT_EQ(rc, make_error(POSIX_EINVAL, FILENO_ansi_screen));
	EXPECT_EQ(take_output(), std::string("Could not define colour pair: ") + nimb::strerror(rc) + "\n");
	EXPECT_EQ(run("colour"), make_error(POSIX_ERANGE, FILENO_parseopt)) << "the colour is required";
	take_output();
}

} // namespace

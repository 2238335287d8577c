// The ANSI escape parser and the text UI's exact byte stream.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/console.h"
#include "core/errno.h"
#include "core/heap.h"
#include "ui/ansi_esc.h"
#include "ui/ansi_screen.h"

using namespace nimb;

namespace {

struct call {
	uint32_t function;
	std::vector<int> params;
	bool operator==(const call&) const = default;
};
std::vector<call> calls;

void record(ansi_seq_parser*, unsigned int count, const int* params) {
	calls.push_back({ 0, std::vector<int>(params, params + count) });
}
// record is not told which sequence ended, so it stores 0 and each wrapper fills in its own
// function afterwards.
void record_h(ansi_seq_parser* p, unsigned int n, const int* v) { record(p, n, v), calls.back().function = 'H'; }
void record_m(ansi_seq_parser* p, unsigned int n, const int* v) { record(p, n, v), calls.back().function = 'm'; }
// 0x3f6c is '?' (0x3f) in the high byte and 'l' (0x6c) in the low one.
void record_l(ansi_seq_parser* p, unsigned int n, const int* v) { record(p, n, v), calls.back().function = 0x3f6c; }

const ansi_seq_handler handlers[] = {
	{ 'H', record_h }, { 'm', record_m }, { ansi_function('?', 'l'), record_l }, { 0, nullptr } };

// Returns the characters the parser lets through; a negative result means it kept the character
// for a sequence.
std::string feed(ansi_seq_parser* parser, const std::string& text) {
	std::string passed;
	for (char c : text) {
		int r = ansi_seq_feed(parser, static_cast<uint8_t>(c));
		if (r >= 0)
			passed += static_cast<char>(r);
	}
	return passed;
}

TEST(ansi_parser, sequences_call_their_handlers_with_parameters) {
	ansi_seq_parser parser = { handlers, 0, {}, 0 };
	calls.clear();
	// A sixth parameter abandons its sequence: the rest is plain text.
	EXPECT_EQ(feed(&parser, "a\x1b[1;2Hb\x1b[?25lc\x1b[1;2;3;4;5;6md\x1b[Ke\x1b[m"), "abc6mde");
	// ESC[K has no handler, so it disappears without a call. ESC[m has no parameters, yet its
	// handler gets one of -1, which tells "not given" from an explicit 0.
	EXPECT_EQ(calls, (std::vector<call>{ { 'H', { 1, 2 } }, { 0x3f6c, { 25 } }, { 'm', { -1 } } }));
}

TEST(ansi_parser, parameters_saturate_instead_of_overflowing) {
	ansi_seq_parser parser = { handlers, 0, {}, 0 };
	calls.clear();
	feed(&parser, "\x1b[99999999999999999999;7H");
	ASSERT_EQ(calls.size(), 1u);
	// The first value stops at the largest 32-bit int, and the parameter after it is still read
	// normally.
	EXPECT_EQ(calls[0].params, (std::vector<int>{ 2147483647, 7 }));
}

// Captures what the screen sends through the console.
std::string* capture;
void capture_put(int c) {
	if (capture)
		*capture += static_cast<char>(c);
}
TABLE_ENTRY(console_drivers, CONSOLE_KEY_TEST) console_driver capture_console = {
	CONSOLE_DISABLED_INPUT, capture_put, nullptr, nullptr, nullptr, CONSOLE_USAGE_TUI,
};

class ansi_screen_test : public ::testing::Test {
protected:
	// Output is cleared after initscr so that each test compares only the bytes it caused itself.
	void SetUp() override {
		capture = &out;
		initscr();
		out.clear();
	}
	// endwin still writes through capture, so the pointer is dropped only afterwards, before out
	// is destroyed with the fixture.
	void TearDown() override {
		endwin();
		capture = nullptr;
		EXPECT_EQ(console_usage, CONSOLE_USAGE_STDOUT);
	}
	std::string out;
};

TEST(ansi_screen_open, opens_with_a_reset_and_closes_on_the_last_line) {
	std::string out;
	capture = &out;
	initscr();
	EXPECT_EQ(console_usage, CONSOLE_USAGE_TUI);
	EXPECT_EQ(out, "\x1b[0m\x1b[39m\x1b[49m\x1b[2J");
	out.clear();
	endwin();
	EXPECT_EQ(out, "\x1b[?25h\x1b[25;1H\r\n\x1b[0m\x1b[39m\x1b[49m\x1b[2J");
	capture = nullptr;
}

TEST_F(ansi_screen_test, moves_are_sent_once_and_attributes_only_when_they_change) {
	EXPECT_EQ(wmove(stdscr, 3, 4), 0);
	EXPECT_EQ(wmove(stdscr, 3, 4), 0);
	// Row 3, column 4 counted from 0 is sent as 4;5 counted from 1. The second move finds the
	// cursor already there and sends nothing.
	EXPECT_EQ(out, "\x1b[4;5H");
	EXPECT_EQ(wmove(stdscr, 25, 0), -1);
	EXPECT_EQ(wmove(stdscr, 0, 80), -1);
	// On 25 rows of 80 columns, row 25 and column 80 are just outside; a refused move leaves the
	// cursor alone.
	EXPECT_EQ(stdscr->cursor_row, 3u);

	out.clear();
	color_set(stdscr, 1);
	attron(stdscr, A_BOLD);
	waddnstr(stdscr, "ab", -1);
	EXPECT_EQ(out, "\x1b[0;1m\x1b[37m\x1b[44mab") << "one attribute change, no move between characters";
	out.clear();
	attrset(stdscr, 0);
	EXPECT_EQ(PAIR_NUMBER(stdscr->attrs), 1u) << "attrset keeps the colour pair";
	waddnstr(stdscr, "c", 1);
	// The leading 0 resets the terminal's colours too, so both are sent again although the pair
	// has not changed.
	EXPECT_EQ(out, "\x1b[0;22m\x1b[37m\x1b[44mc");
	EXPECT_EQ(color_set(stdscr, 8), -1);
	EXPECT_TRUE(error_is(init_pair(8, 1, 2), POSIX_EINVAL));
	EXPECT_TRUE(error_is(init_color(8, 1, 0), POSIX_EINVAL));
}

TEST_F(ansi_screen_test, rgb_colours_and_the_default_colour) {
	ASSERT_EQ(init_color(2, 2, 0x102030), 0);
	ASSERT_EQ(init_pair(3, 2, 9), 0);
	color_set(stdscr, 3);
	waddnstr(stdscr, "x", -1);
	// 0x102030 splits into 16, 32 and 48, sent after the basic colour 2 as 32. Colour 9 as
	// background gives 49, the default.
	EXPECT_EQ(out, "\x1b[0;22m\x1b[32m\x1b[38;2;16;32;48m\x1b[49mx");
	// Put the tables back for the other tests.
	init_color(2, 2, TUI_COLOUR_NO_RGB);
	init_pair(3, 6, 4);
}

TEST_F(ansi_screen_test, the_last_cell_wraps_to_the_top_left) {
	wmove(stdscr, 24, 79);
	out.clear();
	waddnstr(stdscr, "z", -1);
	EXPECT_EQ(stdscr->cursor_row, 0u);
	EXPECT_EQ(stdscr->cursor_column, 0u);
	wprintw(stdscr, "%d", 42);
	// The wrap only changes the stored cursor at first. The move to 1;1 goes out when the next
	// character is printed.
	EXPECT_EQ(out, "z\x1b[1;1H42");
}

TEST_F(ansi_screen_test, clear_to_end_of_line_stops_at_the_edge_and_moves_back) {
	wmove(stdscr, 2, 76);
	out.clear();
	EXPECT_EQ(wclrtoeol(stdscr), 0);
	// From column 76 four blanks fill columns 76 to 79. The last one wraps the cursor, so it has
	// to be moved back to 3;77.
	EXPECT_EQ(out, "    \x1b[3;77H");
	EXPECT_EQ(stdscr->cursor_column, 76u);
	EXPECT_EQ(stdscr->cursor_row, 2u);
}

} // namespace

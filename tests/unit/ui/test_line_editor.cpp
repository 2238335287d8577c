// The edit buffer's keys, the line editor's redraw and history, edit
// boxes and jump scrolling.
#include <string>
#include <vector>

#include "shell/shell_fixture.h"

#include "core/errno.h"
#include "ui/editbox.h"
#include "ui/editstring.h"
#include "ui/jumpscroll.h"
#include "ui/readline.h"

using namespace shell_test;
using nimb::key_code;

namespace {

// Escape sequences as a terminal sends them.
const std::string UP = "\x1b[A", DOWN = "\x1b[B", RIGHT = "\x1b[C", LEFT = "\x1b[D";
const std::string HOME = "\x1b[H", END = "\x1b[F", DEL = "\x1b[3~";

class line_editor_test : public fixture {
protected:
	// Reads one line; the text, or "<error>" with the status in *rc.
	std::string read_line(struct nimb::readline_history* history, const char* prefill = nullptr,
		int* status = nullptr, uint64_t timeout = 0) {
		// Starts as null so that the check below can show that a failed read hands back no line.
		char* line = nullptr;
		int rc = nimb::readline_history(nullptr, prefill, history, timeout, &line);
		if (status)
			*status = rc;
		if (rc != 0) {
			EXPECT_EQ(line, nullptr);
			return "<error>";
		}
		std::string text = line;
		// The returned line belongs to the caller, so it is copied into a std::string and then
		// released with the matching nimb::free.
		nimb::free(line);
		return text;
	}
};

// One table row: the keys are applied in order to start with the cursor at the given index, then
// both text and cursor are compared.
struct edit_case {
	std::string start;
	uint32_t cursor;
	std::vector<key_code> keys;
	std::string result;
	uint32_t result_cursor;
};

TEST_F(line_editor_test, edit_buffer_keys) {
	using namespace nimb;
	// Ctrl-W first skips blanks to the left of the cursor and then removes the word: "set foo  "
	// at 9 becomes "set ". Inside a word only the part before the cursor goes, so "set foo" at 5
	// loses just the "f". Ctrl-U likewise removes only what precedes the cursor. Deleting or
	// moving past either end still counts as handled and returns 0.
	const std::vector<edit_case> cases = {
		{ "", 0, { 'a', 'b', 'c' }, "abc", 3 },
		{ "abc", 3, { key_ctrl('A'), 'x' }, "xabc", 1 },
		{ "abc", 3, { KEY_HOME, KEY_RIGHT, 'x' }, "axbc", 2 },
		{ "abc", 0, { key_ctrl('E'), 'x' }, "abcx", 4 },
		{ "abc", 0, { KEY_END, KEY_LEFT, key_ctrl('B'), 'x' }, "axbc", 2 },
		{ "abc", 1, { key_ctrl('F'), key_ctrl('F'), key_ctrl('F'), key_ctrl('F') }, "abc", 3 },
		{ "abc", 1, { key_ctrl('D') }, "ac", 1 },
		{ "abc", 1, { KEY_DELETE, KEY_DELETE, KEY_DELETE }, "a", 1 },
		{ "abc", 2, { '\b' }, "ac", 1 },
		{ "abc", 0, { '\b', KEY_LEFT }, "abc", 0 },
		{ "abcdef", 2, { key_ctrl('K') }, "ab", 2 },
		{ "abcdef", 2, { key_ctrl('U') }, "cdef", 0 },
		{ "set foo  ", 9, { key_ctrl('W') }, "set ", 4 },
		{ "set foo", 5, { key_ctrl('W') }, "set oo", 4 },
		{ "  ", 2, { key_ctrl('W') }, "", 0 },
	};
	for (const auto& c : cases) {
		char buf[64] = {};
		// std::string::copy adds no terminator; the zero-filled buffer provides it.
		c.start.copy(buf, c.start.size());
		edit_buffer eb = { buf, sizeof(buf), c.cursor, 0, 0, 0 };
		for (key_code key : c.keys)
			EXPECT_EQ(edit_buffer_key(&eb, key), 0) << c.start << " key " << key;
		EXPECT_STREQ(buf, c.result.c_str()) << c.start;
		EXPECT_EQ(eb.cursor, c.result_cursor) << c.start;
	}

	// Keys for the caller come back unchanged and change nothing.
	char buf[8] = "ab";
	edit_buffer eb = { buf, sizeof(buf), 1, 0, 0, 0 };
	// 0x7f is among them: only '\b' deletes backwards at this level.
	for (key_code key : { key_code('\n'), key_code('\r'), key_code(0x1b), key_code(3), key_code('\t'),
		     key_code(KEY_UP), key_code(KEY_DOWN), key_code(KEY_PAGE_UP), key_code(0x7f) })
		EXPECT_EQ(edit_buffer_key(&eb, key), key);
	EXPECT_STREQ(buf, "ab");
	EXPECT_EQ(eb.cursor, 1u);
}

TEST_F(line_editor_test, inserting_stops_at_the_buffer_size) {
	char buf[8] = {};
	nimb::edit_buffer eb = { buf, sizeof(buf), 0, 0, 0, 0 };
	// The second argument is the number of characters to delete at the cursor before inserting.
	// Eight bytes hold seven characters and the terminator, so "789" is dropped.
	nimb::edit_buffer_replace(&eb, 0, "0123456789");
	EXPECT_STREQ(buf, "0123456");
	EXPECT_EQ(eb.cursor, 7u);
	eb.cursor = 2;
	EXPECT_EQ(nimb::edit_buffer_key(&eb, 'x'), 0);
	EXPECT_STREQ(buf, "0123456") << "a full buffer takes nothing";
	EXPECT_EQ(eb.cursor, 2u);
	// Deleting never runs past the end; replacing keeps the terminator.
	nimb::edit_buffer_replace(&eb, 100, "abcdefgh");
	// From cursor 2 the request to delete 100 removes the five characters that are there. "01"
	// then leaves room for five more, so "fgh" is cut off.
	EXPECT_STREQ(buf, "01abcde");

	// The line editor's own buffer: 1023 characters at most.
	type(std::string(1100, 'k') + "\n");
	std::string line = read_line(nullptr);
	EXPECT_EQ(line, std::string(1023, 'k'));
	take_output();
}

TEST_F(line_editor_test, redraws_with_backspaces_only) {
	// "\x0b" is Ctrl-K, pressed at the start of "aXb", so the whole line is erased before Enter.
	type("ab" + LEFT + "X" + HOME + "\x0b" + "\n");
	EXPECT_EQ(read_line(nullptr), "");
	// "ab", back one, "Xb" over "b", back to after X, back to the start,
	// and Ctrl-K blanks the three characters.
	EXPECT_EQ(take_output(), "\x1b[?25hab\bXb\b\b\b   \b\b\b\n");

	type("\n");
	EXPECT_EQ(read_line(nullptr, "pre"), "pre");
	EXPECT_EQ(take_output(), "\x1b[?25hpre\n");
}

TEST_F(line_editor_test, cursor_keys_and_control_keys_edit_the_line) {
	type("wrld" + HOME + RIGHT + "o" + END + "!" + LEFT + DEL + "?" + "\x01" + "hello " + "\n");
	// HOME, RIGHT and "o" turn "wrld" into "world". "!" is added and deleted again, "?" takes its
	// place, and Ctrl-A puts "hello " in front.
	EXPECT_EQ(read_line(nullptr), "hello world?");
	take_output();
	// Ctrl-C ends the read at once, without Enter, and is reported as a cancellation.
	type("\x03");
	int rc = 0;
	EXPECT_EQ(read_line(nullptr, nullptr, &rc), "<error>");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ECANCELED));
	take_output();
}

TEST_F(line_editor_test, history_recalls_lines_and_keeps_the_edits_until_enter) {
	struct nimb::readline_history history = {};
	type("one\n");
	type("two\n");
	EXPECT_EQ(read_line(&history), "one");
	EXPECT_EQ(read_line(&history), "two");

	// Up twice reaches "one"; a third up has nothing older.
	type(UP + UP + UP + "\n");
	EXPECT_EQ(read_line(&history), "one");

	// Typing, going up and coming down again brings the typed line back.
	type("draft" + UP + DOWN + "\n");
	// Going up leaves the unfinished "draft" in its own slot, and going down returns to it.
	EXPECT_EQ(read_line(&history), "draft");

	// An edit to a recalled line stays while the editor is open...
	type(UP + "X" + DOWN + UP + "\n");
	// The edit survives moving down to the empty new line and up again, and Enter accepts the
	// edited text as a new line.
	EXPECT_EQ(read_line(&history), "draftX");
	// ...but the remembered line is unchanged afterwards.
	type(UP + UP + "\n");
	// The newest entry is now "draftX", so the second up reaches the "draft" it was made from,
	// still without the X.
	EXPECT_EQ(read_line(&history), "draft");

	// An empty line is not remembered.
	type("\n");
	EXPECT_EQ(read_line(&history), "");
	type(UP + "\n");
	// One up gives "draft", the line accepted before the empty one; an empty entry would have come
	// first.
	EXPECT_EQ(read_line(&history), "draft");
	take_output();
	nimb::readline_history_free(&history);
}

TEST_F(line_editor_test, history_remembers_seven_lines) {
	struct nimb::readline_history history = {};
	for (int i = 1; i <= 8; i++) {
		type("line" + std::to_string(i) + "\n");
		read_line(&history);
	}
	std::string ups;
	for (int i = 0; i < 10; i++)
		ups += UP;
	type(ups + "\n");
	// Of eight lines, line2 to line8 remain. Ten ups are more than enough, and the surplus ones
	// stay on the oldest.
	EXPECT_EQ(read_line(&history), "line2") << "line1 was forgotten";
	type(ups.substr(0, 7 * UP.size()) + "\n");
	// Accepting line2 again made it the newest entry and pushed out the oldest, so the seventh up
	// now ends on line3.
	EXPECT_EQ(read_line(&history), "line3");
	take_output();
	nimb::readline_history_free(&history);
}

TEST_F(line_editor_test, a_time_out_ends_without_a_result) {
	kbd.guard = false;
	struct nimb::readline_history history = {};
	// No Enter follows, so the read can end only through its time limit, and the text typed so far
	// is discarded.
	type("partial");
	int rc = 0;
	uint64_t start = nimb::timer_ticks();
	EXPECT_EQ(read_line(&history, nullptr, &rc, 512), "<error>");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ETIMEDOUT));
	EXPECT_GE(nimb::timer_ticks() - start, 512u);
	EXPECT_EQ(history.entries[0].string, nullptr) << "nothing entered the history";
	take_output();
	nimb::readline_history_free(&history);
}

TEST_F(line_editor_test, edit_box_scrolls_with_context_and_hides_text) {
	// stdscr is shared, and the test changes its size and cursor. The copy is put back at the end,
	// so keep to EXPECT checks here: a failing ASSERT would return before that.
	nimb::tui_window saved = *nimb::stdscr;
	nimb::stdscr->width = 80;
	nimb::stdscr->height = 25;
	char buf[32] = "abcdefghijklmnop";
	nimb::text_field field;
	// The field sits at row 2, column 5 and is 10 cells wide. The null window selects stdscr, and
	// the cursor starts behind the 16 characters.
	nimb::text_field_init(&field, buf, sizeof(buf), nullptr, 2, 5, 10, 0);
	EXPECT_EQ(field.string.cursor, 16u);
	EXPECT_EQ(field.win, nimb::stdscr);

	field.string.cursor = 12;
	nimb::text_field_draw(&field);
	// Cursor 12 lands in the last of the ten cells: 12 - 3 = 9, which is screen column 14.
	EXPECT_EQ(field.first, 3u) << "characters 3 to 12 are shown";
	EXPECT_NE(take_output().find("defghijklm"), std::string::npos);
	EXPECT_EQ(nimb::stdscr->cursor_column, 5u + 12 - 3);

	field.string.cursor = 4;
	nimb::text_field_draw(&field);
	// Character 4 was already in view with first at 3, but only one cell from the left edge.
	// Scrolling to 1 leaves three characters before the cursor.
	EXPECT_EQ(field.first, 1u) << "characters 1 to 10 are shown";
	EXPECT_NE(take_output().find("bcdefghijk"), std::string::npos);

	// A short value is padded with "_"; a hidden one shows "*".
	char secret[16] = "pin";
	nimb::text_field_init(&field, secret, sizeof(secret), nullptr, 3, 0, 6, nimb::TEXT_FIELD_HIDDEN);
	nimb::text_field_draw(&field);
	std::string out = take_output();
	EXPECT_NE(out.find("***___"), std::string::npos) << out;
	EXPECT_EQ(out.find("pin"), std::string::npos);
	// The field starts at column 0, so the cursor stands at 3, right behind the three stars.
	EXPECT_EQ(nimb::stdscr->cursor_column, 3u);
	*nimb::stdscr = saved;
}

TEST_F(line_editor_test, jump_scrolling_pages_whole_screens) {
	using namespace nimb;
	// Ten rows show 25 entries, with current and first both at 0. Pages therefore start at 0, 10
	// and 20.
	scroll_window list = { 10, 25, 0, 0 };
	EXPECT_EQ(scroll_window_move(&list, scroll_window_key(&list, KEY_END)), -1);
	EXPECT_EQ(list.current, 24u);
	EXPECT_TRUE(scroll_window_jump(&list));
	// Entry 24 belongs to the page starting at 20; first jumps to a page start rather than just
	// far enough to show the entry.
	EXPECT_EQ(list.first, 20u);

	scroll_window_move(&list, scroll_window_key(&list, KEY_PAGE_UP));
	// Page up goes to the entry just above the page, 20 - 1 = 19, not ten entries back from 24.
	EXPECT_EQ(list.current, 19u);
	EXPECT_TRUE(scroll_window_jump(&list));
	EXPECT_EQ(list.first, 10u);

	scroll_window_move(&list, scroll_window_key(&list, KEY_PAGE_DOWN));
	// Page down goes to the first entry of the next page, 10 + 10 = 20, although current was 19.
	EXPECT_EQ(list.current, 20u);
	scroll_window_jump(&list);
	EXPECT_EQ(list.first, 20u);

	EXPECT_EQ(scroll_window_move(&list, scroll_window_key(&list, KEY_UP)), -1);
	EXPECT_EQ(list.current, 19u);
	// Moving from 20 to 19 crosses a page border, so a single step up shifts the view by ten
	// entries.
	EXPECT_TRUE(scroll_window_jump(&list));
	EXPECT_EQ(list.first, 10u);
	EXPECT_FALSE(scroll_window_jump(&list)) << "already in view";

	// Moves past either end stop there and say which way to go on.
	EXPECT_EQ(scroll_window_move(&list, scroll_window_key(&list, KEY_HOME)), 1);
	EXPECT_EQ(list.current, 0u);
	EXPECT_EQ(scroll_window_move(&list, -1), 1);
	EXPECT_EQ(list.current, 0u);
	list.current = 24;
	EXPECT_EQ(scroll_window_move(&list, 1), -1);
	EXPECT_EQ(list.current, 24u);
	EXPECT_EQ(scroll_window_key(&list, 'x'), 0);
}

} // namespace

// The text UI on the ANSI screen (see the header).  The screen caches the
// cursor and the attributes, so that nothing is sent twice.
#include "ui/ansi_screen.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/console.h"

namespace nimb {

// Draws text windows by printing ANSI sequences on the console. Window functions work on a
// tui_window and reach the terminal through the function pointers of its tui_screen, which
// ansi_screen fills with the functions here. The screen remembers the last position and attributes
// sent, so output that goes around it leaves that record stale. initscr() must come first, because
// until it sets the window's size wmove() refuses every position; endwin() ends the session.
FILE_NUMBER(FILENO_ansi_screen);

constexpr uint32_t basic_colour(uint32_t basic) { return basic << 28 | TUI_COLOUR_NO_RGB; }

constinit uint32_t tui_colours[TUI_COLOURS] = {
	basic_colour(0), basic_colour(1), basic_colour(2), basic_colour(3),
	basic_colour(4), basic_colour(5), basic_colour(6), basic_colour(7),
};

// Each pair holds indexes into tui_colours for text and background. An index past that table, such
// as the 9 in pair 0, selects the terminal's default colour.
constinit tui_colour_pair tui_colour_pairs[TUI_PAIRS] = {
	{ 9, 9 }, { 7, 4 }, { 7, 1 }, { 6, 4 }, { 0, 6 }, { 7, 1 }, { 6, 4 }, { 0, 7 },
};

namespace {

// There is a single slot, so init and exit must come in pairs: a second init before the exit would
// save the TUI usage over the original one.
constinit uint32_t saved_usage;

// The code is '3' for text and '4' for background. Entry 0x10ff0000 with '3' sends ESC[31m, then
// ESC[38;2;255;0;0m; a terminal that ignores the second form keeps the basic colour.
void send_colour(uint32_t index, char code) {
	uint32_t entry = index < TUI_COLOURS ? tui_colours[index] : basic_colour(TUI_COLOUR_DEFAULT);
	uint32_t basic = entry >> 28;
	if (basic > 9)
		basic = 4;
	printf("\x1b[%c%dm", code, static_cast<int>(basic));
	if (!(entry & TUI_COLOUR_NO_RGB)) {
		printf("\x1b[%c8;2;%d;%d;%dm", code, static_cast<int>((entry >> 16) & 0xff),
		       static_cast<int>((entry >> 8) & 0xff), static_cast<int>(entry & 0xff));
	}
}

void apply_pair(uint32_t pair) {
	// Attribute words may carry any pair bits: out of range is the default.
	const tui_colour_pair& colours = tui_colour_pairs[pair < TUI_PAIRS ? pair : 0];
	send_colour(colours.fg, '3');
	send_colour(colours.bg, '4');
}

void apply_attrs(tui_screen* screen, uint32_t attrs) {
	if (attrs == screen->attrs)
		return;
	screen->attrs = attrs;
	// The leading 0 also resets the colours, so the pair has to be sent after it.
	printf("\x1b[0;%dm", (attrs & A_BOLD) ? 1 : 22);
	apply_pair(PAIR_NUMBER(attrs));
}

// Sends the attributes without asking the cache, which need not match the terminal when the UI
// starts. The cached 0 then stands for pair 0 without bold.
void ansi_reset(tui_screen* screen) {
	screen->cursor_column = 0;
	screen->cursor_row = 0;
	screen->attrs = 0;
	printf("\x1b[0m");
	apply_pair(0);
	printf("\x1b[2J");
}

void ansi_init(tui_screen* screen) {
	saved_usage = console_usage;
	console_usage = CONSOLE_USAGE_TUI;
	ansi_reset(screen);
}

void ansi_exit(tui_screen* screen) {
	ansi_reset(screen);
	console_usage = saved_usage;
}

void ansi_erase(tui_screen* screen, uint32_t attrs) {
	apply_attrs(screen, attrs);
	printf("\x1b[2J");
}

void ansi_move(tui_screen* screen, uint32_t row, uint32_t column) {
	if (screen->cursor_row == row && screen->cursor_column == column)
		return;
	printf("\x1b[%d;%dH", static_cast<int>(row + 1), static_cast<int>(column + 1));
	screen->cursor_row = row;
	screen->cursor_column = column;
}

void ansi_putc(tui_screen* screen, uint32_t word) {
	apply_attrs(screen, word & ~A_CHARTEXT);
	putchar(static_cast<int>(word & A_CHARTEXT));
	if (++screen->cursor_column >= console_columns) {
		screen->cursor_column = 0;
		screen->cursor_row++;
	}
}

int ansi_getc(tui_screen*) { return getchar(); }
bool ansi_peek(tui_screen*) { return console_key_waiting(); }
void ansi_cursor(tui_screen*, int visible) { printf("\x1b[?25%c", visible ? 'h' : 'l'); }

// One character into the window at its cursor.
void window_put(tui_window* win, uint32_t word, bool wrap) {
	tui_screen* screen = win->screen;
	screen->move(screen, win->origin_row + win->cursor_row, win->origin_column + win->cursor_column);
	screen->putc(screen, word);
	if (++win->cursor_column < win->width)
		return;
	if (!wrap) {
		win->cursor_column = win->width - 1;
		return;
	}
	// There is no scrolling: in a window of 80 by 25, a character at row 24, column 79 leaves the
	// cursor at row 0, column 0.
	win->cursor_column = 0;
	if (++win->cursor_row >= win->height)
		win->cursor_row = 0;
}

struct window_sink {
	format_sink base;
	tui_window* win;
};

void window_sink_put(format_sink* sink, unsigned int c) {
	auto* ws = container_of(sink, window_sink, base);
	window_put(ws->win, (c & A_CHARTEXT) | (ws->win->attrs & ~A_CHARTEXT), true);
}

} // namespace

constinit tui_screen ansi_screen = {
	0, 0, 0, ansi_init, ansi_exit, ansi_erase, ansi_move, ansi_putc, ansi_getc, ansi_peek, ansi_cursor,
};

constinit tui_window stdscr_window = { &ansi_screen, 0, 0, 0, 0, 0, 0, 0 };

tui_window* initscr() {
	stdscr->screen->init(stdscr->screen);
	stdscr->height = console_lines;
	stdscr->width = console_columns;
	wmove(stdscr, 0, 0);
	return stdscr;
}

int endwin() {
	// attrset() leaves the colour bits alone, so color_set() is needed as well to get back to pair
	// 0.
	attrset(stdscr, 0);
	color_set(stdscr, 0);
	curs_set(1);
	if (stdscr->height && wmove(stdscr, stdscr->height - 1, 0) == 0)
		putchar('\n');
	stdscr->screen->exit(stdscr->screen);
	return 0;
}

int wmove(tui_window* win, uint32_t row, uint32_t column) {
	if (row >= win->height || column >= win->width)
		return -1;
	win->cursor_row = row;
	win->cursor_column = column;
	win->screen->move(win->screen, win->origin_row + row, win->origin_column + column);
	return 0;
}

// A negative n, such as -1, prints the whole string, as the count then moves away from 0. The cast
// to uint8_t keeps a character above 0x7f from spreading its sign into the attribute bits.
int waddnstr(tui_window* win, const char* text, int n) {
	for (; *text && n != 0; text++, n--)
		window_put(win, static_cast<uint8_t>(*text) | (win->attrs & ~A_CHARTEXT), true);
	return 0;
}

int vw_printw(tui_window* win, const char* format, va_list args) {
	window_sink sink = { { window_sink_put, 0, nullptr, 0 }, win };
	format_vprint(&sink.base, format, args);
	return 0;
}

int wprintw(tui_window* win, const char* format, ...) {
	va_list args;
	va_start(args, format);
	vw_printw(win, format, args);
	va_end(args);
	return 0;
}

int attron(tui_window* win, uint32_t bits) {
	win->attrs |= bits;
	return 0;
}

int attroff(tui_window* win, uint32_t bits) {
	win->attrs &= ~bits;
	return 0;
}

int attrset(tui_window* win, uint32_t bits) {
	win->attrs = (bits & ~A_COLOR) | (win->attrs & A_COLOR);
	return 0;
}

int color_set(tui_window* win, uint32_t pair) {
	if (pair >= TUI_PAIRS)
		return -1;
	win->attrs = (win->attrs & ~(A_COLOR | A_CHARTEXT)) | COLOR_PAIR(pair);
	return 0;
}

// Changes only the table: text already drawn keeps its colours, and apply_attrs() sends nothing
// while the attributes stay the same. tui_apply_pair() sends the new definition at once.
int init_pair(uint32_t pair, uint32_t fg, uint32_t bg) {
	if (pair >= TUI_PAIRS)
		return ERR(EINVAL);
	tui_colour_pairs[pair] = { static_cast<uint8_t>(fg), static_cast<uint8_t>(bg) };
	return 0;
}

int init_color(uint32_t colour, uint32_t basic, uint32_t rgb) {
	if (colour >= TUI_COLOURS)
		return ERR(EINVAL);
	tui_colours[colour] = basic << 28 | rgb;
	return 0;
}

void tui_apply_pair(uint32_t pair) { apply_pair(pair); }

int curs_set(int visible) {
	stdscr->screen->cursor(stdscr->screen, visible);
	return 0;
}

int wclrtoeol(tui_window* win) {
	uint32_t row = win->cursor_row;
	uint32_t column = win->cursor_column;
	// Up to and including the last column; without wrapping the cursor
	// stays on the line.
	for (uint32_t x = column; x < win->width; x++) {
		win->cursor_column = x;
		window_put(win, ' ' | (win->attrs & ~A_CHARTEXT), false);
	}
	wmove(win, row, column);
	return 0;
}

// Clears with the attributes set on stdscr, so the colour must be chosen before the call.
int erase() {
	stdscr->screen->erase(stdscr->screen, stdscr->attrs);
	return 0;
}

} // namespace nimb

// A small curses-style text UI on one window covering the screen, drawn
// with ANSI escape sequences through the console.
#pragma once

#include <stdarg.h>

#include "core/compiler.h"

namespace nimb {

// Character-with-attributes word: character, colour pair, bold.
inline constexpr uint32_t A_CHARTEXT = 0x000000ff;
inline constexpr uint32_t A_COLOR = 0x0000ff00;
inline constexpr uint32_t A_BOLD = 0x00040000;
constexpr uint32_t COLOR_PAIR(uint32_t pair) { return pair << 8; }
constexpr uint32_t PAIR_NUMBER(uint32_t attrs) { return (attrs & A_COLOR) >> 8; }

inline constexpr unsigned int TUI_COLOURS = 8;
inline constexpr unsigned int TUI_PAIRS = 8;
// Colour table entries: basic colour << 28, the no-RGB flag, RGB.
inline constexpr uint32_t TUI_COLOUR_NO_RGB = 0x01000000;
inline constexpr uint32_t TUI_COLOUR_DEFAULT = 9;

struct tui_colour_pair {
	uint8_t fg;
	uint8_t bg;
};
extern uint32_t tui_colours[TUI_COLOURS];
extern tui_colour_pair tui_colour_pairs[TUI_PAIRS];

struct tui_screen {
	uint32_t cursor_column;
	uint32_t cursor_row;
	uint32_t attrs;
	void (*init)(tui_screen* screen);
	void (*exit)(tui_screen* screen);
	void (*erase)(tui_screen* screen, uint32_t attrs);
	void (*move)(tui_screen* screen, uint32_t row, uint32_t column);
	void (*putc)(tui_screen* screen, uint32_t word);
	int (*getc)(tui_screen* screen);
	bool (*peek)(tui_screen* screen);
	void (*cursor)(tui_screen* screen, int visible);
};
extern tui_screen ansi_screen;

struct tui_window {
	tui_screen* screen;
	uint32_t attrs;
	uint32_t origin_column;
	uint32_t origin_row;
	uint32_t cursor_column;
	uint32_t cursor_row;
	uint32_t width;
	uint32_t height;
};
extern tui_window stdscr_window;
inline tui_window* const stdscr = &stdscr_window;

tui_window* initscr();
int endwin();
int wmove(tui_window* win, uint32_t row, uint32_t column);
int waddnstr(tui_window* win, const char* text, int n);
int vw_printw(tui_window* win, const char* format, va_list args);
int wprintw(tui_window* win, const char* format, ...) NIMB_PRINTF(2, 3);
int attron(tui_window* win, uint32_t bits);
int attroff(tui_window* win, uint32_t bits);
int attrset(tui_window* win, uint32_t bits);
int color_set(tui_window* win, uint32_t pair);
int init_pair(uint32_t pair, uint32_t fg, uint32_t bg);
int init_color(uint32_t colour, uint32_t basic, uint32_t rgb);
// Sends the colour sequences of a pair at once (the console commands'
// way of showing a changed definition).
void tui_apply_pair(uint32_t pair);
int curs_set(int visible);
int wclrtoeol(tui_window* win);
int erase();

} // namespace nimb

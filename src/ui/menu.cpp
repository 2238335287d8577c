// Menus: the list of menus and their items, and the full-screen chooser
// with its countdown, shortcut keys and gap lines that are never current.
#include "core/features.h"
#include "ui/menu.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/timer.h"
#include "core/util.h"
#include "ui/ansi_screen.h"
#include "ui/jumpscroll.h"

namespace nimb {

// Keeps a list of menus and runs one of them full-screen until an item is chosen or the user
// cancels. show_menu() picks the starting item and draws the page, then menu_loop() reads keys,
// moves the current item and redraws the rows concerned. The menu_ui on show_menu()'s stack
// carries the view and the countdown between them. A menu or item shares one allocation with its
// strings, so each is released with a single free(), and pointers to them end with
// shell_menu_destroy().
FILE_NUMBER(FILENO_menu);

FEATURE("Menu", FEATURE_KEY_MENU, DHCP_FEATURE_KEY_MENU, DHCP_OWN_FEATURE_MENU);

namespace {

constinit list_head shell_menus = LIST_HEAD_INIT(shell_menus);

enum : uint32_t {
	PAIR_NORMAL = 1,
	PAIR_SELECTED = 2,
	PAIR_SEPARATOR = 3,
};

// Screen rows: the title, the upper marker, then the items.
constexpr uint32_t TITLE_ROW = 1;
constexpr uint32_t MARKER_ROW = 2;
constexpr uint32_t FIRST_ITEM_ROW = 3;

// a - b, or 0 where a small screen would make it wrap.
constexpr uint32_t minus(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// Copies a string into the tail of one allocation; returns the copy.
const char* place_string(char** tail, const char* text) {
	size_t len = strlen(text) + 1;
	memcpy(*tail, text, len);
	char* copy = *tail;
	*tail += len;
	return copy;
}

struct menu_ui {
	shell_menu* menu;
	scroll_window scroll;
	// Ticks left of the countdown; 0 once it ended or was cancelled.
	uint64_t timeout;
};

// Counts along the list from its head; an index past the end gives nullptr, which draw_menu_item()
// takes as a row to blank.
shell_menu_item* menu_item(shell_menu* menu, uint32_t index) {
	list_for_each_entry(item, &menu->items, shell_menu_item, list) {
		if (index-- == 0)
			return item;
	}
	return nullptr;
}

void draw_menu_item(menu_ui* ui, uint32_t index) {
	// Only rows on the page in view exist on the screen.
	if (index < ui->scroll.first || index - ui->scroll.first >= ui->scroll.rows)
		return;
	uint32_t row = FIRST_ITEM_ROW + index - ui->scroll.first;
	shell_menu_item* item = menu_item(ui->menu, index);
	// A short last page has rows without items; they are cleared, or the page shown before would
	// remain there.
	if (!item) {
		if (wmove(stdscr, row, 0) == 0)
			wclrtoeol(stdscr);
		return;
	}

	uint32_t width = minus(console_columns, 2);
	char* line = static_cast<char*>(malloc(width + 1));
	if (!line)
		return;
	memset(line, ' ', width);
	line[width] = '\0';
	// On 80 columns the line is 78 wide and starts at column 1; the text, cut to 74, covers
	// columns 3 to 76.
	size_t len = min(strlen(item->text), static_cast<size_t>(minus(console_columns, 6)));
	if (width >= 2)
		memcpy(line + 2, item->text, len);

	bool current = index == ui->scroll.current;
	if (current && ui->timeout) {
		char countdown[24];
		// Rounded up, so 2.5 seconds left show as (3) and the last second as (1).
		int64_t seconds = static_cast<int64_t>((ui->timeout + TICKS_PER_SEC - 1) / TICKS_PER_SEC);
		size_t n = static_cast<size_t>(snprintf(countdown, sizeof(countdown), "(%ld)", seconds));
		// It ends two characters before the row does.
		if (n + 2 <= width)
			memcpy(line + width - 2 - n, countdown, n);
	}

	color_set(stdscr, item->label ? (current ? PAIR_SELECTED : PAIR_NORMAL) : PAIR_SEPARATOR);
	if (current)
		attron(stdscr, A_BOLD);
	if (wmove(stdscr, row, 1) == 0)
		waddnstr(stdscr, line, static_cast<int>(width));
	attroff(stdscr, A_BOLD);
	color_set(stdscr, PAIR_NORMAL);
	free(line);
}

void draw_menu_marker(uint32_t row, bool shown) {
	color_set(stdscr, PAIR_SEPARATOR);
	if (wmove(stdscr, row, 3) == 0)
		waddnstr(stdscr, shown ? "..." : "   ", 3);
	color_set(stdscr, PAIR_NORMAL);
}

void draw_menu_items(menu_ui* ui) {
	draw_menu_marker(MARKER_ROW, ui->scroll.first > 0);
	draw_menu_marker(minus(console_lines, 2), ui->scroll.first + ui->scroll.rows < ui->scroll.count);
	for (uint32_t i = 0; i < ui->scroll.rows; i++)
		draw_menu_item(ui, ui->scroll.first + i);
}

void draw_menu_title(const char* title) {
	size_t len = min(strlen(title), static_cast<size_t>(minus(console_columns, 2)));
	attron(stdscr, A_BOLD);
	// Cut first, then centred: a long title would put it off the left.
	if (wmove(stdscr, TITLE_ROW, static_cast<uint32_t>((console_columns - len) / 2)) == 0)
		waddnstr(stdscr, title, static_cast<int>(len));
	attroff(stdscr, A_BOLD);
}

// Moves, then on in the direction the list gives while a gap is current.
// The menu has a labelled item, so this ends.
void menu_move(menu_ui* ui, int move) {
	int direction = scroll_window_move(&ui->scroll, move);
	// At either end scroll_window_move() turns the direction inwards: Home onto a gap in item 0
	// goes on downwards to the first labelled item.
	for (shell_menu_item* item = menu_item(ui->menu, ui->scroll.current); item && !item->label;
		item = menu_item(ui->menu, ui->scroll.current))
		direction = scroll_window_move(&ui->scroll, direction);
}

// The last item with this shortcut (0 never matches), or -1.
int64_t menu_find_shortcut(shell_menu* menu, key_code key) {
	int64_t found = -1;
	int64_t index = 0;
	list_for_each_entry(item, &menu->items, shell_menu_item, list) {
		if (key && item->shortcut == key)
			found = index;
		index++;
	}
	return found;
}

int menu_loop(menu_ui* ui) {
	for (;;) {
		uint64_t slice = 0;
		if (ui->timeout) {
			// The mask needs TICKS_PER_SEC to be a power of two. The odd part of a second is
			// waited first, so the count then changes on whole seconds: 2.5 seconds become waits
			// of 0.5, 1 and 1.
			slice = ui->timeout & (TICKS_PER_SEC - 1);
			if (!slice)
				slice = TICKS_PER_SEC;
			ui->timeout -= slice;
		}
		key_code key = console_read_key(slice);
		uint32_t previous = ui->scroll.current;
		bool chosen = false;
		int rc = 0;

		if (key == KEY_NONE) {
			chosen = ui->timeout == 0;
		} else {
			// Any key ends the countdown, even one that does nothing else.
			ui->timeout = 0;
			int move = 0;
			if (key == '\n' || key == '\r') {
				chosen = true;
			} else if (key == key_ctrl('C') || key == KEY_ESC) {
				rc = ERR(ECANCELED);
			} else if ((move = scroll_window_key(&ui->scroll, key)) == 0) {
				// Shortcuts come after the scroll keys, so one on a scroll key never matches. A
				// shortcut on a gap line chooses nothing and only moves on to a labelled item.
				int64_t index = menu_find_shortcut(ui->menu, key);
				if (index >= 0) {
					ui->scroll.current = static_cast<uint32_t>(index);
					if (menu_item(ui->menu, ui->scroll.current)->label)
						chosen = true;
					else
						move = 1;
				}
			}
			if (move)
				menu_move(ui, move);
		}

		// A timed wait also redraws, to renew or remove the countdown. The previous row is drawn
		// while the view is still the old one, before the page may jump.
		if (ui->scroll.current != previous || slice) {
			draw_menu_item(ui, previous);
			if (scroll_window_jump(&ui->scroll))
				draw_menu_items(ui);
			draw_menu_item(ui, ui->scroll.current);
		}
		if (chosen || rc != 0)
			return rc;
	}
}

} // namespace

shell_menu* shell_menu_create(const char* name, const char* title) {
	if (!title)
		title = "";
	// The old menu goes before the new one is allocated, so it is gone even when this returns
	// nullptr.
	if (shell_menu* old = shell_menu_find(name))
		shell_menu_destroy(old);
	size_t name_len = name ? strlen(name) + 1 : 0;
	auto* menu = static_cast<shell_menu*>(malloc_zeroed(sizeof(shell_menu) + name_len + strlen(title) + 1));
	if (!menu)
		return nullptr;
	char* tail = reinterpret_cast<char*>(menu + 1);
	menu->name = name ? place_string(&tail, name) : nullptr;
	menu->title = place_string(&tail, title);
	list_init(&menu->items);
	list_push_back(&menu->list, &shell_menus);
	return menu;
}

// A null label makes a gap line. Both strings are copied behind the item, so the caller's may
// change afterwards.
shell_menu_item* shell_menu_add_item(shell_menu* menu, const char* label, const char* text,
	key_code shortcut, bool is_default) {
	if (!text)
		text = "";
	size_t label_len = label ? strlen(label) + 1 : 0;
	auto* item = static_cast<shell_menu_item*>(
		malloc_zeroed(sizeof(shell_menu_item) + label_len + strlen(text) + 1));
	if (!item)
		return nullptr;
	char* tail = reinterpret_cast<char*>(item + 1);
	item->label = label ? place_string(&tail, label) : nullptr;
	item->text = place_string(&tail, text);
	item->shortcut = shortcut;
	item->is_default = is_default;
	list_push_back(&item->list, &menu->items);
	return item;
}

void shell_menu_destroy(shell_menu* menu) {
	list_del(&menu->list);
	// The safe form fetches the next item before the current one is freed.
	list_for_each_entry_safe(item, tmp, &menu->items, shell_menu_item, list) {
		list_del(&item->list);
		free(item);
	}
	free(menu);
}

shell_menu* shell_menu_find(const char* name) {
	list_for_each_entry(menu, &shell_menus, shell_menu, list) {
		if (!name ? !menu->name : (menu->name && strcmp(menu->name, name) == 0))
			return menu;
	}
	return nullptr;
}

int show_menu(shell_menu* menu, uint64_t timeout, const char* select, shell_menu_item** selected) {
	// Five rows are not for items: on 25 lines the items take rows 3 to 22 and the lower marker
	// row 23.
	menu_ui ui = { menu, { minus(console_lines, 5), 0, 0, 0 }, timeout };

	bool labelled = false;
	uint32_t preselect = 0;
	bool preselected = false;
	list_for_each_entry(item, &menu->items, shell_menu_item, list) {
		if (item->label) {
			if (!labelled)
				ui.scroll.current = ui.scroll.count;
			labelled = true;
			// A label asked for beats the items' default flags.
			if (select ? strcmp(item->label, select) == 0 : item->is_default) {
				// The last match wins. When no label equals select, the first labelled item stays
				// current and default flags do not count.
				preselect = ui.scroll.count;
				preselected = true;
			}
		}
		ui.scroll.count++;
	}
	// Returns before initscr(), leaving the screen and *selected untouched.
	if (!labelled)
		return ERR(ENOENT);
	if (preselected)
		ui.scroll.current = preselect;

	initscr();
	color_set(stdscr, PAIR_NORMAL);
	curs_set(0);
	erase();
	draw_menu_title(menu->title);
	// With 20 rows and item 25 preselected, the first page drawn starts at item 20.
	scroll_window_jump(&ui.scroll);
	draw_menu_items(&ui);
	draw_menu_item(&ui, ui.scroll.current);

	int rc = menu_loop(&ui);
	*selected = menu_item(menu, ui.scroll.current);
	endwin();
	return rc;
}

} // namespace nimb

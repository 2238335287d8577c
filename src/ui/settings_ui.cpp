// The settings editor (see the header).  One row per parent, child block
// and applicable setting; only the current row is kept loaded, the others
// are fetched afresh whenever they are drawn.
#include "ui/settings_ui.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/parseopt.h"
#include "core/setting_secret.h"
#include "core/settings.h"
#include "core/strerror.h"
#include "core/string.h"
#include "core/timer.h"
#include "core/util.h"
#include "ui/ansi_screen.h"
#include "ui/editbox.h"
#include "ui/jumpscroll.h"

namespace nimb {

// A loop draws the current row and the help lines, waits for a key and acts on it, until Ctrl-X.
// Rows have no stored list: an index is turned into a parent, child or setting by walking the
// block and the settings table, so counting and loading must follow the same rules. The shared
// state holds the block shown, the scroll position and the loaded current row, which has to be
// reloaded whenever the selection, the block or the stored value changes. An edit works on that
// row's own buffer and reaches the settings only on Enter.
FILE_NUMBER(FILENO_settings_ui);

namespace {

enum : uint32_t {
	PAIR_NORMAL = 1,
	PAIR_SELECTED = 2,
	PAIR_SEPARATOR = 3,
	PAIR_EDIT = 4,
	PAIR_ALERT = 5,
	PAIR_URL = 6,
};

constexpr size_t SETTINGS_UI_VALUE_SIZE = 256;
constexpr uint32_t TITLE_ROW = 1;
constexpr uint32_t MARKER_ROW = 2;
constexpr uint32_t FIRST_ROW = 3;
constexpr size_t NAME_WIDTH = 15;
// Where draw_row leaves the cursor after the name: column 1, a space, 15 name characters and a
// space make 18.
constexpr uint32_t EDIT_COLUMN = 18;
// Full names are shown cut to 31 characters.
constexpr size_t FULL_NAME_SIZE = 32;
constexpr unsigned int ALERT_SECONDS = 2;

// a - b, or 0 where a small screen would make it wrap.
constexpr uint32_t minus(uint32_t a, uint32_t b) { return a > b ? a - b : 0; }

// On 25 lines this gives 16 rows, at 3 to 18, with the lower marker on 19, the description on 20,
// the help on 21 and the instructions on 23.
uint32_t visible_rows() { return minus(console_lines, 9); }
uint32_t lower_marker_row() { return minus(console_lines, 6); }
uint32_t description_row() { return minus(console_lines, 5); }
uint32_t help_row() { return minus(console_lines, 4); }
uint32_t instruction_row() { return minus(console_lines, 2); }
uint32_t value_width() { return minus(console_columns, 20); }

struct settings_ui_row {
	// The block that a block row opens; none on a setting row.
	settings_block* settings;
	// The block the shown value came from; none when there is no value.
	settings_block* origin;
	setting s;
	// The line on the screen, not the index in the list.
	uint32_t row;
	// Set up by start_editing; not to be used while editing is false.
	text_field editbox;
	bool editing;
	bool secret;
	// The block row's text, or the setting's value (edited in place).
	char value[SETTINGS_UI_VALUE_SIZE];
};

struct settings_ui_state {
	settings_block* settings;
	scroll_window scroll;
	settings_ui_row row;
};

// The applicable settings of a block, each same-named variant once: the
// one at index, or the count when index is past the end.
const setting* applicable_setting(settings_block* block, uint32_t index, uint32_t* count) {
	// Only the last applicable entry is remembered, so variants are merged only when they follow
	// one another in the table.
	const setting* previous = nullptr;
	uint32_t n = 0;
	for_each_table_entry(s, settings) {
		if (!settings_check_applies(block, s))
			continue;
		bool repeated = previous && setting_compare(s, previous) == 0;
		previous = s;
		if (repeated)
			continue;
		if (n++ == index)
			return s;
	}
	if (count)
		*count = n;
	return nullptr;
}

uint32_t count_rows(settings_block* settings) {
	uint32_t count = settings->parent ? 1 : 0;
	list_for_each_entry(child, &settings->children, settings_block, siblings)
		count++;
	uint32_t applicable = 0;
	// An index that is never reached makes the walk run to the end and report the count.
	applicable_setting(settings, UINT32_MAX, &applicable);
	return count + applicable;
}

// The index is used up section by section. With a parent and two children, index 4 becomes 3 after
// the parent and 1 after the children, which is the second applicable setting. An index past the
// end leaves the row zeroed, with neither block nor name.
void load_row(settings_ui_state* ui, uint32_t index, settings_ui_row* row) {
	settings_block* shown = ui->settings;
	*row = {};
	// With first at 5, index 7 lands on screen row 5.
	row->row = FIRST_ROW + index - ui->scroll.first;

	if (shown->parent) {
		if (index == 0) {
			row->settings = shown->parent;
			strcpy(row->value, "../");
			return;
		}
		index--;
	}
	list_for_each_entry(child, &shown->children, settings_block, siblings) {
		if (index-- == 0) {
			row->settings = child;
			snprintf(row->value, sizeof(row->value), "%s/", child->name);
			return;
		}
	}
	const setting* s = applicable_setting(shown, index, nullptr);
	if (!s)
		return;
	row->s = *s;
	row->secret = setting_is_secret(s);
	int rc;
	if (row->secret) {
		// Only whether there is one: the value never reaches the screen.
		rc = settings_fetch(shown, &row->s, &row->origin, nullptr, nullptr, 0);
		if (rc >= 0)
			strcpy(row->value, SETTING_SECRET_MASK);
	} else {
		rc = settings_fetch_formatted(shown, &row->s, &row->origin, nullptr, row->value, sizeof(row->value));
	}
	if (rc < 0) {
		// A failed fetch looks like a missing value: without origin and text, draw_row prints
		// "<not specified>".
		row->origin = nullptr;
		row->value[0] = '\0';
	}
}

bool is_block_row(const settings_ui_row* row) { return row->settings != nullptr; }

void draw_row(settings_ui_state* ui, settings_ui_row* row, uint32_t pair) {
	color_set(stdscr, pair);
	// Bold marks block rows and values set in the shown block itself; values that come from
	// another block stay plain.
	if (is_block_row(row) || row->origin == ui->settings)
		attron(stdscr, A_BOLD);
	if (wmove(stdscr, row->row, 1) == 0) {
		if (is_block_row(row)) {
			wprintw(stdscr, " %s", row->value);
		} else if (row->s.name) {
			char name[NAME_WIDTH + 1];
			memset(name, '.', NAME_WIDTH);
			name[NAME_WIDTH] = '\0';
			// Copied over the dots without a terminator, so a short name keeps its dotted tail and
			// a long one is cut at 15.
			memcpy(name, row->s.name, min(strlen(row->s.name), NAME_WIDTH));
			wprintw(stdscr, " %s ", name);
			if (!row->editing) {
				const char* value = row->origin || row->value[0] ? row->value : "<not specified>";
				waddnstr(stdscr, value, static_cast<int>(value_width()));
			}
		}
		// The rest of the row: a longer value drawn there before.
		wclrtoeol(stdscr);
	}
	attroff(stdscr, A_BOLD);
	if (row->editing)
		text_field_draw(&row->editbox);
	color_set(stdscr, PAIR_NORMAL);
}

void clear_row(uint32_t row) {
	if (wmove(stdscr, row, 0) == 0)
		wclrtoeol(stdscr);
}

// Cut to the screen's width and centred.
void print_centred(uint32_t row, const char* format, ...) NIMB_PRINTF(2, 3);
void print_centred(uint32_t row, const char* format, ...) {
	char text[SETTINGS_UI_VALUE_SIZE];
	va_list args;
	va_start(args, format);
	vsnprintf(text, sizeof(text), format, args);
	va_end(args);
	// Capping the length at the screen width also keeps the subtraction below from wrapping.
	size_t len = min(strlen(text), static_cast<size_t>(console_columns));
	if (wmove(stdscr, row, static_cast<uint32_t>((console_columns - len) / 2)) == 0)
		waddnstr(stdscr, text, static_cast<int>(len));
}

void draw_marker(uint32_t row, bool shown) {
	color_set(stdscr, PAIR_SEPARATOR);
	if (wmove(stdscr, row, 2) == 0)
		waddnstr(stdscr, shown ? "..." : "   ", 3);
	color_set(stdscr, PAIR_NORMAL);
}

void draw_rows(settings_ui_state* ui) {
	draw_marker(MARKER_ROW, ui->scroll.first > 0);
	// With 16 rows of 20, first 0 shows the marker (16 < 20) and first 4 hides it (20 < 20 fails).
	draw_marker(lower_marker_row(), ui->scroll.first + ui->scroll.rows < ui->scroll.count);
	// A scratch row, so that drawing the list leaves the loaded current row untouched.
	settings_ui_row row;
	for (uint32_t i = 0; i < ui->scroll.rows; i++) {
		uint32_t index = ui->scroll.first + i;
		if (index < ui->scroll.count) {
			load_row(ui, index, &row);
			draw_row(ui, &row, PAIR_NORMAL);
		} else {
			clear_row(FIRST_ROW + i);
		}
	}
}

void reveal(settings_ui_state* ui, settings_block* settings) {
	ui->settings = settings_resolve_target(settings);
	// Counted on the resolved block, since load_row walks that one; selection and scrolling
	// restart at the top.
	ui->scroll = { visible_rows(), count_rows(ui->settings), 0, 0 };

	const char* path = settings_block_path(ui->settings);
	clear_row(TITLE_ROW);
	attron(stdscr, A_BOLD);
	print_centred(TITLE_ROW, "Nimb configuration settings%s%s", path[0] ? " - " : "", path);
	attroff(stdscr, A_BOLD);
	draw_rows(ui);
	load_row(ui, ui->scroll.current, &ui->row);
}

void draw_info(settings_ui_state* ui) {
	settings_ui_row* row = &ui->row;
	clear_row(description_row());
	clear_row(help_row());
	if (!is_block_row(row) && row->s.name) {
		char name[FULL_NAME_SIZE];
		// Named after the block the value came from, so an inherited value shows its source;
		// without a value, after the shown block.
		setting_full_name(row->origin ? row->origin : ui->settings, &row->s, name, sizeof(name));
		attron(stdscr, A_BOLD);
		print_centred(description_row(), "%s - %s", name, row->s.description ? row->s.description : "");
		attroff(stdscr, A_BOLD);
		color_set(stdscr, PAIR_URL);
		print_centred(help_row(), "%s/cfg/%s", HELP_ADDRESS_PREFIX, row->s.name);
		color_set(stdscr, PAIR_NORMAL);
	}

	clear_row(instruction_row());
	if (row->editing) {
		print_centred(instruction_row(), "Enter - accept changes     Ctrl-C - discard changes");
	} else {
		bool own = !is_block_row(row) && row->origin && row->origin == ui->settings;
		print_centred(instruction_row(), "%sCtrl-X - exit configuration utility",
			own ? "Ctrl-D - delete setting     " : "");
	}

	draw_row(ui, row, row->editing ? PAIR_EDIT : PAIR_SELECTED);
	curs_set(row->editing ? 1 : 0);
}

void alert(int rc) {
	clear_row(instruction_row());
	color_set(stdscr, PAIR_ALERT);
	print_centred(instruction_row(), " %s ", strerror(rc));
	color_set(stdscr, PAIR_NORMAL);
	timer_sleep_interruptible(ALERT_SECONDS);
	clear_row(instruction_row());
}

void start_editing(settings_ui_row* row, key_code key) {
	// A secret is typed afresh: its value is never put in the box.
	if (row->secret || !row->origin)
		row->value[0] = '\0';
	// The box edits row->value in place, so this must be the row kept in the state: handle_key
	// later stores from that same buffer.
	text_field_init(&row->editbox, row->value, sizeof(row->value), stdscr, row->row, EDIT_COLUMN, value_width(),
		row->secret ? TEXT_FIELD_HIDDEN : 0);
	row->editing = true;
	// The key that opened the box counts as its first input.
	text_field_key(&row->editbox, key);
}

// True when the editor is to end.
bool handle_key(settings_ui_state* ui, key_code key) {
	settings_ui_row* row = &ui->row;
	if (row->editing) {
		if (key == '\n' || key == '\r') {
			// Stored in the shown block even when the old value came from another one.
			int rc = settings_store_formatted(ui->settings, &row->s, row->value);
			if (rc != 0)
				alert(rc);
		} else if (key != key_ctrl('C')) {
			text_field_key(&row->editbox, key);
			return false;
		}
		// Reloading ends the edit, as it clears the editing flag, and replaces the typed text with
		// what the settings hold now, after a store, a failed store or Ctrl-C alike.
		load_row(ui, ui->scroll.current, row);
		return false;
	}

	int move = scroll_window_key(&ui->scroll, key);
	// An empty list has no row to move to.
	if (move && ui->scroll.count) {
		uint32_t previous = ui->scroll.current;
		scroll_window_move(&ui->scroll, move);
		if (ui->scroll.current != previous) {
			// The old row must lose its highlight before load_row overwrites it with the new one.
			draw_row(ui, row, PAIR_NORMAL);
			if (scroll_window_jump(&ui->scroll))
				draw_rows(ui);
			load_row(ui, ui->scroll.current, row);
		}
		return false;
	}

	switch (key) {
	case key_ctrl('X'):
		return true;
	case '\n':
	case '\r':
		// Enter on a setting row does nothing; editing begins with another key.
		if (is_block_row(row))
			reveal(ui, row->settings);
		return false;
	case key_ctrl('D'):
		if (!is_block_row(row) && row->s.name) {
			// Only the shown block's value is deleted, so the reload may bring up one from another
			// block.
			int rc = settings_store(ui->settings, &row->s, nullptr, 0);
			if (rc != 0)
				alert(rc);
			load_row(ui, ui->scroll.current, row);
		}
		return false;
	default:
		// The name check also covers an empty list, whose zeroed row has nothing to edit.
		if (!is_block_row(row) && row->s.name)
			start_editing(row, key);
		return false;
	}
}

} // namespace

int settings_ui(settings_block* settings) {
	settings_ui_state ui = {};
	reveal(&ui, settings);
	for (;;) {
		draw_info(&ui);
		if (handle_key(&ui, console_read_key(0)))
			return 0;
	}
}

} // namespace nimb

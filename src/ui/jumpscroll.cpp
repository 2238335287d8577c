// Jump scrolling of menus and the settings editor.
#include "ui/jumpscroll.h"

namespace nimb {

// Turns keys into moves of the current item and pages the view after it. scroll_window_key() only
// computes a distance; scroll_window_move() applies and clamps it, and scroll_window_jump() must
// follow to bring the item into view.
int scroll_window_key(const scroll_window* list, key_code key) {
	int current = static_cast<int>(list->current);
	int first = static_cast<int>(list->first);
	switch (key) {
	case KEY_UP:
		return -1;
	case KEY_DOWN:
		return 1;
	case KEY_PAGE_UP:
		return first - 1 - current;
	case KEY_PAGE_DOWN:
		// With first 10, rows 10 and current 12 this is 8, giving item 20, the top of the next
		// page.
		return first + static_cast<int>(list->rows) - current;
	case KEY_HOME:
		return -static_cast<int>(list->count);
	case KEY_END:
		return static_cast<int>(list->count);
	default:
		return 0;
	}
}

int scroll_window_move(scroll_window* list, int move) {
	int64_t target = static_cast<int64_t>(list->current) + move;
	if (target < 0) {
		list->current = 0;
		return 1;
	}
	if (target > static_cast<int64_t>(list->count) - 1) {
		list->current = list->count - 1;
		return -1;
	}
	list->current = static_cast<uint32_t>(target);
	return move > 0 ? 1 : -1;
}

bool scroll_window_jump(scroll_window* list) {
	// Unsigned: a current item above the view wraps to a large value, so one test covers both
	// sides.
	if (list->current - list->first < list->rows)
		return false;
	// A list of no rows could never show the current item.
	if (list->rows == 0)
		return false;
	while (list->current >= list->first + list->rows)
		list->first += list->rows;
	while (list->current < list->first)
		list->first -= list->rows;
	return true;
}

} // namespace nimb

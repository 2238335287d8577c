// Jump scrolling: a current item in a list that is shown one screenful
// at a time, the view moving in whole pages.
#pragma once

#include "core/console.h"

namespace nimb {

struct scroll_window {
	uint32_t rows;
	uint32_t count;
	uint32_t current;
	uint32_t first;
};

// The move a key asks for, 0 for keys that do not move.
int scroll_window_key(const scroll_window* list, key_code key);
// Moves the current item, kept inside the list; the direction in which a
// caller looking for a selectable item should go on (+1 or -1).
int scroll_window_move(scroll_window* list, int move);
// Pages the view onto the current item; true when it changed.
bool scroll_window_jump(scroll_window* list);

} // namespace nimb

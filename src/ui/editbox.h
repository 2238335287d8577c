// Single-line edit boxes of the full-screen forms.
#pragma once

#include "ui/ansi_screen.h"
#include "ui/editstring.h"

namespace nimb {

enum : uint32_t {
	// Shown as "*", one per character.
	TEXT_FIELD_HIDDEN = 0x01,
};

struct text_field {
	edit_buffer string;
	tui_window* win;
	uint32_t row;
	uint32_t col;
	uint32_t width;
	// The first character shown.
	uint32_t first;
	uint32_t flags;
};

// The cursor starts at the end of what the buffer holds.
void text_field_init(text_field* field, char* buf, size_t size, tui_window* win, uint32_t row,
	uint32_t col, uint32_t width, uint32_t flags);
void text_field_draw(text_field* field);
inline key_code text_field_key(text_field* field, key_code key) { return edit_buffer_key(&field->string, key); }

} // namespace nimb

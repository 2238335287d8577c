// Edit boxes: a window onto an edit buffer that keeps a little context to
// the left of the cursor.
#include "ui/editbox.h"

#include "core/heap.h"
#include "core/string.h"

namespace nimb {

namespace {

// Characters kept visible to the left of the cursor.
constexpr uint32_t TEXT_FIELD_CONTEXT = 3;

} // namespace

void text_field_init(text_field* field, char* buf, size_t size, tui_window* win, uint32_t row,
	uint32_t col, uint32_t width, uint32_t flags) {
	*field = {};
	field->string.buf = buf;
	field->string.len = size;
	field->string.cursor = static_cast<uint32_t>(strlen(buf));
	field->win = win ? win : stdscr;
	field->row = row;
	field->col = col;
	field->width = width;
	field->flags = flags;
}

void text_field_draw(text_field* field) {
	uint32_t cursor = field->string.cursor;
	if (cursor < field->first + TEXT_FIELD_CONTEXT)
		field->first = cursor > TEXT_FIELD_CONTEXT ? cursor - TEXT_FIELD_CONTEXT : 0;
	else if (cursor >= field->first + field->width)
		field->first = cursor - field->width + 1;

	char* line = static_cast<char*>(malloc(field->width + 1));
	if (line) {
		memset(line, '_', field->width);
		line[field->width] = '\0';
		size_t len = strlen(field->string.buf);
		for (uint32_t i = 0; i < field->width && field->first + i < len; i++)
			line[i] = (field->flags & TEXT_FIELD_HIDDEN) ? '*' : field->string.buf[field->first + i];
		if (wmove(field->win, field->row, field->col) == 0)
			wprintw(field->win, "%s", line);
		free(line);
	}
	wmove(field->win, field->row, field->col + cursor - field->first);
}

} // namespace nimb

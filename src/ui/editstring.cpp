// Editing keys on a terminated string.
#include "ui/editstring.h"

#include "core/string.h"
#include "core/util.h"

namespace nimb {

// Edits a terminated string in place, one key at a time. Each change goes through
// edit_buffer_replace(), which deletes from the cursor onwards, inserts as much text as fits and
// leaves the cursor behind it. Keys that delete to the left therefore move the cursor back first.
// The cursor must not lie beyond the terminator, or the length of the tail would wrap.
void edit_buffer_replace(edit_buffer* eb, size_t delete_count, const char* text) {
	size_t old_len = strlen(eb->buf);
	size_t cursor = eb->cursor;
	size_t tail = old_len - cursor;
	if (delete_count > tail)
		delete_count = tail;
	size_t kept = old_len - delete_count;
	size_t insert = text ? strlen(text) : 0;
	// The string and its terminator must still fit.
	size_t room = eb->len > kept + 1 ? eb->len - 1 - kept : 0;
	// With len 8 and 5 characters kept, room is 2 and longer text is cut.
	if (insert > room)
		insert = room;

	// The tail moves with its terminator, and before the copy, which would otherwise overwrite it.
	memmove(eb->buf + cursor + insert, eb->buf + cursor + delete_count, tail - delete_count + 1);
	if (insert)
		memcpy(eb->buf + cursor, text, insert);
	size_t new_len = kept + insert;
	eb->mod_start = static_cast<uint32_t>(cursor);
	// The longer length counts, so that cells a shorter string gives up are redrawn too.
	eb->mod_end = static_cast<uint32_t>(max(old_len, new_len));
	eb->cursor = static_cast<uint32_t>(cursor + insert);
}

void edit_buffer_set(edit_buffer* eb, const char* text) {
	eb->cursor = 0;
	edit_buffer_replace(eb, strlen(eb->buf), text);
}

key_code edit_buffer_key(edit_buffer* eb, key_code key) {
	eb->last_cursor = eb->cursor;
	eb->mod_start = eb->mod_end = eb->cursor;
	uint32_t len = static_cast<uint32_t>(strlen(eb->buf));

	if (key >= 0x20 && key <= 0x7e) {
		char text[2] = { static_cast<char>(key), '\0' };
		edit_buffer_replace(eb, 0, text);
		return 0;
	}
	switch (key) {
	case key_ctrl('A'):
	case KEY_HOME:
		eb->cursor = 0;
		return 0;
	case key_ctrl('B'):
	case KEY_LEFT:
		if (eb->cursor > 0)
			eb->cursor--;
		return 0;
	case key_ctrl('D'):
	case KEY_DELETE:
		edit_buffer_replace(eb, 1, nullptr);
		return 0;
	case key_ctrl('E'):
	case KEY_END:
		eb->cursor = len;
		return 0;
	case key_ctrl('F'):
	case KEY_RIGHT:
		if (eb->cursor < len)
			eb->cursor++;
		return 0;
	case '\b':
		if (eb->cursor > 0) {
			eb->cursor--;
			edit_buffer_replace(eb, 1, nullptr);
		}
		return 0;
	case key_ctrl('K'):
		edit_buffer_replace(eb, len - eb->cursor, nullptr);
		return 0;
	case key_ctrl('U'): {
		uint32_t count = eb->cursor;
		eb->cursor = 0;
		edit_buffer_replace(eb, count, nullptr);
		return 0;
	}
	case key_ctrl('W'): {
		// Takes the blanks before the cursor, then the word: with "foo bar " and the cursor at 8,
		// start goes to 7, then to 4, and four characters are deleted.
		uint32_t start = eb->cursor;
		while (start > 0 && isspace(static_cast<uint8_t>(eb->buf[start - 1])))
			start--;
		while (start > 0 && !isspace(static_cast<uint8_t>(eb->buf[start - 1])))
			start--;
		uint32_t count = eb->cursor - start;
		eb->cursor = start;
		edit_buffer_replace(eb, count, nullptr);
		return 0;
	}
	default:
		return key;
	}
}

} // namespace nimb

// An editable string with Emacs-style keys: the command-line editor and
// the edit boxes of the forms share it.
#pragma once

#include "core/console.h"

namespace nimb {

struct edit_buffer {
	// A terminated string of at most size - 1 characters.
	char* buf;
	size_t len;
	uint32_t cursor;
	// The cursor before the last key.
	uint32_t last_cursor;
	// What the last key changed: everything that may need redrawing.
	uint32_t mod_start;
	uint32_t mod_end;
};

void edit_buffer_replace(edit_buffer* eb, size_t delete_count, const char* text);
void edit_buffer_set(edit_buffer* eb, const char* text);
// 0 when the key was used, else the key for the caller.
key_code edit_buffer_key(edit_buffer* eb, key_code key);

} // namespace nimb

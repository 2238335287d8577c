// The line editor: an edit buffer redrawn with backspaces, and the
// history with the edits made to recalled lines kept until Enter.
#include "ui/readline.h"

#include "core/console.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/util.h"
#include "ui/editstring.h"

namespace nimb {

// Each key goes through the edit buffer, and the range it changed is then mirrored on the console.
// Up and Down swap the buffer's text with another history slot, parking the current text in the
// slot being left. Enter, Ctrl-C, a timeout and a failed allocation all leave by one exit, which
// frees the buffer, records a non-empty line and drops the parked edits.
FILE_NUMBER(FILENO_readline);

namespace {

// Redraws what the last key changed, on a console that only knows
// backspace to move left.
void sync_console(const edit_buffer* eb) {
	// With last_cursor 3, cursor 2, mod_start 2, mod_end 3 and "ab" left, this steps back once,
	// prints a space over the old character and steps back again.
	uint32_t start = min(eb->mod_start, eb->last_cursor);
	uint32_t end = max(eb->mod_end, eb->cursor);
	size_t len = strlen(eb->buf);
	for (uint32_t i = eb->last_cursor; i > start; i--)
		putchar('\b');
	for (uint32_t i = start; i < end; i++)
		putchar(i < len ? eb->buf[i] : ' ');
	for (uint32_t i = end; i > eb->cursor; i--)
		putchar('\b');
}

readline_history_entry* history_slot(struct readline_history* history, uint32_t depth) {
	// Unsigned wrap is harmless because 8 divides 2^32: next 2 and depth 3 give 4294967295 % 8,
	// slot 7.
	return &history->entries[(history->next - depth) % READLINE_HISTORY_SLOTS];
}

void history_move(struct readline_history* history, int offset, edit_buffer* eb) {
	if (!history)
		return;
	// Signed and wider, so Down at depth 0 gives -1 and is refused instead of wrapping.
	int64_t depth = static_cast<int64_t>(history->depth) + offset;
	if (depth < 0 || depth > READLINE_HISTORY_MAX_DEPTH)
		return;
	readline_history_entry* to = history_slot(history, static_cast<uint32_t>(depth));
	const char* text = to->temp ? to->temp : to->string;
	if (!text)
		return;

	// Keep what was typed on the line being left.
	readline_history_entry* from = history_slot(history, history->depth);
	// This cannot free text: a step of one in either direction lands on a different slot.
	free(from->temp);
	from->temp = strdup(eb->buf);

	history->depth = static_cast<uint32_t>(depth);
	edit_buffer_set(eb, text);
}

void history_append(struct readline_history* history, const char* line) {
	readline_history_entry* slot = history_slot(history, 0);
	free(slot->string);
	slot->string = strdup(line);
	history->next++;
	// The oldest line gives way so that one slot stays empty.
	slot = history_slot(history, 0);
	free(slot->string);
	slot->string = nullptr;
}

void history_cleanup(struct readline_history* history) {
	for (readline_history_entry& entry : history->entries) {
		free(entry.temp);
		entry.temp = nullptr;
	}
	history->depth = 0;
}

} // namespace

int readline_history(const char* prompt, const char* prefill, struct readline_history* history,
	uint64_t timeout, char** line) {
	*line = nullptr;
	if (prompt)
		printf("%s", prompt);
	printf("\x1b[?25h");

	edit_buffer eb = {};
	eb.buf = static_cast<char*>(malloc_zeroed(READLINE_MAX));
	eb.len = READLINE_MAX;
	int rc;
	if (!eb.buf) {
		rc = ERR(ENOMEM);
		goto done;
	}
	if (prefill) {
		edit_buffer_set(&eb, prefill);
		// Nothing of the prefill is on the console yet, so drawing has to start from its first
		// character.
		eb.last_cursor = 0;
		sync_console(&eb);
	}

	for (;;) {
		key_code key = console_read_key(timeout);
		if (key == KEY_NONE) {
			rc = ERR(ETIMEDOUT);
			break;
		}
		key = edit_buffer_key(&eb, key);
		sync_console(&eb);
		if (key == '\r' || key == '\n') {
			size_t len = strlen(eb.buf);
			char* shrunk = static_cast<char*>(realloc(eb.buf, len + 1));
			*line = shrunk ? shrunk : eb.buf;
			// The caller owns the string now; clearing this keeps the free at done away from it.
			eb.buf = nullptr;
			rc = 0;
			break;
		}
		if (key == key_ctrl('C')) {
			rc = ERR(ECANCELED);
			break;
		}
		if (key == KEY_UP || key == KEY_DOWN) {
			history_move(history, key == KEY_UP ? 1 : -1, &eb);
			sync_console(&eb);
		}
	}

done:
	putchar('\n');
	free(eb.buf);
	if (history) {
		if (*line && (*line)[0])
			history_append(history, *line);
		history_cleanup(history);
	}
	return rc;
}

void readline_history_free(struct readline_history* history) {
	for (readline_history_entry& entry : history->entries) {
		free(entry.string);
		free(entry.temp);
		entry = {};
	}
	history->depth = 0;
}

} // namespace nimb

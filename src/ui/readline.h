// The line editor of the shell and the "read" command: draws on a plain
// console with backspaces and keeps a short history.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace nimb {

inline constexpr unsigned int READLINE_HISTORY_SLOTS = 8;
// One slot is always kept empty for the line being typed.
inline constexpr unsigned int READLINE_HISTORY_MAX_DEPTH = READLINE_HISTORY_SLOTS - 1;
inline constexpr size_t READLINE_MAX = 1024;

struct readline_history_entry {
	// The line as entered.
	char* string;
	// The line as edited since, while the editor is open.
	char* temp;
};

// Written "struct readline_history" where the routine of the same name is
// in scope.
struct readline_history {
	readline_history_entry entries[READLINE_HISTORY_SLOTS];
	// The next slot to fill, counting up (used modulo the slot count).
	uint32_t next;
	// The slot now shown: 0 is the line being typed.
	uint32_t depth;
};

// Reads a line: 0 with *line a heap string the caller frees, or an error
// (ETIMEDOUT, ECANCELED for Ctrl-C, ENOMEM).  prompt, prefill and history
// may be none; a timeout of 0 waits for ever.
int readline_history(const char* prompt, const char* prefill, struct readline_history* history,
	uint64_t timeout, char** line);
void readline_history_free(struct readline_history* history);

} // namespace nimb

// The interactive shell loop.
#include "shell/shell.h"

#include "core/format.h"
#include "core/heap.h"
#include "core/init.h"
#include "shell/exec.h"
#include "ui/readline.h"

namespace nimb {

// Prompts with the product name and runs each line through system, keeping its status, until a
// stop is pending; a failed read leaves that status alone and does not end the loop.
int shell() {
	struct readline_history history = {};
	char prompt[32];
	snprintf(prompt, sizeof(prompt), "%s> ", product_name);

	int rc = 0;
	do {
		char* line = nullptr;
		if (readline_history(prompt, nullptr, &history, 0, &line) == 0 && line) {
			rc = system(line);
			free(line);
		}
	} while (!shell_stop_pending(SHELL_STOP_COMMAND_SEQUENCE));

	readline_history_free(&history);
	return rc;
}

} // namespace nimb

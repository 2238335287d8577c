// Command execution: splitting a line into words, the separators "||",
// "&&" and ";", comments, setting references, and the command table.
#include "shell/exec.h"

#include "core/builtin_settings.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/parseopt.h"
#include "core/settings.h"
#include "core/string.h"

namespace nimb {

// Runs command lines. The function system copies a line, splits the copy in place and walks from
// separator to separator; run_words expands the settings in each stretch, and command_run_argv
// finds and calls the command. Two values outlive a line: the pending stop level, which a command
// sets and its callers test after it returns, and the last failing status.
FILE_NUMBER(FILENO_exec);

TABLE_DEFINE(commands);

namespace {

constinit int stop_level = SHELL_STOP_NONE;
constinit uint32_t last_error = 0;

bool is_space(char c) { return isspace(static_cast<uint8_t>(c)); }

// Splits the copy of a line in place; argv (when given) receives the
// words.  Returns the word count.
size_t split_words(char* line, char** argv) {
	size_t count = 0;
	char* p = line;
	for (;;) {
		while (*p && is_space(*p))
			p++;
		if (!*p)
			break;
		if (argv)
			argv[count] = p;
		count++;
		while (*p && !is_space(*p))
			p++;
		if (!*p)
			break;
		// The counting pass must leave the blanks alone: a NUL written there would end the second
		// pass after the first word.
		if (argv)
			*p = '\0';
		p++;
	}
	return count;
}

enum class separator { end, comment, or_else, and_then, always };

separator separator_of(const char* word) {
	if (!word)
		return separator::end;
	if (word[0] == '#')
		return separator::comment;
	if (strcmp(word, "||") == 0)
		return separator::or_else;
	if (strcmp(word, "&&") == 0)
		return separator::and_then;
	if (strcmp(word, ";") == 0)
		return separator::always;
	return separator::end;
}

// Separators count only as whole words, so "a;b" is one ordinary word, while a leading '#' is
// enough for a comment. The test precedes expansion, so a setting's value cannot act as a
// separator.
bool is_separator(const char* word) {
	return word[0] == '#' || strcmp(word, "||") == 0 || strcmp(word, "&&") == 0 || strcmp(word, ";") == 0;
}

// Expands and runs words[0..count); the status, or ENOMEM with *failed
// set when the words could not be expanded (nothing runs then).
int run_words(char** words, size_t count, bool* failed) {
	if (count == 0)
		return 0;
	// Zeroed with one extra slot: the last null ends argv, and after a failed expansion the slots
	// not reached are null when freed.
	char** argv = static_cast<char**>(malloc_zeroed((count + 1) * sizeof(char*)));
	if (!argv) {
		*failed = true;
		return ERR(ENOMEM, 1);
	}
	int rc = 0;
	bool expanded = true;
	for (size_t i = 0; i < count; i++) {
		argv[i] = settings_expand_string(words[i]);
		if (!argv[i]) {
			expanded = false;
			break;
		}
	}
	if (expanded) {
		rc = command_run_argv(argv);
	} else {
		*failed = true;
		rc = ERR(ENOMEM, 2);
	}
	for (size_t i = 0; i < count; i++)
		free(argv[i]);
	free(argv);
	return rc;
}

} // namespace

uint32_t command_last_error() { return last_error; }

void shell_request_stop(int level) { stop_level = level; }

bool shell_stop_pending(int level) {
	if (stop_level < level)
		return false;
	// Cleared only when the levels match. A pending SHELL_STOP_COMMAND_SEQUENCE (2) answers true
	// at level 1 and stays set for the caller that asks at level 2.
	if (stop_level <= level)
		stop_level = SHELL_STOP_NONE;
	return true;
}

int command_run_argv(char** argv) {
	if (!argv[0])
		return 0;
	int argc = 0;
	while (argv[argc])
		argc++;

	option_scan_reset();
	int rc = 0;
	bool found = false;
	for_each_table_entry(cmd, commands) {
		if (strcmp(cmd->name, argv[0]) == 0) {
			rc = cmd->exec(argc, argv);
			found = true;
			break;
		}
	}
	if (!found) {
		printf("%s: command not found\n", argv[0]);
		rc = ERR(ENOEXEC);
	}
	if (rc != 0)
		last_error = rc < 0 ? 0u - static_cast<uint32_t>(rc) : static_cast<uint32_t>(rc);
	return rc;
}

int system(const char* line) {
	char* copy = strdup(line);
	if (!copy)
		return ERR(ENOMEM, 3);
	size_t count = split_words(copy, nullptr);
	char** words = static_cast<char**>(malloc_zeroed((count + 1) * sizeof(char*)));
	if (!words) {
		free(copy);
		return ERR(ENOMEM, 4);
	}
	split_words(copy, words);

	int rc = 0;
	bool run_next = true;
	size_t i = 0;
	for (;;) {
		size_t first = i;
		while (i < count && !is_separator(words[i]))
			i++;
		if (run_next) {
			bool failed = false;
			rc = run_words(&words[first], i - first, &failed);
			if (failed)
				break;
		}
		if (shell_stop_pending(SHELL_STOP_COMMAND))
			break;
		separator sep = separator_of(i < count ? words[i] : nullptr);
		if (sep == separator::end || sep == separator::comment)
			break;
		// A skipped stretch leaves rc alone. In "a && b || c" with a failing, b is skipped, rc
		// still holds a's failure, and c runs.
		if (sep == separator::or_else)
			run_next = rc != 0;
		else if (sep == separator::and_then)
			run_next = rc == 0;
		else
			run_next = true;
		i++;
	}
	free(words);
	free(copy);
	return rc;
}

char* concat_args(char** argv) {
	size_t len = 0;
	for (char** arg = argv; *arg; arg++)
		len += strlen(*arg) + 1;
	// One byte more than needed: "ab" and "c" count 3 + 2 + 1 = 6, and "ab c" takes 5 with its
	// NUL.
	char* text = static_cast<char*>(malloc(len + 1));
	if (!text)
		return nullptr;
	char* p = text;
	for (char** arg = argv; *arg; arg++) {
		if (arg != argv)
			*p++ = ' ';
		size_t n = strlen(*arg);
		memcpy(p, *arg, n);
		p += n;
	}
	*p = '\0';
	return text;
}

} // namespace nimb

// The "script" image type and the commands that only make sense inside a
// script: "goto" and "prompt".
#include "image/script.h"

#include "core/console.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/parseopt.h"
#include "core/strerror.h"
#include "core/string.h"
#include "shell/exec.h"

namespace nimb {

FILE_NUMBER(FILENO_script);

constinit uint64_t script_position = 0;

namespace {

// The label "goto" is looking for.
constinit const char* goto_label = nullptr;

} // namespace

int script_walk_lines(image* img, script_line_handler handler, script_stop_test stop) {
	const char* data = static_cast<const char*>(img->data);
	char* line = nullptr;
	size_t length = 0;
	uint64_t line_start = 0;
	bool continued = false;
	int rc = 0;

	script_position = 0;
	do {
		// The position is read afresh: "goto" moves it.
		uint64_t start = script_position;
		size_t remaining = static_cast<size_t>(img->len - start);
		const char* text = data + start;
		const char* newline = remaining ? static_cast<const char*>(memchr(text, '\n', remaining)) : nullptr;
		size_t physical = newline ? static_cast<size_t>(newline - text) : remaining;

		char* grown = static_cast<char*>(realloc(line, length + physical + 1));
		if (!grown) {
			free(line);
			return ERR(ENOMEM);
		}
		line = grown;
		if (physical)
			memcpy(line + length, text, physical);
		length += physical;
		script_position = start + physical + (newline ? 1 : 0);

		if (length && line[length - 1] == '\r')
			length--;
		if (length && line[length - 1] == '\\') {
			length--;
			continued = true;
			continue;
		}
		continued = false;
		line[length] = '\0';

		char* p = line;
		while (isspace(*p))
			p++;
		const char* label = nullptr;
		const char* command = p;
		if (*p == ':') {
			char* end = ++p;
			label = p;
			while (*end && !isspace(*end))
				end++;
			if (*end) {
				*end = '\0';
				command = end + 1;
			} else {
				command = end;
			}
		}

		rc = handler(img, line_start, label, command);
		free(line);
		line = nullptr;
		length = 0;
		if (stop(rc))
			return rc;
		line_start = script_position;
	} while (script_position < img->len);

	free(line);
	if (continued)
		return ERR(EINVAL);
	return rc;
}

int script_probe(image* img) {
	const char* data = static_cast<const char*>(img->data);
	if (img->len < 7)
		return ERR(ENOEXEC);
	if (memcmp(data, "#!nimb", 6) != 0 && memcmp(data, "#!tovi", 6) != 0)
		return ERR(ENOEXEC);
	if (!isspace(data[6]))
		return ERR(ENOEXEC);
	return 0;
}

namespace {

int script_exec_line(image*, uint64_t, const char*, const char* command) { return system(command); }

// The level-2 test first, so that an "exit" inside the script ends here
// and not in an enclosing shell too.
bool script_exec_stop(int rc) { return shell_stop_pending(2) || rc != 0; }

} // namespace

int script_exec(image* img) {
	// Off the list while it runs, so that it can neither find nor free
	// itself; the run holds it meanwhile.
	image_delist(img);
	uint64_t saved = script_position;
	int rc = script_walk_lines(img, script_exec_line, script_exec_stop);
	script_position = saved;
	if (!img->replacement)
		(void)image_enlist(img);
	return rc;
}

TABLE_ENTRY(image_types, IMAGE_TYPE_KEY_SCRIPT)
image_type script_image_type = { "script", script_probe, script_exec, nullptr, nullptr };

namespace {

struct no_options {};

constexpr command_descriptor goto_cmd = command_desc_no_options<no_options>(1, 1, "<label>");

int goto_find_label(image*, uint64_t offset, const char* label, const char*) {
	if (!label || strcmp(label, goto_label) != 0)
		return ERR(ENOENT);
	script_position = offset;
	return 0;
}

bool goto_found(int rc) { return rc == 0; }

int goto_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &goto_cmd, &opts);
	if (rc != 0)
		return rc;
	if (!current_image) {
		rc = ERR(ENOTTY);
		printf("Not in a script: %s\n", strerror(rc));
		return rc;
	}
	goto_label = argv[option_index];
	uint64_t saved = script_position;
	rc = script_walk_lines(current_image, goto_find_label, goto_found);
	goto_label = nullptr;
	if (rc != 0) {
		// The script goes on where it was.
		script_position = saved;
		return rc;
	}
	// The rest of this line is abandoned; the script's own walk goes on
	// at the label's line.
	shell_request_stop(SHELL_STOP_COMMAND);
	return 0;
}

struct prompt_options {
	int key;
	uint64_t timeout;
};

constexpr option_descriptor prompt_opts[] = {
	{ "key", 'k', option_required_argument, offsetof(prompt_options, key), option_parse_key },
	{ "timeout", 't', option_required_argument, offsetof(prompt_options, timeout), option_parse_timeout },
};

constexpr command_descriptor prompt_cmd = command_desc<prompt_options>(prompt_opts, 0, 255, "[<text>]");

int prompt_exec(int argc, char** argv) {
	prompt_options opts;
	int rc = options_parse(argc, argv, &prompt_cmd, &opts);
	if (rc != 0)
		return rc;
	char* text = concat_args(&argv[option_index]);
	if (!text)
		return ERR(ENOMEM);
	rc = console_prompt_key(text, opts.timeout, opts.key);
	free(text);
	return rc;
}

TABLE_ENTRY(commands, COMMAND_KEY_SCRIPT) command script_commands[] = {
	{ "prompt", prompt_exec },
	{ "goto", goto_exec },
};

} // namespace

} // namespace nimb

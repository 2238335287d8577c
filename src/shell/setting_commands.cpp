// The commands that read and write single settings: set, clear, read,
// show and inc.
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/parseopt.h"
#include "core/setting_secret.h"
#include "core/setting_types.h"
#include "core/settings.h"
#include "core/strerror.h"
#include "core/string.h"
#include "shell/exec.h"
#include "ui/readline.h"

namespace nimb {

// Reads and writes one setting per command. The set, clear and read commands share set_core_exec,
// which resolves the setting name, asks a set_value_getter for the new value, stores it and frees
// it; they differ only in that getter and in their descriptors. show_exec and inc_exec work on
// their own and resolve the name as an existing setting, where the shared path also takes a new
// one. Nothing is stored until the arguments have been parsed.
FILE_NUMBER(FILENO_setting_commands);

namespace {

struct set_core_options {
	uint64_t timeout;
};

// Obtains the new value: a heap string the caller frees, or none for
// "delete" (*value stays none with a status of 0).
using set_value_getter = int (*)(char** argv, qualified_setting* target, const set_core_options* opts,
	char** value);

int set_core_exec(int argc, char** argv, const command_descriptor* cmd, set_value_getter get_value) {
	set_core_options opts;
	int rc = options_parse(argc, argv, cmd, &opts);
	if (rc != 0)
		return rc;
	qualified_setting target;
	rc = option_parse_new_setting(argv[option_index], &target);
	if (rc != 0)
		return rc;

	char* value = nullptr;
	// The name is resolved first, so that read does not prompt for a value that has nowhere to go.
	// The getter receives the words after the name: for "set x a b" these are "a" and "b".
	rc = get_value(&argv[option_index + 1], &target, &opts, &value);
	if (rc != 0)
		return rc;
	// Filled in only after the getter has run, so that read fetches the setting with its type as
	// parsed and the string type serves just the store.
	if (!target.s.type)
		target.s.type = &setting_type_string;
	rc = settings_store_formatted(target.settings, &target.s, value);
	// The value is null for clear, which free accepts.
	free(value);
	if (rc != 0) {
		printf("Could not store \"%s\": %s\n", target.s.name, strerror(rc));
		return rc;
	}
	return 0;
}

int set_value(char** words, qualified_setting*, const set_core_options*, char** value) {
	*value = concat_args(words);
	return *value ? 0 : ERR(ENOMEM, 1);
}

int clear_value(char**, qualified_setting*, const set_core_options*, char** value) {
	*value = nullptr;
	return 0;
}

int read_value(char**, qualified_setting* target, const set_core_options* opts, char** value) {
	// Starts as null because a secret skips the fetch, and the line editor and free below then get
	// null.
	char* current = nullptr;
	// A secret is typed afresh rather than shown for editing.
	if (!setting_is_secret(&target->s))
		settings_fetch_formatted_copy(target->settings, &target->s, nullptr, nullptr, &current);
	// The typed line goes into *value, which set_core_exec frees; only the old text is freed here.
	int rc = readline_history(nullptr, current, nullptr, opts->timeout, value);
	free(current);
	return rc;
}

constexpr command_descriptor set_cmd = command_desc_no_options<set_core_options>(1, 255, "<setting> <value>");
constexpr command_descriptor clear_cmd = command_desc_no_options<set_core_options>(1, 1, "<setting>");

constexpr option_descriptor read_opts[] = {
	{ "timeout", 't', option_required_argument, offsetof(set_core_options, timeout), option_parse_timeout },
};
constexpr command_descriptor read_cmd = command_desc<set_core_options>(read_opts, 1, 1, "<setting>");

int set_exec(int argc, char** argv) { return set_core_exec(argc, argv, &set_cmd, set_value); }
int clear_exec(int argc, char** argv) { return set_core_exec(argc, argv, &clear_cmd, clear_value); }
int read_exec(int argc, char** argv) { return set_core_exec(argc, argv, &read_cmd, read_value); }

struct no_options {};

constexpr command_descriptor show_cmd = command_desc_no_options<no_options>(1, 1, "<setting>");

// Full names are shown cut to 31 characters.
constexpr size_t SHOW_NAME_SIZE = 32;

int show_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &show_cmd, &opts);
	if (rc != 0)
		return rc;
	qualified_setting target;
	rc = option_parse_existing_setting(argv[option_index], &target);
	if (rc != 0)
		return rc;

	settings_block* origin = nullptr;
	setting fetched;
	char* value = nullptr;
	// origin and fetched report where the value was found, so the name printed below is that of
	// the setting that supplied it and may differ from the one typed.
	rc = settings_fetch_formatted_copy(target.settings, &target.s, &origin, &fetched, &value);
	if (rc < 0) {
		printf("Could not find \"%s\": %s\n", target.s.name, strerror(rc));
		return rc;
	}
	char name[SHOW_NAME_SIZE];
	setting_full_name(origin, &fetched, name, sizeof(name));
	// It takes only one of the two, the setting asked for or the one fetched, to be secret for the
	// mask to be shown. The real text is still in value and is freed either way.
	printf("%s = %s\n", name, (setting_is_secret(&fetched) || setting_is_secret(&target.s)) ? SETTING_SECRET_MASK : value);
	free(value);
	return 0;
}

constexpr command_descriptor inc_cmd = command_desc_no_options<no_options>(1, 2, "<setting> [<increment>]");

int inc_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &inc_cmd, &opts);
	if (rc != 0)
		return rc;
	qualified_setting target;
	rc = option_parse_existing_setting(argv[option_index], &target);
	if (rc != 0)
		return rc;
	// The step is 1 when no second argument is given; a malformed one ends the command before the
	// setting is fetched or stored.
	unsigned int increment = 1;
	if (option_index + 1 < argc) {
		rc = option_parse_integer(argv[option_index + 1], &increment);
		if (rc != 0)
			return rc;
	}

	setting fetched;
	uint64_t value = 0;
	if (settings_fetch_number(target.settings, &target.s, nullptr, &fetched, &value) == 0) {
		if (fetched.type)
			target.s.type = fetched.type;
	} else {
		value = 0;
		if (!target.s.type)
			target.s.type = &setting_type_int32;
	}
	value += increment;
	rc = settings_store_number(target.settings, &target.s, value);
	if (rc != 0) {
		printf("Could not store \"%s\": %s\n", target.s.name, strerror(rc));
		return rc;
	}
	return 0;
}

TABLE_ENTRY(commands, COMMAND_KEY_SETTINGS) command setting_commands[] = {
	{ "show", show_exec },
	{ "set", set_exec },
	{ "clear", clear_exec },
	{ "read", read_exec },
	{ "inc", inc_exec },
};

} // namespace
} // namespace nimb

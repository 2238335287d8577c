// The commands that build and show menus ("menu", "item", "choose") and
// the login form ("login").
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/parseopt.h"
#include "core/setting_types.h"
#include "core/settings.h"
#include "core/strerror.h"
#include "shell/exec.h"
#include "ui/login_ui.h"
#include "ui/menu.h"

namespace nimb {

// Builds a menu over several commands and then shows it: menu_exec creates it, each run of
// item_exec looks it up and adds one entry, and choose_exec looks it up again, shows it and stores
// the picked label in a setting. The menu outlives the command that made it, so the order of the
// commands matters: item and choose need a menu made earlier. Unless told to keep it, choose_exec
// destroys the menu after showing it. login_exec stands apart and passes control to the login
// form.
FILE_NUMBER(FILENO_menu_commands);

namespace {

struct menu_options {
	char* name;
	int remove;
};

constexpr option_descriptor menu_opts[] = {
	{ "name", 'n', option_required_argument, offsetof(menu_options, name), option_parse_string },
	{ "delete", 'd', option_no_argument, offsetof(menu_options, remove), option_parse_flag },
};
constexpr command_descriptor menu_cmd = command_desc<menu_options>(menu_opts, 0, 255, "[<title>]");

int menu_exec(int argc, char** argv) {
	menu_options opts;
	int rc = options_parse(argc, argv, &menu_cmd, &opts);
	if (rc != 0)
		return rc;
	char* title = concat_args(&argv[option_index]);
	if (!title)
		return ERR(ENOMEM, 1);
	shell_menu* menu = shell_menu_create(opts.name, title);
	// The title is freed on both outcomes, so this stands before the test of menu.
	free(title);
	if (!menu)
		return ERR(ENOMEM, 2);
	// Creating replaced any menu of that name; this removes the new one.
	if (opts.remove)
		shell_menu_destroy(menu);
	return 0;
}

struct item_options {
	char* menu;
	int key;
	int is_default;
	int gap;
};

constexpr option_descriptor item_opts[] = {
	{ "menu", 'm', option_required_argument, offsetof(item_options, menu), option_parse_string },
	{ "key", 'k', option_required_argument, offsetof(item_options, key), option_parse_key },
	{ "default", 'd', option_no_argument, offsetof(item_options, is_default), option_parse_flag },
	{ "gap", 'g', option_no_argument, offsetof(item_options, gap), option_parse_flag },
};
constexpr command_descriptor item_cmd = command_desc<item_options>(item_opts, 0, 255, "[<label> [<text>]]");

int item_exec(int argc, char** argv) {
	item_options opts;
	int rc = options_parse(argc, argv, &item_cmd, &opts);
	if (rc != 0)
		return rc;
	char** words = &argv[option_index];
	const char* label = nullptr;
	// With --gap no label is taken and all the words go to the text. Otherwise "item a Boot now"
	// gives the label "a" and leaves "Boot now" for the text. The test of *words relies on argv
	// ending in a null pointer and leaves the label null when there are no words.
	if (!opts.gap && *words)
		label = *words++;
	char* text = concat_args(words);
	if (!text)
		return ERR(ENOMEM, 3);
	shell_menu* menu;
	// The text is owned by now, so a failed lookup or a failed add only sets rc and falls through
	// to the one free.
	rc = option_parse_menu(opts.menu, &menu);
	if (rc == 0 && !shell_menu_add_item(menu, label, text, opts.key, opts.is_default != 0))
		rc = ERR(ENOMEM, 4);
	free(text);
	return rc;
}

struct choose_options {
	char* menu;
	char* select;
	uint64_t timeout;
	int keep;
};

constexpr option_descriptor choose_opts[] = {
	{ "menu", 'm', option_required_argument, offsetof(choose_options, menu), option_parse_string },
	{ "default", 'd', option_required_argument, offsetof(choose_options, select), option_parse_string },
	{ "timeout", 't', option_required_argument, offsetof(choose_options, timeout), option_parse_timeout },
	{ "keep", 'k', option_no_argument, offsetof(choose_options, keep), option_parse_flag },
};
constexpr command_descriptor choose_cmd = command_desc<choose_options>(choose_opts, 1, 1, "<setting>");

int choose_exec(int argc, char** argv) {
	choose_options opts;
	int rc = options_parse(argc, argv, &choose_cmd, &opts);
	if (rc != 0)
		return rc;
	qualified_setting target;
	// The setting name is parsed before the menu is looked up or shown, so a bad name ends the
	// command with the menu still in place.
	rc = option_parse_new_setting(argv[option_index], &target);
	if (rc != 0)
		return rc;
	shell_menu* menu;
	rc = option_parse_menu(opts.menu, &menu);
	if (rc != 0)
		return rc;

	shell_menu_item* item = nullptr;
	rc = show_menu(menu, opts.timeout, opts.select, &item);
	if (rc == 0) {
		if (!target.s.type)
			target.s.type = &setting_type_string;
		// The label is read through item, an entry of the menu, so this store has to come before
		// the menu is destroyed below.
		rc = settings_store_formatted(target.settings, &target.s, item->label);
		if (rc != 0)
			printf("Could not store \"%s\": %s\n", target.s.name, strerror(rc));
	}
	// Gone whatever happened, so that the next run builds it afresh.
	if (!opts.keep)
		shell_menu_destroy(menu);
	return rc;
}

struct no_options {};

constexpr command_descriptor login_cmd = command_desc_no_options<no_options>(0, 0, nullptr);

int login_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &login_cmd, &opts);
	if (rc != 0)
		return rc;
	rc = login_ui();
	if (rc != 0)
		printf("Could not set credentials: %s\n", strerror(rc));
	return rc;
}

TABLE_ENTRY(commands, COMMAND_KEY_MENU) command menu_commands[] = {
	{ "menu", menu_exec },
	{ "item", item_exec },
	{ "choose", choose_exec },
};

TABLE_ENTRY(commands, COMMAND_KEY_LOGIN) command login_commands[] = {
	{ "login", login_exec },
};

} // namespace
} // namespace nimb

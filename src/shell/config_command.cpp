// The "config" command: the settings editor on a block of the tree.
#include "core/format.h"
#include "core/parseopt.h"
#include "core/strerror.h"
#include "shell/exec.h"
#include "ui/ansi_screen.h"
#include "ui/settings_ui.h"

namespace nimb {

namespace {

// Parses an optional scope argument and hands that settings block, or null when none is named, to
// the settings editor between opening and closing the text screen.
struct no_options {};

constexpr command_descriptor config_cmd = command_desc_no_options<no_options>(0, 1, "[<scope>]");

int config_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &config_cmd, &opts);
	if (rc != 0)
		return rc;
	settings_block* settings = nullptr;
	if (option_index < argc) {
		rc = option_parse_settings_block(argv[option_index], &settings);
		if (rc != 0)
			return rc;
	}

	initscr();
	color_set(stdscr, 1);
	curs_set(0);
	erase();
	rc = settings_ui(settings);
	// The screen is closed before the message, which would otherwise be printed while the editor's
	// screen is still up.
	endwin();
	if (rc != 0)
		printf("Could not save settings: %s\n", strerror(rc));
	return rc;
}

TABLE_ENTRY(commands, COMMAND_KEY_CONFIG) command config_commands[] = {
	{ "config", config_exec },
};

} // namespace
} // namespace nimb

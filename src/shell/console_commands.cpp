// "console", "colour" and "cpair": the console's geometry, margins and
// background picture, and the text UI's colours and colour pairs.
#include "core/console.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/image.h"
#include "core/parseopt.h"
#include "core/strerror.h"
#include "image/pixbuf.h"
#include "shell/exec.h"
#include "shell/image_commands.h"
#include "ui/ansi_screen.h"

namespace nimb {

// Changes how the console and the text UI look. Each command parses its options into a local
// structure, passes the values to the console or colour layer, and prints a message when that
// layer refuses them. After a successful change each one applies colour pair 0 again, so that the
// output that follows uses the current definitions.
FILE_NUMBER(FILENO_console_commands);

namespace {

struct console_options {
	unsigned int x;
	unsigned int y;
	unsigned int left;
	unsigned int right;
	unsigned int top;
	unsigned int bottom;
	unsigned int depth;
	char* picture;
	int keep;
};

constexpr option_descriptor console_opts[] = {
	{ "x", 'x', option_required_argument, offsetof(console_options, x), option_parse_integer },
	{ "y", 'y', option_required_argument, offsetof(console_options, y), option_parse_integer },
	{ "left", 'l', option_required_argument, offsetof(console_options, left), option_parse_integer },
	{ "right", 'r', option_required_argument, offsetof(console_options, right), option_parse_integer },
	{ "top", 't', option_required_argument, offsetof(console_options, top), option_parse_integer },
	{ "bottom", 'b', option_required_argument, offsetof(console_options, bottom), option_parse_integer },
	{ "depth", 'd', option_required_argument, offsetof(console_options, depth), option_parse_integer },
	{ "picture", 'p', option_required_argument, offsetof(console_options, picture), option_parse_string },
	{ "keep", 'k', option_no_argument, offsetof(console_options, keep), option_parse_flag },
};
constexpr command_descriptor console_cmd = command_desc<console_options>(console_opts, 0, 0, nullptr);

int console_exec(int argc, char** argv) {
	// Left uninitialised: the fields of options that were not given are read below, so this relies
	// on options_parse to fill them in.
	console_options opts;
	int rc = options_parse(argc, argv, &console_cmd, &opts);
	if (rc != 0)
		return rc;
	// The initialiser is positional and its order differs from console_options: depth comes third
	// here, before the margins.
	console_config config = { opts.x, opts.y, opts.depth, opts.left, opts.right, opts.top, opts.bottom, nullptr };

	image* picture = nullptr;
	if (opts.picture) {
		rc = image_acquire(opts.picture, 0, &picture);
		if (rc == 0) {
			// Held here: unregistering it below may drop the list's hold.
			image_get(picture);
			rc = image_pixel_buffer(picture, &config.picture);
		}
		if (rc != 0) {
			printf("Could not use picture: %s\n", strerror(rc));
		} else {
			// Only a dimension left at zero is taken from the picture: with x given as 1024 and a
			// picture of 800 by 600, the request becomes 1024 by 600.
			if (!config.width)
				config.width = config.picture->width;
			if (!config.height)
				config.height = config.picture->height;
		}
	}

	if (rc == 0) {
		rc = console_apply_config(&config);
		if (rc != 0) {
			printf("Could not configure console: %s\n", strerror(rc));
		} else {
			// The pair is applied before the clear, so that a console which erases with the
			// current background uses its colours. ESC[2J erases the display and ESC[H moves the
			// cursor to the top left.
			tui_apply_pair(0);
			printf("\x1b[2J\x1b[H");
		}
	}

	pixbuf_put(config.picture);
	// A failed image_acquire leaves picture null. Otherwise the image leaves the list unless
	// "keep" was given, even when the configuration failed or the image was registered before this
	// command.
	if (picture) {
		if (!opts.keep)
			image_delist(picture);
		image_put(picture);
	}
	return rc;
}

struct colour_options {
	unsigned int basic;
	unsigned int rgb;
};

constexpr option_descriptor colour_opts[] = {
	{ "basic", 'b', option_required_argument, offsetof(colour_options, basic), option_parse_integer },
	{ "rgb", 'r', option_required_argument, offsetof(colour_options, rgb), option_parse_integer },
};
constexpr command_descriptor colour_cmd = command_desc<colour_options>(colour_opts, 1, 1, "<colour>");

int colour_exec(int argc, char** argv) {
	// These defaults must outlast the parsing, hence options_reparse rather than options_parse: an
	// option that is not given keeps the value set here.
	colour_options opts = { TUI_COLOUR_DEFAULT, TUI_COLOUR_NO_RGB };
	int rc = options_reparse(argc, argv, &colour_cmd, &opts);
	if (rc != 0)
		return rc;
	unsigned int colour;
	rc = option_parse_integer(argv[option_index], &colour);
	if (rc != 0)
		return rc;
	rc = init_color(colour, opts.basic, opts.rgb);
	if (rc != 0) {
		printf("Could not define colour: %s\n", strerror(rc));
		return rc;
	}
	tui_apply_pair(0);
	return 0;
}

struct cpair_options {
	unsigned int foreground;
	unsigned int background;
};

constexpr option_descriptor cpair_opts[] = {
	{ "foreground", 'f', option_required_argument, offsetof(cpair_options, foreground), option_parse_integer },
	{ "background", 'b', option_required_argument, offsetof(cpair_options, background), option_parse_integer },
};
constexpr command_descriptor cpair_cmd = command_desc<cpair_options>(cpair_opts, 1, 1, "<cpair>");

int cpair_exec(int argc, char** argv) {
	// A colour that is not named stays TUI_COLOUR_DEFAULT, so giving just one of the two options
	// still defines a complete pair.
	cpair_options opts = { TUI_COLOUR_DEFAULT, TUI_COLOUR_DEFAULT };
	int rc = options_reparse(argc, argv, &cpair_cmd, &opts);
	if (rc != 0)
		return rc;
	unsigned int pair;
	rc = option_parse_integer(argv[option_index], &pair);
	if (rc != 0)
		return rc;
	rc = init_pair(pair, opts.foreground, opts.background);
	if (rc != 0) {
		printf("Could not define colour pair: %s\n", strerror(rc));
		return rc;
	}
	tui_apply_pair(0);
	return 0;
}

} // namespace

TABLE_ENTRY(commands, COMMAND_KEY_CONSOLE) command console_commands[] = {
	{ "console", console_exec },
	{ "colour", colour_exec },
	{ "cpair", cpair_exec },
};

} // namespace nimb

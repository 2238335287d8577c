// Command options: the getopt-style scanner and the descriptor-driven
// parser on top of it.
#include "core/parseopt.h"

#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/string.h"
#include "net/netdevice.h"
#include "ui/menu.h"

namespace nimb {

FILE_NUMBER(FILENO_parseopt);

// The word to scan next; it starts at 1 because argv[0] is the command's name.
constinit int option_index = 1;
constinit char* option_argument = nullptr;
constinit int option_offending = 0;
// Where the next letter stands within a word of joined short options such as "-ab"; 0 when no such
// word is half read.
constinit int option_cluster_position = 0;

// The scanner's state is global and outlives a parse, so it must be reset before another argument
// vector is scanned.
void option_scan_reset() {
	option_index = 1;
	option_cluster_position = 0;
	option_argument = nullptr;
	option_offending = 0;
}

namespace {

// A word that may serve as an option's argument: one that does not look
// like an option itself.
char* option_take_next(int argc, char** argv) {
	// A value that begins with a dash has to be attached instead, as in "--name=-5" or "-n-5".
	if (option_index < argc && argv[option_index][0] != '-')
		return argv[option_index++];
	return nullptr;
}

// Names must match in full: for an option "timeout", both "--time" and "--timeouts" are refused,
// while "--timeout=5" is accepted.
int option_scan_long(int argc, char** argv, const long_option* longopts, int* longindex) {
	char* name = argv[option_index] + 2;
	const long_option* found = nullptr;
	char* equals = nullptr;
	for (const long_option* lo = longopts; lo && lo->name; lo++) {
		size_t len = strlen(lo->name);
		if (strncmp(name, lo->name, len) != 0)
			continue;
		if (name[len] == '=') {
			equals = &name[len + 1];
		} else if (name[len] != '\0') {
			continue;
		}
		found = lo;
		break;
	}
	if (!found) {
		printf("Unrecognised option \"--%s\"\n", name);
		option_offending = '?';
		return '?';
	}
	if (longindex)
		*longindex = static_cast<int>(found - longopts);
	// Stepping past the option word comes before looking for an argument, since option_take_next
	// reads the word at option_index.
	option_index++;

	// With "--name=" this points to an empty text, not to none, so even a required argument counts
	// as given.
	option_argument = equals;
	// An optional argument also claims the following word unless that begins with a dash, so such
	// a word does not stay positional.
	if (found->has_arg != option_no_argument && !option_argument)
		option_argument = option_take_next(argc, argv);
	if (found->has_arg == option_required_argument && !option_argument) {
		printf("Option \"%s\" requires an argument\n", found->name);
		option_offending = found->val;
		return ':';
	}
	if (found->has_arg == option_no_argument && equals) {
		printf("Option \"%s\" takes no argument\n", found->name);
		option_offending = found->val;
		return ':';
	}
	// An entry with a flag stores its value there and yields 0, so the caller has no letter to
	// handle.
	if (found->flag) {
		*found->flag = found->val;
		return 0;
	}
	return found->val;
}

int option_scan_short(int argc, char** argv, const char* optstring) {
	char* word = argv[option_index];
	if (option_cluster_position == 0)
		option_cluster_position = 1;
	char c = word[option_cluster_position];
	// The end of the word and a colon are excluded because strchr would find both in optstring:
	// the first as its terminator, the second as an argument marker.
	const char* spec = (c && c != ':') ? strchr(optstring, c) : nullptr;
	if (!spec) {
		option_offending = c;
		// Step past the character so that a caller going on does not loop.
		if (c)
			option_cluster_position++;
		// Once the word is used up, scanning moves to the next one; this also gets past a lone
		// "-".
		if (!word[option_cluster_position]) {
			option_index++;
			option_cluster_position = 0;
		}
		// A lone "-" has no character to name; a NUL byte would reach the
		// console.
		if (c)
			printf("Unrecognised option \"-%c\"\n", c);
		else
			printf("Unrecognised option \"-\"\n");
		return '?';
	}
	// One colon after the letter means a required argument, two an optional one.
	bool takes_argument = spec[1] == ':';
	bool required = takes_argument && spec[2] != ':';

	option_cluster_position++;
	option_argument = nullptr;
	// For "-ab" where a takes no argument, the position stays at b for the next call. For "-t5"
	// where t takes one, the rest of the word, "5", is the argument and the word is done.
	if (!word[option_cluster_position]) {
		option_index++;
		option_cluster_position = 0;
	} else if (takes_argument) {
		option_argument = &word[option_cluster_position];
		option_index++;
		option_cluster_position = 0;
	}
	// Reached with no argument only when the letter ended its word, so option_index already stands
	// at the following word.
	if (takes_argument && !option_argument)
		option_argument = option_take_next(argc, argv);
	if (required && !option_argument) {
		option_offending = c;
		printf("Option \"%c\" requires an argument\n", c);
		return ':';
	}
	return c;
}

} // namespace

// Returns the option's letter or value, '?' for an unknown option, ':' for an argument error and
// -1 at the end. The first word without a dash ends the scan, so options after a positional
// argument are not seen.
int option_scan_next(int argc, char** argv, const char* optstring, const long_option* longopts,
	int* longindex) {
	option_argument = nullptr;
	// A half-read word must be finished first; looking at its start again would repeat its first
	// letter.
	if (option_cluster_position != 0)
		return option_scan_short(argc, argv, optstring);
	if (option_index >= argc || !argv[option_index] || argv[option_index][0] != '-')
		return -1;
	char* word = argv[option_index];
	if (word[1] == '-') {
		if (word[2] == '\0') {
			// The "--" itself is skipped, so option_index points to the first positional argument
			// even if that begins with a dash.
			option_index++;
			return -1;
		}
		return option_scan_long(argc, argv, longopts, longindex);
	}
	return option_scan_short(argc, argv, optstring);
}

void options_print_usage(const command_descriptor* cmd, char** argv) {
	printf("Usage:\n\n  %s", argv[0]);
	for (unsigned int i = 0; i < cmd->num_options; i++) {
		const option_descriptor* option = &cmd->options[i];
		// A required argument shows as "[-t|--timeout <timeout>]", an optional one as
		// "[-t|--timeout [<timeout>]]".
		printf(" [-%c|--%s", option->shortopt, option->longopt);
		if (option->has_arg != option_no_argument) {
			bool optional = option->has_arg == option_optional_argument;
			printf(" %s<%s>%s", optional ? "[" : "", option->longopt, optional ? "]" : "");
		}
		printf("]");
	}
	if (cmd->usage)
		printf(" %s", cmd->usage);
	printf("\n\nSee %s/cmd/%s for further information\n", HELP_ADDRESS_PREFIX, argv[0]);
}

// Options that are not given read as zero or none. The record behind opts must hold at least
// cmd->len bytes.
int options_parse(int argc, char** argv, const command_descriptor* cmd, void* opts) {
	memset(opts, 0, cmd->len);
	return options_reparse(argc, argv, cmd, opts);
}

// Leaves the fields of absent options as they are, so a caller can preset its defaults. The scan
// goes on from the current option_index, and afterwards that is the first positional argument.
int options_reparse(int argc, char** argv, const command_descriptor* cmd, void* opts) {
	unsigned int count = cmd->num_options;
	// One long entry per option, "help" and the terminator; each short
	// name with up to two colons, "h" and the terminator.
	size_t longs_size = (count + 2) * sizeof(long_option);
	size_t shorts_size = count * 3 + 2;
	// One block holds both tables. The long entries come first because they need alignment and the
	// characters do not.
	auto* longopts = static_cast<long_option*>(malloc(longs_size + shorts_size));
	if (!longopts)
		return ERR(ENOMEM);
	char* shortopts = reinterpret_cast<char*>(longopts) + longs_size;

	char* s = shortopts;
	for (unsigned int i = 0; i < count; i++) {
		const option_descriptor* option = &cmd->options[i];
		// The short letter is the long entry's value, so both spellings come back as the same
		// character and share one lookup below.
		longopts[i] = { option->longopt, option->has_arg, nullptr, option->shortopt };
		*s++ = option->shortopt;
		// The argument kind serves as the number of colons, and the buffer has room for two at
		// most.
		for (unsigned int colons = option->has_arg; colons; colons--)
			*s++ = ':';
	}
	longopts[count] = { "help", option_no_argument, nullptr, 'h' };
	longopts[count + 1] = {};
	*s++ = 'h';
	*s = '\0';

	int rc = 0;
	for (;;) {
		int c = option_scan_next(argc, argv, shortopts, longopts, nullptr);
		if (c < 0)
			break;
		// Tested before the command's own options, so "h" cannot be used by a descriptor.
		if (c == 'h') {
			options_print_usage(cmd, argv);
			// Asking for help is an error too, which keeps the command from running.
			rc = ERR(ECANCELED);
			break;
		}
		if (c == '?') {
			options_print_usage(cmd, argv);
			rc = ERR(EINVAL, 1);
			break;
		}
		if (c == ':') {
			options_print_usage(cmd, argv);
			rc = ERR(EINVAL, 2);
			break;
		}
		for (unsigned int i = 0; i < count; i++) {
			const option_descriptor* option = &cmd->options[i];
			if (option->shortopt != c)
				continue;
			// The parser gets the address of its field within opts and must write the type which
			// that field has.
			rc = option->parse(option_argument, static_cast<char*>(opts) + option->offset);
			break;
		}
		if (rc != 0)
			break;
	}
	free(longopts);
	if (rc != 0)
		return rc;

	// With 4 words and option_index at 3, one positional argument is left.
	int positional = argc - option_index;
	if (positional < cmd->min_args || positional > cmd->max_args) {
		options_print_usage(cmd, argv);
		return ERR(ERANGE);
	}
	return 0;
}

// Stores the pointer, not a copy, so the value lasts only as long as the argument words.
int option_parse_string(char* text, void* value) {
	*static_cast<char**>(value) = text;
	return 0;
}

namespace {

// Base 0 lets the prefix choose: "0x10" is 16, "010" is 8 and "10" is 10.
int parse_unsigned(const char* text, unsigned int* value) {
	const char* shown = text ? text : "";
	char* end = nullptr;
	*value = text ? static_cast<unsigned int>(strtoul(text, &end, 0)) : 0;
	// Empty text needs its own test, because the end pointer then stands at the terminator just as
	// after a good number.
	if (!text || !*text || *end) {
		printf("\"%s\": invalid integer value\n", shown);
		return ERR(EINVAL, 3);
	}
	return 0;
}

} // namespace

int option_parse_integer(char* text, void* value) {
	return parse_unsigned(text, static_cast<unsigned int*>(value));
}

int option_parse_timeout(char* text, void* value) {
	unsigned int ticks;
	// The number is set even on failure, so copying it before checking rc is well defined.
	int rc = parse_unsigned(text, &ticks);
	*static_cast<uint64_t*>(value) = ticks;
	return rc;
}

int option_parse_flag(char*, void* value) {
	*static_cast<int*>(value) = 1;
	return 0;
}

// A single character stands for itself, so "5" gives 53, its ASCII code; longer text is read as a
// number, so "0x0d" gives 13.
int option_parse_key(char* text, void* value) {
	int* key = static_cast<int*>(value);
	if (text && text[0] && !text[1]) {
		*key = static_cast<uint8_t>(text[0]);
		return 0;
	}
	unsigned int number;
	int rc = parse_unsigned(text, &number);
	*key = static_cast<int>(number);
	return rc;
}

// On failure the field is left as none, not at an earlier value.
int option_parse_netdev(char* text, void* value) {
	auto* result = static_cast<net_device**>(value);
	*result = text ? net_device_find_by_name(text) : nullptr;
	if (!*result) {
		printf("\"%s\": no such network device\n", text ? text : "");
		return ERR(ENODEV);
	}
	return 0;
}

int option_parse_configurator(char* text, void* value) {
	auto* result = static_cast<const net_device_configurator**>(value);
	*result = text ? net_configurator_find(text) : nullptr;
	if (!*result) {
		printf("\"%s\": no such configurator\n", text ? text : "");
		return ERR(ENOTSUP);
	}
	return 0;
}

int option_parse_menu(char* text, void* value) {
	auto* result = static_cast<shell_menu**>(value);
	*result = shell_menu_find(text);
	if (!*result) {
		if (text)
			printf("\"%s\": no such menu\n", text);
		else
			printf("No default menu\n");
		return ERR(ENOENT);
	}
	return 0;
}

int option_parse_settings_block(char* text, void* value) {
	auto* result = static_cast<settings_block**>(value);
	*result = text ? settings_find_by_name(text) : nullptr;
	if (!*result) {
		printf("\"%s\": no such scope\n", text ? text : "");
		return ERR(EINVAL, 4);
	}
	return 0;
}

namespace {

// The lookup decides how each child block named in the text is found, which is the only difference
// between the two parsers below.
int parse_setting(char* text, void* value, settings_child_lookup lookup) {
	auto* result = static_cast<qualified_setting*>(value);
	if (!text) {
		printf("\"\": invalid setting\n");
		return ERR(EINVAL, 5);
	}
	int rc = setting_name_parse(text, lookup, &result->settings, &result->s);
	if (rc != 0) {
		printf("\"%s\": invalid setting\n", text);
		return rc;
	}
	return 0;
}

} // namespace

int option_parse_existing_setting(char* text, void* value) {
	return parse_setting(text, value, settings_find_child);
}

int option_parse_new_setting(char* text, void* value) {
	return parse_setting(text, value, settings_autovivify_child);
}

} // namespace nimb

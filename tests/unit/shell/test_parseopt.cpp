// Command options: the scanner's forms, its messages, the usage text and
// the positional counts.
#include <string>
#include <vector>

#include "shell_fixture.h"

#include "core/errno.h"

using namespace shell_test;
using nimb::option_descriptor;
using nimb::command_descriptor;

namespace {

// The option table below stores offsets into this struct and a parser for each field, so a field's
// type has to match what its parser writes: an int for the key, a uint64_t for the timeout.
struct prompt_options {
	int key;
	uint64_t timeout;
};

// Names, letters and order here also appear in prompt_usage, which is compared as a whole, so a
// new row needs a new piece of usage text.
constexpr option_descriptor prompt_opts[] = {
	{ "key", 'k', nimb::option_required_argument, offsetof(prompt_options, key), nimb::option_parse_key },
	{ "timeout", 't', nimb::option_required_argument, offsetof(prompt_options, timeout),
		nimb::option_parse_timeout },
};
// The 0 and 2 bound the count of positional words. "prompt a b c" has three and fails with
// POSIX_ERANGE. No command name is given here; the one in the usage text comes from the first word
// of the argument vector.
constexpr command_descriptor prompt_cmd = nimb::command_desc<prompt_options>(prompt_opts, 0, 2, "[<text>]");

const std::string prompt_usage =
	"Usage:\n\n  prompt [-k|--key <key>] [-t|--timeout <timeout>] [<text>]\n\n"
	"See https://nimb.invalid/help/cmd/prompt for further information\n";

struct flag_options {
	int a;
	int b;
	char* name;
};
constexpr option_descriptor flag_opts[] = {
	{ "all", 'a', nimb::option_no_argument, offsetof(flag_options, a), nimb::option_parse_flag },
	{ "brief", 'b', nimb::option_no_argument, offsetof(flag_options, b), nimb::option_parse_flag },
	{ "name", 'n', nimb::option_optional_argument, offsetof(flag_options, name), nimb::option_parse_string },
};
// With nullptr for the positional text, the usage line ends after the last option.
constexpr command_descriptor flag_cmd = nimb::command_desc<flag_options>(flag_opts, 0, 255, nullptr);

// An argument vector that lives as long as the test.
struct args {
	std::vector<std::string> words;
	std::vector<char*> argv;
	// The pointers are taken after the words have moved into the member, because a short string
	// keeps its characters inside the object. Changing words later, or copying an args, would
	// leave argv pointing at the wrong storage.
	explicit args(std::vector<std::string> w) : words(std::move(w)) {
		for (auto& word : words)
			argv.push_back(word.data());
		argv.push_back(nullptr);
	}
	// Counted from words, so the closing null is left out: "prompt -t 5" gives 3 although argv
	// holds 4 entries.
	int argc() const { return static_cast<int>(words.size()); }
	char** v() { return argv.data(); }
};

class parseopt_test : public fixture {
protected:
	// The scanner keeps its position in globals such as option_index, so it is reset before each
	// parse; otherwise a second parse in the same test would continue from where the first one
	// ended.
	template <typename T>
	int parse(args& a, const command_descriptor& cmd, T* result) {
		nimb::option_scan_reset();
		return nimb::options_parse(a.argc(), a.v(), &cmd, result);
	}
};

TEST_F(parseopt_test, the_four_forms_of_an_option_argument_give_the_same_result) {
	const std::vector<std::vector<std::string>> forms = {
		{ "prompt", "--timeout=500", "text" },
		{ "prompt", "--timeout", "500", "text" },
		{ "prompt", "-t500", "text" },
		{ "prompt", "-t", "500", "text" },
	};
	for (const auto& form : forms) {
		args a(form);
		// Nothing initialises result here, so the key of 0 expected below has to come from
		// options_parse itself.
		prompt_options result;
		ASSERT_EQ(parse(a, prompt_cmd, &result), 0) << form[1];
		EXPECT_EQ(result.timeout, 500u) << form[1];
		EXPECT_EQ(result.key, 0) << form[1];
		// option_index is left at the first positional word. That is index 2 for "--timeout=500"
		// and 3 for "--timeout 500", so the word is compared and not the number.
		EXPECT_EQ(a.words[nimb::option_index], "text") << form[1];
	}
	EXPECT_EQ(take_output(), "");
}

TEST_F(parseopt_test, usage_text_is_exact_and_help_cancels) {
	for (const char* help : { "-h", "--help" }) {
		// The timeout stands before the help option and "x" after it, which shows that parsing
		// stops at help but does not undo earlier fields.
		args a({ "prompt", "-t", "5", help, "x" });
		prompt_options result;
		int rc = parse(a, prompt_cmd, &result);
		EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ECANCELED)) << help;
		EXPECT_EQ(take_output(), prompt_usage) << help;
		EXPECT_EQ(result.timeout, 5u) << "what was parsed before stays";
	}
	// An optional argument is bracketed, a flag has none.
	args a({ "flags", "--help" });
	flag_options result;
	parse(a, flag_cmd, &result);
	EXPECT_EQ(take_output(), "Usage:\n\n  flags [-a|--all] [-b|--brief] [-n|--name [<name>]]\n\n"
				 "See https://nimb.invalid/help/cmd/flags for further information\n");
}

TEST_F(parseopt_test, mistakes_print_their_message_then_the_usage) {
	struct mistake {
		std::vector<std::string> words;
		std::string message;
		uint32_t posix;
	};
	// "-5" looks like an option, so it does not serve as the timeout's argument. "--time" is
	// refused because long names are not matched by prefix. Too many positional words print no
	// message, just the usage.
	const std::vector<mistake> mistakes = {
		{ { "prompt", "--timeout", "-5" }, "Option \"timeout\" requires an argument\n", nimb::POSIX_EINVAL },
		{ { "prompt", "--timeout" }, "Option \"timeout\" requires an argument\n", nimb::POSIX_EINVAL },
		{ { "prompt", "-t" }, "Option \"t\" requires an argument\n", nimb::POSIX_EINVAL },
		{ { "prompt", "--time", "5" }, "Unrecognised option \"--time\"\n", nimb::POSIX_EINVAL },
		{ { "prompt", "--timeouts=5" }, "Unrecognised option \"--timeouts=5\"\n", nimb::POSIX_EINVAL },
		{ { "prompt", "-x" }, "Unrecognised option \"-x\"\n", nimb::POSIX_EINVAL },
		{ { "prompt", "-", "x" }, "Unrecognised option \"-\"\n", nimb::POSIX_EINVAL },
		{ { "prompt", "a", "b", "c" }, "", nimb::POSIX_ERANGE },
	};
	for (const auto& m : mistakes) {
		args a(m.words);
		prompt_options result;
		int rc = parse(a, prompt_cmd, &result);
		EXPECT_TRUE(nimb::error_is(rc, m.posix)) << m.words[1] << std::hex << rc;
		EXPECT_EQ(take_output(), m.message + prompt_usage) << m.words[1];
	}

	args a({ "flags", "--all=yes" });
	flag_options result;
	EXPECT_TRUE(nimb::error_is(parse(a, flag_cmd, &result), nimb::POSIX_EINVAL));
	// rfind with position 0 can match at the start only, so this checks how the output begins and
	// leaves the rest of the usage open.
	EXPECT_EQ(take_output().rfind("Option \"all\" takes no argument\nUsage:", 0), 0u);
}

TEST_F(parseopt_test, a_parser_failure_ends_parsing_without_the_usage) {
	args a({ "prompt", "--timeout=12x" });
	prompt_options result;
	EXPECT_TRUE(nimb::error_is(parse(a, prompt_cmd, &result), nimb::POSIX_EINVAL));
	EXPECT_EQ(take_output(), "\"12x\": invalid integer value\n");
	// The digits before the bad character are converted and stored first: "12x" leaves 12 in the
	// field and then fails on the "x".
	EXPECT_EQ(result.timeout, 12u) << "the value is stored even when it fails";

	// An empty text after "=" still counts as an argument, so the complaint comes from the integer
	// parser and not from the scanner's "requires an argument".
	args empty({ "prompt", "--timeout=" });
	EXPECT_TRUE(nimb::error_is(parse(empty, prompt_cmd, &result), nimb::POSIX_EINVAL));
	EXPECT_EQ(take_output(), "\"\": invalid integer value\n");
}

TEST_F(parseopt_test, clusters_double_dash_and_optional_arguments) {
	{
		args a({ "flags", "-ab", "x" });
		flag_options result;
		ASSERT_EQ(parse(a, flag_cmd, &result), 0);
		EXPECT_EQ(result.a, 1);
		EXPECT_EQ(result.b, 1);
		// Both flags sit in word 1, so the scan ends at word 2, the "x".
		EXPECT_EQ(nimb::option_index, 2);
	}
	{
		args a({ "flags", "-a", "--", "-b", "--all" });
		flag_options result;
		ASSERT_EQ(parse(a, flag_cmd, &result), 0);
		EXPECT_EQ(result.a, 1);
		EXPECT_EQ(result.b, 0) << "everything after -- is positional";
		// The "--" at index 2 is consumed itself, which leaves "-b" at index 3 as the first
		// positional word.
		EXPECT_EQ(nimb::option_index, 3);
	}
	{
		// An optional argument takes the next word unless it looks like an
		// option; in a cluster it takes the rest.
		args a({ "flags", "--name", "x", "-n", "-an", "-nvalue" });
		// The name is set four times and the last one wins. "--name" takes "x", "-n" and the n in
		// "-an" get nothing because an option-like word follows, and "-nvalue" gives "value". All
		// six words are used, hence index 6.
		flag_options result;
		ASSERT_EQ(parse(a, flag_cmd, &result), 0);
		EXPECT_STREQ(result.name, "value");
		EXPECT_EQ(result.a, 1);
		EXPECT_EQ(nimb::option_index, 6);
	}
	{
		args a({ "flags", "--name" });
		flag_options result;
		ASSERT_EQ(parse(a, flag_cmd, &result), 0);
		EXPECT_EQ(result.name, nullptr);
	}
	// Options end at the first positional word.
	args a({ "flags", "x", "-a" });
	flag_options result;
	ASSERT_EQ(parse(a, flag_cmd, &result), 0);
	EXPECT_EQ(result.a, 0);
	EXPECT_EQ(nimb::option_index, 1);
}

TEST_F(parseopt_test, reparse_keeps_presets) {
	args a({ "prompt", "-k", "x" });
	// Presets survive options_reparse, whereas options_parse clears the fields it was not given.
	prompt_options result = { 0, 777 };
	// This test bypasses parse(), so it has to reset the scanner itself.
	nimb::option_scan_reset();
	ASSERT_EQ(nimb::options_reparse(a.argc(), a.v(), &prompt_cmd, &result), 0);
	EXPECT_EQ(result.timeout, 777u);
	EXPECT_EQ(result.key, 'x');
}

TEST_F(parseopt_test, key_and_integer_parsers) {
	struct row {
		std::string text;
		int key;
		bool ok;
	};
	// A single character stands for its own code, so "7" gives 55 and not 7. Longer text is read
	// as an integer with the usual prefixes: "0x02" is 2 and "010" is octal 8.
	const std::vector<row> rows = {
		{ "a", 97, true }, { "0x02", 2, true }, { "7", '7', true }, { "12", 12, true },
		{ "010", 8, true }, { "ab", 0, false }, { "", 0, false },
	};
	for (const auto& r : rows) {
		std::string text = r.text;
		// No row expects -1, so an accepted text whose key was not written would be noticed.
		int key = -1;
		int rc = nimb::option_parse_key(text.data(), &key);
		EXPECT_EQ(rc == 0, r.ok) << r.text;
		if (r.ok)
			EXPECT_EQ(key, r.key) << r.text;
		else
			EXPECT_EQ(take_output(), "\"" + r.text + "\": invalid integer value\n");
	}
	EXPECT_EQ(take_output(), "");
}

TEST_F(parseopt_test, setting_and_scope_parsers_name_what_they_could_not_find) {
	std::string scope = "no-such-block";
	nimb::settings_block* block = nullptr;
	EXPECT_TRUE(nimb::error_is(nimb::option_parse_settings_block(scope.data(), &block), nimb::POSIX_EINVAL));
	EXPECT_EQ(take_output(), "\"no-such-block\": no such scope\n");

	std::string name = "no-such-block/x";
	nimb::qualified_setting q;
	EXPECT_TRUE(nimb::error_is(nimb::option_parse_existing_setting(name.data(), &q), nimb::POSIX_ENODEV));
	EXPECT_EQ(take_output(), "\"no-such-block/x\": invalid setting\n");

	// Devices, configurators and menus that are not there.
	std::string dev = "net9";
	// Starts out non-null, holding its own address, so the null check below proves that the parser
	// cleared it on failure.
	void* found = &found;
	EXPECT_TRUE(nimb::error_is(nimb::option_parse_netdev(dev.data(), &found), nimb::POSIX_ENODEV));
	EXPECT_EQ(found, nullptr);
	EXPECT_EQ(take_output(), "\"net9\": no such network device\n");
	std::string conf = "carrier-pigeon";
	EXPECT_TRUE(nimb::error_is(nimb::option_parse_configurator(conf.data(), &found), nimb::POSIX_ENOTSUP));
	EXPECT_EQ(take_output(), "\"carrier-pigeon\": no such configurator\n");
	std::string menu = "main";
	EXPECT_TRUE(nimb::error_is(nimb::option_parse_menu(menu.data(), &found), nimb::POSIX_ENOENT));
	EXPECT_EQ(take_output(), "\"main\": no such menu\n");
	// A null text asks for the default menu, which has its own message because there is no name to
	// quote.
	EXPECT_TRUE(nimb::error_is(nimb::option_parse_menu(nullptr, &found), nimb::POSIX_ENOENT));
	EXPECT_EQ(take_output(), "No default menu\n");

	// Without a block part the setting belongs to the root, and the ":uint8" suffix is split off
	// into the type, leaving the bare name "x".
	std::string root = "x:uint8";
	ASSERT_EQ(nimb::option_parse_existing_setting(root.data(), &q), 0);
	EXPECT_EQ(q.settings, nimb::settings_root());
	EXPECT_STREQ(q.s.name, "x");
	EXPECT_EQ(q.s.type, &nimb::setting_type_uint8);
}

} // namespace

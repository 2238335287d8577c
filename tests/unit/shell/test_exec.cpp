// Command lines: separators and their statuses, comments, references,
// the last error, the language's commands and the interactive shell.
#include <algorithm>
#include <string>
#include <vector>

#include "shell_fixture.h"

#include "core/builtin_settings.h"
#include "core/errno.h"
#include "core/format.h"
#include "shell/shell.h"

using namespace shell_test;
using namespace nimb;

namespace {

class exec_test : public fixture {};

// The output must match exactly, while the status is compared by its POSIX code alone, so a row
// does not depend on which file raised the error.
struct line_case {
	std::string line;
	std::string output;
	// 0, or the POSIX code of the failure.
	uint32_t posix;
};

TEST_F(exec_test, separators_comments_and_references) {
	// A "#" starts a comment only at the start of a word, so "a#b" stays whole. An unset reference
	// expands to nothing, which leaves "isset" without its argument's text, while an unterminated
	// one is kept literally. The line's status is that of the last command run.
	const std::vector<line_case> cases = {
		{ "echo a && echo b || echo c", "a\nb\n", 0 },
		// The skipped command leaves the failing status for the next test.
		{ "iseq x y && echo b || echo c", "c\n", 0 },
		{ "iseq x y && echo b && echo c", "", nimb::POSIX_ERANGE },
		{ "echo a || echo b ; echo c", "a\nc\n", 0 },
		{ "iseq x y ; echo c", "c\n", 0 },
		{ "echo c ; iseq x y", "c\n", nimb::POSIX_ERANGE },
		{ "echo a#b", "a#b\n", 0 },
		{ "echo a #b ; echo c", "a\n", 0 },
		{ "echo ${no-such-setting}x", "x\n", 0 },
		{ "echo ${unterminated", "${unterminated\n", 0 },
		{ "echo \t spaced \t  out  ", "spaced out\n", 0 },
		{ "echo -n a", "a", 0 },
		{ "echo -- -n", "-n\n", 0 },
		{ "iseq 1 01", "", nimb::POSIX_ERANGE },
		{ "iseq ab ab", "", 0 },
		{ "isset ${nothing}", "", nimb::POSIX_ENOENT },
		{ "isset x", "", 0 },
		{ "no-such-command a ; echo next", "no-such-command: command not found\nnext\n", 0 },
		{ "no-such-command", "no-such-command: command not found\n", nimb::POSIX_ENOEXEC },
		{ "Echo x", "Echo: command not found\n", nimb::POSIX_ENOEXEC },
		{ "; ; echo empty", "empty\n", 0 },
		{ "&&", "", 0 },
	};
	for (const auto& c : cases) {
		int rc = run(c.line);
		EXPECT_EQ(take_output(), c.output) << c.line;
		if (c.posix)
			EXPECT_TRUE(nimb::error_is(rc, c.posix)) << c.line << " gave " << rc;
		else
			EXPECT_EQ(rc, 0) << c.line;
	}
}

TEST_F(exec_test, the_last_error_is_kept_across_successes_and_empty_lines) {
	int rc = run("iseq a b");
	// Failures come back as negative integers and are kept as their positive counterpart.
	// Subtracting in unsigned arithmetic avoids overflow for every value of rc.
	uint32_t expected = 0u - static_cast<uint32_t>(rc);
	EXPECT_EQ(nimb::command_last_error(), expected);
	EXPECT_EQ(run(""), 0);
	EXPECT_EQ(run("   # only a comment"), 0);
	EXPECT_EQ(run("echo fine"), 0);
	EXPECT_EQ(nimb::command_last_error(), expected);
	take_output();

	// The built-in "errno" setting reads it.
	bool registered_here = nimb::settings_find_child(nullptr, "builtin") != &nimb::builtin_settings_block;
	// The block is registered only if no other code has done so, and unregistered below under the
	// same condition, so the settings tree is left as it was found.
	if (registered_here)
		nimb::builtin_settings_init();
	run("echo ${errno}");
	if (registered_here)
		nimb::settings_block_unregister(&nimb::builtin_settings_block);
	char text[32];
	nimb::snprintf(text, sizeof(text), "%#x\n", expected);
	EXPECT_EQ(take_output(), text);
}

TEST_F(exec_test, exit_stops_the_line_and_sets_the_status) {
	EXPECT_EQ(run("exit 3 ; echo not run"), 3);
	EXPECT_EQ(take_output(), "");
	// A positive exit status is kept as it is, here 3, whereas a negative failure code is kept
	// negated.
	EXPECT_EQ(nimb::command_last_error(), 3u);
	// Testing for a stop also consumes it, which is why the same call gives false the second time.
	EXPECT_TRUE(nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND_SEQUENCE));
	EXPECT_FALSE(nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND_SEQUENCE)) << "cleared by the test";

	// A bad status fails with the integer parser's message and stops nothing.
	int rc = run("exit 3x ; echo still");
	// The status is 0 because the line went on to "echo still" after the failed "exit", and the
	// last command decides.
	EXPECT_EQ(take_output(), "\"3x\": invalid integer value\nstill\n");
	EXPECT_EQ(rc, 0);
	EXPECT_FALSE(nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND));

	EXPECT_EQ(run("exit"), 0);
	// A plain "exit" succeeds with 0 and still asks for a stop. Reading the request here also
	// clears it, so it cannot reach a later test.
	EXPECT_TRUE(nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND_SEQUENCE));
}

TEST_F(exec_test, a_level_two_stop_survives_the_lines_own_test) {
	// The two levels differ in who may consume a request: one made for the sequence is seen by a
	// command-level test but cleared only by a sequence-level one. A command-level request is
	// invisible to the sequence-level test, which leaves it pending, and the command-level test
	// then clears it.
	nimb::shell_request_stop(nimb::SHELL_STOP_COMMAND_SEQUENCE);
	EXPECT_TRUE(nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND));
	EXPECT_TRUE(nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND_SEQUENCE));
	nimb::shell_request_stop(nimb::SHELL_STOP_COMMAND);
	EXPECT_FALSE(nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND_SEQUENCE));
	EXPECT_TRUE(nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND));
	EXPECT_FALSE(nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND));
}

TEST_F(exec_test, long_lines_and_too_many_arguments) {
	// 300 words: echo takes at most 255.
	std::string line = "echo";
	for (int i = 0; i < 300; i++)
		line += " w";
	int rc = run(line);
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ERANGE));
	// The usage text is the whole output: the argument count is checked before any word is echoed.
	EXPECT_EQ(take_output(), "Usage:\n\n  echo [-n|--n] [...]\n\nSee https://nimb.invalid/help/cmd/echo for further information\n");

	// One long word goes through whole.
	std::string word(60000, 'z');
	EXPECT_EQ(run("echo " + word), 0);
	EXPECT_EQ(take_output(), word + "\n");

	// Many short commands on one line.
	std::string many;
	for (int i = 0; i < 2000; i++)
		many += "isset x ; ";
	many += "echo end";
	// "isset x" prints nothing, so the output shows only that the last of 2001 commands on a line
	// of some 20,000 characters was reached.
	EXPECT_EQ(run(many), 0);
	EXPECT_EQ(take_output(), "end\n");

	// A line larger than the heap can copy fails cleanly with ENOMEM.
	std::string huge(600 * 1024, 'q');
	// The line is 614,400 characters. Empty output shows that it was given up before any command
	// lookup, which would have printed "command not found".
	EXPECT_TRUE(nimb::error_is(run(huge), nimb::POSIX_ENOMEM));
	EXPECT_EQ(take_output(), "");
}

TEST_F(exec_test, random_lines_neither_crash_nor_leak) {
	// Pieces that meet the splitter, the separators, the references and
	// the option scanner in every order; no command here waits.
	const std::vector<std::string> pieces = { "echo", "isset", "iseq", "exit", "help", "set", "show",
		"clear", "inc", "x", "-", "--", "-n", "--n=1", "-h", "||", "&&", ";", "#", "${", "}", "${x}",
		"$", "{", " ", "\t", "a", "-x", "--timeout", "blk/", ":int8", "0x", "300" };
	// A fixed seed makes each run build the same 3000 lines, so a failure can be repeated. The
	// generator relies on unsigned wraparound and returns bits 16 to 30, a value from 0 to 32767.
	uint32_t seed = 12345;
	auto next = [&seed] {
		seed = seed * 1103515245 + 12345;
		return (seed >> 16) & 0x7fff;
	};
	for (int i = 0; i < 3000; i++) {
		std::string line;
		// A line has 0 to 11 pieces joined with nothing between them. Blanks are pieces
		// themselves, so "echo" and "x" may fuse into the unknown command "echox".
		for (uint32_t n = next() % 12; n; n--)
			line += pieces[next() % pieces.size()];
		run(line);
		// A line that ran "exit" leaves a stop pending; it is consumed here so that it cannot
		// affect the next line.
		nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND_SEQUENCE);
	}
	take_output();
	// A "set" on a name under "blk/" can leave a settings block behind, which would otherwise stay
	// registered for later tests.
	if (nimb::settings_block* blk = nimb::settings_find_child(nullptr, "blk"))
		nimb::settings_block_unregister(blk);
}

TEST_F(exec_test, argument_counts_of_the_language_commands) {
	const std::vector<std::string> lines = { "isset", "isset a b", "iseq a", "iseq a b c", "exit 1 2",
		"sleep", "shell x" };
	for (const auto& line : lines) {
		int rc = run(line);
		EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ERANGE)) << line;
		// Searching backwards from position 0 can match only at the start, so this is a prefix
		// test; a usage text found later in the output would not pass.
		EXPECT_EQ(take_output().rfind("Usage:\n\n  ", 0), 0u) << line;
	}
	// Asking for help prints the same kind of usage text but ends with ECANCELED, so it can be
	// told apart from a wrong argument count and is not a success either.
	EXPECT_TRUE(nimb::error_is(run("isset -h"), nimb::POSIX_ECANCELED));
	EXPECT_EQ(take_output(), "Usage:\n\n  isset <value>\n\nSee https://nimb.invalid/help/cmd/isset for further information\n");
}

// The language's own commands fail with the core class and the command
// executor's file number, as the executor's own "not found" does.
TEST_F(exec_test, the_language_commands_fail_as_the_executor) {
	// Negates the status and keeps bits 13 to 23: the class in bits 13 to 15 and the file number
	// above it. The POSIX code lies outside the mask, so ENOENT and ERANGE failures can be
	// compared with the executor's ENOEXEC.
	auto place = [](int rc) { return (0u - static_cast<uint32_t>(rc)) & 0x00ffe000u; };
	const int not_found = run("nosuchcommand");
	take_output();
	ASSERT_TRUE(nimb::error_is(not_found, nimb::POSIX_ENOEXEC));
	EXPECT_EQ(place(not_found) >> 13 & 7, 1u) << "the core class";
	const std::vector<std::string> failing = { "isset ${nosuchsetting}", "iseq a b" };
	for (const auto& line : failing) {
		int rc = run(line);
		take_output();
		// Without this, a command that wrongly succeeded would show up only as a mismatch in the
		// masked bits.
		EXPECT_LT(rc, 0) << line;
		EXPECT_EQ(place(rc), place(not_found)) << line;
	}
}

TEST_F(exec_test, sleep_waits_and_ctrl_c_cuts_it_short) {
	kbd.guard = false;
	uint64_t start = nimb::timer_ticks();
	EXPECT_EQ(run("sleep 2"), 0);
	// Only a lower bound is checked, since a busy machine may make the wait longer.
	EXPECT_GE(nimb::timer_ticks() - start, 2 * nimb::TICKS_PER_SEC);

	// Code 3 is Ctrl-C. It is queued before the command starts, so the sleep finds it waiting and
	// ends with ECANCELED.
	kbd.keys.push_back(3);
	EXPECT_TRUE(nimb::error_is(run("sleep 5"), nimb::POSIX_ECANCELED));
	EXPECT_TRUE(nimb::error_is(run("sleep soon"), nimb::POSIX_EINVAL));
	EXPECT_EQ(take_output(), "\"soon\": invalid integer value\n");
}

TEST_F(exec_test, help_lists_the_commands_in_columns) {
	EXPECT_EQ(run("help"), 0);
	std::string out = take_output();
	ASSERT_EQ(out.rfind("\nAvailable commands:\n\n", 0), 0u);
	std::string tail = "\n\nType \"<command> --help\" for further information\n\n";
	// The size is asserted first because the subtraction in the next check is unsigned and would
	// wrap on a shorter output.
	ASSERT_GE(out.size(), tail.size());
	EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

	// Rebuild the listing from the table: 16-column cells, a break after 64.
	std::string body;
	unsigned int column = 0;
	for_each_table_entry(cmd, nimb::commands) {
		std::string cell = std::string("  ") + cmd->name;
		body += cell;
		column += static_cast<unsigned int>(cell.size());
		// Four padded cells bring the column to exactly 64, which does not break the line; the
		// fifth goes past it and does. "config" with its two blanks takes 8 columns and is padded
		// to 16. The last cell on a line gets no padding.
		if (column > 64) {
			body += "\n";
			column = 0;
		} else {
			while (column % 16) {
				body += ' ';
				column++;
			}
		}
	}
	EXPECT_EQ(out, "\nAvailable commands:\n\n" + body + tail);
	// Independently of the table's contents: every full line holds five
	// 16-column cells (no name here reaches 14 characters).
	size_t start = std::string("\nAvailable commands:\n\n").size();
	size_t end = out.size() - tail.size();
	size_t full_lines = 0;
	// The tail is left out by the bound, so an unfinished last row is not counted. A search that
	// finds nothing gives the largest size_t, which also ends the loop.
	for (size_t nl; (nl = out.find('\n', start)) < end; start = nl + 1, full_lines++) {
		std::string line = out.substr(start, nl - start);
		// Four cells take 64 columns, and the fifth adds two blanks and at least one letter, so 67
		// is the shortest full line. This also keeps the accesses below within the string.
		ASSERT_GT(line.size(), 66u) << line;
		for (size_t cell = 0; cell < 5 * 16; cell += 16)
			EXPECT_TRUE(line.compare(cell, 2, "  ") == 0 && line[cell + 2] != ' ') << line;
	}
	// The 62 commands of this build would fill twelve rows of five; the low bound only makes sure
	// that the loop above has checked something.
	EXPECT_GT(full_lines, 5u);
}

// The command table of this build, in its order, as the shell's
// description lists it (and so as "help" shows it).
TEST_F(exec_test, the_command_table_is_in_its_listed_order) {
	const std::vector<std::string> listed = {
		"config",
		"console", "colour", "cpair",
		"cpuid",
		"dhcp", "pxebs", "ifopen", "ifclose", "ifstat", "ifconf", "iflinkwait",
		"imgfetch", "module", "initrd", "kernel", "chain", "imgselect", "imgload", "imgargs", "imgexec", "boot",
		"imgstat", "imgfree", "imgmem",
		"login",
		"lotest",
		"menu", "item", "choose",
		"nstat",
		"show", "set", "clear", "read", "inc",
		"pciscan", "ping", "poweroff", "reboot", "route",
		"sanhook", "sanboot", "sanunhook",
		"prompt", "goto",
		"shell", "help",
		"sync", "time", "vcreate", "vdestroy",
		"autoboot",
		"sleep", "iseq", "isset", "exit", "echo",
		"ibstat",
		"imgextract",
		"iwstat", "iwlist",
	};
	// Guards the list itself: an entry dropped or added by mistake fails here, before the
	// comparison with the table.
	ASSERT_EQ(listed.size(), 62u);
	// The test program adds commands of its own; they are left out.
	std::vector<std::string> table;
	for_each_table_entry(cmd, nimb::commands) {
		// Filtering keeps the table's own order and any duplicates, so a missing, repeated or
		// moved command makes the vectors differ.
		if (std::find(listed.begin(), listed.end(), cmd->name) != listed.end())
			table.push_back(cmd->name);
	}
	EXPECT_EQ(table, listed);
}

TEST_F(exec_test, shell_runs_lines_until_exit_and_returns_its_status) {
	type("echo hi\n");
	type("iseq a b\n");
	type("exit 3\n");
	// All keys are queued beforehand. The failing "iseq" does not end the shell; "exit 3" does,
	// and its status becomes the shell's return value.
	EXPECT_EQ(nimb::shell(), 3);
	EXPECT_EQ(nimb::command_last_error(), 3u);
	std::string out = take_output();
	// Each round prints the prompt, the sequence that shows the cursor and the typed line as it is
	// echoed, followed by the command's own output, if it has any.
	EXPECT_EQ(out, "Nimb> \x1b[?25hecho hi\nhi\n"
		       "Nimb> \x1b[?25hiseq a b\n"
		       "Nimb> \x1b[?25hexit 3\n");
}

TEST_F(exec_test, a_shell_inside_a_line_consumes_only_its_own_exit) {
	type("exit 0\n");
	// The inner shell uses up the stop that its "exit" requested. Were it still pending on return,
	// the outer line would end before "echo after".
	EXPECT_EQ(run("shell ; echo after"), 0);
	EXPECT_EQ(take_output(), "Nimb> \x1b[?25hexit 0\nafter\n");
}

TEST_F(exec_test, concat_args_joins_with_single_blanks) {
	std::string a = "one", b = "", c = "three";
	// The vector ends with a null pointer, which is how the length is found. The pointers refer
	// into the strings above, which must outlive the call.
	char* argv[] = { a.data(), b.data(), c.data(), nullptr };
	char* joined = nimb::concat_args(argv);
	ASSERT_NE(joined, nullptr);
	// The empty middle argument still gets its separators, hence two blanks in a row.
	EXPECT_STREQ(joined, "one  three");
	nimb::free(joined);
	char* none[] = { nullptr };
	joined = nimb::concat_args(none);
	// An empty vector gives an allocated empty string, not null, so the caller frees the result in
	// this case as well.
	EXPECT_STREQ(joined, "");
	nimb::free(joined);
}

} // namespace

// Script images: the magic line, the line walker (carriage returns,
// continuations, labels, any line length), runs through the command
// executor with "goto", "exit", nested scripts and replacements, and
// "prompt".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/console.h"
#include "core/core_fixture.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/string.h"
#include "image/script.h"
#include "shell/exec.h"

using namespace nimb;

namespace {

// "scriptlog WORD [STATUS]" records WORD (and whether the running script
// could find itself) and returns STATUS; "scriptlog WORD fail-after N"
// fails from its Nth call on.
std::vector<std::string> script_log;
// Counts the "fail-after" calls alone, whatever word they log, so two such commands in one test
// would share the count. SetUp puts it back to zero.
int calls_seen;

int scriptlog_exec(int argc, char** argv) {
	if (argc < 2)
		return -1;
	// Logged before the status is worked out, so a call that fails still shows up in the log.
	script_log.push_back(argv[1]);
	// With "fail-after 3" the first two calls return 0 and the third returns EIO, which is what
	// ends the loop in the goto test.
	if (argc == 4 && std::string(argv[2]) == "fail-after")
		return ++calls_seen >= std::stoi(argv[3]) ? make_error(POSIX_EIO, FILENO_script, 9) : 0;
	if (argc == 3)
		return std::stoi(argv[2]);
	return 0;
}

// "scriptrun NAME": runs a registered image, as "chain" will.
int scriptrun_exec(int argc, char** argv) {
	image* img = argc == 2 ? image_lookup(argv[1]) : nullptr;
	if (!img)
		return make_error(POSIX_ENOENT, FILENO_script, 10);
	// The position is logged on both sides of the nested run, so a test can see that the inner
	// script left the outer one's place untouched.
	script_log.push_back("run " + std::string(argv[1]) + " at " + std::to_string(script_position));
	int rc = image_run(img);
	script_log.push_back("back at " + std::to_string(script_position));
	return rc;
}

// "scriptreplace NAME": the running image names its successor.
int scriptreplace_exec(int argc, char** argv) {
	image* img = argc == 2 ? image_lookup(argv[1]) : nullptr;
	return img ? image_queue_replacement(img) : make_error(POSIX_ENOENT, FILENO_script, 11);
}

// "scriptself": whether the running script is on the image list.
int scriptself_exec(int, char**) {
	// No running image at all also logs "unlisted".
	script_log.push_back(current_image && image_lookup(current_image->name) ? "listed" : "unlisted");
	return 0;
}

TABLE_ENTRY(commands, 90) command script_test_commands[] = {
	{ "scriptlog", scriptlog_exec },
	{ "scriptrun", scriptrun_exec },
	{ "scriptreplace", scriptreplace_exec },
	{ "scriptself", scriptself_exec },
};

// The defaulted comparison lets a test check a whole walk against a literal list. The label is
// stored as "" when there is none and as "=" plus its text otherwise, so a bare ":" gives "=" and
// stays distinct from a line without a label.
struct walked_line {
	uint64_t offset;
	std::string label;
	std::string command;
	bool operator==(const walked_line&) const = default;
};

std::vector<walked_line> walked;

// Returning 0 together with never_stop keeps the walk going to the end of the contents or to an
// error of the walker itself.
int collect_line(image*, uint64_t offset, const char* label, const char* command) {
	walked.push_back({ offset, label ? std::string("=") + label : "", command });
	return 0;
}
bool never_stop(int) { return false; }

class scripts : public core_test::core_fixture {
protected:
	void SetUp() override {
		core_fixture::SetUp();
		script_log.clear();
		walked.clear();
		calls_seen = 0;
	}
	void TearDown() override {
		shell_stop_pending(SHELL_STOP_COMMAND_SEQUENCE);
		// Images made by script() stay registered after a test. The safe form of the loop is
		// needed because delisting takes img off the list being walked.
		for_each_image_safe(img, tmp)
			image_delist(img);
		// Each run has to put current_image back, on failing and nested runs too.
		EXPECT_EQ(current_image, nullptr);
		core_fixture::TearDown();
	}

	// Registers the text under the name, which is how run() and the commands above find it. A
	// failure is reported but does not stop the test, so the result may be null.
	static image* script(const char* name, const std::string& text) {
		image* img = image_from_memory(name, text.data(), text.size());
		EXPECT_NE(img, nullptr);
		return img;
	}

	// The lines of an unregistered image, which the caller need not keep.
	static int walk(const std::string& text) {
		// Drops the lines of the previous walk, so a test can call this repeatedly and compare
		// only the latest result.
		walked.clear();
		image* img = image_create(nullptr);
		EXPECT_EQ(image_fill(img, text.data(), text.size()), 0);
		int rc = script_walk_lines(img, collect_line, never_stop);
		image_put(img);
		return rc;
	}

	static int run(const char* name) { return image_run(image_lookup(name)); }
};

} // namespace

// The magic word counts only when a blank or line end follows it, and case matters. The last case
// gives its length explicitly, as the string would otherwise stop before the NUL, which is not
// accepted as a blank.
TEST_F(scripts, magic_line) {
	struct {
		std::string text;
		bool script;
	} cases[] = {
		{ "#!nimb", false },   { "#!nimb\n", true }, { "#!tovi\n", true },  { "#!nimb \n", true },
		{ "#!nimb\t", true },  { "#!nimbx\n", false }, { "#!NIMB\n", false }, { "#!tov\n", false },
		{ "", false },         { "echo x\n", false },  { std::string("#!nimb\0", 7), false },
	};
	for (const auto& c : cases) {
		image* img = image_create(nullptr);
		ASSERT_EQ(image_fill(img, c.text.data(), c.text.size()), 0);
		int rc = script_probe(img);
		if (c.script)
			EXPECT_EQ(rc, 0) << c.text;
		else
			EXPECT_TRUE(error_is(rc, POSIX_ENOEXEC)) << c.text;
		image_put(img);
	}
	// Nothing calls script_probe by hand here: the type must already be set once the image is
	// registered.
	image* img = script("probed.nimb", "#!nimb\necho\n");
	ASSERT_NE(img->type, nullptr);
	EXPECT_STREQ(img->type->name, "script");
}

TEST_F(scripts, line_walker) {
	using lines = std::vector<walked_line>;
	EXPECT_EQ(walk(""), 0);
	EXPECT_EQ(walked, (lines{ { 0, "", "" } })) << "an empty image is one empty line";

	EXPECT_EQ(walk("#!nimb\r\necho a\r\n\r\nlast"), 0);
	// Offsets count the raw bytes, carriage returns included: "#!nimb" and its two end bytes make
	// 8, "echo a" brings it to 16 and the empty line to 18.
	EXPECT_EQ(walked, (lines{ { 0, "", "#!nimb" }, { 8, "", "echo a" }, { 16, "", "" }, { 18, "", "last" } }));

	// A continuation joins without a blank and starts where its first
	// line did; a carriage return before the line feed goes first.
	EXPECT_EQ(walk("x\necho a\\\r\nb \\\nc\nz\n"), 0);
	// The joined line covers 9 + 4 + 2 raw bytes from offset 2, so "z" starts at 17 although the
	// joined text is shorter.
	EXPECT_EQ(walked, (lines{ { 0, "", "x" }, { 2, "", "echo ab c" }, { 17, "", "z" } }));

	EXPECT_EQ(walk("  :alone\n\t:with  echo x y\n:\n: gap\nno:label\n"), 0);
	// One blank after the label is dropped and the rest kept, hence the leading blank in " echo x
	// y". In ": gap" the label is empty and "gap" is the command.
	EXPECT_EQ(walked, (lines{ { 0, "=alone", "" },
				  { 9, "=with", " echo x y" },
				  { 26, "=", "" },
				  { 28, "=", "gap" },
				  { 34, "", "no:label" } }));

	// The contents end inside a continued line.
	EXPECT_TRUE(error_is(walk("echo a\necho \\"), POSIX_EINVAL));
	// Lines before the unfinished one have been handed over already; the unfinished one never is.
	EXPECT_EQ(walked, (lines{ { 0, "", "echo a" } }));
	EXPECT_TRUE(error_is(walk("\\\r\n"), POSIX_EINVAL));
}

TEST_F(scripts, any_line_length_and_bad_references) {
	std::string huge(60000, 'x');
	EXPECT_EQ(walk("#!nimb\n" + huge + "\\\n" + huge + "\n"), 0);
	ASSERT_EQ(walked.size(), 2u);
	EXPECT_EQ(walked[1].command, huge + huge);

	// Unterminated references and a very long word go to the executor
	// as they are; the script carries on.
	script("bad.nimb", "#!nimb\necho ${unterminated\necho ${\necho ${a${b}\nisset " + huge +
				   "\nscriptlog end\n");
	// A failing line would end the script, so reaching "end" shows that each odd line before it
	// returned success.
	EXPECT_EQ(run("bad.nimb"), 0);
	EXPECT_EQ(script_log, std::vector<std::string>{ "end" });
}

TEST_F(scripts, first_failure_ends_the_script_and_sets_errno) {
	script("t.nimb", "#!nimb\nscriptself\nscriptlog a\nscriptlog b 5\nscriptlog c\n");
	EXPECT_EQ(run("t.nimb"), 5);
	// "unlisted" comes first because a script is off the image list while it runs. The 5 from "b"
	// stops the run before "c" and becomes both the result and the last error.
	EXPECT_EQ(script_log, (std::vector<std::string>{ "unlisted", "a", "b" }));
	EXPECT_EQ(command_last_error(), 5u);
	EXPECT_NE(image_lookup("t.nimb"), nullptr) << "back on the list after the run";
}

TEST_F(scripts, goto_moves_to_the_first_label) {
	script("g.nimb", "#!nimb\nscriptlog 1\ngoto skip ; scriptlog rest-of-line\nscriptlog 2\n"
			 ":skip scriptlog 3\n:skip scriptlog second-label\n");
	EXPECT_EQ(run("g.nimb"), 0);
	// The jump drops the rest of its own line and skips "2". After the first ":skip" the script
	// simply runs on, so the second label's command runs as well.
	EXPECT_EQ(script_log, (std::vector<std::string>{ "1", "3", "second-label" }));

	// A loop: the label line's own command runs after each goto.
	script_log.clear();
	script("loop.nimb", "#!nimb\n:top scriptlog tick fail-after 3\ngoto top\n");
	EXPECT_EQ(run("loop.nimb"), make_error(POSIX_EIO, FILENO_script, 9));
	EXPECT_EQ(script_log, (std::vector<std::string>{ "tick", "tick", "tick" }));
}

TEST_F(scripts, goto_to_a_missing_label_stays_put) {
	script("m.nimb", "#!nimb\nscriptlog a\ngoto nowhere || scriptlog handled\nscriptlog b\ngoto nowhere\nscriptlog c\n");
	int rc = run("m.nimb");
	EXPECT_TRUE(error_is(rc, POSIX_ENOENT)) << rc;
	// A failed goto does not move, so "||" can handle it and the script reaches "b". The second
	// one has no handler, and its error ends the script before "c".
	EXPECT_EQ(script_log, (std::vector<std::string>{ "a", "handled", "b" }));

	output().clear();
	EXPECT_TRUE(error_is(nimb::system("goto somewhere"), POSIX_ENOTTY));
	EXPECT_EQ(output().rfind("Not in a script: ", 0), 0u) << output();
}

TEST_F(scripts, exit_ends_only_the_innermost_script) {
	script("inner.nimb", "#!nimb\nscriptlog inner\nexit 0\nscriptlog not-reached\n");
	script("outer.nimb", "#!nimb\nscriptlog outer\nscriptrun inner.nimb\nscriptlog after\nexit 3\nscriptlog no\n");
	EXPECT_EQ(run("outer.nimb"), 3);
	// The position is already that of the next line while a command runs: 7 bytes of magic line,
	// 16 of "scriptlog outer" and 21 of "scriptrun inner.nimb" make 44.
	EXPECT_EQ(script_log, (std::vector<std::string>{ "outer", "run inner.nimb at 44", "inner", "back at 44",
							  "after" }));
	EXPECT_FALSE(shell_stop_pending(SHELL_STOP_COMMAND)) << "the exit was consumed by the script";
	EXPECT_NE(image_lookup("outer.nimb"), nullptr);
	EXPECT_NE(image_lookup("inner.nimb"), nullptr);

	script_log.clear();
	// The exit is on a last line without a line feed. The command run afterwards shows that the
	// stop does not leak out of the script.
	script("zero.nimb", "#!nimb\nscriptlog z\nexit 0");
	EXPECT_EQ(run("zero.nimb"), 0);
	EXPECT_EQ(nimb::system("scriptlog still-running"), 0);
	EXPECT_EQ(script_log, (std::vector<std::string>{ "z", "still-running" }));
}

TEST_F(scripts, a_script_that_replaces_itself_stays_off_the_list) {
	script("next.nimb", "#!nimb\nscriptlog next\nscriptself\n");
	script("first.nimb", "#!nimb\nscriptlog first\nscriptreplace next.nimb\nscriptlog first-done\n");
	EXPECT_EQ(run("first.nimb"), 0);
	// The replacement is only queued: "first-done" still runs, and "next" starts once the first
	// script has ended. It too is off the list while running, but unlike the first it returns
	// there.
	EXPECT_EQ(script_log, (std::vector<std::string>{ "first", "first-done", "next", "unlisted" }));
	EXPECT_EQ(image_lookup("first.nimb"), nullptr);
	EXPECT_NE(image_lookup("next.nimb"), nullptr);
}

TEST_F(scripts, prompt_waits_for_a_key) {
	type_at(50, 'y');
	EXPECT_EQ(nimb::system("prompt --key y --timeout 1024 Press y"), 0);
	EXPECT_NE(output().find("Press y"), std::string::npos);
	// The clock has moved on during the first prompt, so later keys are timed from the current
	// tick.
	type_at(ticks() + 50, 'n');
	EXPECT_TRUE(error_is(nimb::system("prompt -k y -t 1024 Press y"), POSIX_ECANCELED));
	type_at(ticks() + 50, 'n');
	EXPECT_EQ(nimb::system("prompt -t 1024"), 0) << "any key without --key";
	// No key is queued for this one, so only the timeout can end it.
	EXPECT_TRUE(error_is(nimb::system("prompt -t 100 nothing comes"), POSIX_ETIMEDOUT));
	EXPECT_TRUE(error_is(nimb::system("prompt -k"), POSIX_EINVAL));
}

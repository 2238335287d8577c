// The setting commands: set/show round trips for every type, clear, read
// from the console, inc, their failures, and secrets kept off the screen.
#include <string>
#include <vector>

#include "shell_fixture.h"

#include "core/errno.h"
#include "core/strerror.h"

using namespace shell_test;

namespace {

// The commands act on the process-wide settings tree, so blocks that a test makes outlive it
// unless TearDown removes them.
class setting_commands_test : public fixture {
protected:
	void TearDown() override {
		// Blocks that "set" created below the root.
		for (const char* name : { "a", "blk" }) {
			// A name that the test did not create is not found and is skipped, so one list serves
			// all the tests.
			if (nimb::settings_block* block = nimb::settings_find_child(nullptr, name))
				nimb::settings_block_unregister(block);
		}
		fixture::TearDown();
	}
	// Pending output is thrown away first, so the result holds the text of this one command. The
	// return code is dropped; a failing "show" appears as its error message in the result.
	std::string show(const std::string& name) {
		take_output();
		run("show " + name);
		return take_output();
	}
};

TEST_F(setting_commands_test, set_then_show_round_trips_every_type) {
	struct row {
		std::string type;
		std::string text;
	};
	// Each text is already in the form that "show" prints, since it is compared unchanged. That is
	// why the unsigned rows are written in hex. "hello world" reaches "set" as two words and comes
	// back as one value.
	const std::vector<row> rows = {
		{ "string", "hello world" },
		{ "uristring", "plain-text_1.2~x" },
		{ "ipv4", "192.0.2.7" },
		{ "ipv6", "2001:db8::1" },
		{ "int8", "-5" },
		{ "int16", "-300" },
		{ "int32", "-70000" },
		{ "uint8", "0xfe" },
		{ "uint16", "0xffff" },
		{ "uint32", "0x12345678" },
		{ "hex", "01:02:ab" },
		{ "hexhyp", "01-02-ab" },
		{ "hexraw", "0102ab" },
		{ "base64", "AQKr" },
	};
	for (const auto& r : rows) {
		// Gives every type its own setting, for instance "xint8:int8", so no row reads a value
		// left by another.
		std::string name = "x" + r.type + ":" + r.type;
		ASSERT_EQ(run("set " + name + " " + r.text), 0) << take_output();
		EXPECT_EQ(show(name), name + " = " + r.text + "\n");
	}

	// Types that only format: "set" cannot parse them, "show" formats
	// what a component stored.
	struct raw_row {
		std::string type;
		std::vector<uint8_t> raw;
		std::string text;
	};
	// The busdevfn bytes are a bus and a packed device and function: 0x13 is 00010 011 in binary,
	// so device 2, function 3 on bus 1.
	const std::vector<raw_row> raw_rows = {
		{ "uuid", { 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0xde, 0xf0 },
			"12345678-9abc-def0-1234-56789abcdef0" },
		{ "busdevfn", { 0x01, 0x13 }, "0000:01:02.3" },
	};
	for (const auto& r : raw_rows) {
		std::string name = "x" + r.type + ":" + r.type;
		int rc = run("set " + name + " anything");
		EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ENOTSUP)) << r.type;
		// A failed store names the setting without its type, unlike a name that could not be
		// parsed, which is quoted as typed.
		EXPECT_EQ(take_output(), "Could not store \"x" + r.type + "\": " + nimb::strerror(rc) + "\n");
		// Stores the raw bytes directly, past the text parser that has just refused. The setting
		// borrows its name from bare, so that string has to outlive the call.
		nimb::setting s = {};
		std::string bare = "x" + r.type;
		s.name = bare.c_str();
		s.type = nimb::setting_type_find(r.type.c_str());
		ASSERT_EQ(nimb::settings_store(nullptr, &s, r.raw.data(), r.raw.size()), 0);
		EXPECT_EQ(show(name), name + " = " + r.text + "\n");
	}
}

TEST_F(setting_commands_test, set_creates_blocks_and_show_names_the_block_that_answered) {
	// Both missing levels are made on the way, "a" below the root and "b" below "a".
	ASSERT_EQ(run("set a.b/x 1"), 0);
	nimb::settings_block* a = nimb::settings_find_child(nullptr, "a");
	ASSERT_NE(a, nullptr);
	ASSERT_NE(nimb::settings_find_child(a, "b"), nullptr);
	EXPECT_EQ(show("a.b/x"), "a.b/x:string = 1\n");
	// From the root the child's value is found too, under its own name.
	EXPECT_EQ(show("x"), "a.b/x:string = 1\n");

	// Full names are cut to 31 characters.
	ASSERT_EQ(run("set a.b/a-rather-long-setting-name v"), 0);
	// "a.b/a-rather-long-setting-name" is 30 characters, so the colon is the 31st and the type
	// "string" is cut off.
	EXPECT_EQ(show("a.b/a-rather-long-setting-name"), "a.b/a-rather-long-setting-name: = v\n");
}

TEST_F(setting_commands_test, set_without_value_and_clear_delete) {
	ASSERT_EQ(run("set hostname box"), 0);
	EXPECT_EQ(show("hostname"), "hostname:string = box\n");
	// Leaving out the value succeeds and deletes the setting, which the following "show" confirms
	// with POSIX_ENOENT.
	ASSERT_EQ(run("set hostname"), 0);
	int rc = run("show hostname");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ENOENT)) << rc;
	EXPECT_EQ(take_output(), std::string("Could not find \"hostname\": ") + nimb::strerror(rc) + "\n");

	ASSERT_EQ(run("set hostname box"), 0);
	ASSERT_EQ(run("clear hostname"), 0);
	EXPECT_TRUE(nimb::error_is(run("show hostname"), nimb::POSIX_ENOENT));
	take_output();
}

TEST_F(setting_commands_test, failures_use_their_messages) {
	// The name is fine here and the value is not, so the failure comes from storing. The next two
	// cases fail earlier, while the setting argument itself is parsed, and print another message.
	int rc = run("set x:ipv4 not-an-address");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_EINVAL)) << rc;
	EXPECT_EQ(take_output(), std::string("Could not store \"x\": ") + nimb::strerror(rc) + "\n");

	EXPECT_TRUE(nimb::error_is(run("show no-such-block/x"), nimb::POSIX_ENODEV));
	EXPECT_EQ(take_output(), "\"no-such-block/x\": invalid setting\n");
	EXPECT_TRUE(nimb::error_is(run("set x:no-such-type 1"), nimb::POSIX_ENOTSUP));
	EXPECT_EQ(take_output(), "\"x:no-such-type\": invalid setting\n");

	// A wrong number of words prints the usage with no message before it.
	EXPECT_TRUE(nimb::error_is(run("show"), nimb::POSIX_ERANGE));
	EXPECT_EQ(take_output(), "Usage:\n\n  show <setting>\n\nSee https://nimb.invalid/help/cmd/show for further information\n");
	EXPECT_TRUE(nimb::error_is(run("clear a b"), nimb::POSIX_ERANGE));
	take_output();
	EXPECT_TRUE(nimb::error_is(run("set --bogus x 1"), nimb::POSIX_EINVAL));
	EXPECT_EQ(take_output().rfind("Unrecognised option \"--bogus\"\nUsage:\n\n  set <setting> <value>\n", 0), 0u);
}

TEST_F(setting_commands_test, inc_adds_and_keeps_the_type) {
	// A missing setting counts as 0 and is created as int32, so the first "inc" gives 1.
	ASSERT_EQ(run("inc counter"), 0);
	EXPECT_EQ(show("counter"), "counter:int32 = 1\n");
	ASSERT_EQ(run("inc counter 41"), 0);
	EXPECT_EQ(show("counter"), "counter:int32 = 42\n");

	ASSERT_EQ(run("set byte:uint8 0xfe"), 0);
	ASSERT_EQ(run("inc byte 5"), 0);
	// 0xfe + 5 is 0x103, and a uint8 holds just 0x03. The type comes from the stored value, since
	// "inc byte" names none.
	EXPECT_EQ(show("byte"), "byte:uint8 = 0x3\n") << "the byte keeps the low bits";

	EXPECT_TRUE(nimb::error_is(run("inc counter 5x"), nimb::POSIX_EINVAL));
	EXPECT_EQ(take_output(), "\"5x\": invalid integer value\n");
	// The amount is parsed before anything is stored, so a bad one leaves the 42 alone.
	EXPECT_EQ(show("counter"), "counter:int32 = 42\n");
	EXPECT_TRUE(nimb::error_is(run("inc no-such-block/counter"), nimb::POSIX_ENODEV));
	EXPECT_EQ(take_output(), "\"no-such-block/counter\": invalid setting\n");
}

TEST_F(setting_commands_test, read_edits_the_current_value_from_the_console) {
	type("hello\n");
	ASSERT_EQ(run("read greeting"), 0);
	// The escape sequence makes the cursor visible; after it comes the echo of what was typed.
	EXPECT_EQ(take_output(), "\x1b[?25hhello\n");
	EXPECT_EQ(show("greeting"), "greeting:string = hello\n");

	// The editor starts on the current value.
	type("\b\bp!\n");
	// The two backspaces turn "hello" into "hel", and "p!" then makes "help!". Starting from an
	// empty line would have given "p!".
	ASSERT_EQ(run("read greeting"), 0);
	EXPECT_EQ(show("greeting"), "greeting:string = help!\n");

	// Ctrl-C cancels the edit, and the old value stays.
	type("\x03");
	EXPECT_TRUE(nimb::error_is(run("read greeting"), nimb::POSIX_ECANCELED));
	EXPECT_EQ(show("greeting"), "greeting:string = help!\n");
}

TEST_F(setting_commands_test, read_times_out_and_stores_nothing) {
	kbd.guard = false;
	uint64_t start = nimb::timer_ticks();
	// There is no newline, so the edit cannot finish and the timeout has to end it. The check
	// further down shows that the half-typed "abc" was not stored.
	type("abc");
	EXPECT_TRUE(nimb::error_is(run("read --timeout 1024 x"), nimb::POSIX_ETIMEDOUT));
	EXPECT_GE(nimb::timer_ticks() - start, 1024u);
	EXPECT_TRUE(nimb::error_is(run("show x"), nimb::POSIX_ENOENT));
	take_output();
}

TEST_F(setting_commands_test, secrets_are_never_shown_but_still_used) {
	ASSERT_EQ(run("set password s3cret"), 0);
	ASSERT_EQ(run("set blk/reverse-password other"), 0);
	ASSERT_EQ(run("set blk/key wifikey"), 0);
	// The mask has eight stars whatever the length: "s3cret" has six characters, "other" five and
	// "wifikey" seven.
	EXPECT_EQ(show("password"), "password:string = ********\n");
	EXPECT_EQ(show("blk/reverse-password"), "blk/reverse-password:string = ********\n");
	EXPECT_EQ(show("blk/key"), "blk/key:string = ********\n");
	// By its tag, or asked for in another type, it is the same secret.
	std::string by_tag = show("175.191");
	EXPECT_EQ(by_tag.find("s3cret"), std::string::npos) << by_tag;
	std::string as_hex = show("password:hex");
	// 73:33 is "s3" in hex, the start of the secret, so finding it would mean that the bytes
	// leaked through another type.
	EXPECT_EQ(as_hex.find("73:33"), std::string::npos) << as_hex;

	// "read" starts a secret empty rather than showing it.
	type("new\n");
	ASSERT_EQ(run("read password"), 0);
	// The exact match matters here: an editor that started on the old value would have printed it
	// before "new".
	EXPECT_EQ(take_output(), "\x1b[?25hnew\n");

	// Storing and using are unchanged.
	run("echo ${password}");
	// Expansion yields the real value, since the masking belongs to display and not to storage.
	EXPECT_EQ(take_output(), "new\n");
}

} // namespace

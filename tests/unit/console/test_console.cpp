// The console core: output fan-out, key reads, escape sequences, prompts
// and configuration, against scripted console drivers on the hand clock.
#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/process.h"
#include "core/timer.h"
#include "platform/host/host_clock.h"

using namespace nimb;

namespace {

// Usage bits of the test drivers alone, so that neither the platform's
// console nor other tests' drivers see what these tests print.
constexpr uint32_t USAGE_SEEN = 0x100;
constexpr uint32_t USAGE_ELSEWHERE = 0x200;

struct scripted_console {
	bool active;
	// Keys with the tick from which each one is waiting.
	std::deque<std::pair<uint64_t, int>> keys;
	std::string output;
	std::string unseen_output;
	// Each configure call: driver letter, then '+' with a configuration
	// or '-' for the reset.
	std::string configure_calls;
	int configure_result;
	bool reject_reset;
};
scripted_console* script;

void seen_putchar(int c) {
	if (script)
		script->output.push_back(static_cast<char>(c));
}
void unseen_putchar(int c) {
	if (script)
		script->unseen_output.push_back(static_cast<char>(c));
}
bool scripted_iskey() { return script && !script->keys.empty() && timer_ticks() >= script->keys.front().first; }
int scripted_getchar() {
	int key = script->keys.front().second;
	script->keys.pop_front();
	return key;
}
int first_configure(const console_config* config) {
	if (!script)
		return 0;
	script->configure_calls += config ? "A+" : "A-";
	return 0;
}
int rejecting_configure(const console_config* config) {
	if (!script)
		return 0;
	script->configure_calls += config ? "B+" : "B-";
	if (config)
		console_columns = config->width;
	return (config || script->reject_reset) ? script->configure_result : 0;
}

TABLE_ENTRY(console_drivers, CONSOLE_KEY_TEST) console_driver scripted_keys_console = {
	0, seen_putchar, scripted_getchar, scripted_iskey, first_configure, USAGE_SEEN,
};
TABLE_ENTRY(console_drivers, CONSOLE_KEY_TEST) console_driver elsewhere_console = {
	0, unseen_putchar, nullptr, nullptr, rejecting_configure, USAGE_ELSEWHERE,
};
// Disabled both ways: never written to, and its endless '!' never read.
bool always_a_key() { return script != nullptr; }
int bang() { return '!'; }
TABLE_ENTRY(console_drivers, CONSOLE_KEY_TEST) console_driver disabled_console = {
	CONSOLE_DISABLED_INPUT | CONSOLE_DISABLED_OUTPUT, seen_putchar, bang, always_a_key, nullptr, USAGE_SEEN,
};

class console_test : public ::testing::Test {
protected:
	scripted_console console {};
	uint32_t saved_usage = 0, saved_columns = 0, saved_lines = 0;
	size_t free_bytes = 0;

	void SetUp() override {
		free_bytes = heap_free_bytes();
		saved_usage = console_usage;
		saved_columns = console_columns;
		saved_lines = console_lines;
		console_usage = USAGE_SEEN;
		host_clock_manual(true);
		host_clock_set(100000);
		script = &console;
	}
	void TearDown() override {
		script = nullptr;
		host_clock_manual(false);
		console_usage = saved_usage;
		// A driver may change the geometry; the next test's screen is 80 x 25.
		console_columns = saved_columns;
		console_lines = saved_lines;
		EXPECT_EQ(heap_free_bytes(), free_bytes);
	}

	// Keys that wait from `after` ticks on.
	void keys(const std::string& bytes, uint64_t after = 0) {
		for (char c : bytes)
			console.keys.emplace_back(timer_ticks() + after, static_cast<unsigned char>(c));
	}
};

} // namespace

TEST_F(console_test, line_feed_goes_out_as_carriage_return_then_line_feed) {
	nimb::putchar('a');
	nimb::putchar('\n');
	EXPECT_EQ(console.output, "a\r\n");
}

TEST_F(console_test, drivers_outside_the_usage_or_disabled_receive_nothing) {
	nimb::putchar('x');
	EXPECT_EQ(console.output, "x") << "the disabled driver would have doubled it";
	EXPECT_EQ(console.unseen_output, "");

	console_usage = USAGE_ELSEWHERE;
	nimb::putchar('y');
	EXPECT_EQ(console.output, "x");
	EXPECT_EQ(console.unseen_output, "y");
}

TEST_F(console_test, getchar_reads_enter_as_line_feed_and_keeps_other_bytes) {
	keys("\rq\n");
	EXPECT_TRUE(console_key_waiting());
	EXPECT_EQ(nimb::getchar(), '\n');
	EXPECT_EQ(nimb::getchar(), 'q');
	EXPECT_EQ(nimb::getchar(), '\n');
	EXPECT_FALSE(console_key_waiting());
}

namespace {
int steps_seen;
void counting_step() {
	if (++steps_seen == 3 && script)
		script->keys.emplace_back(0, 'k');
}
constinit const process_descriptor counting_desc = PROC_DESC_PURE(counting_step);
} // namespace

// Network traffic and timers carry on while the user thinks: the key here
// only comes from a process.
TEST_F(console_test, getchar_runs_the_scheduler_until_a_key_comes) {
	process proc;
	steps_seen = 0;
	process_init(&proc, &counting_desc, nullptr);
	uint64_t halts = host_clock_halts();
	EXPECT_EQ(nimb::getchar(), 'k');
	process_unschedule(&proc);
	EXPECT_EQ(steps_seen, 3);
	EXPECT_EQ(host_clock_halts() - halts, 3u) << "one halt before each step";
}

TEST_F(console_test, read_char_timeout_gives_up_after_the_ticks_only) {
	uint64_t start = timer_ticks();
	EXPECT_EQ(console_read_char_timeout(50), KEY_NONE);
	EXPECT_EQ(timer_ticks() - start, 50u);

	keys("z", 49);
	EXPECT_EQ(console_read_char_timeout(50), 'z');

	// No limit: waits as long as it takes.
	keys("w", 100000);
	EXPECT_EQ(console_read_char_timeout(0), 'w');
}

TEST_F(console_test, escape_sequences_become_key_codes) {
	struct {
		const char* bytes;
		key_code key;
	} cases[] = {
		{ "\x1b[A", KEY_UP },      { "\x1b[B", KEY_DOWN },     { "\x1b[H", KEY_HOME },
		{ "\x1b[F", KEY_END },     { "\x1b[2~", KEY_INSERT },  { "\x1b[3~", KEY_DELETE },
		{ "\x1b[5~", KEY_PAGE_UP }, { "\x1b[6~", KEY_PAGE_DOWN }, { "\x1b[15~", 0x107e },
		{ "\x1b[24~", KEY_F12 },   { "\x1b[1;5A", 0x1041 },    { "\x1bx", 24 },
		{ "\x1b" "A", 1 },         { "\x1bO", 15 },           { "a", 'a' },
		// Bytes below 0x40 other than digits are skipped.
		{ "\x1b[?1 B", key_ansi(1, 'B') },
	};
	for (auto& c : cases) {
		keys(c.bytes);
		EXPECT_EQ(console_read_key(0), c.key) << "sequence " << (c.bytes + 1);
		EXPECT_TRUE(console.keys.empty());
	}
	EXPECT_EQ(KEY_UP, 0x141);
	EXPECT_EQ(KEY_F5, 0x107e);
	EXPECT_EQ(KEY_F9, 0x157e);
	EXPECT_EQ(KEY_F11, 0x187e);
}

TEST_F(console_test, a_lone_escape_reads_as_escape_after_a_quarter_second) {
	keys("\x1b");
	uint64_t start = timer_ticks();
	EXPECT_EQ(console_read_key(0), KEY_ESC);
	EXPECT_EQ(timer_ticks() - start, CONSOLE_ESCAPE_TICKS);

	// Each further byte has its own quarter second.
	keys("\x1b");
	keys("[", 200);
	keys("A", 400);
	EXPECT_EQ(console_read_key(0), KEY_UP);

	// A sequence that stops short is lost and reads as escape.
	keys("\x1b[1");
	keys("~", 1000);
	EXPECT_EQ(console_read_key(0), KEY_ESC);
	EXPECT_EQ(console_read_key(0), '~');
}

TEST_F(console_test, an_overlong_parameter_saturates_instead_of_overflowing) {
	keys("\x1b[99999999999999999999~");
	// The number stops at the largest that still gives a positive code.
	EXPECT_EQ(console_read_key(0), key_ansi(0x7ffffe, '~'));
	EXPECT_GT(key_ansi(0x7ffffe, '~'), 0);
}

TEST_F(console_test, prompt_erases_its_text_and_tells_the_key) {
	const std::string erase = "\b \b\b \b\b \b";

	keys("\r", 10);
	EXPECT_EQ(console_prompt_key("Go?", 4096, key_ctrl('B')), make_error(POSIX_ECANCELED, FILENO_console));
	EXPECT_EQ(console.output, "Go?" + erase);

	console.output.clear();
	uint64_t start = timer_ticks();
	EXPECT_EQ(console_prompt_key("Go?", 4096, key_ctrl('B')), make_error(POSIX_ETIMEDOUT, FILENO_console));
	EXPECT_EQ(timer_ticks() - start, 4096u);
	EXPECT_EQ(console.output, "Go?" + erase);

	keys("\x02", 4095);
	EXPECT_EQ(console_prompt_key("Go?", 4096, key_ctrl('B')), 0);

	// Any key will do when none is wanted; escape sequences count as one.
	keys("\x1b[A");
	EXPECT_EQ(console_prompt_key("", 4096, 0), 0);
	EXPECT_TRUE(console.keys.empty());

	// The text is shown as it is, never as a format.
	console.output.clear();
	keys("y");
	EXPECT_EQ(console_prompt_key("%s%n", 10, 0), 0);
	EXPECT_EQ(console.output.substr(0, 4), "%s%n");
}

namespace {
// What a run of console_apply_config should call, in table order: the
// configuration up to the first failure, then every reset.
std::string expected_calls(bool config, bool b_fails, bool reset_fails) {
	std::string calls;
	bool failed = false;
	for_each_table_entry(driver, console_drivers) {
		const char* name = driver == &scripted_keys_console ? "A" : driver == &elsewhere_console ? "B" : nullptr;
		if (!name || failed)
			continue;
		calls += std::string(name) + (config ? "+" : "-");
		if (driver == &elsewhere_console && (config ? b_fails : reset_fails))
			failed = true;
	}
	if (config && failed)
		calls += expected_calls(false, b_fails, reset_fails);
	return calls;
}
} // namespace

TEST_F(console_test, apply_config_resets_the_geometry_and_configures_each_driver) {
	console_columns = 132;
	console_lines = 50;
	EXPECT_EQ(console_apply_config(nullptr), 0);
	EXPECT_EQ(console_columns, 80u);
	EXPECT_EQ(console_lines, 25u);
	EXPECT_EQ(console.configure_calls, expected_calls(false, false, false));

	console_config config = { 1024, 768, 32, 0, 0, 0, 0, nullptr };
	console.configure_calls.clear();
	EXPECT_EQ(console_apply_config(&config), 0);
	EXPECT_EQ(console_columns, 1024u) << "a driver may change the geometry";
	EXPECT_EQ(console.configure_calls, expected_calls(true, false, false));
}

TEST_F(console_test, a_rejected_config_puts_every_driver_back_and_returns_the_error) {
	console_config config = { 1024, 768, 32, 0, 0, 0, 0, nullptr };
	console.configure_result = make_error(POSIX_ENOTSUP, FILENO_console);
	EXPECT_EQ(console_apply_config(&config), console.configure_result);
	EXPECT_EQ(console.configure_calls, expected_calls(true, true, false));
	EXPECT_EQ(console.configure_calls.substr(console.configure_calls.size() - 4).find('+'), std::string::npos);
	EXPECT_EQ(console_columns, 80u) << "the failing driver's geometry is undone";

	// A driver that rejects the reset too: the error comes back, and the
	// reset is not retried for ever.
	console.configure_calls.clear();
	console.reject_reset = true;
	EXPECT_EQ(console_apply_config(&config), console.configure_result);
	EXPECT_EQ(console.configure_calls, expected_calls(true, true, true));
	EXPECT_EQ(console_apply_config(nullptr), console.configure_result);
	console.reject_reset = false;
}

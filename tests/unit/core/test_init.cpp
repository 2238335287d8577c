// Start-up and shut-down order, and the started flag that makes each run
// at most once.
#include <gtest/gtest.h>

#include <string>

#include "core/console.h"
#include "core/init.h"

using namespace nimb;

namespace {

std::string* step_log;
int console_resets;

void note(const char* what) {
	if (step_log)
		*step_log += what;
}
void first_start() { note("start1 "); }
void first_stop(int flags) { note(flags ? "stop1(boot) " : "stop1 "); }
void second_start() { note("start2 "); }
void third_stop(int) { note("stop3 "); }

TABLE_ENTRY(startup_steps, 95) startup_step test_first = { "test1", first_start, first_stop };
TABLE_ENTRY(startup_steps, 96) startup_step test_second = { "test2", second_start, nullptr };
TABLE_ENTRY(startup_steps, 97) startup_step test_third = { "test3", nullptr, third_stop };

int counting_configure(const console_config* config) {
	if (!config)
		console_resets++;
	return 0;
}

TABLE_ENTRY(console_drivers, CONSOLE_KEY_TEST) console_driver counting_console = {
	CONSOLE_DISABLED_INPUT | CONSOLE_DISABLED_OUTPUT, nullptr, nullptr, nullptr, counting_configure, 0,
};

} // namespace

TEST(startup, runs_in_order_and_shuts_down_in_reverse_once) {
	std::string log;
	step_log = &log;
	console_resets = 0;

	startup_steps_run();
	EXPECT_EQ(log, "start1 start2 ");
	EXPECT_TRUE(startup_steps_started());
	startup_steps_run();
	EXPECT_EQ(log, "start1 start2 ") << "a second start does nothing";

	log.clear();
	startup_steps_shutdown(SHUTDOWN_NORMAL);
	EXPECT_EQ(log, "stop3 stop1 ");
	EXPECT_EQ(console_resets, 1);
	EXPECT_FALSE(startup_steps_started());

	log.clear();
	startup_steps_shutdown(SHUTDOWN_BOOT);
	EXPECT_EQ(log, "") << "a second shut-down does nothing";
	EXPECT_EQ(console_resets, 1) << "and does not reset the console again";

	// Flags reach every routine; after a shut-down a start runs again.
	startup_steps_run();
	log.clear();
	startup_steps_shutdown(SHUTDOWN_BOOT);
	EXPECT_EQ(log, "stop3 stop1(boot) ");
	step_log = nullptr;
}

TEST(startup, system_tables_hold_their_entries_in_key_order) {
	// The heap's step is the second start-up entry by key; in this build
	// it is the first present, and ours follow the system's.
	ASSERT_GE(table_count(startup_steps), 4u);
	EXPECT_STREQ(table_start(startup_steps)[0].name, "heap");
	EXPECT_STREQ(table_end(startup_steps)[-1].name, "test3");
}

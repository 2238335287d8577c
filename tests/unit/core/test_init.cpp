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

#include <algorithm>
#include <vector>

#include "core/builtin_settings.h"
#include "core/hardware_settings.h"
#include "core/heap.h"
#include "core/process.h"
#include "core/timer.h"

namespace {

#define KEY_TEXT_OF(key) #key
#define KEY_TEXT(key) KEY_TEXT_OF(key)

// The table's order keys, in the order the steps must run.
TEST(startup, keys_put_the_steps_in_the_documented_order) {
	const std::vector<std::string> init_keys = {
		KEY_TEXT(INIT_KEY_CONSOLE), KEY_TEXT(INIT_KEY_HEAP), KEY_TEXT(INIT_KEY_TIMER),
		KEY_TEXT(INIT_KEY_BOOT_DEVICE), KEY_TEXT(INIT_KEY_PCI_SETTINGS), KEY_TEXT(INIT_KEY_PROCESSES),
		KEY_TEXT(INIT_KEY_BUILTIN_SETTINGS), KEY_TEXT(INIT_KEY_SMBIOS_SETTINGS),
		KEY_TEXT(INIT_KEY_EMBEDDED_IMAGE), KEY_TEXT(INIT_KEY_NETDEV_SETTINGS),
	};
	const std::vector<std::string> startup_keys = {
		KEY_TEXT(STARTUP_KEY_EFI_WATCHDOG), KEY_TEXT(STARTUP_KEY_HEAP), KEY_TEXT(STARTUP_KEY_EFI_TICK),
		KEY_TEXT(STARTUP_KEY_DEVICES), KEY_TEXT(STARTUP_KEY_EFI_AUTOEXEC), KEY_TEXT(STARTUP_KEY_RBG),
		KEY_TEXT(STARTUP_KEY_TCP), KEY_TEXT(STARTUP_KEY_CACHEDHCP),
	};
	for (const auto* keys : { &init_keys, &startup_keys }) {
		// The linker sorts entries by the key's text.
		EXPECT_TRUE(std::is_sorted(keys->begin(), keys->end()));
		EXPECT_EQ(std::adjacent_find(keys->begin(), keys->end()), keys->end()) << "two steps share a key";
	}
}

TEST(startup, tables_hold_the_documented_steps_in_order) {
	// Start-up steps by name; those of the UEFI platform are not in this
	// program, and the tests' own (keys 95 on) come last.
	const std::vector<std::string> documented = { "efi_watchdog", "heap", "efi_tick", "devices",
		"efi_autoexec", "rbg", "tcp", "cachedhcp" };
	std::vector<std::string> present, want;
	for (const startup_step* s = table_start(startup_steps); s != table_end(startup_steps); s++) {
		if (std::string(s->name).rfind("test", 0) != 0)
			present.push_back(s->name);
	}
	for (const auto& name : documented) {
		if (name.rfind("efi_", 0) != 0)
			want.push_back(name);
	}
	EXPECT_EQ(present, want);

	// Initialisation: ten routines; the console's and the embedded image's
	// are the host platform's here, the boot device's is absent.
	std::vector<void (*)()> routines;
	for (const init_step* s = table_start(init_steps); s != table_end(init_steps); s++)
		routines.push_back(s->initialise);
	const std::vector<void (*)()> documented_init = { heap_init, timer_source_select, pci_settings_init,
		process_init_permanent, builtin_settings_init, smbios_settings_init };
	ASSERT_EQ(routines.size(), 9u);
	EXPECT_EQ(std::vector<void (*)()>(routines.begin() + 1, routines.begin() + 7), documented_init);
}

} // namespace

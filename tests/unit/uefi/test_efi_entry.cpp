// The entry against the fake firmware: its order of calls, the unwinding
// of each initialisation failure, the task-priority levels, the
// exit-boot-services path and the status conversions.
#include <gtest/gtest.h>

#include "core/heap.h"
#include "core/init.h"
#include "fake_firmware.h"
#include "platform/uefi/efi_console.h"
#include "platform/uefi/efi_memory.h"
#include "platform/uefi/efi_timer.h"
#include "platform/uefi/efi_watchdog.h"

using namespace nimb;

namespace {

// Runs the image entry against a fake that logs each firmware call as text, then compares that
// log, the returned status and the priority level with expected values. The fixture installs a new
// fake before a test; afterwards it resets the platform state and checks that no level violation
// was recorded and that the heap has as many free bytes as before. The main routine takes no
// argument, so it finds the fake and leaves its observations through static members. The last two
// tests need no firmware and check plain arithmetic.
FILE_NUMBER(FILENO_efi_init);

class efi_entry : public ::testing::Test {
protected:
	void SetUp() override {
		// Compared again after the reset in TearDown, so a block that the entry or a shut-down
		// leaves allocated makes the two figures differ.
		heap_before = heap_free_bytes();
		fake::reset_platform_state();
		fw.install();
		main_runs = 0;
		// A test that runs the entry on its own fake must point this at that fake first, or "main"
		// lands in the wrong log.
		seen = &fw;
	}
	void TearDown() override {
		fake::reset_platform_state();
		EXPECT_TRUE(fw.tpl_violations.empty()) << ::testing::PrintToString(fw.tpl_violations);
		EXPECT_EQ(heap_free_bytes(), heap_before);
	}
	fake::firmware fw;
	size_t heap_before = 0;

public:
	static inline fake::firmware* seen;
	static inline int main_runs;
	static inline efi_tpl main_tpl;
	// SetUp does not reset this, so a test whose outcome depends on it assigns it before running
	// the entry.
	static inline int main_result;
};

int recording_main() {
	efi_entry::main_runs++;
	efi_entry::main_tpl = efi_entry::seen->tpl;
	// Goes into the same log as the firmware calls, so the position of main among them is checked
	// by one text comparison.
	efi_entry::seen->log.push_back("main");
	return efi_entry::main_result;
}

TEST_F(efi_entry, runs_main_claimed_at_callback_and_tears_down_in_order) {
	// The error also carries a file tag, which the status drops: ENOENT becomes 14, and with the
	// error bit 63 that reads 0x800000000000000E.
	main_result = make_error(POSIX_ENOENT, FILENO_efi_init);
	efi_status status = efi_image_run(&fw.image, &fw.systab, recording_main);
	EXPECT_EQ(status, 0x800000000000000Eull) << "ENOENT is returned as NOT_FOUND";
	EXPECT_EQ(main_runs, 1);
	EXPECT_EQ(main_tpl, TPL_CALLBACK);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);

	// Each RaiseTPL 31 and RestoreTPL 8 pair passes through the highest level to settle at
	// callback level, and RestoreTPL 4 goes back to application level. The two disconnects and the
	// two connects match the two handles in the fake, and the FreePool after them releases the
	// handle list.
	const std::string expected =
		"LocateProtocol ConsoleControl\n"
		"LocateProtocol Rng\n"
		"OpenProtocol LoadedImage 0x2\n"
		"OpenProtocol DevicePath 0x2\n"
		"AllocatePool 10\n"
		"CreateEvent 0x201 16\n"
		"InstallMultipleProtocolInterfaces DriverBinding ComponentName2\n"
		// the claim enters the internal level
		"RaiseTPL 31\nRestoreTPL 8\n"
		"main\n"
		"RestoreTPL 4\n"
		// Unload, inside its own bracket: our driver let go of every
		// handle, then the binding goes
		"RaiseTPL 31\nRestoreTPL 8\n"
		"LocateHandleBuffer 0\nDisconnectController driver\nDisconnectController driver\nFreePool\n"
		"UninstallMultipleProtocolInterfaces DriverBinding ComponentName2\n"
		"CloseEvent\nFreePool\n"
		"RestoreTPL 4\n"
		// every controller connected again
		"LocateHandleBuffer 0\nConnectController 1\nConnectController 1\nFreePool\n";
	EXPECT_EQ(fw.calls(), expected);
	EXPECT_TRUE(fw.pool.empty());
	EXPECT_EQ(fw.loaded_image.unload, efi_image_unload);
}

TEST_F(efi_entry, success_is_returned_as_zero) {
	main_result = 0;
	EXPECT_EQ(efi_image_run(&fw.image, &fw.systab, recording_main), EFI_SUCCESS);
}

TEST_F(efi_entry, each_initialisation_failure_unwinds_and_returns_its_status) {
	struct failure {
		const char* call;
		efi_status status;
	};
	// The key names a call and which occurrence of it fails. The rows follow the order of
	// initialisation, so later rows have more to undo: when CreateEvent fails the pool block
	// already exists, and when the install fails the event does too.
	const failure cases[] = {
		{ "OpenProtocol#1", EFI_UNSUPPORTED },
		{ "OpenProtocol#2", EFI_NOT_FOUND },
		{ "AllocatePool#1", EFI_OUT_OF_RESOURCES },
		{ "CreateEvent#1", EFI_INVALID_PARAMETER },
		{ "InstallMultipleProtocolInterfaces#1", EFI_OUT_OF_RESOURCES },
	};
	for (const failure& c : cases) {
		// A fake for each case starts the occurrence counts at one and keeps the log, pool and
		// events of the cases apart.
		fake::firmware local;
		local.failures[c.call] = c.status;
		local.install();
		seen = &local;
		main_runs = 0;
		EXPECT_EQ(efi_image_run(&local.image, &local.systab, recording_main), c.status) << c.call;
		EXPECT_EQ(main_runs, 0) << c.call;
		EXPECT_TRUE(local.pool.empty()) << c.call << " leaves pool memory behind";
		for (auto& e : local.events)
			EXPECT_TRUE(e->closed) << c.call << " leaves an event open";
		// The level is claimed after initialisation has succeeded, so a failed one has no bracket
		// to close.
		EXPECT_EQ(local.count("RaiseTPL"), 0u) << c.call;
		EXPECT_EQ(local.loaded_image.unload, nullptr) << c.call;
		EXPECT_TRUE(local.tpl_violations.empty());
		// Done while the local fake still exists, so the next case begins without state that
		// refers to this one.
		fake::reset_platform_state();
	}
	fw.install();
}

TEST_F(efi_entry, an_incomplete_system_table_is_not_available_yet) {
	EXPECT_EQ(efi_image_run(&fw.image, nullptr, recording_main), EFI_NOT_AVAILABLE_YET);
	// The list holds pointers to members, so a further required table field can be covered by
	// adding it here.
	for (auto strip : { &efi_system_table::con_out }) {
		fake::firmware local;
		local.systab.*strip = nullptr;
		local.install();
		EXPECT_EQ(efi_image_run(&local.image, &local.systab, recording_main), EFI_NOT_AVAILABLE_YET);
		// The table is checked before the first firmware call.
		EXPECT_TRUE(local.log.empty());
	}
	fake::firmware no_boot;
	no_boot.systab.boot_services = nullptr;
	EXPECT_EQ(efi_platform_init(&no_boot.image, &no_boot.systab), EFI_NOT_AVAILABLE_YET);
	fake::firmware no_runtime;
	no_runtime.systab.runtime_services = nullptr;
	EXPECT_EQ(efi_platform_init(&no_runtime.image, &no_runtime.systab), EFI_NOT_AVAILABLE_YET);
	EXPECT_EQ(main_runs, 0);
	fw.install();
}

TEST_F(efi_entry, unload_after_main_runs_no_shutdown_step_again) {
	ASSERT_EQ(efi_platform_init(&fw.image, &fw.systab), EFI_SUCCESS);
	startup_steps_run();
	startup_steps_shutdown(SHUTDOWN_NORMAL);
	EXPECT_FALSE(startup_steps_started());
	// Marks the end of the log so far, so that the comparison below sees what unload adds and
	// nothing earlier.
	size_t before = fw.log.size();
	EXPECT_EQ(fw.loaded_image.unload(&fw.image), EFI_SUCCESS);
	EXPECT_FALSE(startup_steps_started());
	// Only the bracket and the releases: no step ran a second time.
	std::vector<std::string> after(fw.log.begin() + static_cast<long>(before), fw.log.end());
	EXPECT_EQ(after, (std::vector<std::string>{ "RaiseTPL 31", "RestoreTPL 8", "LocateHandleBuffer 0",
						    "DisconnectController driver", "DisconnectController driver",
						    "FreePool",
						    "UninstallMultipleProtocolInterfaces DriverBinding ComponentName2",
						    "CloseEvent", "FreePool", "RestoreTPL 4" }));
}

TEST_F(efi_entry, a_caller_above_the_internal_level_keeps_its_level) {
	// Notify level is 16, above the internal level of 8, so entering must stay at 16.
	fw.tpl = TPL_NOTIFY;
	efi_tpl_state state;
	efi_tpl_enter(&state);
	EXPECT_EQ(fw.tpl, TPL_NOTIFY) << "RaiseTPL must never lower the level";
	EXPECT_EQ(efi_external_tpl, TPL_NOTIFY);
	// No dip below a level we never lowered.
	efi_tpl_lower_to_external();
	efi_tpl_raise_to_internal();
	efi_tpl_leave(&state);
	EXPECT_EQ(fw.tpl, TPL_NOTIFY);
	// Leaving puts back the external level saved on entry, not the level the caller runs at, hence
	// application although the firmware is still at notify.
	EXPECT_EQ(efi_external_tpl, TPL_APPLICATION);
}

TEST_F(efi_entry, nested_brackets_restore_each_level) {
	// Each bracket needs its own state and they close in reverse order. The outer one records
	// external level 4; the inner one starts at 8 and records 8, then gives back 4 while the
	// firmware stays at 8.
	efi_tpl_state outer, inner;
	efi_tpl_enter(&outer);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);
	efi_tpl_enter(&inner);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);
	EXPECT_EQ(efi_external_tpl, TPL_CALLBACK);
	efi_tpl_leave(&inner);
	EXPECT_EQ(efi_external_tpl, TPL_APPLICATION);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);
	efi_tpl_leave(&outer);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION);
}

// A main routine that starts the steps and is overtaken by an operating
// system loader calling ExitBootServices, then comes back.
int main_overtaken_by_boot() {
	// The steps must be running before the event fires, otherwise the shut-down checked by the
	// test would have nothing to do.
	startup_steps_run();
	efi_entry::seen->exit_boot_services();
	return 0;
}

TEST_F(efi_entry, exit_boot_services_shuts_down_for_boot_and_then_calls_nothing) {
	EXPECT_EQ(efi_image_run(&fw.image, &fw.systab, main_overtaken_by_boot), EFI_SUCCESS);
	fake::event* ebs = nullptr;
	for (auto& e : fw.events) {
		if (e->type == EVT_SIGNAL_EXIT_BOOT_SERVICES)
			ebs = e.get();
	}
	ASSERT_NE(ebs, nullptr);
	EXPECT_EQ(ebs->tpl, TPL_NOTIFY);
	EXPECT_EQ(ebs->notified_at, TPL_NOTIFY);
	// The handler runs at 16, so the internal level moves up from 8 to match it.
	EXPECT_EQ(efi_internal_tpl, TPL_NOTIFY);
	EXPECT_EQ(efi_shutdown_in_progress, 1);
	EXPECT_FALSE(startup_steps_started()) << "the steps ran their shut-down with flags 1";
	// This also covers the teardown after main returns, which must skip the releases it makes in a
	// normal run.
	EXPECT_TRUE(fw.calls_after_exit.empty()) << ::testing::PrintToString(fw.calls_after_exit);

	// Every service is now silent.
	efi_watchdog_boot_disarm(SHUTDOWN_BOOT);
	efi_tick_stop(SHUTDOWN_BOOT);
	efi_console_putchar('x');
	EXPECT_EQ(efi_console_getchar(), 0);
	EXPECT_FALSE(efi_console_iskey());
	EXPECT_EQ(efi_page_alloc(10), nullptr);
	efi_timer_delay_us(5);
	efi_cpu_halt();
	EXPECT_EQ(efi_clock_read(), 0);
	efi_system_reset_request(0);
	efi_watchdog_refresh(&efi_watchdog_timer, 0);
	retry_timer_stop(&efi_watchdog_timer);
	// No timer event arrives any more, so the counter advances by 32 on each read and a loop
	// waiting for time to pass still ends.
	uint64_t first = efi_timer_ticks();
	EXPECT_EQ(efi_timer_ticks(), first + 32) << "each read moves time on by one event";
	EXPECT_EQ(efi_timer_ticks(), first + 64);
	EXPECT_TRUE(fw.calls_after_exit.empty()) << ::testing::PrintToString(fw.calls_after_exit);
}

TEST(efi_status_conversion, error_numbers_and_statuses_both_ways) {
	struct to_status {
		posix_code code;
		efi_status status;
	};
	const to_status errors[] = {
		{ POSIX_ENOENT, 0x800000000000000Eull }, { POSIX_ENOMEM, 0x8000000000000009ull },
		{ POSIX_EINVAL, 0x8000000000000002ull }, { POSIX_ETIMEDOUT, 0x8000000000000012ull },
		{ POSIX_ECANCELED, 0x8000000000000015ull }, { POSIX_ENOTSUP, 0x8000000000000003ull },
		{ POSIX_EIO, 0x8000000000000018ull },	  { POSIX_EACCES, 0x800000000000000Full },
	};
	// The extra argument 3 and the file tag vary the error number without changing the status.
	for (const to_status& e : errors)
		EXPECT_EQ(efi_status_of(make_error(e.code, FILENO_efi_init, 3)), e.status) << int(e.code);
	EXPECT_EQ(efi_status_of(0), EFI_SUCCESS);

	// A failing status: code 0x7f, the file's tag, the low byte with the
	// error bit as bit 7; and back to the same status.
	const efi_status statuses[] = { EFI_NOT_FOUND, EFI_BUFFER_TOO_SMALL, EFI_COMPROMISED_DATA,
					EFI_WARN_DELETE_FAILURE, EFI_NOT_AVAILABLE_YET };
	// The error bit 63 moves to bit 7: NOT_FOUND is 14 or 0x0e, giving 0x8e, while the warning
	// DELETE_FAILURE is 2 without the error bit and stays 0x02.
	const uint32_t bytes[] = { 0x8e, 0x85, 0xa1, 0x02, 0x82 };
	for (size_t i = 0; i < std::size(statuses); i++) {
		int rc = EFIRC(statuses[i]);
		// The return code is negative; negating it as unsigned avoids signed overflow and exposes
		// the fields to the shifts and masks.
		uint32_t positive = 0u - static_cast<uint32_t>(rc);
		EXPECT_EQ(positive >> 24, 0x7fu);
		EXPECT_EQ(positive & 0x00ffe000u, FILENO_efi_init);
		EXPECT_EQ(positive & 0xff, bytes[i]);
		EXPECT_EQ(efi_status_of(rc), (statuses[i] & 0x7f) | (statuses[i] & EFI_ERROR_BIT));
	}
}

TEST(efi_stack_guard, mixes_handle_stack_and_counter_with_a_zero_low_byte) {
	uint64_t a = efi_stack_guard_value(0x1000, 0x7fff0000, 0x123456789);
	EXPECT_EQ(a & 0xff, 0u);
	// Each of the three comparisons changes one input, so an input left out of the mix would be
	// noticed.
	EXPECT_NE(a, efi_stack_guard_value(0x1000, 0x7fff0000, 0x12345678a));
	EXPECT_NE(a, efi_stack_guard_value(0x1010, 0x7fff0000, 0x123456789));
	EXPECT_NE(a, efi_stack_guard_value(0x1000, 0x7fff0010, 0x123456789));
	auto rotl16 = [](uint64_t v) { return v << 16 | v >> 48; };
	// Rotating between the exclusive-ors moves the inputs to different bit positions, for example
	// 0x1000 to 0x10000000 before the stack address is mixed in. The final shift by eight clears
	// the low byte and discards the top one.
	uint64_t expected = (rotl16(rotl16(rotl16(0x1000) ^ 0x7fff0000) ^ 0x123456789) ^ 0x4e696d62c0ffee5aull) << 8;
	EXPECT_EQ(a, expected);
}

} // namespace

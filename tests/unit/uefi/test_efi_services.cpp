// Ticks, watchdog, clock, resets, entropy and SMBIOS against the fake
// firmware.
#include <gtest/gtest.h>

#include <cstring>

#include "core/heap.h"
#include "fake_firmware.h"
#include "platform/uefi/efi_entropy.h"
#include "platform/uefi/efi_smbios.h"
#include "platform/uefi/efi_timer.h"
#include "platform/uefi/efi_watchdog.h"

using namespace nimb;

namespace {

class efi_services : public ::testing::Test {
protected:
	void SetUp() override {
		heap_before = heap_free_bytes();
		fake::reset_platform_state();
		fw.install();
		// As inside the entry: the claim holds the internal level.
		efi_tpl_enter(&bracket);
		fw.log.clear();
	}
	void TearDown() override {
		efi_tpl_leave(&bracket);
		fake::reset_platform_state();
		EXPECT_TRUE(fw.tpl_violations.empty()) << ::testing::PrintToString(fw.tpl_violations);
		EXPECT_EQ(heap_free_bytes(), heap_before);
	}
	fake::firmware fw;
	efi_tpl_state bracket{};
	size_t heap_before = 0;
};

TEST_F(efi_services, ticks_advance_by_32_per_event_and_only_during_the_dip) {
	efi_tick_start();
	fake::event* tick = fw.find_event(EVT_TIMER | EVT_NOTIFY_SIGNAL);
	ASSERT_NE(tick, nullptr);
	EXPECT_EQ(tick->tpl, TPL_CALLBACK);
	EXPECT_EQ(tick->timer_type, TIMER_PERIODIC);
	EXPECT_EQ(tick->trigger, 312500u);

	uint64_t start = efi_timer_ticks();
	EXPECT_EQ(efi_timer_ticks(), start) << "no event, no time";
	fw.fire(tick);
	EXPECT_EQ(efi_tick_count, 0u) << "held off while we run at the callback level";
	EXPECT_EQ(efi_timer_ticks(), start + 32);
	fw.fire(tick);
	fw.fire(tick);
	EXPECT_EQ(efi_timer_ticks(), start + 64) << "a pending event runs once";
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);

	efi_tick_stop(0);
	EXPECT_TRUE(tick->closed);
	EXPECT_EQ(fw.count("SetTimer 0 0"), 1u);
}

TEST_F(efi_services, a_failing_cancel_leaves_the_tick_event_open) {
	efi_tick_start();
	fake::event* tick = fw.find_event(EVT_TIMER | EVT_NOTIFY_SIGNAL);
	fw.failures["SetTimer#2"] = EFI_DEVICE_ERROR;
	efi_tick_stop(0);
	EXPECT_FALSE(tick->closed);
	fw.failures.clear();
	efi_tick_stop(0);
	EXPECT_TRUE(tick->closed);
}

TEST_F(efi_services, watchdog_is_armed_for_300_s_and_pushed_back_every_10240_ticks) {
	efi_watchdog_refresh(&efi_watchdog_timer, 0);
	EXPECT_EQ(fw.log, (std::vector<std::string>{ "SetWatchdogTimer 300 0x4e696d6244454144 10 Nimb" }));
	EXPECT_TRUE(efi_watchdog_timer.running);
	EXPECT_EQ(efi_watchdog_timer.timeout, 10240u);
	retry_timer_stop(&efi_watchdog_timer);

	// Started with a zero timeout, the first pass of the timers arms it.
	fw.log.clear();
	retry_timer_start_fixed(&efi_watchdog_timer, 0);
	retry_timers_poll();
	EXPECT_EQ(fw.count("SetWatchdogTimer 300"), 1u);
	retry_timers_poll();
	EXPECT_EQ(fw.count("SetWatchdogTimer 300"), 1u) << "not again before 10240 ticks";
	retry_timer_stop(&efi_watchdog_timer);

	fw.log.clear();
	efi_watchdog_boot_disarm(0);
	EXPECT_TRUE(fw.log.empty()) << "an ordinary stop leaves the firmware's watchdog alone";
	efi_watchdog_boot_disarm(1);
	EXPECT_EQ(fw.log, (std::vector<std::string>{ "SetWatchdogTimer 0 0 0 null" }));
}

TEST_F(efi_services, clock_reads_firmware_time_as_utc) {
	fw.time = { 2026, 12, 21, 12, 34, 56, 0, 0, -60, 1, 0 };
	EXPECT_EQ(efi_clock_read(), 1797856496);
	fw.time = { 2024, 2, 29, 0, 0, 0, 0, 0, 0, 0, 0 };
	EXPECT_EQ(efi_clock_read(), 1709164800);
	fw.time_status = EFI_DEVICE_ERROR;
	EXPECT_EQ(efi_clock_read(), 0);
}

TEST_F(efi_services, resets_ask_for_cold_warm_or_shutdown) {
	efi_system_reset_request(0);
	efi_system_reset_request(1);
	efi_system_reset_request(7);
	int rc = efi_system_power_off();
	EXPECT_TRUE(error_is(rc, POSIX_ECANCELED));
	EXPECT_EQ(efi_status_of(rc), EFI_ABORTED);
	EXPECT_EQ(fw.log, (std::vector<std::string>{ "ResetSystem 0 0 0", "ResetSystem 1 0 0", "ResetSystem 1 0 0",
						     "ResetSystem 2 0 0" }));
}

// An RNG protocol whose blocks the test chooses.
struct fake_rng {
	efi_rng_protocol protocol;
	std::vector<std::vector<uint8_t>> blocks;
	size_t next = 0;
	int calls = 0;
	efi_status fail_call = 0;
};
fake_rng* rng;

efi_status EFIAPI rng_get(efi_rng_protocol*, const efi_guid* algorithm, uint64_t length, uint8_t* value) {
	rng->calls++;
	if (algorithm || length != 32)
		return EFI_INVALID_PARAMETER;
	if (rng->fail_call && rng->calls == static_cast<int>(rng->fail_call))
		return EFI_DEVICE_ERROR;
	std::memcpy(value, rng->blocks[rng->next++ % rng->blocks.size()].data(), 32);
	return EFI_SUCCESS;
}

uint8_t crc_low_byte(const std::vector<uint8_t>& block) {
	uint32_t crc = 0;
	for (uint8_t b : block) {
		crc ^= b;
		for (int i = 0; i < 8; i++)
			crc = (crc >> 1) ^ (crc & 1 ? 0xedb88320u : 0);
	}
	return static_cast<uint8_t>(crc);
}

TEST_F(efi_services, entropy_from_the_rng_runs_at_the_external_level) {
	fake_rng source{ { nullptr, rng_get }, {}, 0, 0, 0 };
	for (int i = 0; i < 3; i++) {
		std::vector<uint8_t> block(32);
		for (int j = 0; j < 32; j++)
			block[j] = static_cast<uint8_t>(i * 37 + j * 11 + 1);
		source.blocks.push_back(block);
	}
	rng = &source;
	efi_rng_interface = &source.protocol;

	ASSERT_EQ(efi_noise_start(), 0);
	EXPECT_EQ(fw.tpl, TPL_APPLICATION) << "events must be able to fire while sampling";
	fake::event* timer = fw.find_event(EVT_TIMER);
	ASSERT_NE(timer, nullptr);
	EXPECT_EQ(timer->tpl, TPL_NOTIFY);
	EXPECT_EQ(timer->notify, nullptr);
	uint8_t sample = 0;
	// The second sample's RNG call fails: the timer method stands in and
	// the RNG is asked again next time.
	source.fail_call = 2;
	ASSERT_EQ(efi_noise_sample(&sample), 0);
	EXPECT_EQ(sample, crc_low_byte(source.blocks[0]));
	ASSERT_EQ(efi_noise_sample(&sample), 0);
	EXPECT_EQ(fw.count("WaitForEvent"), 2u);
	EXPECT_EQ(fw.count("SetTimer 2 10"), 2u);
	ASSERT_EQ(efi_noise_sample(&sample), 0);
	EXPECT_EQ(sample, crc_low_byte(source.blocks[1]));
	EXPECT_EQ(efi_rng_interface, &source.protocol);
	efi_noise_stop();
	EXPECT_TRUE(timer->closed);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK);
}

TEST_F(efi_services, an_rng_that_repeats_itself_is_dropped) {
	// All zero on the first call: equal to the initial previous block.
	fake_rng zeros{ { nullptr, rng_get }, { std::vector<uint8_t>(32, 0) }, 0, 0, 0 };
	rng = &zeros;
	efi_rng_interface = &zeros.protocol;
	ASSERT_EQ(efi_noise_start(), 0);
	uint8_t sample;
	ASSERT_EQ(efi_noise_sample(&sample), 0);
	EXPECT_EQ(efi_rng_interface, nullptr);
	EXPECT_EQ(fw.count("WaitForEvent"), 2u) << "the sample came from the timer method";
	ASSERT_EQ(efi_noise_sample(&sample), 0);
	EXPECT_EQ(zeros.calls, 1) << "and the RNG is not asked again";

	// One that repeats a non-zero block is dropped on the repeat.
	std::vector<uint8_t> block(32, 0x5a);
	fake_rng stuck{ { nullptr, rng_get }, { block }, 0, 0, 0 };
	rng = &stuck;
	efi_rng_interface = &stuck.protocol;
	ASSERT_EQ(efi_noise_sample(&sample), 0);
	EXPECT_EQ(efi_rng_interface, &stuck.protocol);
	ASSERT_EQ(efi_noise_sample(&sample), 0);
	EXPECT_EQ(efi_rng_interface, nullptr);
	efi_noise_stop();
}

TEST_F(efi_services, entropy_failures_are_converted_statuses) {
	fw.failures["CreateEvent#1"] = EFI_OUT_OF_RESOURCES;
	int rc = efi_noise_start();
	EXPECT_TRUE(error_is(rc, POSIX_EPLATFORM));
	EXPECT_EQ(efi_status_of(rc), EFI_OUT_OF_RESOURCES);
	EXPECT_EQ(fw.tpl, TPL_CALLBACK) << "back at the internal level after a failed start";

	ASSERT_EQ(efi_noise_start(), 0);
	fw.failures["WaitForEvent#1"] = EFI_UNSUPPORTED;
	uint8_t sample;
	EXPECT_EQ(efi_status_of(efi_noise_sample(&sample)), EFI_UNSUPPORTED);
	efi_noise_stop();
}

TEST_F(efi_services, smbios_prefers_the_64_bit_entry_point_and_checks_anchors_only) {
	uint8_t v3[24] = { '_', 'S', 'M', '3', '_', 0x00, 0x18, 3, 4 };
	uint32_t max_size = 0x1234;
	uint64_t address3 = 0x7f001000;
	std::memcpy(v3 + 12, &max_size, 4);
	std::memcpy(v3 + 16, &address3, 8);
	uint8_t v2[31] = { '_', 'S', 'M', '_', 0xee, 0x1f, 2, 8, 0, 0, 0, 0, 0, 0, 0, 0, 'X', 'D', 'M', 'I' };
	uint16_t length2 = 0x321, count2 = 17;
	uint32_t address2 = 0xf0000;
	std::memcpy(v2 + 22, &length2, 2);
	std::memcpy(v2 + 24, &address2, 4);
	std::memcpy(v2 + 28, &count2, 2);

	smbios_table table{};
	EXPECT_TRUE(error_is(efi_smbios_locate(&table), POSIX_ENODEV));

	efi_smbios3_entry = v3;
	efi_smbios_entry = v2;
	ASSERT_EQ(efi_smbios_locate(&table), 0);
	EXPECT_EQ(table.address, address3);
	EXPECT_EQ(table.length, max_size);
	EXPECT_EQ(table.count, 0u);
	EXPECT_EQ(table.version, 0x0304);

	v3[3] = '_';
	ASSERT_EQ(efi_smbios_locate(&table), 0);
	EXPECT_EQ(table.address, address2);
	EXPECT_EQ(table.length, length2);
	EXPECT_EQ(table.count, count2);
	EXPECT_EQ(table.version, 0x0208);

	v2[4] = 0; // a broken checksum or fifth anchor byte does not matter
	EXPECT_EQ(efi_smbios_locate(&table), 0);
	v2[0] = 'X';
	EXPECT_TRUE(error_is(efi_smbios_locate(&table), POSIX_ENODEV));
}

TEST_F(efi_services, configuration_tables_are_found_by_guid) {
	uint8_t entry[24] = { '_', 'S', 'M', '3' };
	fw.config_tables.push_back({ EFI_ACPI_20_TABLE_GUID, nullptr });
	fw.config_tables.push_back({ EFI_SMBIOS3_TABLE_GUID, entry });
	fw.install();
	efi_tpl_leave(&bracket);
	ASSERT_EQ(efi_platform_init(&fw.image, &fw.systab), EFI_SUCCESS);
	EXPECT_EQ(efi_smbios3_entry, entry);
	EXPECT_EQ(efi_smbios_entry, nullptr);
	efi_image_unload(&fw.image);
	efi_tpl_enter(&bracket);
}

} // namespace

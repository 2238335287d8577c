// A UEFI test image: the platform's services measured inside the firmware
// (console translation, ticks, clock, SMBIOS, entropy), one line each on
// the console for the harness to check.
#include "core/console.h"
#include "core/entropy.h"
#include "core/format.h"
#include "core/init.h"
#include "core/string.h"
#include "core/timer.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_entropy.h"
#include "platform/uefi/efi_smbios.h"
#include "platform/uefi/efi_timer.h"

using namespace nimb;

namespace {

FILE_NUMBER(FILENO_efi_entry);

int failures;

void check(bool good, const char* what) {
	printf("%s %s\n", what, good ? "ok" : "FAILED");
	if (!good)
		failures++;
}

void test_console() {
	efi_simple_text_output_mode* mode = efi_systab->con_out->mode;
	printf("\x1b[1;34;47m");
	int32_t attribute = mode->attribute;
	printf("\x1b[0m\x1b[3;10H");
	int32_t column = mode->cursor_column, row = mode->cursor_row;
	printf("\n");
	printf("console: attribute %#x, cursor %d,%d\n", attribute, column, row);
	check(attribute == 0x79 && column == 9 && row == 2, "console translation");
}

void test_ticks() {
	// The counter's rate against the processor's, calibrated by Stall.
	uint64_t t0 = efi_read_tsc();
	efi_systab->boot_services->stall(100000);
	uint64_t per_ms = (efi_read_tsc() - t0) / 100;
	uint64_t start = timer_ticks();
	// Start on an event boundary.
	while (timer_ticks() == start)
		cpu_halt();
	start = timer_ticks();
	uint64_t tsc_start = efi_read_tsc();
	while (timer_ticks() - start < TICKS_PER_SEC)
		cpu_halt();
	uint64_t elapsed = timer_ticks() - start;
	uint64_t ms = per_ms ? (efi_read_tsc() - tsc_start) / per_ms : 0;
	printf("ticks: %d in %d ms, multiple of 32: %s\n", static_cast<int>(elapsed), static_cast<int>(ms),
	       elapsed % 32 == 0 ? "yes" : "no");
	check(elapsed % 32 == 0 && ms >= 750 && ms <= 1350, "tick rate");
}

void test_clock() {
	// The harness starts the real-time clock at 2020-01-01 00:00:00 UTC.
	int64_t now = efi_clock_read();
	printf("clock: %lld\n", static_cast<long long>(now));
	check(now >= 1577836800 && now < 1577836800 + 600, "clock");
}

void test_smbios() {
	smbios_table table = {};
	int rc = efi_smbios_locate(&table);
	printf("smbios: entry %s, version %d.%d, %d bytes\n", efi_smbios3_entry ? "64-bit" : "32-bit",
	       table.version >> 8, table.version & 0xff, static_cast<int>(table.length));
	if (rc != 0) {
		check(false, "smbios");
		return;
	}
	// Walk the structures to the system information (type 1) and its
	// manufacturer string.
	const auto* p = reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(table.address));
	const uint8_t* end = p + table.length;
	while (p + 4 <= end && p[0] != 127) {
		const uint8_t* strings = p + p[1];
		if (p[0] == 1 && p[1] > 4 && p[4]) {
			const char* s = reinterpret_cast<const char*>(strings);
			for (int i = 1; i < p[4]; i++)
				s += strlen(s) + 1;
			printf("smbios manufacturer: %s\n", s);
			check(true, "smbios");
			return;
		}
		const uint8_t* q = strings;
		while (q + 1 < end && (q[0] || q[1]))
			q++;
		p = q + 2;
	}
	check(false, "smbios");
}

bool sample_distinct(const char* name) {
	uint8_t samples[16];
	if (noise_start() != 0)
		return false;
	int rc = 0;
	for (uint8_t& s : samples)
		rc = rc ? rc : noise_sample(&s);
	noise_stop();
	int distinct = 0;
	for (size_t i = 0; i < sizeof(samples); i++) {
		bool seen = false;
		for (size_t j = 0; j < i; j++)
			seen |= samples[j] == samples[i];
		distinct += !seen;
	}
	printf("entropy %s: %d distinct of 16\n", name, distinct);
	return rc == 0 && distinct >= 4;
}

void test_entropy() {
	printf("entropy source: %s\n", efi_rng_interface ? "firmware rng" : "timer");
	check(sample_distinct(efi_rng_interface ? "rng" : "timer"), "entropy");
	// The fallback, as after an RNG found broken.
	efi_rng_interface = nullptr;
	check(sample_distinct("timer"), "entropy fallback");
	check(efi_external_tpl == TPL_APPLICATION, "task priority after sampling");
}

int platform_test_main() {
	init_steps_run();
	startup_steps_run();
	test_console();
	test_ticks();
	test_clock();
	test_smbios();
	test_entropy();
	startup_steps_shutdown(SHUTDOWN_NORMAL);
	printf("platform tests: %d failed\n", failures);
	// A distinctive status, to see it arrive at the firmware.
	return failures ? ERR(EIO) : ERR(ENOENT);
}

} // namespace

extern "C" nimb::efi_status EFIAPI efi_image_entry(nimb::efi_handle image, nimb::efi_system_table* systab) {
	return nimb::efi_image_run(image, systab, platform_test_main);
}

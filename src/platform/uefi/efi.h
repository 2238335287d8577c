// The UEFI platform: the firmware handles the entry records, the task
// priority discipline and the conversions between UEFI statuses and error
// numbers.  Only code of this directory calls the firmware.
#pragma once

#include "core/errno.h"
#include "core/table.h"
#include "platform/uefi/efi_protocols.h"
#include "platform/uefi/efi_types.h"

namespace nimb {

extern efi_handle efi_image_handle;
extern efi_system_table* efi_systab;
// Our own image, opened at initialisation, and a pool copy of the path of
// the device it was loaded from.
extern efi_loaded_image_protocol* efi_loaded_image;
extern efi_device_path_protocol* efi_loaded_image_path;

// Set once an operating system loader has called ExitBootServices: from
// then on nothing may call the firmware, allocate or use its timers.
extern int efi_shutdown_in_progress;

// The level the firmware called us at, and the level we run at while we
// hold control (raised to notify once boot services have been exited).
extern efi_tpl efi_external_tpl;
extern efi_tpl efi_internal_tpl;

struct efi_tpl_state {
	efi_tpl tpl;	      // the level RaiseTPL returned
	efi_tpl old_external; // the external level before entry
};
// Bracket every routine that the firmware or a started image calls into.
void efi_tpl_enter(efi_tpl_state* state);
void efi_tpl_leave(efi_tpl_state* state);
// A brief drop to the external level, so that pending firmware events run,
// and the way back.  Neither calls the firmware after ExitBootServices.
void efi_tpl_lower_to_external();
void efi_tpl_raise_to_internal();

// A failing UEFI status as an error number of the given file: code 0x7f,
// the status's low byte as platform byte, bit 7 its error bit.
constexpr int efi_error_number(efi_status status, uint32_t file) {
	uint32_t platform = static_cast<uint32_t>(status & 0xff);
	if (efi_failed(status))
		platform |= 0x80;
	return -static_cast<int>((static_cast<uint32_t>(POSIX_EPLATFORM) << 24) | file | platform);
}
#define EFIRC(status) (::nimb::efi_error_number((status), nimb_file_number))

// An error number as the UEFI status it carries; 0 stays success.
constexpr efi_status efi_status_of(int rc) {
	if (rc == 0)
		return EFI_SUCCESS;
	uint32_t value = rc < 0 ? 0u - static_cast<uint32_t>(rc) : static_cast<uint32_t>(rc);
	uint32_t platform = value & 0xff;
	efi_status status = platform & 0x7f;
	if (platform & 0x80)
		status |= EFI_ERROR_BIT;
	return status;
}

// Interfaces located at initialisation: a protocol by GUID, or a vendor
// table of the system table's configuration tables.
struct efi_protocol_request {
	efi_guid guid;
	void** slot;
	uint32_t required;
	uint32_t pad;
};
TABLE_DECLARE(efi_protocol_request, efi_protocol_requests);
TABLE_DECLARE(efi_protocol_request, efi_config_table_requests);

// Order keys of the protocol-request table.
#define EFI_REQUEST_KEY_CONSOLE_CONTROL 01
#define EFI_REQUEST_KEY_HII 02
#define EFI_REQUEST_KEY_THUNDER 03
#define EFI_REQUEST_KEY_ACPI_TABLE 04
#define EFI_REQUEST_KEY_RNG 05
// Order keys of the configuration-table requests.
#define EFI_CONFIG_KEY_SMBIOS3 01
#define EFI_CONFIG_KEY_SMBIOS 02

// The host unit tests compile platform files against a fake firmware;
// their table entries (console, ticks, start-up steps) stay out of the
// test program's tables there.
#if defined(NIMB_EFI_FAKE)
#define EFI_TABLE_ENTRY(table, key) [[maybe_unused]] static constinit const
#else
#define EFI_TABLE_ENTRY(table, key) TABLE_ENTRY(table, key)
#endif

efi_status efi_platform_init(efi_handle image, efi_system_table* systab);
// Everything of the entry after the stack guard: initialisation, the main
// routine with the devices claimed, teardown.
efi_status efi_image_run(efi_handle image, efi_system_table* systab, int (*main_routine)());
void EFIAPI efi_exit_boot_services_notify(efi_event event, void* context);
efi_status EFIAPI efi_image_unload(efi_handle image);
void efi_boot_device_init();

uint64_t efi_stack_guard_value(uint64_t image, uint64_t stack_pointer, uint64_t timestamp);
[[noreturn]] void efi_stack_guard_failed();

// The processor's timestamp counter.
inline uint64_t efi_read_tsc() {
	uint32_t low, high;
	__asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
	return static_cast<uint64_t>(high) << 32 | low;
}

} // namespace nimb

// The image's entry point (the linker's /entry).
extern "C" nimb::efi_status EFIAPI efi_image_entry(nimb::efi_handle image, nimb::efi_system_table* systab);

// The few UEFI definitions the minimal entry needs, written from the
// published table layouts.  Every firmware routine uses the Microsoft x64
// calling convention.
#pragma once

#include <stddef.h>
#include <stdint.h>

#define EFIAPI __attribute__((ms_abi))

namespace nimb {

using efi_status = uint64_t;
using efi_handle = void*;

inline constexpr efi_status EFI_SUCCESS = 0;
inline constexpr efi_status EFI_ERROR_BIT = 0x8000000000000000ull;

struct efi_table_header {
	uint64_t signature;
	uint32_t revision;
	uint32_t header_size;
	uint32_t crc32;
	uint32_t reserved;
};
static_assert(sizeof(efi_table_header) == 24);

struct efi_simple_text_output_protocol;
using efi_text_string = efi_status(EFIAPI*)(efi_simple_text_output_protocol* self, const char16_t* string);
using efi_text_reset = efi_status(EFIAPI*)(efi_simple_text_output_protocol* self, bool extended);

struct efi_simple_text_output_protocol {
	efi_text_reset reset;
	efi_text_string output_string;
	void* test_string;
	void* query_mode;
	void* set_mode;
	void* set_attribute;
	void* clear_screen;
	void* set_cursor_position;
	void* enable_cursor;
	void* mode;
};
static_assert(offsetof(efi_simple_text_output_protocol, output_string) == 8);
static_assert(sizeof(efi_simple_text_output_protocol) == 80);

struct efi_boot_services {
	efi_table_header hdr;
	void* raise_tpl;
	void* restore_tpl;
	void* allocate_pages;
	void* free_pages;
	void* get_memory_map;
	void* allocate_pool;
	void* free_pool;
	void* create_event;
	void* set_timer;
	void* wait_for_event;
	void* signal_event;
	void* close_event;
	void* check_event;
	void* install_protocol_interface;
	void* reinstall_protocol_interface;
	void* uninstall_protocol_interface;
	void* handle_protocol;
	void* reserved;
	void* register_protocol_notify;
	void* locate_handle;
	void* locate_device_path;
	void* install_configuration_table;
	void* load_image;
	void* start_image;
	void* exit;
	void* unload_image;
	void* exit_boot_services;
	void* get_next_monotonic_count;
	efi_status(EFIAPI* stall)(uint64_t microseconds);
	efi_status(EFIAPI* set_watchdog_timer)(uint64_t timeout, uint64_t code, uint64_t size,
					      const char16_t* data);
};
static_assert(offsetof(efi_boot_services, stall) == 248);
static_assert(offsetof(efi_boot_services, set_watchdog_timer) == 256);

struct efi_system_table {
	efi_table_header hdr;
	const char16_t* firmware_vendor;
	uint32_t firmware_revision;
	efi_handle console_in_handle;
	void* con_in;
	efi_handle console_out_handle;
	efi_simple_text_output_protocol* con_out;
	efi_handle standard_error_handle;
	efi_simple_text_output_protocol* std_err;
	void* runtime_services;
	efi_boot_services* boot_services;
	uint64_t number_of_table_entries;
	void* configuration_table;
};
static_assert(offsetof(efi_system_table, con_out) == 64);
static_assert(offsetof(efi_system_table, boot_services) == 96);
static_assert(sizeof(efi_system_table) == 120);

extern efi_handle efi_image_handle;
extern efi_system_table* efi_systab;

// An error number as the UEFI status it carries; 0 stays success.
efi_status efi_status_of(int rc);

} // namespace nimb

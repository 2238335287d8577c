// UEFI core definitions: status codes, the system table, boot and runtime
// services, written from the published layouts.  Every firmware routine
// uses the Microsoft x64 calling convention, in both builds, so that host
// tests can stand a fake firmware behind the same types.
#pragma once

#include <stddef.h>
#include <stdint.h>

// Describes the firmware's binary interface as C++ types: status codes, constants for its calls,
// and the tables of function pointers through which the calls go. Code starts from the system
// table, whose boot_services and runtime_services pointers lead to the two service tables. The
// order and width of the fields are the contract, since the firmware lays out these tables itself;
// the static asserts stop the build when a checked offset or size shifts. Many calls return an
// efi_status, which efi_failed sorts into failures and the rest. The asserted layouts need 64-bit
// pointers.
#define EFIAPI __attribute__((ms_abi))

namespace nimb {

using efi_status = uint64_t;
using efi_handle = void*;
using efi_event = void*;
using efi_tpl = uint64_t;
using efi_physical_address = uint64_t;
using efi_boolean = uint8_t;

// The first three fields are integers in the machine's byte order and only data4 is plain bytes:
// on x64 a data1 of 0x56ec3091 lies in memory as 91 30 ec 56.
struct efi_guid {
	uint32_t data1;
	uint16_t data2;
	uint16_t data3;
	uint8_t data4[8];
};
static_assert(sizeof(efi_guid) == 16);

// Status codes.
inline constexpr efi_status EFI_ERROR_BIT = 0x8000000000000000ull;
// Sets the top bit on a small code: efi_error(5) gives 0x8000000000000005.
constexpr efi_status efi_error(uint64_t code) { return EFI_ERROR_BIT | code; }
// Looks at the top bit alone, so warnings do not count as failures, while a code from another
// range that has the bit, such as 0xA000000000000002, does. A caller that waits for one particular
// status, such as EFI_NOT_READY, must compare the whole value.
constexpr bool efi_failed(efi_status status) { return (status & EFI_ERROR_BIT) != 0; }

inline constexpr efi_status EFI_SUCCESS = 0;
inline constexpr efi_status EFI_LOAD_ERROR = efi_error(1);
inline constexpr efi_status EFI_INVALID_PARAMETER = efi_error(2);
inline constexpr efi_status EFI_UNSUPPORTED = efi_error(3);
inline constexpr efi_status EFI_BAD_BUFFER_SIZE = efi_error(4);
inline constexpr efi_status EFI_BUFFER_TOO_SMALL = efi_error(5);
inline constexpr efi_status EFI_NOT_READY = efi_error(6);
inline constexpr efi_status EFI_DEVICE_ERROR = efi_error(7);
inline constexpr efi_status EFI_WRITE_PROTECTED = efi_error(8);
inline constexpr efi_status EFI_OUT_OF_RESOURCES = efi_error(9);
inline constexpr efi_status EFI_VOLUME_CORRUPTED = efi_error(10);
inline constexpr efi_status EFI_VOLUME_FULL = efi_error(11);
inline constexpr efi_status EFI_NO_MEDIA = efi_error(12);
inline constexpr efi_status EFI_MEDIA_CHANGED = efi_error(13);
inline constexpr efi_status EFI_NOT_FOUND = efi_error(14);
inline constexpr efi_status EFI_ACCESS_DENIED = efi_error(15);
inline constexpr efi_status EFI_NO_RESPONSE = efi_error(16);
inline constexpr efi_status EFI_NO_MAPPING = efi_error(17);
inline constexpr efi_status EFI_TIMEOUT = efi_error(18);
inline constexpr efi_status EFI_NOT_STARTED = efi_error(19);
inline constexpr efi_status EFI_ALREADY_STARTED = efi_error(20);
inline constexpr efi_status EFI_ABORTED = efi_error(21);
inline constexpr efi_status EFI_ICMP_ERROR = efi_error(22);
inline constexpr efi_status EFI_TFTP_ERROR = efi_error(23);
inline constexpr efi_status EFI_PROTOCOL_ERROR = efi_error(24);
inline constexpr efi_status EFI_INCOMPATIBLE_VERSION = efi_error(25);
inline constexpr efi_status EFI_SECURITY_VIOLATION = efi_error(26);
inline constexpr efi_status EFI_CRC_ERROR = efi_error(27);
inline constexpr efi_status EFI_END_OF_MEDIA = efi_error(28);
inline constexpr efi_status EFI_END_OF_FILE = efi_error(31);
inline constexpr efi_status EFI_INVALID_LANGUAGE = efi_error(32);
inline constexpr efi_status EFI_COMPROMISED_DATA = efi_error(33);
// A warning, built without efi_error, so efi_failed is false for it. Its number is also that of
// EFI_INVALID_PARAMETER, and only the top bit tells the two apart.
inline constexpr efi_status EFI_WARN_DELETE_FAILURE = 2;
// A Platform Initialization status: the firmware is not ready for us.
inline constexpr efi_status EFI_NOT_AVAILABLE_YET = 0xA000000000000002ull;

// Task priority levels.
inline constexpr efi_tpl TPL_APPLICATION = 4;
// The notify routine of an event created at this level runs only while the current level is below
// 8, so code that stays at 8 or higher holds it back.
inline constexpr efi_tpl TPL_CALLBACK = 8;
inline constexpr efi_tpl TPL_NOTIFY = 16;
inline constexpr efi_tpl TPL_HIGH_LEVEL = 31;

// Event types.
inline constexpr uint32_t EVT_TIMER = 0x80000000u;
inline constexpr uint32_t EVT_NOTIFY_WAIT = 0x00000100u;
inline constexpr uint32_t EVT_NOTIFY_SIGNAL = 0x00000200u;
// Contains the EVT_NOTIFY_SIGNAL bit (0x200), so a test for that bit alone matches this type too.
inline constexpr uint32_t EVT_SIGNAL_EXIT_BOOT_SERVICES = 0x00000201u;

enum efi_timer_delay : uint32_t { TIMER_CANCEL = 0, TIMER_PERIODIC = 1, TIMER_RELATIVE = 2 };

enum efi_allocate_type : uint32_t { ALLOCATE_ANY_PAGES = 0, ALLOCATE_MAX_ADDRESS = 1, ALLOCATE_ADDRESS = 2 };

// The values go to the firmware as they stand and are listed out of numeric order, so a new entry
// needs an explicit number: one added after EFI_LOADER_CODE without it would become 2, the value
// of EFI_LOADER_DATA.
enum efi_memory_type : uint32_t {
	EFI_LOADER_DATA = 2,
	EFI_BOOT_SERVICES_CODE = 3,
	EFI_BOOT_SERVICES_DATA = 4,
	EFI_LOADER_CODE = 1,
};

// allocate_pages and free_pages count in this unit, not in bytes: 10000 bytes need three pages,
// which is 12288 bytes.
inline constexpr uint64_t EFI_PAGE_SIZE = 4096;

// OpenProtocol attributes.
inline constexpr uint32_t EFI_OPEN_PROTOCOL_BY_HANDLE_PROTOCOL = 0x01;
inline constexpr uint32_t EFI_OPEN_PROTOCOL_GET_PROTOCOL = 0x02;
inline constexpr uint32_t EFI_OPEN_PROTOCOL_TEST_PROTOCOL = 0x04;
inline constexpr uint32_t EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER = 0x08;
inline constexpr uint32_t EFI_OPEN_PROTOCOL_BY_DRIVER = 0x10;
// A bit of its own that can be joined to BY_DRIVER, giving 0x30. Such an open is undone by
// close_protocol with the same handle, protocol, agent and controller.
inline constexpr uint32_t EFI_OPEN_PROTOCOL_EXCLUSIVE = 0x20;

enum efi_locate_search_type : uint32_t { ALL_HANDLES = 0, BY_REGISTER_NOTIFY = 1, BY_PROTOCOL = 2 };

enum efi_reset_type : uint32_t { EFI_RESET_COLD = 0, EFI_RESET_WARM = 1, EFI_RESET_SHUTDOWN = 2 };

// Heads the system table and both service tables, which puts the first field of their own at
// offset 24 (0x18).
struct efi_table_header {
	uint64_t signature;
	uint32_t revision;
	uint32_t header_size;
	uint32_t crc32;
	uint32_t reserved;
};
static_assert(sizeof(efi_table_header) == 24);

struct efi_time {
	uint16_t year;
	uint8_t month;
	uint8_t day;
	uint8_t hour;
	uint8_t minute;
	uint8_t second;
	// Fills offset 7, so that nanosecond falls on its natural boundary at 8.
	uint8_t pad1;
	uint32_t nanosecond;
	int16_t time_zone;
	uint8_t daylight;
	uint8_t pad2;
};
static_assert(sizeof(efi_time) == 16);
static_assert(offsetof(efi_time, nanosecond) == 8);

struct efi_time_capabilities {
	uint32_t resolution;
	uint32_t accuracy;
	efi_boolean sets_to_zero;
};
static_assert(sizeof(efi_time_capabilities) == 12);

struct efi_open_protocol_information_entry {
	efi_handle agent_handle;
	efi_handle controller_handle;
	uint32_t attributes;
	uint32_t open_count;
};
static_assert(sizeof(efi_open_protocol_information_entry) == 24);

struct efi_device_path_protocol;

using efi_event_notify = void(EFIAPI*)(efi_event event, void* context);

// Each member must stay in its place: a 24-byte header and 44 slots of 8 bytes give the asserted
// 0x178. Swapping two entries would send calls to the wrong firmware routine, and the asserts
// check only some of the offsets.
struct efi_boot_services {
	efi_table_header hdr;
	// Returns the level that was in force before. That value goes to restore_tpl, and nested
	// raises are undone in reverse order.
	efi_tpl(EFIAPI* raise_tpl)(efi_tpl new_tpl);
	void(EFIAPI* restore_tpl)(efi_tpl old_tpl);
	// memory is both input and output: a limit or a fixed address goes in for the types that ask
	// for one, and the start of the pages comes out.
	efi_status(EFIAPI* allocate_pages)(efi_allocate_type type, efi_memory_type memory_type, uint64_t pages,
					   efi_physical_address* memory);
	efi_status(EFIAPI* free_pages)(efi_physical_address memory, uint64_t pages);
	// size goes in as the room in the buffer and comes back as the size of the map; key identifies
	// this state of the map for exit_boot_services.
	efi_status(EFIAPI* get_memory_map)(uint64_t* size, void* map, uint64_t* key, uint64_t* descriptor_size,
					   uint32_t* descriptor_version);
	efi_status(EFIAPI* allocate_pool)(efi_memory_type pool_type, uint64_t size, void** buffer);
	efi_status(EFIAPI* free_pool)(void* buffer);
	efi_status(EFIAPI* create_event)(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify, void* context,
					 efi_event* event);
	// trigger_time counts in 100 ns units, unlike stall below, which takes microseconds: 10 ms is
	// 100000 here and 10000 there.
	efi_status(EFIAPI* set_timer)(efi_event event, efi_timer_delay type, uint64_t trigger_time);
	efi_status(EFIAPI* wait_for_event)(uint64_t count, efi_event* events, uint64_t* index);
	efi_status(EFIAPI* signal_event)(efi_event event);
	efi_status(EFIAPI* close_event)(efi_event event);
	efi_status(EFIAPI* check_event)(efi_event event);
	efi_status(EFIAPI* install_protocol_interface)(efi_handle* handle, const efi_guid* protocol,
						       uint32_t interface_type, void* interface);
	efi_status(EFIAPI* reinstall_protocol_interface)(efi_handle handle, const efi_guid* protocol,
							 void* old_interface, void* new_interface);
	efi_status(EFIAPI* uninstall_protocol_interface)(efi_handle handle, const efi_guid* protocol,
							 void* interface);
	efi_status(EFIAPI* handle_protocol)(efi_handle handle, const efi_guid* protocol, void** interface);
	// Holds an 8-byte slot, without which register_protocol_notify and the entries after it would
	// move.
	void* reserved;
	efi_status(EFIAPI* register_protocol_notify)(const efi_guid* protocol, efi_event event, void** registration);
	efi_status(EFIAPI* locate_handle)(efi_locate_search_type search_type, const efi_guid* protocol,
					  void* search_key, uint64_t* buffer_size, efi_handle* buffer);
	efi_status(EFIAPI* locate_device_path)(const efi_guid* protocol, efi_device_path_protocol** device_path,
					       efi_handle* device);
	efi_status(EFIAPI* install_configuration_table)(const efi_guid* guid, void* table);
	efi_status(EFIAPI* load_image)(efi_boolean boot_policy, efi_handle parent, efi_device_path_protocol* path,
				       void* source, uint64_t source_size, efi_handle* image);
	efi_status(EFIAPI* start_image)(efi_handle image, uint64_t* exit_data_size, char16_t** exit_data);
	efi_status(EFIAPI* exit)(efi_handle image, efi_status status, uint64_t exit_data_size,
				 char16_t* exit_data);
	efi_status(EFIAPI* unload_image)(efi_handle image);
	// map_key must belong to the current memory map. An allocation after get_memory_map can change
	// the map and make this call fail, and then the map has to be read again.
	efi_status(EFIAPI* exit_boot_services)(efi_handle image, uint64_t map_key);
	efi_status(EFIAPI* get_next_monotonic_count)(uint64_t* count);
	efi_status(EFIAPI* stall)(uint64_t microseconds);
	efi_status(EFIAPI* set_watchdog_timer)(uint64_t timeout, uint64_t code, uint64_t data_size,
					       const char16_t* data);
	efi_status(EFIAPI* connect_controller)(efi_handle controller, efi_handle* driver_images,
					       efi_device_path_protocol* remaining_path, efi_boolean recursive);
	efi_status(EFIAPI* disconnect_controller)(efi_handle controller, efi_handle driver_image,
						  efi_handle child);
	efi_status(EFIAPI* open_protocol)(efi_handle handle, const efi_guid* protocol, void** interface,
					  efi_handle agent, efi_handle controller, uint32_t attributes);
	efi_status(EFIAPI* close_protocol)(efi_handle handle, const efi_guid* protocol, efi_handle agent,
					   efi_handle controller);
	efi_status(EFIAPI* open_protocol_information)(efi_handle handle, const efi_guid* protocol,
						      efi_open_protocol_information_entry** entries,
						      uint64_t* count);
	efi_status(EFIAPI* protocols_per_handle)(efi_handle handle, efi_guid*** protocols, uint64_t* count);
	// Allocates the list of handles for the caller, who releases it with free_pool; locate_handle
	// instead fills a buffer the caller brings.
	efi_status(EFIAPI* locate_handle_buffer)(efi_locate_search_type search_type, const efi_guid* protocol,
						 void* search_key, uint64_t* count, efi_handle** buffer);
	efi_status(EFIAPI* locate_protocol)(const efi_guid* protocol, void* registration, void** interface);
	// Takes pairs of GUID pointer and interface pointer, ended by a null pointer. The compiler
	// does not check these arguments, so the end mark must be passed as a real pointer: a plain 0
	// is only a 32-bit int.
	efi_status(EFIAPI* install_multiple_protocol_interfaces)(efi_handle* handle, ...);
	efi_status(EFIAPI* uninstall_multiple_protocol_interfaces)(efi_handle handle, ...);
	efi_status(EFIAPI* calculate_crc32)(const void* data, uint64_t size, uint32_t* crc);
	void(EFIAPI* copy_mem)(void* destination, const void* source, uint64_t length);
	void(EFIAPI* set_mem)(void* buffer, uint64_t size, uint8_t value);
	efi_status(EFIAPI* create_event_ex)(uint32_t type, efi_tpl notify_tpl, efi_event_notify notify,
					    const void* context, const efi_guid* group, efi_event* event);
};
static_assert(offsetof(efi_boot_services, raise_tpl) == 0x18);
static_assert(offsetof(efi_boot_services, allocate_pages) == 0x28);
static_assert(offsetof(efi_boot_services, allocate_pool) == 0x40);
static_assert(offsetof(efi_boot_services, create_event) == 0x50);
static_assert(offsetof(efi_boot_services, check_event) == 0x78);
static_assert(offsetof(efi_boot_services, handle_protocol) == 0x98);
static_assert(offsetof(efi_boot_services, locate_device_path) == 0xb8);
static_assert(offsetof(efi_boot_services, exit) == 0xd8);
static_assert(offsetof(efi_boot_services, stall) == 0xf8);
static_assert(offsetof(efi_boot_services, set_watchdog_timer) == 0x100);
static_assert(offsetof(efi_boot_services, open_protocol) == 0x118);
static_assert(offsetof(efi_boot_services, locate_handle_buffer) == 0x138);
static_assert(offsetof(efi_boot_services, locate_protocol) == 0x140);
static_assert(offsetof(efi_boot_services, create_event_ex) == 0x170);
static_assert(sizeof(efi_boot_services) == 0x178);

struct efi_runtime_services {
	efi_table_header hdr;
	efi_status(EFIAPI* get_time)(efi_time* time, efi_time_capabilities* capabilities);
	efi_status(EFIAPI* set_time)(const efi_time* time);
	efi_status(EFIAPI* get_wakeup_time)(efi_boolean* enabled, efi_boolean* pending, efi_time* time);
	efi_status(EFIAPI* set_wakeup_time)(efi_boolean enable, const efi_time* time);
	// Declared as a plain pointer, which keeps the slot but cannot be called without a cast to a
	// function type.
	void* set_virtual_address_map;
	void* convert_pointer;
	efi_status(EFIAPI* get_variable)(const char16_t* name, const efi_guid* vendor, uint32_t* attributes,
					 uint64_t* data_size, void* data);
	efi_status(EFIAPI* get_next_variable_name)(uint64_t* name_size, char16_t* name, efi_guid* vendor);
	efi_status(EFIAPI* set_variable)(const char16_t* name, const efi_guid* vendor, uint32_t attributes,
					 uint64_t data_size, const void* data);
	efi_status(EFIAPI* get_next_high_monotonic_count)(uint32_t* high_count);
	void(EFIAPI* reset_system)(efi_reset_type type, efi_status status, uint64_t data_size, const void* data);
	void* update_capsule;
	void* query_capsule_capabilities;
	void* query_variable_info;
};
static_assert(offsetof(efi_runtime_services, get_time) == 0x18);
static_assert(offsetof(efi_runtime_services, get_variable) == 0x48);
static_assert(offsetof(efi_runtime_services, reset_system) == 0x68);
static_assert(sizeof(efi_runtime_services) == 0x88);

struct efi_configuration_table {
	efi_guid vendor_guid;
	void* vendor_table;
};
static_assert(sizeof(efi_configuration_table) == 24);

struct efi_simple_text_input_protocol;
struct efi_simple_text_output_protocol;

struct efi_system_table {
	efi_table_header hdr;
	const char16_t* firmware_vendor;
	// Four bytes at 0x20, followed by four of padding that bring console_in_handle to 0x28.
	uint32_t firmware_revision;
	efi_handle console_in_handle;
	efi_simple_text_input_protocol* con_in;
	efi_handle console_out_handle;
	efi_simple_text_output_protocol* con_out;
	efi_handle standard_error_handle;
	efi_simple_text_output_protocol* std_err;
	efi_runtime_services* runtime_services;
	// No longer usable once exit_boot_services has succeeded, whereas the runtime services remain.
	efi_boot_services* boot_services;
	uint64_t number_of_table_entries;
	// An array, not a single table: number_of_table_entries gives its length, and an entry is
	// found by comparing vendor_guid.
	efi_configuration_table* configuration_table;
};
static_assert(offsetof(efi_system_table, firmware_revision) == 0x20);
static_assert(offsetof(efi_system_table, console_in_handle) == 0x28);
static_assert(offsetof(efi_system_table, console_out_handle) == 0x38);
static_assert(offsetof(efi_system_table, con_out) == 0x40);
static_assert(offsetof(efi_system_table, runtime_services) == 0x58);
static_assert(offsetof(efi_system_table, boot_services) == 0x60);
static_assert(offsetof(efi_system_table, configuration_table) == 0x70);
static_assert(sizeof(efi_system_table) == 0x78);

} // namespace nimb

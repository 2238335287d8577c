// The UEFI protocols the platform code uses for its environment, console
// and services, and their GUIDs, written from the published layouts.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

// Protocol and table GUIDs.
inline constexpr efi_guid EFI_LOADED_IMAGE_PROTOCOL_GUID = {
	0x5b1b31a1, 0x9562, 0x11d2, { 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
// This differs from EFI_FILE_INFO_ID and EFI_FILE_SYSTEM_INFO_ID below only in the last digit of
// the first field: 0x09576e91 here, 0x09576e92 and 0x09576e93 there. The GUIDs share one type, so
// the compiler cannot catch a mix-up.
inline constexpr efi_guid EFI_DEVICE_PATH_PROTOCOL_GUID = {
	0x09576e91, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
inline constexpr efi_guid EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID = {
	0x387477c1, 0x69c7, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
// A pointer found under this GUID must not be used as the plain input protocol, or the other way
// round: the second slot here writes a 12-byte efi_key_data, the plain one a 4-byte efi_input_key.
inline constexpr efi_guid EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID = {
	0xdd9e7534, 0x7762, 0x4698, { 0x8c, 0x14, 0xf5, 0x85, 0x17, 0xa6, 0x25, 0xaa } };
inline constexpr efi_guid EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID = {
	0x387477c2, 0x69c7, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
inline constexpr efi_guid EFI_CONSOLE_CONTROL_PROTOCOL_GUID = {
	0xf42f7782, 0x012e, 0x4c12, { 0x99, 0x56, 0x49, 0xf9, 0x43, 0x04, 0xf7, 0x21 } };
inline constexpr efi_guid EFI_HII_DATABASE_PROTOCOL_GUID = {
	0xef9fc172, 0xa1b2, 0x4693, { 0xb3, 0x27, 0x6d, 0x32, 0xfc, 0x41, 0x60, 0x42 } };
inline constexpr efi_guid EFI_ACPI_TABLE_PROTOCOL_GUID = {
	0xffe06bdd, 0x6107, 0x46a6, { 0x7b, 0xb2, 0x5a, 0x9c, 0x7e, 0xc5, 0x27, 0x5c } };
inline constexpr efi_guid EFI_RNG_PROTOCOL_GUID = {
	0x3152bca5, 0xeade, 0x433d, { 0x86, 0x2e, 0xc0, 0x1c, 0xdc, 0x29, 0x1f, 0x44 } };
// The board-configuration protocol of thunder platforms.
inline constexpr efi_guid EFI_THUNDER_CONFIG_PROTOCOL_GUID = {
	0xc12b1873, 0xac17, 0x4176, { 0xac, 0x77, 0x7e, 0xcb, 0x4d, 0xef, 0xff, 0xec } };
// This GUID and the two after it name configuration tables, not protocols. They are compared with
// the entries of the system table's configuration table; no handle carries them.
inline constexpr efi_guid EFI_SMBIOS_TABLE_GUID = {
	0xeb9d2d31, 0x2d88, 0x11d3, { 0x9a, 0x16, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };
inline constexpr efi_guid EFI_SMBIOS3_TABLE_GUID = {
	0xf2fd1544, 0x9794, 0x4a2c, { 0x99, 0x2e, 0xe5, 0xbb, 0xcf, 0x20, 0xe3, 0x94 } };
inline constexpr efi_guid EFI_ACPI_20_TABLE_GUID = {
	0x8868e871, 0xe4f1, 0x11d3, { 0xbc, 0x22, 0x00, 0x80, 0xc7, 0x3c, 0x88, 0x81 } };

// Device paths: a sequence of nodes ended by an end node.
struct efi_device_path_protocol {
	// A subtype is ambiguous without its type: 0x04 is the media type, and also the file-path
	// subtype within that type.
	uint8_t type;
	uint8_t subtype;
	// The size of the whole node, these four bytes included, low byte first. Nodes are packed end
	// to end and may start at an odd address, so this is a byte pair and not a uint16_t. { 0x2c,
	// 0x00 } means that the next node starts 44 bytes on.
	uint8_t length[2];
};
static_assert(sizeof(efi_device_path_protocol) == 4);

inline constexpr uint8_t DEVICE_PATH_TYPE_HARDWARE = 0x01;
inline constexpr uint8_t DEVICE_PATH_TYPE_MESSAGING = 0x03;
inline constexpr uint8_t DEVICE_PATH_TYPE_MEDIA = 0x04;
// A walk has to look at the subtype too: 0xff ends the whole path, while 0x01 ends one instance
// and another follows.
inline constexpr uint8_t DEVICE_PATH_TYPE_END = 0x7f;
inline constexpr uint8_t DEVICE_PATH_SUBTYPE_END_INSTANCE = 0x01;
inline constexpr uint8_t DEVICE_PATH_SUBTYPE_END = 0xff;
// The MSG_ values count only on nodes of DEVICE_PATH_TYPE_MESSAGING; other types reuse the same
// numbers with other meanings.
inline constexpr uint8_t MSG_INFINIBAND_DP = 0x09;
inline constexpr uint8_t MSG_MAC_ADDR_DP = 0x0b;
inline constexpr uint8_t MSG_SATA_DP = 0x12;
inline constexpr uint8_t MSG_ISCSI_DP = 0x13;
inline constexpr uint8_t MSG_VLAN_DP = 0x14;
inline constexpr uint8_t MSG_URI_DP = 0x18;
inline constexpr uint8_t MEDIA_FILEPATH_DP = 0x04;

// The firmware fills this in and the program reads it through a pointer, so the order and width of
// the members are the interface itself.
struct efi_loaded_image_protocol {
	uint32_t revision;
	efi_handle parent_handle;
	efi_system_table* system_table;
	efi_handle device_handle;
	efi_device_path_protocol* file_path;
	void* reserved;
	// Counts bytes, not characters: ten UTF-16 characters give 20. The options need not be text,
	// so a terminator cannot be relied on.
	uint32_t load_options_size;
	void* load_options;
	void* image_base;
	uint64_t image_size;
	// The two 32-bit enums share one 8-byte slot, at 0x50 and 0x54, which puts unload at 0x58.
	efi_memory_type image_code_type;
	efi_memory_type image_data_type;
	efi_status(EFIAPI* unload)(efi_handle image);
};
// The revision is padded from 4 to 8 bytes and two pointers follow, so device_handle lands at 8 +
// 8 + 8 = 0x18. A build with 32-bit pointers stops here instead of misreading firmware memory.
static_assert(offsetof(efi_loaded_image_protocol, device_handle) == 0x18);
static_assert(offsetof(efi_loaded_image_protocol, load_options_size) == 0x30);
static_assert(offsetof(efi_loaded_image_protocol, load_options) == 0x38);
static_assert(offsetof(efi_loaded_image_protocol, image_code_type) == 0x50);
static_assert(offsetof(efi_loaded_image_protocol, unload) == 0x58);
static_assert(sizeof(efi_loaded_image_protocol) == 0x60);

// Text input.
struct efi_input_key {
	// Keys that produce a character leave this zero. Keys such as the arrows leave unicode_char
	// zero and are told apart by the scan code.
	uint16_t scan_code;
	char16_t unicode_char;
};
static_assert(sizeof(efi_input_key) == 4);

// Each member carries its own valid bit. While that bit is clear the state was not reported, and
// zero modifier bits do not mean that no modifier is held.
struct efi_key_state {
	uint32_t key_shift_state;
	uint8_t key_toggle_state;
};

struct efi_key_data {
	efi_input_key key;
	efi_key_state key_state;
};
// The key and the shift state take 4 bytes each, so the toggle byte sits at 8. Three bytes of tail
// padding, from the alignment of the uint32_t, make 12.
static_assert(offsetof(efi_key_data, key_state) == 4);
static_assert(offsetof(efi_key_data, key_state.key_toggle_state) == 8);
static_assert(sizeof(efi_key_data) == 12);

// Bit 31 qualifies the other bits: a reported left control reads 0x80000008.
inline constexpr uint32_t EFI_SHIFT_STATE_VALID = 0x80000000u;
inline constexpr uint32_t EFI_RIGHT_CONTROL_PRESSED = 0x04;
inline constexpr uint32_t EFI_LEFT_CONTROL_PRESSED = 0x08;
inline constexpr uint32_t EFI_RIGHT_ALT_PRESSED = 0x10;
// The same scheme in one byte: an active caps lock reads 0x84.
inline constexpr uint8_t EFI_TOGGLE_STATE_VALID = 0x80;
inline constexpr uint8_t EFI_CAPS_LOCK_ACTIVE = 0x04;

// These are plain function pointers, so the caller passes the protocol's own pointer as self.
// EFIAPI selects the firmware's calling convention; without it the arguments could arrive in the
// wrong registers.
struct efi_simple_text_input_protocol {
	efi_status(EFIAPI* reset)(efi_simple_text_input_protocol* self, efi_boolean extended);
	// Does not wait. With no key pending it returns a not-ready status, so a caller polls it or
	// waits on wait_for_key.
	efi_status(EFIAPI* read_key_stroke)(efi_simple_text_input_protocol* self, efi_input_key* key);
	efi_event wait_for_key;
};
static_assert(sizeof(efi_simple_text_input_protocol) == 24);

struct efi_simple_text_input_ex_protocol {
	efi_status(EFIAPI* reset)(efi_simple_text_input_ex_protocol* self, efi_boolean extended);
	efi_status(EFIAPI* read_key_stroke_ex)(efi_simple_text_input_ex_protocol* self, efi_key_data* key);
	efi_event wait_for_key_ex;
	efi_status(EFIAPI* set_state)(efi_simple_text_input_ex_protocol* self, const uint8_t* toggle_state);
	// This and the next member are untyped and only hold their slots, which keeps the struct at
	// six slots of 8 bytes. Calling one needs its real signature declared first.
	void* register_key_notify;
	void* unregister_key_notify;
};
static_assert(offsetof(efi_simple_text_input_ex_protocol, wait_for_key_ex) == 16);
static_assert(sizeof(efi_simple_text_input_ex_protocol) == 48);

// Text output.
struct efi_simple_text_output_mode {
	// A count of modes numbered from 0, so the highest valid mode is max_mode - 1.
	int32_t max_mode;
	int32_t mode;
	int32_t attribute;
	int32_t cursor_column;
	int32_t cursor_row;
	efi_boolean cursor_visible;
};
static_assert(sizeof(efi_simple_text_output_mode) == 24);

struct efi_simple_text_output_protocol {
	efi_status(EFIAPI* reset)(efi_simple_text_output_protocol* self, efi_boolean extended);
	// Takes zero-terminated UTF-16. A line feed alone moves down without going back to column 0,
	// so a new line needs a carriage return as well.
	efi_status(EFIAPI* output_string)(efi_simple_text_output_protocol* self, const char16_t* string);
	efi_status(EFIAPI* test_string)(efi_simple_text_output_protocol* self, const char16_t* string);
	efi_status(EFIAPI* query_mode)(efi_simple_text_output_protocol* self, uint64_t mode, uint64_t* columns,
				       uint64_t* rows);
	efi_status(EFIAPI* set_mode)(efi_simple_text_output_protocol* self, uint64_t mode);
	efi_status(EFIAPI* set_attribute)(efi_simple_text_output_protocol* self, uint64_t attribute);
	efi_status(EFIAPI* clear_screen)(efi_simple_text_output_protocol* self);
	efi_status(EFIAPI* set_cursor_position)(efi_simple_text_output_protocol* self, uint64_t column,
						uint64_t row);
	efi_status(EFIAPI* enable_cursor)(efi_simple_text_output_protocol* self, efi_boolean visible);
	// Points to state that the firmware owns and updates. It is for reading; changes go through
	// the methods above.
	efi_simple_text_output_mode* mode;
};
// With 8-byte slots an offset divided by 8 is the slot number: set_attribute at 40 is slot 5. A
// method added or dropped above it would make calls reach the wrong firmware function.
static_assert(offsetof(efi_simple_text_output_protocol, output_string) == 8);
static_assert(offsetof(efi_simple_text_output_protocol, set_attribute) == 40);
static_assert(offsetof(efi_simple_text_output_protocol, set_cursor_position) == 56);
static_assert(sizeof(efi_simple_text_output_protocol) == 80);

// The console-control protocol of older firmware, which may start an
// application with the screen in graphics mode.
enum efi_console_control_screen_mode : uint32_t {
	EFI_CONSOLE_CONTROL_SCREEN_TEXT = 0,
	EFI_CONSOLE_CONTROL_SCREEN_GRAPHICS = 1,
};

struct efi_console_control_protocol {
	// The firmware writes the mode through this pointer, so the enum's fixed 32-bit base matters:
	// with a narrower one the write would run over neighbouring memory.
	efi_status(EFIAPI* get_mode)(efi_console_control_protocol* self, efi_console_control_screen_mode* mode,
				     efi_boolean* gop_uga_exists, efi_boolean* std_in_locked);
	efi_status(EFIAPI* set_mode)(efi_console_control_protocol* self, efi_console_control_screen_mode mode);
	efi_status(EFIAPI* lock_std_in)(efi_console_control_protocol* self, const char16_t* password);
};
static_assert(sizeof(efi_console_control_protocol) == 24);

// Random numbers; a null algorithm asks for the firmware's default.
struct efi_rng_protocol {
	// The size counts bytes and goes both ways: the room on entry, the space used or needed on
	// return. At 16 bytes a GUID, three of them take 48.
	efi_status(EFIAPI* get_info)(efi_rng_protocol* self, uint64_t* list_size, efi_guid* list);
	efi_status(EFIAPI* get_rng)(efi_rng_protocol* self, const efi_guid* algorithm, uint64_t length,
				    uint8_t* value);
};
static_assert(sizeof(efi_rng_protocol) == 16);

// The Simple Network protocol of a network adapter (revision 0x10000) and
// the identifier protocol of a software or hardware UNDI behind one.
inline constexpr efi_guid EFI_SIMPLE_NETWORK_PROTOCOL_GUID = {
	0xa19832b9, 0xac25, 0x11d3, { 0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };
inline constexpr efi_guid EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_GUID = {
	0xe18541cd, 0xf755, 0x4f73, { 0x92, 0x8d, 0x64, 0x3c, 0x8a, 0x79, 0xb2, 0x29 } };
inline constexpr efi_guid EFI_NETWORK_INTERFACE_IDENTIFIER_PROTOCOL_31_GUID = {
	0x1aced566, 0x76ed, 0x4218, { 0xbc, 0x81, 0x76, 0x7f, 0x1f, 0x97, 0x7a, 0x89 } };

struct efi_mac_address {
	// Large enough for different link types; hw_address_size in the mode says how many leading
	// bytes count. Ethernet uses 6 of the 32.
	uint8_t addr[32];
};

enum : uint32_t {
	// The states form a ladder: start leads from stopped to started, and initialize from there to
	// the state in which frames can move. shutdown and stop lead back down in that order.
	EFI_SIMPLE_NETWORK_STOPPED = 0,
	EFI_SIMPLE_NETWORK_STARTED = 1,
	EFI_SIMPLE_NETWORK_INITIALIZED = 2,
};

// Receive filter bits.
enum : uint32_t {
	// Single bits that combine, so unicast with broadcast is 0x05. The same bits appear in
	// receive_filter_mask for what the adapter supports and in receive_filter_setting for what is
	// on.
	EFI_SIMPLE_NETWORK_RECEIVE_UNICAST = 0x01,
	EFI_SIMPLE_NETWORK_RECEIVE_MULTICAST = 0x02,
	EFI_SIMPLE_NETWORK_RECEIVE_BROADCAST = 0x04,
	EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS = 0x08,
	EFI_SIMPLE_NETWORK_RECEIVE_PROMISCUOUS_MULTICAST = 0x10,
};

struct efi_simple_network_mode {
	uint32_t state;
	uint32_t hw_address_size;
	uint32_t media_header_size;
	uint32_t max_packet_size;
	uint32_t nv_ram_size;
	uint32_t nv_ram_access_size;
	uint32_t receive_filter_mask;
	uint32_t receive_filter_setting;
	// Bounded by the 16 entries of mcast_filter; mcast_filter_count says how many of them are in
	// use.
	uint32_t max_mcast_filter_count;
	uint32_t mcast_filter_count;
	efi_mac_address mcast_filter[16];
	efi_mac_address current_address;
	efi_mac_address broadcast_address;
	efi_mac_address permanent_address;
	uint8_t if_type;
	efi_boolean mac_address_changeable;
	efi_boolean multiple_tx_supported;
	// media_present has a meaning only when this is set. Otherwise the adapter cannot tell, and a
	// zero there does not show a missing link.
	efi_boolean media_present_supported;
	efi_boolean media_present;
};
// Ten 32-bit fields take 40 bytes and sixteen addresses of 32 bytes take 512, which gives 552.
static_assert(offsetof(efi_simple_network_mode, current_address) == 552);
static_assert(offsetof(efi_simple_network_mode, permanent_address) == 616);
static_assert(offsetof(efi_simple_network_mode, media_present) == 652);
static_assert(sizeof(efi_simple_network_mode) == 656);

struct efi_simple_network_protocol {
	uint64_t revision;
	efi_status(EFIAPI* start)(efi_simple_network_protocol* self);
	efi_status(EFIAPI* stop)(efi_simple_network_protocol* self);
	efi_status(EFIAPI* initialize)(efi_simple_network_protocol* self, uint64_t extra_rx_buffer_size,
				       uint64_t extra_tx_buffer_size);
	efi_status(EFIAPI* reset)(efi_simple_network_protocol* self, efi_boolean extended_verification);
	efi_status(EFIAPI* shutdown)(efi_simple_network_protocol* self);
	efi_status(EFIAPI* receive_filters)(efi_simple_network_protocol* self, uint32_t enable, uint32_t disable,
					    efi_boolean reset_mcast_filter, uint64_t mcast_filter_count,
					    efi_mac_address* mcast_filter);
	efi_status(EFIAPI* station_address)(efi_simple_network_protocol* self, efi_boolean reset,
					    efi_mac_address* address);
	void* statistics;
	void* mcast_ip_to_mac;
	void* nv_data;
	// Hands finished transmit buffers back through tx_buffer. A buffer passed to transmit stays in
	// use until it is returned here, so it must not be freed or reused before.
	efi_status(EFIAPI* get_status)(efi_simple_network_protocol* self, uint32_t* interrupt_status,
				       void** tx_buffer);
	efi_status(EFIAPI* transmit)(efi_simple_network_protocol* self, uint64_t header_size, uint64_t buffer_size,
				     void* buffer, efi_mac_address* source, efi_mac_address* destination,
				     uint16_t* protocol);
	efi_status(EFIAPI* receive)(efi_simple_network_protocol* self, uint64_t* header_size, uint64_t* buffer_size,
				    void* buffer, efi_mac_address* source, efi_mac_address* destination,
				    uint16_t* protocol);
	efi_event wait_for_packet;
	efi_simple_network_mode* mode;
};
static_assert(offsetof(efi_simple_network_protocol, get_status) == 88);
static_assert(offsetof(efi_simple_network_protocol, receive) == 104);
static_assert(sizeof(efi_simple_network_protocol) == 128);

// File systems: the volume protocol, the file protocol and its two
// information records, and the block and disk protocols of a volume.
inline constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
	0x964e5b22, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
inline constexpr efi_guid EFI_BLOCK_IO_PROTOCOL_GUID = {
	0x964e5b21, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
inline constexpr efi_guid EFI_DISK_IO_PROTOCOL_GUID = {
	0xce345171, 0xba0b, 0x11d2, { 0x8e, 0x4f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
// This GUID and the next are not looked up on a handle. They go in as the type argument of
// get_info and set_info and select which record the buffer holds.
inline constexpr efi_guid EFI_FILE_INFO_ID = {
	0x09576e92, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };
inline constexpr efi_guid EFI_FILE_SYSTEM_INFO_ID = {
	0x09576e93, 0x6d3f, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

enum : uint64_t {
	EFI_FILE_MODE_READ = 0x1,
	EFI_FILE_MODE_WRITE = 0x2,
	// Bit 63, which needs the enum's 64-bit base.
	EFI_FILE_MODE_CREATE = 0x8000000000000000ull,
	// The attributes start over at 0x01, so this equals EFI_FILE_MODE_READ. Only the position in
	// the call to open keeps them apart: mode comes before attributes.
	EFI_FILE_READ_ONLY = 0x01,
	EFI_FILE_DIRECTORY = 0x10,
};

struct efi_file_protocol {
	uint64_t revision;
	efi_status(EFIAPI* open)(efi_file_protocol* self, efi_file_protocol** new_handle, const char16_t* name,
				 uint64_t mode, uint64_t attributes);
	efi_status(EFIAPI* close)(efi_file_protocol* self);
	// Closes the handle as well, even when the file could not be deleted, so no close may follow.
	efi_status(EFIAPI* delete_file)(efi_file_protocol* self);
	efi_status(EFIAPI* read)(efi_file_protocol* self, uint64_t* size, void* buffer);
	efi_status(EFIAPI* write)(efi_file_protocol* self, uint64_t* size, void* buffer);
	efi_status(EFIAPI* get_position)(efi_file_protocol* self, uint64_t* position);
	efi_status(EFIAPI* set_position)(efi_file_protocol* self, uint64_t position);
	efi_status(EFIAPI* get_info)(efi_file_protocol* self, const efi_guid* type, uint64_t* size, void* buffer);
	efi_status(EFIAPI* set_info)(efi_file_protocol* self, const efi_guid* type, uint64_t size, void* buffer);
	efi_status(EFIAPI* flush)(efi_file_protocol* self);
	// These last four slots exist only from a later protocol revision on, so revision has to be
	// checked before one is touched.
	void* open_ex;
	void* read_ex;
	void* write_ex;
	void* flush_ex;
};
static_assert(offsetof(efi_file_protocol, get_info) == 64);
static_assert(sizeof(efi_file_protocol) == 120);

struct efi_simple_file_system_protocol {
	uint64_t revision;
	efi_status(EFIAPI* open_volume)(efi_simple_file_system_protocol* self, efi_file_protocol** root);
};
static_assert(sizeof(efi_simple_file_system_protocol) == 16);

// The fixed parts; the name follows as UTF-16 with its terminator.
struct efi_file_info {
	// The size of this record with its name, while file_size is that of the contents. A name of 5
	// characters gives 0x50 + 2 * 6 = 92.
	uint64_t size;
	uint64_t file_size;
	uint64_t physical_size;
	efi_time create_time;
	efi_time last_access_time;
	efi_time modification_time;
	uint64_t attribute;
};
static_assert(sizeof(efi_file_info) == 0x50);

struct efi_file_system_info {
	uint64_t size;
	efi_boolean read_only;
	uint8_t pad[7];
	uint64_t volume_size;
	uint64_t free_space;
	uint32_t block_size;
};
static_assert(offsetof(efi_file_system_info, block_size) == 0x20);
// The label begins inside the struct's tail padding: block_size ends at 0x24, but 8-byte alignment
// rounds sizeof up to 0x28. Taking sizeof here would skip the first two characters.
inline constexpr size_t EFI_FILE_SYSTEM_INFO_LABEL = 0x24;

struct efi_block_io_media {
	// Passed to each block or disk access, so that a request made for a medium since exchanged
	// fails instead of reaching the new one.
	uint32_t media_id;
	efi_boolean removable_media;
	efi_boolean media_present;
	efi_boolean logical_partition;
	efi_boolean read_only;
	efi_boolean write_caching;
	uint32_t block_size;
	uint32_t io_align;
	// The last valid block, not a count. With 512-byte blocks, 2047 means 2048 * 512 bytes, or 1
	// MiB.
	uint64_t last_block;
};
static_assert(offsetof(efi_block_io_media, block_size) == 12);
static_assert(sizeof(efi_block_io_media) == 32);

struct efi_block_io_protocol {
	uint64_t revision;
	efi_block_io_media* media;
	efi_status(EFIAPI* reset)(efi_block_io_protocol* self, efi_boolean extended);
	efi_status(EFIAPI* read_blocks)(efi_block_io_protocol* self, uint32_t media_id, uint64_t lba, uint64_t size,
					void* buffer);
	efi_status(EFIAPI* write_blocks)(efi_block_io_protocol* self, uint32_t media_id, uint64_t lba, uint64_t size,
					 void* buffer);
	efi_status(EFIAPI* flush_blocks)(efi_block_io_protocol* self);
};
static_assert(sizeof(efi_block_io_protocol) == 48);

struct efi_disk_io_protocol {
	uint64_t revision;
	// Works on byte offsets and lengths, where read_blocks needs whole blocks. There is no media
	// pointer here, so the media_id comes from the block protocol.
	efi_status(EFIAPI* read_disk)(efi_disk_io_protocol* self, uint32_t media_id, uint64_t offset, uint64_t size,
				      void* buffer);
	efi_status(EFIAPI* write_disk)(efi_disk_io_protocol* self, uint32_t media_id, uint64_t offset, uint64_t size,
				       void* buffer);
};
static_assert(sizeof(efi_disk_io_protocol) == 24);

// The PXE base code (revision 0x10000) and its mode record, and the
// net-boot information protocol beside it.
inline constexpr efi_guid EFI_PXE_BASE_CODE_PROTOCOL_GUID = {
	0x03c4e603, 0xac28, 0x11d3, { 0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };
inline constexpr efi_guid EFI_NET_BOOT_INFO_PROTOCOL_GUID = {
	0x78ee99fb, 0x6a5e, 0x4186, { 0x97, 0xde, 0xcd, 0x0a, 0xba, 0x34, 0x5a, 0x74 } };

union efi_ip_address {
	// The members overlay one another, and an IPv4 address fills the first four bytes. Code can
	// therefore copy through v6 for both families, with a length of 4 or 16.
	uint32_t addr[4];
	uint8_t v4[4];
	uint8_t v6[16];
};
static_assert(sizeof(efi_ip_address) == 16);

inline constexpr size_t EFI_PXE_PACKET_SIZE = 1472;
union efi_pxe_packet {
	uint8_t raw[EFI_PXE_PACKET_SIZE];
	// Gives the byte array 4-byte alignment. As 1472 is a multiple of 4, the size stays the same
	// and packets follow one another without gaps.
	uint32_t align;
};

enum : uint8_t {
	EFI_PXE_IP_FILTER_STATION_IP = 0x01,
	EFI_PXE_IP_FILTER_BROADCAST = 0x02,
	EFI_PXE_IP_FILTER_PROMISCUOUS = 0x04,
	EFI_PXE_IP_FILTER_PROMISCUOUS_MULTICAST = 0x08,
};
inline constexpr size_t EFI_PXE_IP_FILTER_MAX = 8;

struct efi_pxe_ip_filter {
	uint8_t filters;
	// The number of leading ip_list entries in use. It comes from the caller of set_ip_filter, so
	// a reader has to bound it by EFI_PXE_IP_FILTER_MAX.
	uint8_t ip_cnt;
	uint16_t reserved;
	efi_ip_address ip_list[EFI_PXE_IP_FILTER_MAX];
};
static_assert(sizeof(efi_pxe_ip_filter) == 132);

struct efi_pxe_arp_entry {
	efi_ip_address ip_addr;
	efi_mac_address mac_addr;
};

struct efi_pxe_route_entry {
	efi_ip_address ip_addr;
	efi_ip_address subnet_mask;
	efi_ip_address gw_addr;
};

struct efi_pxe_icmp_error {
	uint8_t type;
	uint8_t code;
	uint16_t checksum;
	uint32_t u;
	uint8_t data[494];
};

struct efi_pxe_tftp_error {
	uint8_t error_code;
	char error_string[127];
};

struct efi_pxe_mode {
	efi_boolean started;
	efi_boolean ipv6_available;
	efi_boolean ipv6_supported;
	efi_boolean using_ipv6;
	efi_boolean bis_supported;
	efi_boolean bis_detected;
	efi_boolean auto_arp;
	efi_boolean send_guid;
	// This flag and the five after it each tell whether the matching packet area below holds
	// anything.
	efi_boolean dhcp_discover_valid;
	efi_boolean dhcp_ack_received;
	efi_boolean proxy_offer_received;
	efi_boolean pxe_discover_valid;
	efi_boolean pxe_reply_received;
	efi_boolean pxe_bis_reply_received;
	efi_boolean icmp_error_received;
	efi_boolean tftp_error_received;
	efi_boolean make_callbacks;
	uint8_t ttl;
	uint8_t tos;
	efi_ip_address station_ip;
	efi_ip_address subnet_mask;
	efi_pxe_packet dhcp_discover;
	efi_pxe_packet dhcp_ack;
	efi_pxe_packet proxy_offer;
	efi_pxe_packet pxe_discover;
	efi_pxe_packet pxe_reply;
	efi_pxe_packet pxe_bis_reply;
	efi_pxe_ip_filter ip_filter;
	uint32_t arp_cache_entries;
	efi_pxe_arp_entry arp_cache[8];
	uint32_t route_table_entries;
	efi_pxe_route_entry route_table[8];
	efi_pxe_icmp_error icmp_error;
	efi_pxe_tftp_error tftp_error;
};
// The 17 flags, ttl and tos fill 19 bytes, and one byte of padding aligns the address at 20. Two
// addresses of 16 bytes then bring the first packet to 52, and each further packet adds 1472.
static_assert(offsetof(efi_pxe_mode, station_ip) == 20);
static_assert(offsetof(efi_pxe_mode, dhcp_discover) == 52);
static_assert(offsetof(efi_pxe_mode, dhcp_ack) == 1524);
static_assert(offsetof(efi_pxe_mode, proxy_offer) == 2996);
static_assert(offsetof(efi_pxe_mode, pxe_reply) == 5940);
static_assert(offsetof(efi_pxe_mode, ip_filter) == 8884);

enum efi_pxe_tftp_opcode : uint32_t {
	EFI_PXE_BASE_CODE_TFTP_FIRST = 0,
	EFI_PXE_BASE_CODE_TFTP_GET_FILE_SIZE = 1,
	EFI_PXE_BASE_CODE_TFTP_READ_FILE = 2,
	EFI_PXE_BASE_CODE_TFTP_WRITE_FILE = 3,
	EFI_PXE_BASE_CODE_TFTP_READ_DIRECTORY = 4,
	EFI_PXE_BASE_CODE_MTFTP_GET_FILE_SIZE = 5,
	EFI_PXE_BASE_CODE_MTFTP_READ_FILE = 6,
	EFI_PXE_BASE_CODE_MTFTP_READ_DIRECTORY = 7,
};

// UdpRead and UdpWrite operation flags.
enum : uint16_t {
	// For udp_read each ANY bit switches one comparison off. With no bit set, both addresses and
	// both ports must match.
	EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_IP = 0x0001,
	EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_SRC_PORT = 0x0002,
	EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_IP = 0x0004,
	EFI_PXE_BASE_CODE_UDP_OPFLAGS_ANY_DEST_PORT = 0x0008,
	EFI_PXE_BASE_CODE_UDP_OPFLAGS_USE_FILTER = 0x0010,
	EFI_PXE_BASE_CODE_UDP_OPFLAGS_MAY_FRAGMENT = 0x0020,
};

struct efi_pxe_base_code_protocol {
	uint64_t revision;
	efi_status(EFIAPI* start)(efi_pxe_base_code_protocol* self, efi_boolean use_ipv6);
	efi_status(EFIAPI* stop)(efi_pxe_base_code_protocol* self);
	efi_status(EFIAPI* dhcp)(efi_pxe_base_code_protocol* self, efi_boolean sort_offers);
	efi_status(EFIAPI* discover)(efi_pxe_base_code_protocol* self, uint16_t type, uint16_t* layer,
				     efi_boolean use_bis, void* info);
	efi_status(EFIAPI* mtftp)(efi_pxe_base_code_protocol* self, efi_pxe_tftp_opcode operation, void* buffer,
				  efi_boolean overwrite, uint64_t* buffer_size, uint64_t* block_size,
				  efi_ip_address* server_ip, const char* filename, void* info,
				  efi_boolean dont_use_buffer);
	efi_status(EFIAPI* udp_write)(efi_pxe_base_code_protocol* self, uint16_t op_flags, efi_ip_address* dest_ip,
				      uint16_t* dest_port, efi_ip_address* gateway_ip, efi_ip_address* src_ip,
				      uint16_t* src_port, uint64_t* header_size, void* header, uint64_t* buffer_size,
				      void* buffer);
	efi_status(EFIAPI* udp_read)(efi_pxe_base_code_protocol* self, uint16_t op_flags, efi_ip_address* dest_ip,
				     uint16_t* dest_port, efi_ip_address* src_ip, uint16_t* src_port,
				     uint64_t* header_size, void* header, uint64_t* buffer_size, void* buffer);
	efi_status(EFIAPI* set_ip_filter)(efi_pxe_base_code_protocol* self, efi_pxe_ip_filter* filter);
	efi_status(EFIAPI* arp)(efi_pxe_base_code_protocol* self, efi_ip_address* ip, efi_mac_address* mac);
	efi_status(EFIAPI* set_parameters)(efi_pxe_base_code_protocol* self, efi_boolean* auto_arp,
					   efi_boolean* send_guid, uint8_t* ttl, uint8_t* tos,
					   efi_boolean* make_callbacks);
	efi_status(EFIAPI* set_station_ip)(efi_pxe_base_code_protocol* self, efi_ip_address* station_ip,
					   efi_ip_address* subnet_mask);
	efi_status(EFIAPI* set_packets)(efi_pxe_base_code_protocol* self, efi_boolean* dhcp_discover_valid,
					efi_boolean* dhcp_ack_received, efi_boolean* proxy_offer_received,
					efi_boolean* pxe_discover_valid, efi_boolean* pxe_reply_received,
					efi_boolean* pxe_bis_reply_received, efi_pxe_packet* dhcp_discover,
					efi_pxe_packet* dhcp_ack, efi_pxe_packet* proxy_offer,
					efi_pxe_packet* pxe_discover, efi_pxe_packet* pxe_reply,
					efi_pxe_packet* pxe_bis_reply);
	// Points to the live mode record, which callers read directly between calls.
	efi_pxe_mode* mode;
};
static_assert(sizeof(efi_pxe_base_code_protocol) == 112);

struct efi_net_boot_info_protocol {
	// size is the room on entry and the packet size on return, so a first call with zero room
	// learns how much to allocate.
	efi_status(EFIAPI* get_dhcp_response)(efi_net_boot_info_protocol* self, uint64_t* size, void* buffer);
	efi_status(EFIAPI* get_boot_server_response)(efi_net_boot_info_protocol* self, uint64_t* size, void* buffer);
};

} // namespace nimb

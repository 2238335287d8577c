// The settings tree: blocks of settings in priority order below one root,
// fetch and store by name, the name syntax, ${...} expansion and the
// applicators that push changes into the components that cache values.
#pragma once

#include "core/list.h"
#include "core/refcount.h"
#include "core/table.h"

namespace nimb {

struct setting_type;
struct settings_block;

// Only its identity matters.
struct settings_scope {
	uint8_t unused;
};

struct setting {
	const char* name;
	const char* description;
	// None when the type is not known.
	const setting_type* type;
	// DHCP-style numeric tag; 0 means none.  Encapsulated options are
	// (outer << 8) | inner, so "175.1" is 0xaf01.
	uint64_t tag;
	const settings_scope* scope;
};

// The tag written a.b or a.b.c.
constexpr uint64_t setting_tag(uint64_t a, uint64_t b) { return (a << 8) | b; }
constexpr uint64_t setting_tag(uint64_t a, uint64_t b, uint64_t c) { return (a << 16) | (b << 8) | c; }

// The predefined settings, searched from the start, first match winning.
TABLE_DECLARE(setting, settings);

// Order keys of the settings table.
#define SETTING_KEY_NETDEV 01
#define SETTING_KEY_NET80211 02
#define SETTING_KEY_IPV4 03
#define SETTING_KEY_IPV4_EXTRA 04
#define SETTING_KEY_IPV6 05
#define SETTING_KEY_IPV6_EXTRA 06
#define SETTING_KEY_DNS 07
#define SETTING_KEY_BOOT 08
#define SETTING_KEY_SANBOOT 09
#define SETTING_KEY_HOST 10
#define SETTING_KEY_SMBIOS 11
#define SETTING_KEY_CLIENT_ID 12
#define SETTING_KEY_AUTH 13
#define SETTING_KEY_GENERAL 14

struct settings_operations {
	// The block to use in place of this one.
	settings_block* (*redirect)(settings_block* settings);
	bool (*applies)(settings_block* settings, const setting* s);
	int (*store)(settings_block* settings, const setting* s, const void* data, size_t len);
	// May give the setting a type; returns the full length or an error.
	int (*fetch)(settings_block* settings, setting* s, void* data, size_t len);
	void (*clear)(settings_block* settings);
};

struct settings_block {
	// None for static blocks.
	refcount* refcnt;
	const char* name;
	settings_block* parent;
	list_head siblings;
	list_head children;
	const settings_operations* op;
	const settings_scope* default_scope;
	// Ties of priority are broken by order; set before registering.
	int order;
};

// A block that keeps the values stored into it.
struct stored_settings {
	settings_block settings;
	list_head values;
};

extern const settings_operations stored_settings_operations;

void settings_init(settings_block* settings, const settings_operations* op, refcount* refcnt,
	const settings_scope* default_scope);
void stored_settings_init(stored_settings* settings, refcount* refcnt);

// The routines that push new values into their components, run in table
// order after every change of the tree; their results are ignored.
struct settings_applicator {
	int (*apply)();
};
TABLE_DECLARE(settings_applicator, settings_applicators);

// Order keys of the applicator table.
#define APPLICATOR_KEY_DNS 01
#define APPLICATOR_KEY_KEYMAP 02
#define APPLICATOR_KEY_IPV4 03
#define APPLICATOR_KEY_IPV6 04
#define APPLICATOR_KEY_NET80211 05
#define APPLICATOR_KEY_TFTP 06
#define APPLICATOR_KEY_NETDEV_MTU 07
#define APPLICATOR_KEY_SAN 08
#define APPLICATOR_KEY_TEST 50

void settings_run_applicators();

// The scopes of the predefined settings.
extern constinit const settings_scope builtin_scope;
extern constinit const settings_scope pci_scope;
extern constinit const settings_scope smbios_scope;
extern constinit const settings_scope ipv6_scope;
extern constinit const settings_scope ndp_scope;
extern constinit const settings_scope dhcpv6_scope;

// The last group of the settings table, which the store and the built-in
// block refer to.
enum : size_t {
	GENERAL_BUILDARCH, GENERAL_DHCP_SERVER, GENERAL_ERRNO, GENERAL_KEYMAP, GENERAL_PLATFORM,
	GENERAL_PRIORITY, GENERAL_SCRIPTLET, GENERAL_UNIXTIME, GENERAL_VERSION, GENERAL_COUNT,
};
extern const setting general_settings[GENERAL_COUNT];
inline constexpr const setting* setting_priority = &general_settings[GENERAL_PRIORITY];

// Tree.  A block argument of none means the root.
settings_block* settings_root();
settings_block* settings_resolve_target(settings_block* settings);
int settings_block_register(settings_block* settings, settings_block* parent, const char* name);
void settings_block_unregister(settings_block* settings);
using settings_child_lookup = settings_block* (*)(settings_block* parent, const char* name);
settings_block* settings_find_child(settings_block* parent, const char* name);
settings_block* settings_autovivify_child(settings_block* parent, const char* name);
settings_block* settings_name_parse_dotted(const char* name, settings_child_lookup lookup);
settings_block* settings_find_by_name(const char* name);
// In one static buffer that the next call overwrites; cut to 15 characters.
const char* settings_block_path(settings_block* settings);
bool settings_check_applies(settings_block* settings, const setting* s);
void settings_clear(settings_block* settings);
// 0 when a and b are the same setting; only a's tag and name are tested for
// being empty.
int setting_compare(const setting* a, const setting* b);

// Fetch.  Each returns the full length of the value or an error; origin and
// fetched, when given, receive the block that answered and its setting.
int settings_fetch(settings_block* settings, const setting* s, settings_block** origin,
	setting* fetched, void* data, size_t len);
int settings_fetch_copy(settings_block* settings, const setting* s, settings_block** origin,
	setting* fetched, void** data);
int settings_fetch_raw_copy(settings_block* settings, const setting* s, void** data);
int settings_fetch_string_copy(settings_block* settings, const setting* s, char** data);
int settings_fetch_raw(settings_block* settings, const setting* s, void* data, size_t len);
int settings_fetch_string(settings_block* settings, const setting* s, char* data, size_t len);
int settings_fetch_ipv4_array(settings_block* settings, const setting* s, void* addresses,
	unsigned int count);
int settings_fetch_ipv4(settings_block* settings, const setting* s, void* address);
int settings_fetch_uint(settings_block* settings, const setting* s, uint64_t* value);
int64_t settings_fetch_int_or_zero(settings_block* settings, const setting* s);
uint64_t settings_fetch_uint_or_zero(settings_block* settings, const setting* s);
int settings_fetch_uuid(settings_block* settings, const setting* s, void* uuid);
int settings_fetch_formatted(settings_block* settings, const setting* s, settings_block** origin,
	setting* fetched, char* buf, size_t len);
int settings_fetch_formatted_copy(settings_block* settings, const setting* s,
	settings_block** origin, setting* fetched, char** result);
int settings_fetch_number(settings_block* settings, const setting* s, settings_block** origin,
	setting* fetched, uint64_t* value);

// A raw value as a big-endian number of any length; longer than 8 bytes
// only with sign bytes in front (else ERANGE, with what was decoded so far).
int settings_decode_number(bool is_signed, const void* raw, size_t len, uint64_t* value);

// Store.  Length 0, or no or empty text, deletes.
int settings_store(settings_block* settings, const setting* s, const void* data, size_t len);
int settings_store_formatted(settings_block* settings, const setting* s, const char* text);
int settings_store_number(settings_block* settings, const setting* s, uint64_t value);

// Names and text.
const setting* setting_find_by_name(const char* name);
// "blocks/name:type" parsed in place; the text must stay alive while the
// setting is used.  On failure the name is restored.
int setting_name_parse(char* name, settings_child_lookup lookup, settings_block** settings,
	setting* s);
int setting_full_name(settings_block* settings, const setting* s, char* buf, size_t len);
// A new string that the caller frees, or none (out of memory, or a
// reference that keeps expanding past the substitution limit).
[[nodiscard]] char* settings_expand_string(const char* text);

// Substitutions of values that hold a "$" allowed in one expansion: a value
// that refers to itself would otherwise expand for ever.
inline constexpr unsigned int SETTINGS_EXPAND_MAX = 64;

} // namespace nimb

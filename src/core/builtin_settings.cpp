/*
 * Answers settings requests with values the system knows itself, such as its version, the time and
 * the last command error. A fetch on the block searches the builtin_settings table for the
 * matching setting and calls that entry's routine, which writes through fetch_bytes. The init step
 * registers the block, after which it takes part in settings look-ups.
 */
#include "core/builtin_settings.h"
#include "core/errno.h"
#include "core/init.h"
#include "core/string.h"
#include "core/timer.h"

namespace nimb {

FILE_NUMBER(FILENO_builtin_settings);

TABLE_DEFINE(builtin_settings);

namespace {

int fetch_bytes(const void* value, size_t value_len, void* data, size_t len) {
	// Copies only what fits but reports the full length, so a caller can tell that its buffer was
	// too short.
	memcpy(data, value, min(value_len, len));
	return static_cast<int>(value_len);
}

int fetch_text(const char* text, void* data, size_t len) { return fetch_bytes(text, strlen(text), data, len); }

int fetch_uint32(uint32_t value, void* data, size_t len) {
	// Most significant byte first, whatever the processor's order: 1 becomes 00 00 00 01. A short
	// buffer therefore receives the high bytes.
	uint8_t bytes[4] = {
		static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
		static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value),
	};
	return fetch_bytes(bytes, sizeof(bytes), data, len);
}

// The clock value is cut to its low 32 bits, so it wraps after 4294967295 seconds.
int unixtime_fetch(void* data, size_t len) { return fetch_uint32(static_cast<uint32_t>(wall_clock_read()), data, len); }
int version_fetch(void* data, size_t len) { return fetch_text(product_version, data, len); }
int platform_fetch(void* data, size_t len) { return fetch_text("efi", data, len); }
int buildarch_fetch(void* data, size_t len) { return fetch_text("x86_64", data, len); }
int errno_fetch(void* data, size_t len) { return fetch_uint32(command_last_error(), data, len); }

// Membership is decided by the address of the scope object, not by its contents.
bool builtin_applies(settings_block*, const setting* s) { return s->scope == &builtin_scope; }

int builtin_fetch(settings_block*, setting* s, void* data, size_t len) {
	for_each_table_entry(entry, builtin_settings) {
		// Compares settings by value of setting_compare rather than by address, so an equal
		// setting held in another object still finds its entry.
		if (setting_compare(s, entry->s) == 0)
			return entry->fetch(data, len);
	}
	return ERR(ENOENT);
}

constinit const settings_operations builtin_settings_operations = {
	nullptr, builtin_applies, nullptr, builtin_fetch, nullptr,
};

} // namespace

// Each entry ties a general setting to its routine, and the key sets its place in the table. A new
// value needs only another entry, with no change to builtin_fetch.
TABLE_ENTRY(builtin_settings, BUILTIN_KEY_UNIXTIME) builtin_setting builtin_unixtime = {
	&general_settings[GENERAL_UNIXTIME], unixtime_fetch,
};
TABLE_ENTRY(builtin_settings, BUILTIN_KEY_VERSION) builtin_setting builtin_version = {
	&general_settings[GENERAL_VERSION], version_fetch,
};
TABLE_ENTRY(builtin_settings, BUILTIN_KEY_PLATFORM) builtin_setting builtin_platform = {
	&general_settings[GENERAL_PLATFORM], platform_fetch,
};
TABLE_ENTRY(builtin_settings, BUILTIN_KEY_BUILDARCH) builtin_setting builtin_buildarch = {
	&general_settings[GENERAL_BUILDARCH], buildarch_fetch,
};
TABLE_ENTRY(builtin_settings, BUILTIN_KEY_ERRNO) builtin_setting builtin_errno = {
	&general_settings[GENERAL_ERRNO], errno_fetch,
};

// Initialised at compile time, with the child list head pointing at itself as an empty list, so
// the block is usable before any init step runs.
constinit settings_block builtin_settings_block = {
	nullptr, "builtin", nullptr, { nullptr, nullptr }, LIST_HEAD_INIT(builtin_settings_block.children),
	&builtin_settings_operations, nullptr, 0,
};

void builtin_settings_init() { settings_block_register(&builtin_settings_block, nullptr, "builtin"); }

TABLE_ENTRY(init_steps, INIT_KEY_BUILTIN_SETTINGS) init_step builtin_settings_init_step = { builtin_settings_init };

} // namespace nimb

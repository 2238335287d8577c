/*
 * Turns an error number of either sign into text by searching a link-time table to which
 * components add their own entries. The number is made positive and looked up whole, then looked
 * up again with only its class bits, and printed as a bare number if neither is found. The order
 * keys put specific texts ahead of the success and class texts. The result lives in one shared
 * buffer, so the next call overwrites it.
 */
#include "core/strerror.h"
#include "core/format.h"

namespace nimb {

TABLE_DEFINE(error_texts);

namespace {

constexpr uint32_t class_code(uint32_t posix) { return error_code(posix, 0); }

// Specific texts whose error numbers are fixed by the table itself, some of
// them for components this build does not have yet: kept together here so
// the order is the table's own.
constexpr uint32_t fixed_text(uint32_t posix, uint32_t file, uint32_t uniq) {
	return error_code(posix, file, uniq);
}

TABLE_ENTRY(error_texts, ERRTEXT_KEY_SPECIFIC) error_text specific_texts[] = {
	{ fixed_text(POSIX_EIO, FILENO_http, 4), "HTTP 4xx Client Error" },
	{ fixed_text(POSIX_EIO, FILENO_http, 5), "HTTP 5xx Server Error" },
	{ fixed_text(POSIX_EINPROGRESS, FILENO_infiniband, 1), "Initialising" },
	{ fixed_text(POSIX_EINPROGRESS, FILENO_infiniband, 2), "Armed" },
	{ fixed_text(POSIX_EINPROGRESS, FILENO_ipoib, 1), "Joining" },
	{ fixed_text(POSIX_EINVAL, FILENO_net80211, 6), "Packet decryption error" },
	{ fixed_text(POSIX_ECONNRESET, FILENO_net80211, 1), "Unspecified reason" },
	{ fixed_text(POSIX_ECONNRESET, FILENO_net80211, 4), "Disassociated due to inactivity" },
	{ fixed_text(POSIX_ECONNRESET, FILENO_net80211, 15), "4-Way Handshake timeout" },
	{ fixed_text(POSIX_ECONNRESET, FILENO_net80211, 23), "IEEE 802.1X authentication failed" },
	{ fixed_text(POSIX_ECONNREFUSED, FILENO_net80211, 1), "Unspecified failure" },
	{ fixed_text(POSIX_ECONNREFUSED, FILENO_net80211, 12), "Association denied for another reason" },
	{ fixed_text(POSIX_ECONNREFUSED, FILENO_net80211, 13), "Authentication algorithm unsupported" },
	{ fixed_text(POSIX_EINPROGRESS, FILENO_netdevice, 1), "Unknown" },
	{ fixed_text(POSIX_ENOTCONN, FILENO_netdevice, 1), "Down" },
	{ fixed_text(POSIX_EINPROGRESS, FILENO_netdevice, 2), "Unused" },
	{ fixed_text(POSIX_EINPROGRESS, FILENO_netdevice, 3), "Incomplete" },
};

// Code 0 is matched by the whole-value lookup alone, since strerror never runs the class lookup
// with 0.
TABLE_ENTRY(error_texts, ERRTEXT_KEY_SUCCESS) error_text success_text[] = {
	{ 0, "Operation completed successfully" },
};

// Most entries pass 0 for the file, which makes them fallbacks for a whole class. The last two
// include a file and a number, so they describe one particular error.
TABLE_ENTRY(error_texts, ERRTEXT_KEY_CLASS) error_text class_texts[] = {
	{ class_code(POSIX_EACCES), "Permission denied" },
	{ class_code(POSIX_ECANCELED), "Operation canceled" },
	{ class_code(POSIX_ECONNRESET), "Connection reset" },
	{ class_code(POSIX_EINVAL), "Invalid argument" },
	{ class_code(POSIX_EIO), "Input/output error" },
	{ class_code(POSIX_ENETUNREACH), "Network unreachable" },
	{ class_code(POSIX_ENODEV), "No such device" },
	{ class_code(POSIX_ENOENT), "No such file or directory" },
	{ class_code(POSIX_ENOEXEC), "Exec format error" },
	{ class_code(POSIX_ENOMEM), "Not enough space" },
	{ class_code(POSIX_ENOSPC), "No space left on device" },
	{ class_code(POSIX_ENOTCONN), "The socket is not connected" },
	{ class_code(POSIX_ENOTSUP), "Operation not supported" },
	{ class_code(POSIX_EPERM), "Operation not permitted" },
	{ class_code(POSIX_ERANGE), "Result too large" },
	{ class_code(POSIX_ETIMEDOUT), "Connection timed out" },
	{ fixed_text(POSIX_EPROTO, FILENO_dhcpv6, 2), "No addresses available" },
	{ fixed_text(POSIX_EADDRNOTAVAIL, FILENO_ifmgmt, 1), "No configuration methods succeeded" },
};

// Returns the first match in link order, so of two entries with the same code the one with the
// lower order key wins.
const error_text* find_text(uint32_t code) {
	for_each_table_entry(entry, error_texts) {
		if (entry->code == code)
			return entry;
	}
	return nullptr;
}

// The longest text above has 37 characters. With 15 for the prefix, 8 digits and 3 for the space
// and brackets that makes 63, and the terminator takes the last byte. snprintf cuts anything
// longer at the end, which loses part of the reference.
constinit char strerror_buffer[64];

} // namespace

const char* strerror(int error) {
	// The magnitude in unsigned arithmetic: the most negative int has no
	// positive counterpart.
	uint32_t value = static_cast<uint32_t>(error);
	if (error < 0)
		value = 0u - value;

	const error_text* entry = find_text(value);
	// The class fallback.  A non-zero value whose code and platform byte
	// are both clear must not read as the success text.
	uint32_t class_value = value & 0x7f0000ffu;
	// The mask drops bits 8 to 23 and the top bit: 0x12345678 is looked up again as 0x12000078.
	if (!entry && class_value)
		entry = find_text(class_value);
	if (entry) {
		// The reference shows the full value even when the text came from the class fallback.
		snprintf(strerror_buffer, sizeof(strerror_buffer), "%s (%s%08x)", entry->text,
			 error_help_prefix, value);
	} else {
		snprintf(strerror_buffer, sizeof(strerror_buffer), "Error %#08x (%s%08x)", value,
			 error_help_prefix, value);
	}
	return strerror_buffer;
}

} // namespace nimb

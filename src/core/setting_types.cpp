/*
 * Converts setting values between text, raw bytes and numbers. Each type is a table entry of
 * function pointers, and the four setting_type_* wrappers check that an operation exists and then
 * call it with the type itself as first argument. Converters return the full length of their
 * result however little fits in the buffer, so a caller can measure with length 0, allocate and
 * call again. The integer types share one parser and one formatter, which reach the width and
 * signedness through the type's own denumerate and numerate.
 */
#include "core/setting_types.h"
#include "core/base16.h"
#include "core/base64.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/settings.h"
#include "core/string.h"
#include "core/uri.h"
#include "core/uuid.h"
#include "net/dns.h"
#include "net/in.h"

namespace nimb {

FILE_NUMBER(FILENO_setting_types);

TABLE_DEFINE(setting_types);

// The type is passed on to its own operation because integer_parse is shared and finds the right
// width through type->denumerate.
int setting_type_parse(const setting_type* type, const char* text, void* buf, size_t len) {
	if (!type || !type->parse)
		return ERR(ENOTSUP);
	return type->parse(type, text, buf, len);
}

int setting_type_format(const setting_type* type, const void* raw, size_t raw_len, char* buf, size_t len) {
	if (!type || !type->format)
		return ERR(ENOTSUP);
	return type->format(type, raw, raw_len, buf, len);
}

// Independent of parse: "busdevfn" takes numbers here although it refuses text.
int setting_type_from_number(const setting_type* type, uint64_t value, void* buf, size_t len) {
	if (!type || !type->denumerate)
		return ERR(ENOTSUP);
	return type->denumerate(type, value, buf, len);
}

int setting_type_to_number(const setting_type* type, const void* raw, size_t raw_len, uint64_t* value) {
	if (!type || !type->numerate)
		return ERR(ENOTSUP);
	return type->numerate(type, raw, raw_len, value);
}

// The name goes straight to strcmp, so it must not be null.
const setting_type* setting_type_find(const char* name) {
	for_each_table_entry(type, setting_types) {
		if (strcmp(type->name, name) == 0)
			return type;
	}
	return nullptr;
}

namespace {

// Lengths travel as int; values longer than that are never stored.
int length_result(size_t len) { return static_cast<int>(len); }

// ---------------------------------------------------------------------
// Text

int string_parse(const setting_type*, const char* text, void* buf, size_t len) {
	size_t text_len = strlen(text);
	// The terminator is not part of the raw value: "hello" into 4 bytes stores "hell" and returns
	// 5.
	memcpy(buf, text, min(text_len, len));
	return length_result(text_len);
}

// Terminated only when the buffer is longer than the value.
int string_format(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	// The zero fill supplies the terminator: 3 raw bytes in a buffer of 8 are followed by five
	// zeros, in a buffer of 3 by none.
	memset(buf, 0, len);
	memcpy(buf, raw, min(raw_len, len));
	return length_result(raw_len);
}

// The value is held decoded and is encoded again only when shown.
int uristring_parse(const setting_type*, const char* text, void* buf, size_t len) {
	return length_result(uri_decode(text, buf, len));
}

int uristring_format(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	return length_result(uri_encode(0, raw, raw_len, buf, len));
}

// The separator is fixed by the table entry: ':' for "hex", '-' for "hexhyp", 0 for "hexraw".
template <char Separator> int hex_parse(const setting_type*, const char* text, void* buf, size_t len) {
	return base16_parse(Separator, text, buf, len);
}

template <char Separator>
int hex_format(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	return length_result(base16_format(Separator, raw, raw_len, buf, len));
}

// The decoder's result is returned unchanged, so its errors reach the caller.
int base64_type_parse(const setting_type*, const char* text, void* buf, size_t len) {
	return base64_parse(text, buf, len);
}

int base64_type_format(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	return length_result(base64_format(raw, raw_len, buf, len));
}

// Exactly UUID_LEN bytes are accepted; a shorter or longer value gives ERANGE.
int uuid_type_format(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	if (raw_len != UUID_LEN)
		return ERR(ERANGE);
	return snprintf(buf, len, "%s", uuid_format(raw));
}

// The first three fields are little-endian: swapped into stored order.
int guid_type_format(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	if (raw_len != UUID_LEN)
		return ERR(ERANGE);
	uint8_t uuid[UUID_LEN];
	// The swaps work on a copy because raw belongs to the caller. Raw bytes 33 22 11 00 55 44 77
	// 66 become 00 11 22 33 44 55 66 77; the last eight keep their order.
	memcpy(uuid, raw, UUID_LEN);
	swap(uuid[0], uuid[3]);
	swap(uuid[1], uuid[2]);
	swap(uuid[4], uuid[5]);
	swap(uuid[6], uuid[7]);
	return snprintf(buf, len, "%s", uuid_format(uuid));
}

int busdevfn_format(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	uint64_t busdevfn;
	int rc = settings_decode_number(false, raw, raw_len, &busdevfn);
	if (rc < 0)
		return rc;
	// Segment, bus, device and function are packed as 16, 8, 5 and 3 bits: 0x1021b prints as
	// "0001:02:03.3".
	return snprintf(buf, len, "%04x:%02x:%02x.%x", static_cast<unsigned int>((busdevfn >> 16) & 0xffff),
		static_cast<unsigned int>((busdevfn >> 8) & 0xff), static_cast<unsigned int>((busdevfn >> 3) & 0x1f),
		static_cast<unsigned int>(busdevfn & 0x7));
}

// ---------------------------------------------------------------------
// Addresses

int ipv4_parse(const setting_type*, const char* text, void* buf, size_t len) {
	in_addr address;
	// inet_aton reports failure as 0, unlike inet6_aton below, which returns a negative error.
	if (!inet_aton(text, &address))
		return ERR(EINVAL);
	memcpy(buf, &address, min(sizeof(address), len));
	return length_result(sizeof(address));
}

int ipv4_format(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	in_addr address;
	// Longer values are accepted and only the first address is shown, so a list of two prints its
	// first.
	if (raw_len < sizeof(address))
		return ERR(EINVAL);
	memcpy(&address, raw, sizeof(address));
	return snprintf(buf, len, "%s", inet_ntoa(address));
}

int ipv6_parse(const setting_type*, const char* text, void* buf, size_t len) {
	in6_addr address;
	int rc = inet6_aton(text, &address);
	if (rc < 0)
		return rc;
	// A short buffer gets the leading bytes, while the full address size is still returned.
	memcpy(buf, &address, min(sizeof(address), len));
	return length_result(sizeof(address));
}

int ipv6_format(const setting_type*, const void* raw, size_t raw_len, char* buf, size_t len) {
	in6_addr address;
	if (raw_len < sizeof(address))
		return ERR(EINVAL);
	memcpy(&address, raw, sizeof(address));
	// snprintf returns the untruncated text length without the terminator, which is what the
	// measuring call needs.
	return snprintf(buf, len, "%s", inet6_ntoa(&address));
}

// ---------------------------------------------------------------------
// Integers: Width bytes, big-endian; numbers are taken as 32 bits.

template <unsigned int Width>
int integer_denumerate(const setting_type*, uint64_t value, void* buf, size_t len) {
	uint32_t number = static_cast<uint32_t>(value);
	uint8_t bytes[Width];
	// Most significant byte first: with Width 2, 0x1234 gives 12 34. Higher bits are dropped,
	// which lets the signed types share this code: -1 gives ff ff.
	for (unsigned int i = 0; i < Width; i++)
		bytes[i] = static_cast<uint8_t>(number >> (8 * (Width - 1 - i)));
	memcpy(buf, bytes, min(size_t{Width}, len));
	return Width;
}

template <bool Signed>
int integer_numerate(const setting_type*, const void* raw, size_t raw_len, uint64_t* value) {
	// The width plays no part in reading; the length of the raw value decides.
	return settings_decode_number(Signed, raw, raw_len, value);
}

int integer_parse(const setting_type* type, const char* text, void* buf, size_t len) {
	char* end;
	// Base 0 accepts "16", "0x10" and "020" alike. The whole text must be consumed, so "16k" is
	// refused.
	uint64_t value = strtoul(text, &end, 0);
	if (*end)
		return ERR(EINVAL);
	return type->denumerate(type, value, buf, len);
}

template <bool Signed>
int integer_format(const setting_type* type, const void* raw, size_t raw_len, char* buf, size_t len) {
	uint64_t value;
	int rc = type->numerate(type, raw, raw_len, &value);
	if (rc < 0)
		return rc;
	// The same byte ff prints as "-1" for int8 and as "0xff" for uint8, since numerate has already
	// extended the sign.
	if (Signed)
		return snprintf(buf, len, "%ld", static_cast<int64_t>(value));
	return snprintf(buf, len, "%#lx", value);
}

template <unsigned int Width, bool Signed> constexpr setting_type integer_type(const char* name) {
	return { name, integer_parse, integer_format<Signed>, integer_denumerate<Width>, integer_numerate<Signed> };
}

} // namespace

// Initialisers follow the order name, parse, format, denumerate, numerate. A null slot makes the
// matching wrapper return ENOTSUP.
#define SETTING_TYPE(key) NIMB_TABLE_ATTRIBUTES(setting_types, key) constinit const setting_type

// Search lists are shown only, through the DNS name decoder.
SETTING_TYPE(SETTING_TYPE_KEY_DNSSL) setting_type_dnssl = {
	"dnssl", nullptr, dns_format_search_list, nullptr, nullptr,
};
// Numbers as a 32-bit unsigned value: "pciscan" reads the last function
// and stores the next one through them.
SETTING_TYPE(SETTING_TYPE_KEY_BUSDEVFN) setting_type_busdevfn = {
	"busdevfn", nullptr, busdevfn_format, integer_denumerate<4>, integer_numerate<false>,
};
// Without a parser, "guid" and "uuid" can format a value but cannot store one from text.
SETTING_TYPE(SETTING_TYPE_KEY_GUID) setting_type_guid = { "guid", nullptr, guid_type_format, nullptr, nullptr };
SETTING_TYPE(SETTING_TYPE_KEY_UUID) setting_type_uuid = { "uuid", nullptr, uuid_type_format, nullptr, nullptr };
SETTING_TYPE(SETTING_TYPE_KEY_BASE64) setting_type_base64 = {
	"base64", base64_type_parse, base64_type_format, nullptr, nullptr,
};
SETTING_TYPE(SETTING_TYPE_KEY_HEXRAW) setting_type_hexraw = {
	"hexraw", hex_parse<0>, hex_format<0>, nullptr, nullptr,
};
SETTING_TYPE(SETTING_TYPE_KEY_HEXHYP) setting_type_hexhyp = {
	"hexhyp", hex_parse<'-'>, hex_format<'-'>, nullptr, nullptr,
};
SETTING_TYPE(SETTING_TYPE_KEY_HEX) setting_type_hex = { "hex", hex_parse<':'>, hex_format<':'>, nullptr, nullptr };
SETTING_TYPE(SETTING_TYPE_KEY_UINT32) setting_type_uint32 = integer_type<4, false>("uint32");
SETTING_TYPE(SETTING_TYPE_KEY_UINT16) setting_type_uint16 = integer_type<2, false>("uint16");
SETTING_TYPE(SETTING_TYPE_KEY_UINT8) setting_type_uint8 = integer_type<1, false>("uint8");
// Signed types store the same bytes as unsigned ones and differ only in numerate and format.
SETTING_TYPE(SETTING_TYPE_KEY_INT32) setting_type_int32 = integer_type<4, true>("int32");
SETTING_TYPE(SETTING_TYPE_KEY_INT16) setting_type_int16 = integer_type<2, true>("int16");
SETTING_TYPE(SETTING_TYPE_KEY_INT8) setting_type_int8 = integer_type<1, true>("int8");
SETTING_TYPE(SETTING_TYPE_KEY_IPV6) setting_type_ipv6 = { "ipv6", ipv6_parse, ipv6_format, nullptr, nullptr };
SETTING_TYPE(SETTING_TYPE_KEY_IPV4) setting_type_ipv4 = { "ipv4", ipv4_parse, ipv4_format, nullptr, nullptr };
SETTING_TYPE(SETTING_TYPE_KEY_URISTRING) setting_type_uristring = {
	"uristring", uristring_parse, uristring_format, nullptr, nullptr,
};
// settings_fetch gives this type to any answer that has none.
SETTING_TYPE(SETTING_TYPE_KEY_STRING) setting_type_string = { "string", string_parse, string_format, nullptr, nullptr };

} // namespace nimb

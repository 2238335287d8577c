// Setting types: text to raw bytes and back, and numbers for the numeric
// types.  Every operation measures then fills: with no buffer and length 0
// it returns the full length, and a short buffer still gets it returned.
#pragma once

#include "core/table.h"

namespace nimb {

struct setting_type {
	const char* name;
	// Text to raw bytes: the raw length or an error.
	int (*parse)(const setting_type* type, const char* text, void* buf, size_t len);
	// Raw bytes to text: the text length or an error.
	int (*format)(const setting_type* type, const void* raw, size_t raw_len, char* buf, size_t len);
	// Number to raw bytes: the raw length.
	int (*denumerate)(const setting_type* type, uint64_t value, void* buf, size_t len);
	// Raw bytes to a number: 0 or an error.
	int (*numerate)(const setting_type* type, const void* raw, size_t raw_len, uint64_t* value);
};
TABLE_DECLARE(setting_type, setting_types);

// Order keys of the setting-type table.
#define SETTING_TYPE_KEY_DNSSL 01
#define SETTING_TYPE_KEY_BUSDEVFN 02
#define SETTING_TYPE_KEY_GUID 03
#define SETTING_TYPE_KEY_UUID 04
#define SETTING_TYPE_KEY_BASE64 05
#define SETTING_TYPE_KEY_HEXRAW 06
#define SETTING_TYPE_KEY_HEXHYP 07
#define SETTING_TYPE_KEY_HEX 08
#define SETTING_TYPE_KEY_UINT32 09
#define SETTING_TYPE_KEY_UINT16 10
#define SETTING_TYPE_KEY_UINT8 11
#define SETTING_TYPE_KEY_INT32 12
#define SETTING_TYPE_KEY_INT16 13
#define SETTING_TYPE_KEY_INT8 14
#define SETTING_TYPE_KEY_IPV6 15
#define SETTING_TYPE_KEY_IPV4 16
#define SETTING_TYPE_KEY_URISTRING 17
#define SETTING_TYPE_KEY_STRING 18

extern const setting_type setting_type_dnssl;
extern const setting_type setting_type_busdevfn;
extern const setting_type setting_type_guid;
extern const setting_type setting_type_uuid;
extern const setting_type setting_type_base64;
extern const setting_type setting_type_hexraw;
extern const setting_type setting_type_hexhyp;
extern const setting_type setting_type_hex;
extern const setting_type setting_type_uint32;
extern const setting_type setting_type_uint16;
extern const setting_type setting_type_uint8;
extern const setting_type setting_type_int32;
extern const setting_type setting_type_int16;
extern const setting_type setting_type_int8;
extern const setting_type setting_type_ipv6;
extern const setting_type setting_type_ipv4;
extern const setting_type setting_type_uristring;
extern const setting_type setting_type_string;

// Each fails with ENOTSUP when the type (or its operation) is missing.
int setting_type_parse(const setting_type* type, const char* text, void* buf, size_t len);
int setting_type_format(const setting_type* type, const void* raw, size_t raw_len, char* buf, size_t len);
int setting_type_from_number(const setting_type* type, uint64_t value, void* buf, size_t len);
int setting_type_to_number(const setting_type* type, const void* raw, size_t raw_len, uint64_t* value);

// The type whose name is exactly this, or none.
const setting_type* setting_type_find(const char* name);

} // namespace nimb

// DNS: the "DNS" name resolver (questions over UDP to the configured name
// servers, search suffixes for single-label names, CNAME chains) and the
// wire-format name helpers that the "dnssl" setting type shares.
#pragma once

#include <stddef.h>
#include <stdint.h>

#include "core/interface.h"

namespace nimb {

struct socket_address;

constexpr uint16_t DNS_PORT = 53;
// Encoded length, labels and zero byte included.
constexpr size_t DNS_MAX_NAME = 255;
constexpr unsigned int DNS_MAX_CNAME = 32;

enum : uint16_t {
	DNS_TYPE_A = 1,
	DNS_TYPE_CNAME = 5,
	DNS_TYPE_AAAA = 28,
	DNS_CLASS_IN = 1,
};

// Header flags: the response bit and the response code.
enum : uint16_t {
	DNS_FLAG_RESPONSE = 0x8000,
	DNS_FLAG_RCODE = 0x000f,
};

// A name at offset inside a message or buffer of len bytes.
struct dns_name {
	const void* data;
	size_t offset;
	size_t len;
};

// Dotted text to labels; the full encoded length (only what fits written)
// or EINVAL.
int dns_encode_name(const char* text, dns_name* name);
// Labels joined by "." (pointers followed), NUL-terminated when there is
// room; the full text length or EINVAL.
int dns_decode_name(const dns_name* name, char* buf, size_t len);
// 0 when equal ignoring ASCII case, ENOENT when not, EINVAL when malformed.
int dns_compare(const dns_name* a, const dns_name* b);
// An uncompressed copy into target (at its offset, within its length); the
// full length or EINVAL.
int dns_copy_name(const dns_name* source, dns_name* target);

struct setting_type;
// The "dnssl" format: the names of a raw search list, space-separated.
int dns_format_search_list(const setting_type* type, const void* raw, size_t raw_len, char* buf, size_t len);

int dns_resolve(object_interface* resolv, const char* name, socket_address* sa);
int dns_apply_settings();

} // namespace nimb

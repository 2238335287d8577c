// Uniform resource identifiers: parsing into fields, printing back,
// percent-encoding, resolving relative references, and the current working
// URI that what the user types is resolved against.
#pragma once

#include "core/refcount.h"

namespace nimb {

struct parameters;
struct socket_address;

// Field numbers, also the escape set each is encoded with.
enum uri_field : unsigned int {
	URI_SCHEME = 0,
	URI_OPAQUE = 1,
	URI_USER = 2,
	URI_PASSWORD = 3,
	URI_HOST = 4,
	URI_PORT = 5,
	URI_PATH = 6,      // decoded
	URI_EPATH = 7,     // as encoded in the text
	URI_EQUERY = 8,
	URI_EFRAGMENT = 9,
	URI_FIELDS = 10,
};

struct uri {
	refcount refcnt; // released with uri_free
	// Any field may be absent.  0 to 6 hold decoded text; 7 to 9 keep the
	// percent-encoding of the parsed text.
	const char* scheme;
	const char* opaque;
	const char* user;
	const char* password;
	const char* host;
	const char* port;
	const char* path;
	const char* epath;
	const char* equery;
	const char* efragment;
	parameters* params; // a reference, or none
};

// The field of the given number.
const char* uri_field_get(const uri* u, unsigned int field);

inline uri* uri_get(uri* u) { return ref_get(u); }
inline void uri_put(uri* u) { ref_put(u); }

// Malformed text never fails; only a failed allocation gives none.
[[nodiscard]] uri* uri_parse(const char* text);
void uri_free(refcount* refcnt);
[[nodiscard]] uri* uri_copy(const uri* u);

// strtoul of the port with base 0, or the default without a uri or port.
unsigned int uri_port_or_default(const uri* u, unsigned int default_port);

// Measure then fill: returns the full length; the buffer is always
// terminated when length is above 0.  No uri gives the empty text.
size_t uri_format(const uri* u, char* buffer, size_t length);
[[nodiscard]] char* uri_format_alloc(const uri* u);

// Escapes the bytes the field needs escaped as "%XX"; measure then fill,
// terminated when length is above 0.
size_t uri_encode(unsigned int field, const void* bytes, size_t count, char* buffer, size_t length);
size_t uri_encode_field(unsigned int field, const char* string, char* buffer, size_t length);

// Stores the decoded bytes while they fit (no terminator) and returns the
// decoded length.
size_t uri_decode(const char* text, void* buffer, size_t length);
void uri_decode_inplace(char* string);

// Heap strings and new references, or none when out of memory.
[[nodiscard]] char* uri_resolve_path(const char* base_path, const char* relative_path);
[[nodiscard]] uri* uri_resolve(const uri* base, uri* relative);
[[nodiscard]] uri* uri_build_tftp(const socket_address* server, const char* filename);

// The current working URI (a reference, or none).
extern uri* cwuri;
void cwuri_set(uri* u);

} // namespace nimb

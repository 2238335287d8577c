/*
 * Parses, formats, encodes and resolves URIs, and keeps the current working URI. A parsed or
 * copied record is one heap block, the struct followed by its strings, so its fields point into
 * the block and are freed with it. The path is held twice, decoded for use and encoded for
 * formatting, while query and fragment stay encoded. Resolving and building fill a temporary
 * record with borrowed pointers, then pass it to uri_copy, which makes the independent result.
 */
#include "core/uri.h"

#include <limits.h>

#include "core/basename.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/parameters.h"
#include "core/socket.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_uri);

constinit uri* cwuri = nullptr;

namespace {

// Indexed by field number, as escape_sets is, so the two tables must keep the same order.
constexpr const char* uri::* field_members[URI_FIELDS] = {
	&uri::scheme, &uri::opaque, &uri::user, &uri::password, &uri::host,
	&uri::port,   &uri::path,   &uri::epath, &uri::equery,  &uri::efragment,
};

// Characters escaped in each field besides "%" and bytes outside 0x21 to
// 0x7e; the encoded fields keep their "%" and escape nothing else.
constexpr const char* escape_sets[URI_FIELDS] = {
	"/#:@?=&", "#", "/#:@?", "/#:@?", "/#@?", "/#:@?", "#:@?", nullptr, nullptr, nullptr,
};

const char*& field_ref(uri* u, unsigned int field) { return u->*field_members[field]; }

bool needs_escape(unsigned int field, uint8_t c) {
	// This test also keeps a zero byte away from strchr below, which would match it against the
	// set's terminator.
	if (c < 0x21 || c > 0x7e)
		return true;
	const char* set = field < URI_FIELDS ? escape_sets[field] : nullptr;
	// Leaving before the "%" test keeps existing escapes whole: "%20" in an encoded path does not
	// become "%2520".
	if (!set)
		return false;
	return c == '%' || strchr(set, c);
}

bool is_scheme_char(char c) {
	return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '-';
}

bool is_hex_digit(char c) {
	return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Measure-then-fill output into a buffer that may be short or absent.
struct text_sink {
	char* buffer;
	size_t length;
	size_t used;

	// Counts every character but stores it only while a byte remains for the terminator. Writing
	// the test as used + 1 keeps it right for length 0.
	void put(char c) {
		if (used + 1 < length)
			buffer[used] = c;
		used++;
	}
	void puts(const char* s) {
		while (*s)
			put(*s++);
	}
	void encoded(unsigned int field, const char* s) {
		// Appends through uri_encode_field, which writes only what fits.
		if (used < length)
			used += uri_encode_field(field, s, buffer + used, length - used);
		else
			used += uri_encode_field(field, s, nullptr, 0);
	}
	// Returns the full length wanted, without the terminator. Eight characters put into a buffer
	// of 4 leave three and a terminator there, and return 8.
	size_t finish() {
		if (length)
			buffer[used < length ? used : length - 1] = '\0';
		return used;
	}
};

// Cuts the text at the first c and returns what follows, or none.
char* cut_at(char* text, char c) {
	char* at = strchr(text, c);
	if (!at)
		return nullptr;
	*at = '\0';
	return at + 1;
}

} // namespace

const char* uri_field_get(const uri* u, unsigned int field) {
	return field < URI_FIELDS ? u->*field_members[field] : nullptr;
}

void uri_free(refcount* refcnt) {
	uri* u = container_of(refcnt, uri, refcnt);
	ref_put(u->params);
	free(u);
}

uri* uri_parse(const char* text) {
	size_t len = strlen(text);
	// The record, then the text, then room for the decoded path.
	if (len > (SIZE_MAX - sizeof(uri)) / 2 - 1)
		return nullptr;
	// Zeroed memory leaves absent fields null. A text of 10 characters gets 22 bytes after the
	// record: 11 for the text and 11 for the path copy.
	uri* u = static_cast<uri*>(malloc_zeroed(sizeof(uri) + 2 * (len + 1)));
	if (!u)
		return nullptr;
	u->refcnt.free = uri_free;
	char* raw = reinterpret_cast<char*>(u + 1);
	char* path_copy = raw + len + 1;
	memcpy(raw, text, len + 1);

	// A parameter list named after "##params" and one separator character;
	// the URI takes it over from the list of named lists.
	if (char* params = strstr(raw, "##params")) {
		*params = '\0';
		char* name = params + 8;
		if (*name)
			name++;
		parameters* found = parameters_find(*name ? name : nullptr);
		if (found) {
			list_del(&found->list);
			u->params = found;
		}
	}

	// The fragment goes first, so a "?" or ":" inside it is not taken for a delimiter.
	u->efragment = cut_at(raw, '#');

	char* rest = raw;
	size_t run = 0;
	while (is_scheme_char(raw[run]))
		run++;
	if (raw[run] == ':') {
		raw[run] = '\0';
		u->scheme = raw;
		rest = raw + run + 1;
		// No "/" after the scheme makes the rest opaque. Its "?" is not split off: "a:b?c" gives
		// the opaque part "b?c".
		if (*rest != '/') {
			u->opaque = rest;
			goto decode;
		}
	}

	u->equery = cut_at(rest, '?');
	if (!*rest)
		goto decode;

	if (u->scheme && rest[0] == '/' && rest[1] == '/') {
		char* authority = rest + 2;
		char* slash = strchr(authority, '/');
		if (slash) {
			// Move the authority over the second "/" so that its terminator
			// does not take the first character of the path.
			size_t alen = static_cast<size_t>(slash - authority);
			memmove(authority - 1, authority, alen);
			authority--;
			authority[alen] = '\0';
			u->epath = slash;
		}
		// User and password come off before the port is sought, so the ":" in "u:p@h" is not taken
		// for a port separator.
		if (char* host = cut_at(authority, '@')) {
			u->user = authority;
			u->password = cut_at(authority, ':');
			u->host = host;
		} else {
			u->host = authority;
		}
		// The last ":" starts the port unless the host is a bracketed literal.
		size_t hlen = strlen(u->host);
		// "[::1]" ends in "]" and stays whole, while "[::1]:69" ends in a digit and splits at its
		// last ":" into "[::1]" and "69".
		if (!hlen || u->host[hlen - 1] != ']') {
			char* colon = strrchr(const_cast<char*>(u->host), ':');
			if (colon) {
				*colon = '\0';
				u->port = colon + 1;
			}
		}
	} else {
		u->epath = rest;
	}

	if (u->epath) {
		// The path needs its own copy because decoding in place would destroy the encoded form.
		strcpy(path_copy, u->epath);
		u->path = path_copy;
	}

decode:
	// Decoding waits until the splitting is done, so an escaped delimiter such as "%2F" or "%40"
	// stays data within its field.
	for (unsigned int field = URI_SCHEME; field <= URI_PATH; field++) {
		if (field_ref(u, field))
			uri_decode_inplace(const_cast<char*>(field_ref(u, field)));
	}
	return u;
}

// Copies each string that is present into one new block, so the source may borrow its pointers and
// go away afterwards. The parameter list is shared by reference. Both loops must visit the same
// fields, or the block would be too small.
uri* uri_copy(const uri* src) {
	size_t total = sizeof(uri);
	for (unsigned int field = 0; field < URI_FIELDS; field++) {
		if (const char* s = uri_field_get(src, field))
			total += strlen(s) + 1;
	}
	uri* u = static_cast<uri*>(malloc_zeroed(total));
	if (!u)
		return nullptr;
	u->refcnt.free = uri_free;
	char* out = reinterpret_cast<char*>(u + 1);
	for (unsigned int field = 0; field < URI_FIELDS; field++) {
		const char* s = uri_field_get(src, field);
		if (!s)
			continue;
		size_t len = strlen(s) + 1;
		memcpy(out, s, len);
		field_ref(u, field) = out;
		out += len;
	}
	u->params = ref_get(src->params);
	return u;
}

unsigned int uri_port_or_default(const uri* u, unsigned int default_port) {
	if (!u || !u->port)
		return default_port;
	// Base 0 lets the text choose: "69" and "0x45" both give 69, but "010" gives 8.
	return static_cast<unsigned int>(strtoul(u->port, nullptr, 0));
}

size_t uri_encode(unsigned int field, const void* bytes, size_t count, char* buffer, size_t length) {
	static constexpr char digits[] = "0123456789ABCDEF";
	const uint8_t* in = static_cast<const uint8_t*>(bytes);
	text_sink sink{ buffer, length, 0 };
	for (size_t i = 0; i < count; i++) {
		if (needs_escape(field, in[i])) {
			sink.put('%');
			sink.put(digits[in[i] >> 4]);
			sink.put(digits[in[i] & 0xf]);
		} else {
			sink.put(static_cast<char>(in[i]));
		}
	}
	return sink.finish();
}

size_t uri_encode_field(unsigned int field, const char* string, char* buffer, size_t length) {
	return uri_encode(field, string, strlen(string), buffer, length);
}

// Returns the full decoded length even when the buffer is shorter, and adds no terminator;
// uri_decode_inplace adds its own.
size_t uri_decode(const char* text, void* buffer, size_t length) {
	uint8_t* out = static_cast<uint8_t*>(buffer);
	size_t used = 0;
	while (*text) {
		uint8_t c = static_cast<uint8_t>(*text++);
		if (c == '%') {
			// At most two characters, read as strtoul reads them, but only
			// when a hexadecimal digit ends what it took.
			char digits[3] = { 0, 0, 0 };
			for (unsigned int i = 0; i < 2 && text[i]; i++)
				digits[i] = text[i];
			char* end;
			uint64_t value = strtoul(digits, &end, 16);
			size_t taken = static_cast<size_t>(end - digits);
			// "%4z" takes one digit and gives byte 4. "%zz" takes nothing, so the "%" stays
			// literal. The digit test rejects a lone sign, which strtoul steps over without
			// reading a number.
			if (taken && is_hex_digit(end[-1])) {
				c = static_cast<uint8_t>(value);
				text += taken;
			}
		}
		if (used < length)
			out[used] = c;
		used++;
	}
	return used;
}

void uri_decode_inplace(char* string) {
	// Decoding never lengthens, and each byte is written at or before the
	// position it is read from.
	size_t len = uri_decode(string, string, strlen(string));
	string[len] = '\0';
}

size_t uri_format(const uri* u, char* buffer, size_t length) {
	text_sink sink{ buffer, length, 0 };
	if (!u)
		return sink.finish();
	if (u->scheme) {
		sink.encoded(URI_SCHEME, u->scheme);
		sink.put(':');
		if (u->host)
			sink.puts("//");
	}
	if (u->opaque)
		sink.encoded(URI_OPAQUE, u->opaque);
	if (u->user)
		sink.encoded(URI_USER, u->user);
	if (u->password) {
		sink.put(':');
		sink.encoded(URI_PASSWORD, u->password);
	}
	if (u->host) {
		if (u->user)
			sink.put('@');
		sink.encoded(URI_HOST, u->host);
	}
	if (u->port) {
		sink.put(':');
		sink.encoded(URI_PORT, u->port);
	}
	// The decoded path is used only when no encoded one exists; otherwise the path would appear
	// twice.
	if (u->path && !u->epath)
		sink.encoded(URI_PATH, u->path);
	if (u->epath)
		sink.encoded(URI_EPATH, u->epath);
	if (u->equery) {
		sink.put('?');
		sink.encoded(URI_EQUERY, u->equery);
	}
	if (u->efragment) {
		sink.put('#');
		sink.encoded(URI_EFRAGMENT, u->efragment);
	}
	return sink.finish();
}

char* uri_format_alloc(const uri* u) {
	// The first pass only measures, with no buffer; the second fills exactly that length plus the
	// terminator.
	size_t len = uri_format(u, nullptr, 0);
	char* text = static_cast<char*>(malloc(len + 1));
	if (text)
		uri_format(u, text, len + 1);
	return text;
}

// Drops the last component of the base path, then applies the leading "./" and "../" steps:
// "/a/b/c" with "../d" gives "/a/d". Dot segments further inside the relative path stay as they
// are.
char* uri_resolve_path(const char* base_path, const char* relative_path) {
	if (relative_path[0] == '/')
		return strdup(relative_path);

	char* base = strdup(base_path);
	if (!base)
		return nullptr;
	char* dir = dirname(base);
	const char* rel = relative_path;
	for (;;) {
		if (rel[0] == '.' && rel[1] == '/') {
			rel += 2;
		} else if (rel[0] == '.' && !rel[1]) {
			rel += 1;
		} else if (rel[0] == '.' && rel[1] == '.' && (rel[2] == '/' || !rel[2])) {
			rel += rel[2] ? 3 : 2;
			dir = dirname(dir);
		} else {
			break;
		}
	}
	size_t dlen = strlen(dir);
	char* result = nullptr;
	// dir may point into base, so base is freed only after this. The separator is left out when
	// dir already ends in "/", as the root does.
	if (asprintf(&result, "%s%s%s", dir, (dlen && dir[dlen - 1] == '/') ? "" : "/", rel) < 0)
		result = nullptr;
	free(base);
	return result;
}

uri* uri_resolve(const uri* base, uri* relative) {
	if (!relative)
		return nullptr;
	if (!base || relative->scheme)
		return uri_get(relative);

	// A shallow copy whose strings and parameters still belong to base, so it is never released
	// itself.
	uri tmp = *base;
	char* new_epath = nullptr;
	char* new_path = nullptr;
	// The first part that relative has replaces that part and all later ones, even with nothing. A
	// new path drops the base's query and fragment, while a lone fragment keeps the base's path
	// and query.
	if (relative->epath) {
		new_epath = uri_resolve_path(base->epath ? base->epath : "/", relative->epath);
		if (!new_epath)
			return nullptr;
		new_path = strdup(new_epath);
		if (!new_path) {
			free(new_epath);
			return nullptr;
		}
		uri_decode_inplace(new_path);
		tmp.epath = new_epath;
		tmp.path = new_path;
		tmp.equery = relative->equery;
		tmp.efragment = relative->efragment;
		tmp.params = relative->params;
	} else if (relative->equery) {
		tmp.equery = relative->equery;
		tmp.efragment = relative->efragment;
		tmp.params = relative->params;
	} else if (relative->efragment) {
		tmp.efragment = relative->efragment;
		tmp.params = relative->params;
	} else if (relative->params) {
		tmp.params = relative->params;
	}
	// Copy before freeing, since tmp still points to both path strings.
	uri* result = uri_copy(&tmp);
	free(new_path);
	free(new_epath);
	return result;
}

uri* uri_build_tftp(const socket_address* server, const char* filename) {
	if (!filename || !*filename)
		return nullptr;

	// A name that is itself an absolute hierarchical URI is taken as it is.
	uri* given = uri_parse(filename);
	if (!given)
		return nullptr;
	// A name such as "c:file" parses as opaque and is therefore treated as a plain file name.
	if (given->scheme && !given->opaque)
		return given;
	uri_put(given);

	const char* address = socket_address_format(server);
	if (!address)
		return nullptr;
	// Swaps the two bytes of the stored port: 0x4500 becomes 0x0045, which is 69. A port of 0 is
	// left out of the URI below.
	uint16_t port = static_cast<uint16_t>((server->port >> 8) | (server->port << 8));
	char port_text[8];
	snprintf(port_text, sizeof(port_text), "%d", port);
	char* path = nullptr;
	if (asprintf(&path, "/%s", filename) < 0)
		return nullptr;

	uri tmp{};
	tmp.scheme = "tftp";
	tmp.host = address;
	tmp.port = port ? port_text : nullptr;
	tmp.path = path;
	tmp.epath = path;
	// The copy takes over the text of port_text and path, which do not outlive this function.
	uri* result = uri_copy(&tmp);
	free(path);
	return result;
}

void cwuri_set(uri* u) {
	// Resolve before releasing the old value, which serves as the base. A null argument or a
	// failed resolution leaves no working URI.
	uri* resolved = u ? uri_resolve(cwuri, u) : nullptr;
	uri_put(cwuri);
	cwuri = resolved;
}

} // namespace nimb

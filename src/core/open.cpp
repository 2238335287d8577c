// URI and socket openers.
#include "core/open.h"

#include "core/errno.h"
#include "core/uri.h"
#include "core/xfer.h"

namespace nimb {

FILE_NUMBER(FILENO_open);

TABLE_DEFINE(uri_openers);
TABLE_DEFINE(socket_openers);

namespace {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Both texts must end together: "HTTP" equals "http", but "http" against "https" stops at the end
// of the shorter one and differs.
bool scheme_equal(const char* a, const char* b) {
	for (; *a && *b; a++, b++) {
		if (ascii_lower(*a) != ascii_lower(*b))
			return false;
	}
	return *a == *b;
}

} // namespace

const uri_opener* uri_opener_find(const char* scheme) {
	// A URI that is still relative after resolving may have no scheme, which then counts as
	// unknown.
	if (!scheme)
		return nullptr;
	for_each_table_entry(opener, uri_openers) {
		if (scheme_equal(opener->scheme, scheme))
			return opener;
	}
	return nullptr;
}

int transfer_open_uri(object_interface* intf, uri* u) {
	uri* resolved = uri_resolve(cwuri, u);
	if (!resolved)
		return ERR(ENOMEM);
	const uri_opener* opener = uri_opener_find(resolved->scheme);
	int rc = opener ? opener->open(intf, resolved) : ERR(ENOTSUP);
	// This drops only the reference from uri_resolve; the caller keeps its own on u, and an opener
	// that needs the URI later must have taken another.
	uri_put(resolved);
	return rc;
}

int transfer_open_uri_string(object_interface* intf, const char* text) {
	uri* u = uri_parse(text);
	// A failed parse is reported as lack of memory.
	if (!u)
		return ERR(ENOMEM);
	int rc = transfer_open_uri(intf, u);
	uri_put(u);
	return rc;
}

int transfer_open_socket(object_interface* intf, uint32_t semantics, socket_address* peer,
			 socket_address* local) {
	// The first entry with these semantics decides; its failure is returned without trying later
	// ones.
	for_each_table_entry(opener, socket_openers) {
		if (opener->semantics == semantics)
			return opener->open(intf, peer, local);
	}
	return ERR(ENOTSUP);
}

// The kind alone tells which arguments are read, so a caller must pass exactly the types listed
// for it.
int transfer_open_va(object_interface* intf, int kind, va_list args) {
	switch (kind) {
	case LOCATION_URI:
		return transfer_open_uri(intf, va_arg(args, uri*));
	case LOCATION_URI_STRING:
		return transfer_open_uri_string(intf, va_arg(args, const char*));
	case LOCATION_SOCKET: {
		// The arguments are read in separate statements because the order in which a call
		// evaluates its arguments is not fixed.
		uint32_t semantics = va_arg(args, unsigned int);
		socket_address* peer = va_arg(args, socket_address*);
		socket_address* local = va_arg(args, socket_address*);
		return transfer_open_socket(intf, semantics, peer, local);
	}
	default:
		return ERR(ENOTSUP);
	}
}

int transfer_open(object_interface* intf, int kind, ...) {
	va_list args;
	va_start(args, kind);
	int rc = transfer_open_va(intf, kind, args);
	va_end(args);
	return rc;
}

// The restart comes first so that intf has let go of its old peer before the opener plugs in a new
// one.
int transfer_reopen_va(object_interface* intf, int kind, va_list args) {
	interface_restart(intf, 0);
	return transfer_open_va(intf, kind, args);
}

} // namespace nimb

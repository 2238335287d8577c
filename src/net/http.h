// HTTP/1.1 client: the "http" URI opener.  GET (or HEAD) over a stream
// connection, identity and chunked bodies, redirects, Retry-After and
// keep-alive.
#pragma once

#include "core/interface.h"
#include "core/iobuf.h"
#include "core/linebuf.h"
#include "core/process.h"
#include "core/refcount.h"
#include "core/retry.h"
#include "core/table.h"

namespace nimb {

struct uri;
struct http_transaction;

struct http_method {
	const char* name;
};
extern const http_method http_get;
extern const http_method http_head;
extern const http_method http_post;

struct http_state {
	int (*tx)(http_transaction* http);
	int (*rx)(http_transaction* http, io_buffer** iobuf);
	void (*close)(http_transaction* http, int rc);
};

enum : uint32_t {
	HTTP_RESPONSE_KEEPALIVE = 0x01,
	HTTP_RESPONSE_CONTENT_LEN = 0x02,
	HTTP_RESPONSE_RETRY = 0x04,
	HTTP_RESPONSE_CONTENT_RANGE = 0x08,
};

// Longest header block and chunk-size or trailer line held: a peer that
// never ends a line cannot fill the heap.
inline constexpr size_t HTTP_MAX_HEADER_BYTES = 16384;
inline constexpr size_t HTTP_MAX_CHUNK_LINE = 1024;
// Disk reads over HTTP count in blocks of this size.
inline constexpr size_t HTTP_BLOCK_SIZE = 512;
// Retry-After value used when the header is not a plain number.
inline constexpr unsigned int HTTP_RETRY_AFTER_DEFAULT = 5;

struct http_request_range {
	uint64_t start;
	size_t len; // 0: none
};

struct http_request_content {
	const char* type;
	const void* data;
	size_t len;
};

struct http_auth_scheme;

// A challenge's Digest parameters, pointers into the header text.
struct http_digest_challenge {
	const char* realm;
	const char* qop;
	const char* algorithm;
	const char* nonce;
	const char* opaque;
};

struct http_response {
	linebuf headers;
	unsigned int status;
	int rc;
	const char* location;
	uint64_t content_len;
	// The first and last byte a Content-Range names.
	uint64_t range_first;
	uint64_t range_last;
	const struct http_transfer_encoding* transfer;
	unsigned int retry_after;
	uint32_t flags;
	// The first supported challenge, or none.
	const http_auth_scheme* auth;
	http_digest_challenge digest;
};

// The credentials sent, once a challenge has been answered.
struct http_request_auth {
	const http_auth_scheme* scheme;
	const char* username;
	const char* password;
	// Digest: the challenge's texts, copied (they outlive its headers).
	char* copies;
	const char* realm;
	const char* nonce;
	const char* opaque;
	const char* qop;       // none without qop
	const char* algorithm; // with qop only
	char cnonce[9];
	char response[33];
};

struct http_auth_scheme {
	const char* name;
	// Gets the challenge's text after the scheme name.
	int (*parse)(http_transaction* http, char* params);
	int (*authenticate)(http_transaction* http);
	// Measure then fill; the length or an error.
	int (*format)(http_transaction* http, char* buf, size_t len);
};

struct http_transaction {
	refcount refcnt;
	// To the consumer.
	object_interface data;
	// Body data after decoding, before the consumer.
	object_interface content;
	// Where body decoders deliver; plugged to content.
	object_interface transfer;
	// The stream connection.
	object_interface conn;
	process proc;
	retry_timer timer;

	uri* u;
	const http_method* method;
	const char* request_uri;
	const char* host;
	http_request_range range;
	http_request_content req_content;
	http_request_auth auth;
	// Retries after Retry-After so far; a server that is never ready is
	// given up on.
	unsigned int retries;

	http_response response;
	linebuf chunk_lines;
	uint64_t position;
	uint64_t remaining;
	// A chunk's data has ended and the line end after it is due.
	bool chunk_end_due;
	const http_state* state;
};

// 0 or an error; range and content may be none.
int http_open(object_interface* xfer, const http_method* method, uri* u, const http_request_range* range,
	      const http_request_content* content);
int http_open_uri(object_interface* xfer, uri* u);
struct parameters;
// The form text of a parameter set: name=value pairs joined by "&", each
// field encoded; measure-then-fill, the full length returned.
size_t http_form_params(const parameters* params, char* buf, size_t len);

// Retries after Retry-After per transaction, and the longest wait taken.
inline constexpr unsigned int HTTP_MAX_RETRIES = 5;
inline constexpr unsigned int HTTP_RETRY_AFTER_MAX = 60;

// A connection to the URI's server, idle from the pool or fresh.
int http_connect(object_interface* conn, uri* u);
// How a fresh connection's stream socket is opened; tests put a scripted
// peer here.
extern int (*http_socket_opener)(object_interface* socket, const char* host, unsigned int port);
// How long a kept-alive connection waits in the pool.
inline constexpr uint64_t HTTP_CONNECTION_IDLE_TICKS = 10240;
// Connections idle in the pool.
size_t http_connections_idle();

// Splits the next token off *text in place (a name=value pair when value
// is not none; quotes removed); none at the end of the text.
char* http_token(char** text, char** value);

// The authentication schemes, in the order they are recognised.
TABLE_DECLARE(http_auth_scheme, http_auth_schemes);
#define HTTP_AUTH_KEY_BASIC 01
#define HTTP_AUTH_KEY_DIGEST 02
int http_parse_www_authenticate(http_transaction* http, char* line);
int http_format_authorization(http_transaction* http, char* buf, size_t len);

} // namespace nimb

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
};

// Longest header block and chunk-size or trailer line held: a peer that
// never ends a line cannot fill the heap.
inline constexpr size_t HTTP_MAX_HEADER_BYTES = 16384;
inline constexpr size_t HTTP_MAX_CHUNK_LINE = 1024;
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

struct http_response {
	linebuf headers;
	unsigned int status;
	int rc;
	const char* location;
	uint64_t content_len;
	const struct http_transfer_encoding* transfer;
	unsigned int retry_after;
	uint32_t flags;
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

	http_response response;
	linebuf chunk_lines;
	uint64_t position;
	uint64_t remaining;
	const http_state* state;
};

// 0 or an error; range and content may be none.
int http_open(object_interface* xfer, const http_method* method, uri* u, const http_request_range* range,
	      const http_request_content* content);
int http_open_uri(object_interface* xfer, uri* u);

// How a transaction gets its connection; the tests put a scripted peer here.
extern int (*http_connector)(object_interface* conn, uri* u);
int http_connect(object_interface* conn, uri* u);
// A finished connection that may be reused.
void http_recycle(object_interface* conn);

} // namespace nimb

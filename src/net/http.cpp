/*
 * Carries out HTTP requests, each as one transaction object that lives from the opening of a URI
 * until its interfaces are closed. The current http_state decides what may be sent and which
 * parser gets the arriving bytes: request, headers, an identity or chunked body, and trailers for
 * the chunked one. Body data goes from the connection through the transfer and content interfaces
 * to the reader on data. http_transfer_complete then judges the response and finishes, redirects,
 * retries or fails. Disk reads and form posts go through the same http_open.
 */
#include "core/features.h"
#include "net/http.h"

#include <limits.h>

#include "core/builtin_settings.h"
#include "core/device_path.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "core/open.h"
#include "core/parameters.h"
#include "core/string.h"
#include "core/table.h"
#include "core/base16.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/blockdev.h"
#include "net/blocktrans.h"
#include "net/pool.h"

namespace nimb {

FILE_NUMBER(FILENO_http);

FEATURE("HTTP", FEATURE_KEY_HTTP, DHCP_FEATURE_KEY_HTTP, DHCP_OWN_FEATURE_HTTP);

const http_method http_get = { "GET" };
const http_method http_head = { "HEAD" };
const http_method http_post = { "POST" };

// Ties an encoding's name to the state that parses its body. The init function runs once the
// headers are parsed and that state is set.
struct http_transfer_encoding {
	const char* name;
	int (*init)(http_transaction* http);
	const http_state* state;
};

namespace {

// Which check failed, in the error's uniq field.
enum : uint32_t {
	// Values repeat because they only need to differ among checks that share an error number: 2
	// means a bad header with EINVAL but a wrong body length with EIO.
	UNIQ_STATUS = 1,
	UNIQ_HEADER = 2,
	UNIQ_CONTENT_LEN = 3,
	UNIQ_CHUNK = 4,
	UNIQ_BODY_LEN = 2,
	UNIQ_ENCODING = 2,
	UNIQ_4XX = 4,
	UNIQ_5XX = 5,
	UNIQ_OTHER = 1,
	UNIQ_RX_STATE = 1,
	UNIQ_HEADER_SIZE = 6,
	UNIQ_NOT_PARTIAL = 3,
	UNIQ_REDIRECT = 2,
};

void http_close(http_transaction* http, int rc);
void http_step(http_transaction* http);

// Runs when the last reference goes. The request URI, host, content type and request body lie
// behind the structure in the same allocation, so they need no free of their own.
void http_free(refcount* refcnt) {
	auto* http = container_of(refcnt, http_transaction, refcnt);
	uri_put(http->u);
	linebuf_clear(&http->response.headers);
	linebuf_clear(&http->chunk_lines);
	free(http->auth.copies);
	free(http);
}

// The process and the timer are stopped before the interfaces are shut, so that neither a pending
// send nor a pending retry can start on a transaction that is closing.
void http_close(http_transaction* http, int rc) {
	process_unschedule(&http->proc);
	retry_timer_stop(&http->timer);
	interface_shutdown_many(rc, &http->conn, &http->transfer, &http->content, &http->data, nullptr);
}

// For states in which the response is still incomplete: even an orderly close, with rc 0, comes
// too early and is turned into EPIPE.
void http_close_error(http_transaction* http, int rc) { http_close(http, rc ? rc : ERR(EPIPE)); }

// Decimal or hexadecimal digits only, nothing after them, no overflow.
bool http_parse_number(const char* text, unsigned int base, uint64_t* out) {
	uint64_t value = 0;
	if (!*text)
		return false;
	for (; *text; text++) {
		int digit = hex_digit_value(*text);
		if (digit < 0 || static_cast<unsigned int>(digit) >= base)
			return false;
		// Tests before multiplying, so the value cannot wrap. In base 10, 1844674407370955161 may
		// still take a 5, which gives UINT64_MAX, but a 6 is refused.
		if (value > (UINT64_MAX - static_cast<unsigned int>(digit)) / base)
			return false;
		value = value * base + static_cast<unsigned int>(digit);
	}
	*out = value;
	return true;
}

} // namespace

// Cuts the next token out of the text in place and moves *text past it; returns none at the end.
// With value given, the token is also split at its first "=": from realm="a b", nonce=x the first
// call yields realm and a b, the second nonce and x. Without value, "=" and quotes are ordinary
// characters, so a quoted space would end the token.
char* http_token(char** text, char** value) {
	char* p = *text;
	if (value)
		*value = nullptr;
	while (*p == ' ' || *p == ',')
		p++;
	if (!*p) {
		*text = p;
		return nullptr;
	}
	char* token = p;
	while (*p && *p != ' ' && *p != ',') {
		if (value && !*value && *p == '=') {
			*p++ = '\0';
			*value = p;
			// Inside quotes, spaces and commas belong to the value. A missing closing quote lets
			// the value run to the end of the text.
			if (*p == '"' || *p == '\'') {
				char quote = *p++;
				*value = p;
				while (*p && *p != quote)
					p++;
				if (*p)
					*p++ = '\0';
				break;
			}
			continue;
		}
		p++;
	}
	if (*p)
		*p++ = '\0';
	*text = p;
	return token;
}

namespace {

// ---- bodies ----

int http_init_identity(http_transaction* http);
int http_init_chunked(http_transaction* http);
void http_transfer_complete(http_transaction* http);

int http_rx_headers(http_transaction* http, io_buffer** iobuf);
int http_rx_identity(http_transaction* http, io_buffer** iobuf);
int http_rx_chunk(http_transaction* http, io_buffer** iobuf);
int http_rx_trailers(http_transaction* http, io_buffer** iobuf);
int http_tx_request(http_transaction* http);
void http_close_identity(http_transaction* http, int rc);

// Each state lists its send, receive and close functions. Without a send function http_step does
// nothing; without a receive function arriving data fails with EPROTO in http_conn_deliver.
const http_state http_request_state = { http_tx_request, nullptr, http_close_error };
const http_state http_headers_state = { nullptr, http_rx_headers, http_close_error };
const http_state http_identity_state = { nullptr, http_rx_identity, http_close_identity };
const http_state http_chunked_state = { nullptr, http_rx_chunk, http_close_error };
const http_state http_trailers_state = { nullptr, http_rx_trailers, http_close_error };

const http_transfer_encoding http_transfer_encodings[] = {
	{ "chunked", http_init_chunked, &http_chunked_state },
};
// Kept out of the table above, so it is chosen only when the response has no Transfer-Encoding
// header.
const http_transfer_encoding http_identity_encoding = { "identity", http_init_identity, &http_identity_state };

// With a stated length of zero no data will arrive to trigger completion in http_rx_identity, so
// the transfer is completed here.
int http_init_identity(http_transaction* http) {
	if ((http->response.flags & HTTP_RESPONSE_CONTENT_LEN) && http->response.content_len == 0)
		http_transfer_complete(http);
	return 0;
}

// The line buffer and counters may still hold the leftovers of an earlier attempt by this
// transaction.
int http_init_chunked(http_transaction* http) {
	http->remaining = 0;
	http->chunk_end_due = false;
	linebuf_clear(&http->chunk_lines);
	return 0;
}

int http_rx_identity(http_transaction* http, io_buffer** iobuf) {
	size_t len = io_buffer_length(*iobuf);
	if (http->response.flags & HTTP_RESPONSE_CONTENT_LEN) {
		// position never exceeds content_len here, so the subtraction cannot wrap. Bytes beyond
		// the stated length are an error and none of that buffer is delivered.
		if (len > http->response.content_len - http->position) {
			io_buffer_free(*iobuf);
			*iobuf = nullptr;
			return ERR(EIO, UNIQ_BODY_LEN);
		}
	}
	http->position += len;
	io_buffer* buf = *iobuf;
	*iobuf = nullptr;
	// The caller's pointer was cleared first because delivery hands the buffer on;
	// http_conn_deliver would otherwise free it a second time.
	int rc = transfer_deliver_buffer(&http->transfer, buf);
	if (rc != 0)
		return rc;
	if ((http->response.flags & HTTP_RESPONSE_CONTENT_LEN) && http->position == http->response.content_len)
		http_transfer_complete(http);
	return 0;
}

void http_close_identity(http_transaction* http, int rc) {
	if (rc != 0) {
		http_close(http, rc);
		return;
	}
	// Had the stated length been reached, http_rx_identity would have completed the transfer and
	// left this state. A close here therefore means a body cut short.
	if (http->response.flags & HTTP_RESPONSE_CONTENT_LEN) {
		http_close(http, ERR(EIO, UNIQ_BODY_LEN));
		return;
	}
	// The end of the connection is the end of the body; nothing to pool.
	http->response.flags &= ~HTTP_RESPONSE_KEEPALIVE;
	http_transfer_complete(http);
}

// Takes one line into buf, bounded; *line is set once it is complete.
int http_collect_line(linebuf* buf, size_t limit, io_buffer* iobuf, char** line) {
	*line = nullptr;
	// Only the bytes that the line buffer took are pulled, so the rest of the network buffer stays
	// for the next call, perhaps in another state. The limit applies to everything collected in
	// buf, which for the headers is the whole block.
	size_t len = io_buffer_length(iobuf);
	int taken = linebuf_append(buf, iobuf->data, len);
	if (taken < 0)
		return taken;
	io_buffer_pull(iobuf, static_cast<size_t>(taken));
	if (buf->length > limit)
		return ERR(EINVAL, UNIQ_HEADER_SIZE);
	*line = linebuf_get_line(buf);
	return 0;
}

// Reads what stands between two runs of chunk data. For "5", "hello", "0" and an empty line, each
// ended by CRLF: the 5 sets remaining, the line end after hello is taken as the one due, and the 0
// moves on to the trailers.
int http_rx_chunk_line(http_transaction* http, io_buffer* iobuf) {
	char* line;
	int rc = http_collect_line(&http->chunk_lines, HTTP_MAX_CHUNK_LINE, iobuf, &line);
	if (rc != 0 || !line)
		return rc;
	// After a chunk's data comes its line end and nothing else; then a
	// size line, never empty.
	bool end_due = http->chunk_end_due;
	http->chunk_end_due = false;
	if (end_due || !line[0]) {
		// Noted before the clear, since line points into the buffer being cleared.
		bool empty = !line[0];
		linebuf_clear(&http->chunk_lines);
		return end_due && empty ? 0 : ERR(EINVAL, UNIQ_CHUNK);
	}
	uint64_t size;
	bool ok = http_parse_number(line, 16, &size);
	linebuf_clear(&http->chunk_lines);
	// The second test keeps position + size, used in the seek below, from wrapping. The size line
	// must be hexadecimal digits and nothing else.
	if (!ok || size > UINT64_MAX - http->position)
		return ERR(EINVAL, UNIQ_CHUNK);
	if (size == 0) {
		http->state = &http_trailers_state;
		return 0;
	}
	// Seeking to the chunk's end and back lets the receiver learn how much is coming before any of
	// it is delivered.
	rc = transfer_seek(&http->transfer, http->position + size);
	if (rc == 0)
		rc = transfer_seek(&http->transfer, http->position);
	if (rc != 0)
		return rc;
	http->remaining = size;
	return 0;
}

// Delivers at most the rest of the current chunk per call; http_conn_deliver calls again while
// bytes are left. The caller's pointer is cleared only when the whole buffer is passed on.
int http_rx_chunk(http_transaction* http, io_buffer** iobuf) {
	if (http->remaining == 0)
		return http_rx_chunk_line(http, *iobuf);
	size_t len = io_buffer_length(*iobuf);
	bool end_taken = false;
	// The common case of a buffer ending with the chunk's own CRLF: with 100 bytes remaining and
	// 102 in the buffer, the last two are trimmed and the rest is passed on without a copy.
	if (len == http->remaining + 2 && memcmp(iob_byte((*iobuf)->data) + http->remaining, "\r\n", 2) == 0) {
		io_buffer_unput(*iobuf, 2);
		len -= 2;
		end_taken = true;
	}
	io_buffer* out;
	if (len <= http->remaining) {
		out = *iobuf;
		*iobuf = nullptr;
	} else {
		// The buffer reaches past the chunk, so the chunk's part is copied out and the remainder
		// stays in place for the next size line.
		size_t part = static_cast<size_t>(http->remaining);
		out = transfer_alloc_buffer(&http->transfer, part);
		if (!out)
			return ERR(ENOMEM);
		memcpy(io_buffer_put(out, part), (*iobuf)->data, part);
		io_buffer_pull(*iobuf, part);
		len = part;
	}
	http->position += len;
	http->remaining -= len;
	// Tells http_rx_chunk_line to expect the bare line end after the data, unless it was trimmed
	// off above.
	http->chunk_end_due = !http->remaining && !end_taken;
	return transfer_deliver_buffer(&http->transfer, out);
}

// Trailer lines are read and thrown away. The empty line completes the transfer, and only then may
// the connection go back to the pool, with nothing of this response left on it.
int http_rx_trailers(http_transaction* http, io_buffer** iobuf) {
	char* line;
	int rc = http_collect_line(&http->chunk_lines, HTTP_MAX_CHUNK_LINE, *iobuf, &line);
	if (rc != 0 || !line)
		return rc;
	bool end = !line[0];
	linebuf_clear(&http->chunk_lines);
	if (end)
		http_transfer_complete(http);
	return 0;
}

// ---- response headers ----

struct http_response_header {
	const char* name;
	int (*parse)(http_transaction* http, char* line);
};

// Points into the header block, not at a copy. It stays usable until http_tx_request clears that
// block for the next attempt.
int http_parse_location(http_transaction* http, char* line) {
	http->response.location = line;
	return 0;
}

// A value that is not a plain number, such as the date form HTTP also permits, gets the default
// delay.
int http_parse_retry_after(http_transaction* http, char* line) {
	uint64_t seconds;
	if (!http_parse_number(line, 10, &seconds))
		seconds = HTTP_RETRY_AFTER_DEFAULT;
	// A server cannot park the download for a day.
	if (seconds > HTTP_RETRY_AFTER_MAX)
		seconds = HTTP_RETRY_AFTER_MAX;
	http->response.retry_after = static_cast<unsigned int>(seconds);
	http->response.flags |= HTTP_RESPONSE_RETRY;
	return 0;
}

int http_parse_content_length(http_transaction* http, char* line) {
	uint64_t len;
	if (!http_parse_number(line, 10, &len))
		return ERR(EINVAL, UNIQ_CONTENT_LEN);
	// Two lengths that differ: which one frames the body is anyone's
	// guess, and the next response on the connection with it.
	if ((http->response.flags & HTTP_RESPONSE_CONTENT_LEN) && http->response.content_len != len)
		return ERR(EINVAL, UNIQ_CONTENT_LEN);
	http->response.content_len = len;
	http->response.flags |= HTTP_RESPONSE_CONTENT_LEN;
	return 0;
}

// "bytes FIRST-LAST/LENGTH" (the length may be "*"); anything else names
// no range, which a ranged read then refuses.
int http_parse_content_range(http_transaction* http, char* line) {
	if (strncasecmp(line, "bytes ", 6) != 0)
		return 0;
	char* first = line + 6;
	char* dash = strchr(first, '-');
	char* slash = dash ? strchr(dash, '/') : nullptr;
	if (!slash)
		return 0;
	*dash = '\0';
	*slash = '\0';
	uint64_t length;
	// The zeros written above split the value into three strings: "bytes 0-511/4096" gives 0, 511
	// and 4096. The total length is checked for form only. The flag is set last, so a half-parsed
	// range never counts as one.
	if (!http_parse_number(first, 10, &http->response.range_first) ||
	    !http_parse_number(dash + 1, 10, &http->response.range_last) ||
	    http->response.range_last < http->response.range_first ||
	    (strcmp(slash + 1, "*") != 0 && !http_parse_number(slash + 1, 10, &length)))
		return 0;
	http->response.flags |= HTTP_RESPONSE_CONTENT_RANGE;
	return 0;
}

// Overrides the default that http_parse_status derived from the protocol version, which is why the
// status line has to be parsed first.
int http_parse_connection(http_transaction* http, char* line) {
	while (char* token = http_token(&line, nullptr)) {
		if (strcasecmp(token, "keep-alive") == 0)
			http->response.flags |= HTTP_RESPONSE_KEEPALIVE;
		if (strcasecmp(token, "close") == 0)
			http->response.flags &= ~HTTP_RESPONSE_KEEPALIVE;
	}
	return 0;
}

// Compares the whole value, so a list such as "gzip, chunked" is refused instead of being read as
// one of its parts.
int http_parse_transfer_encoding(http_transaction* http, char* line) {
	for (const auto& encoding : http_transfer_encodings) {
		if (strcasecmp(line, encoding.name) == 0) {
			http->response.transfer = &encoding;
			return 0;
		}
	}
	return ERR(ENOTSUP, UNIQ_ENCODING);
}

// No content encoding is built in: the raw body is delivered.
int http_parse_content_encoding(http_transaction*, char*) { return 0; }

const http_response_header http_response_headers[] = {
	{ "Retry-After", http_parse_retry_after },
	{ "Content-Encoding", http_parse_content_encoding },
	{ "Content-Length", http_parse_content_length },
	{ "Content-Range", http_parse_content_range },
	{ "Connection", http_parse_connection },
	{ "Transfer-Encoding", http_parse_transfer_encoding },
	{ "Location", http_parse_location },
	{ "WWW-Authenticate", http_parse_www_authenticate },
};

// Each status outside 200 to 299 becomes an error, redirects included. That error makes
// http_content_deliver drop the body and sends http_transfer_complete on to its redirect and retry
// checks.
int http_status_error(unsigned int status) {
	if (status >= 200 && status < 300)
		return 0;
	if (status >= 300 && status < 400)
		return ERR(EXDEV);
	if (status == 401)
		return ERR(EACCES, 1);
	if (status == 403)
		return ERR(EPERM, 1);
	if (status == 404)
		return ERR(ENOENT, 1);
	if (status >= 400 && status < 500)
		return ERR(EIO, UNIQ_4XX);
	if (status >= 500 && status < 600)
		return ERR(EIO, UNIQ_5XX);
	return ERR(EIO, UNIQ_OTHER);
}

// The statuses that send the client to the Location given; on any other a
// Location is no instruction.
bool http_redirect_status(unsigned int status) {
	return (status >= 300 && status <= 303) || status == 307 || status == 308;
}

int http_parse_status(http_transaction* http, char* line) {
	char* version = http_token(&line, nullptr);
	if (!version || strncmp(version, "HTTP/", 5) != 0)
		return ERR(EINVAL, UNIQ_STATUS);
	version += 5;
	// Versions 0.x and 1.0 close the connection by default, while later ones keep it open.
	if (!(version[0] == '0' || strncmp(version, "1.0", 3) == 0))
		http->response.flags |= HTTP_RESPONSE_KEEPALIVE;
	uint64_t status = 0;
	unsigned int digits = 0;
	// The limit of four digits keeps the number small whatever the server sends. A space must
	// follow the digits.
	while (*line >= '0' && *line <= '9' && digits < 4) {
		status = status * 10 + static_cast<unsigned int>(*line++ - '0');
		digits++;
	}
	if (digits == 0 || *line != ' ')
		return ERR(EINVAL, UNIQ_STATUS);
	http->response.status = static_cast<unsigned int>(status);
	http->response.rc = http_status_error(http->response.status);
	// A server that ignores the range sends the whole file: its bytes
	// are not the blocks asked for.
	if (http->range.len && http->method != &http_head && http->response.rc == 0 && http->response.status != 206)
		http->response.rc = ERR(EIO, UNIQ_NOT_PARTIAL);
	return 0;
}

// Cuts the line at the colon and hands the value to the parser of that name, ignoring case.
// Unknown headers are accepted and skipped; a line without a colon fails the response.
int http_parse_header(http_transaction* http, char* line) {
	char* colon = strchr(line, ':');
	if (!colon)
		return ERR(EINVAL, UNIQ_HEADER);
	*colon = '\0';
	char* value = colon + 1;
	while (*value == ' ')
		value++;
	for (const auto& header : http_response_headers) {
		if (strcasecmp(line, header.name) == 0)
			return header.parse(http, value);
	}
	return 0;
}

int http_parse_headers(http_transaction* http) {
	// The block holds the lines one after another, each ended by a zero.
	char* line = http->response.headers.data;
	char* end = line + http->response.headers.length;
	// The parsers cut their line up: the next one is found first.
	char* next = line + strlen(line) + 1;
	// A malformed line fails parsing through rc. A well-formed response that reports an error
	// leaves rc at 0 and records the error in response.rc, to be judged at completion.
	int rc = http_parse_status(http, line);
	for (line = next; rc == 0 && line < end && *line; line = next) {
		next = line + strlen(line) + 1;
		rc = http_parse_header(http, line);
	}
	// A partial answer to a ranged read carries exactly the bytes asked
	// for, or they are not the blocks the reader wants.
	if (rc == 0 && http->range.len && http->method != &http_head && http->response.status == 206 &&
	    (!(http->response.flags & HTTP_RESPONSE_CONTENT_RANGE) || http->response.range_first != http->range.start ||
	     http->response.range_last != http->range.start + http->range.len - 1))
		http->response.rc = ERR(EIO, UNIQ_NOT_PARTIAL);
	return rc;
}

// Collects one line per call and parses nothing until the empty line arrives, so the parsers see a
// complete block and may keep pointers into it.
int http_rx_headers(http_transaction* http, io_buffer** iobuf) {
	char* line;
	int rc = http_collect_line(&http->response.headers, HTTP_MAX_HEADER_BYTES, *iobuf, &line);
	if (rc != 0)
		return rc;
	// The status line is never the empty line that ends the block.
	if (!line || line[0] || line == http->response.headers.data)
		return 0;
	rc = http_parse_headers(http);
	if (rc != 0)
		return rc;
	// Announces the size by seeking to the end and back. This comes before the test for responses
	// without a body, so a HEAD request also tells its reader the size.
	if ((http->response.flags & HTTP_RESPONSE_CONTENT_LEN) && http->response.content_len) {
		rc = transfer_seek(&http->transfer, http->response.content_len);
		if (rc == 0)
			rc = transfer_seek(&http->transfer, 0);
		if (rc != 0)
			return rc;
	}
	// No body follows a HEAD, a 204 or a 304, whatever the headers say.
	if (http->method == &http_head || http->response.status == 204 || http->response.status == 304) {
		http_transfer_complete(http);
		return 0;
	}
	const http_transfer_encoding* encoding =
		http->response.transfer ? http->response.transfer : &http_identity_encoding;
	// Set before init runs: for a length of zero init completes the transfer, which clears the
	// state or starts another attempt, and a later assignment would undo that.
	http->state = encoding->state;
	return encoding->init(http);
}

// ---- completion ----

void http_reopen(http_transaction* http);

void http_retry_expired(retry_timer* timer, int) {
	http_reopen(container_of(timer, http_transaction, timer));
}

// Called once the response has been read to its end. A connection to be kept is offered to the
// pool before the restart detaches it; the restart also changes conn.peer, which ends the loop in
// http_conn_deliver. The response then leads to one of four ends: success, redirect, retry or
// failure.
void http_transfer_complete(http_transaction* http) {
	if (http->response.flags & HTTP_RESPONSE_KEEPALIVE)
		connection_pool_recycle(&http->conn);
	// Not kept: the connection goes.
	interface_restart(&http->conn, 0);
	http->state = nullptr;

	int rc = http->response.rc;
	// A ranged read must fill exactly the range asked for.
	if (rc == 0 && http->range.len && http->method != &http_head && http->position != http->range.len)
		rc = ERR(EIO, UNIQ_BODY_LEN);
	if (rc == 0) {
		interface_shutdown(&http->transfer, 0);
		return;
	}
	if (http->response.location && http_redirect_status(http->response.status)) {
		// The location may be relative, so it is resolved against the URI of this request.
		uri* relative = uri_parse(http->response.location);
		uri* target = relative ? uri_resolve(http->u, relative) : nullptr;
		uri_put(relative);
		if (!target) {
			http_close(http, ERR(ENOMEM));
			return;
		}
		// Only on to another web server: a reply must not send the
		// system to a local file or another protocol.
		if (!target->scheme || strcasecmp(target->scheme, "http") != 0) {
			uri_put(target);
			http_close(http, ERR(EXDEV, UNIQ_REDIRECT));
			return;
		}
		rc = transfer_redirect(&http->data, LOCATION_URI, target);
		uri_put(target);
		http_close(http, rc);
		return;
	}
	// The count runs over the whole transaction, so a server that keeps asking for a retry is
	// given up on after HTTP_MAX_RETRIES.
	if ((http->response.flags & HTTP_RESPONSE_RETRY) && http->retries < HTTP_MAX_RETRIES) {
		http->retries++;
		if (http->response.auth) {
			http->auth.scheme = http->response.auth;
			// Prepares the credentials before the request is formatted again, since the
			// Authorization header is written by http_format_request.
			int arc = http->auth.scheme->authenticate(http);
			if (arc != 0) {
				http_close(http, arc);
				return;
			}
		}
		// Drops whatever the failed attempt put between the two interfaces and joins them directly
		// again, as http_open did. The reader's interface, data, is not touched, so the reader
		// stays attached through the retry.
		interface_restart_many(rc, &http->content, &http->transfer, nullptr);
		interface_plug_both(&http->transfer, &http->content);
		http->position = 0;
		// There are 1024 ticks to the second, so a delay of 5 seconds is 5120 ticks.
		unsigned int seconds = http->response.retry_after;
		if (seconds == 0)
			http_reopen(http);
		else
			retry_timer_start_fixed(&http->timer, static_cast<uint64_t>(seconds) * 1024);
		return;
	}
	http_close(http, rc);
}

// Starts the request again on a new connection, from the retry paths or when the pool asks for it
// through connection_pool_reopen. Going back to the request state makes the process send the whole
// request once more.
void http_reopen(http_transaction* http) {
	interface_restart(&http->conn, ERR(ECANCELED));
	int rc = http_connect(&http->conn, http->u);
	if (rc != 0) {
		http_close(http, rc);
		return;
	}
	http->state = &http_request_state;
	process_schedule(&http->proc);
}

// ---- request ----

struct http_request_header {
	const char* name;
	// The value's length (0 leaves the header out) or an error; writes
	// it when buf is not none.
	int (*format)(http_transaction* http, char* buf, size_t len);
};

int http_format_accept_encoding(http_transaction*, char*, size_t) { return 0; }

int http_format_content_length(http_transaction* http, char* buf, size_t len) {
	if (!http->req_content.len)
		return 0;
	return snprintf(buf, len, "%zd", static_cast<int64_t>(http->req_content.len));
}

int http_format_content_type(http_transaction* http, char* buf, size_t len) {
	if (!http->req_content.len)
		return 0;
	return snprintf(buf, len, "%s", http->req_content.type);
}

int http_format_range(http_transaction* http, char* buf, size_t len) {
	// The last byte is inclusive: start 1024 and length 512 give "bytes=1024-1535". Length zero
	// means that no range was asked for.
	if (!http->range.len)
		return 0;
	return snprintf(buf, len, "bytes=%lld-%lld", static_cast<long long>(http->range.start),
			static_cast<long long>(http->range.start + http->range.len - 1));
}

int http_format_connection(http_transaction*, char* buf, size_t len) {
	return snprintf(buf, len, "keep-alive");
}

int http_format_user_agent(http_transaction*, char* buf, size_t len) {
	return snprintf(buf, len, "Nimb/%s", product_version);
}

int http_format_host(http_transaction* http, char* buf, size_t len) {
	return snprintf(buf, len, "%s", http->host);
}

const http_request_header http_request_headers[] = {
	{ "Accept-Encoding", http_format_accept_encoding },
	{ "Content-Length", http_format_content_length },
	{ "Content-Type", http_format_content_type },
	{ "Range", http_format_range },
	{ "Connection", http_format_connection },
	{ "User-Agent", http_format_user_agent },
	{ "Host", http_format_host },
	{ "Authorization", http_format_authorization },
};

// Measures with no buffer; the count excludes the terminator.
int http_format_request(http_transaction* http, char* buf, size_t len) {
	size_t used = static_cast<size_t>(
		snprintf(buf, len, "%s %s HTTP/1.1\r\n", http->method->name, http->request_uri));
	for (const auto& header : http_request_headers) {
		// Each value is measured first, so that a header with an empty value is left out along
		// with its name. The second call must therefore produce the same length as the first.
		int vrc = header.format(http, nullptr, 0);
		if (vrc < 0)
			return vrc;
		size_t vlen = static_cast<size_t>(vrc);
		if (!vlen)
			continue;
		used += static_cast<size_t>(snprintf(buf ? buf + used : nullptr, buf ? len - used : 0, "%s: ",
						     header.name));
		header.format(http, buf ? buf + used : nullptr, buf ? len - used : 0);
		used += vlen;
		used += static_cast<size_t>(snprintf(buf ? buf + used : nullptr, buf ? len - used : 0, "\r\n"));
	}
	used += static_cast<size_t>(snprintf(buf ? buf + used : nullptr, buf ? len - used : 0, "\r\n"));
	if (used > INT_MAX)
		return ERR(ENOMEM);
	return static_cast<int>(used);
}

// Formats twice, once to measure and once into a buffer of that size, and sends headers and body
// in one piece.
int http_tx_request(http_transaction* http) {
	int hrc = http_format_request(http, nullptr, 0);
	if (hrc < 0)
		return hrc;
	size_t hlen = static_cast<size_t>(hrc);
	size_t clen = http->req_content.len;
	io_buffer* iobuf = transfer_alloc_buffer(&http->conn, hlen + 1 + clen);
	if (!iobuf)
		return ERR(ENOMEM);
	char* p = static_cast<char*>(io_buffer_put(iobuf, hlen));
	// The formatter writes a terminator: the tailroom holds it.
	hrc = http_format_request(http, p, hlen + 1);
	if (hrc < 0) {
		io_buffer_free(iobuf);
		return hrc;
	}
	// The body starts right where the formatter left its terminator and overwrites it.
	if (clen)
		memcpy(io_buffer_put(iobuf, clen), http->req_content.data, clen);
	int rc = transfer_deliver(&http->conn, iobuf, &transfer_metadata_empty);
	if (rc != 0)
		return rc;
	// The header buffer has to be released before the response is reset, because the assignment
	// overwrites the fields that own it. From here on the old location pointer is invalid.
	linebuf_clear(&http->response.headers);
	http->response = http_response{};
	http->position = 0;
	http->remaining = 0;
	http->state = &http_headers_state;
	return 0;
}

// ---- interfaces ----

void http_step(http_transaction* http) {
	// Called by the process and by window changes on either side. After sending, the state has no
	// tx function, so further calls cannot send the request twice.
	if (!http->state || !http->state->tx)
		return;
	if (!transfer_window(&http->conn))
		return;
	// The reader is told of the change and must have room itself before anything is requested on
	// its behalf.
	transfer_window_changed(&http->data);
	if (!transfer_window(&http->data))
		return;
	int rc = http->state->tx(http);
	if (rc != 0)
		http_close(http, rc);
}

int http_conn_deliver(http_transaction* http, io_buffer* iobuf, const transfer_metadata*) {
	int rc = 0;
	// A handler may close the transaction and drop the other references; this one keeps it valid
	// until the loop and the close below are done.
	ref_get(http);
	// Whatever this connection still carries once the response is
	// complete (or the connection replaced) is dropped.
	object_interface* from = http->conn.peer;
	while (iobuf && io_buffer_length(iobuf) && http->conn.peer == from) {
		if (!http->state || !http->state->rx) {
			rc = ERR(EPROTO, UNIQ_RX_STATE);
			break;
		}
		// One call may use up only a line or part of a chunk, and may change the state, so the
		// handler is looked up afresh each time round.
		rc = http->state->rx(http, &iobuf);
		if (rc != 0)
			break;
	}
	io_buffer_free(iobuf);
	if (rc != 0)
		http_close(http, rc);
	ref_put(http);
	return rc;
}

// Leaves the verdict to the state, as a close is the regular end of an identity body without a
// length but an error elsewhere.
void http_conn_close(http_transaction* http, int rc) {
	if (http->state && http->state->close)
		http->state->close(http, rc);
	else
		http_close(http, rc ? rc : ERR(EPIPE));
}

int http_content_deliver(http_transaction* http, io_buffer* iobuf, const transfer_metadata* meta) {
	// The body of an error response must not reach the reader. Returning 0 lets the rest be read,
	// so that the response can complete and be redirected or retried.
	if (http->response.rc != 0) {
		io_buffer_free(iobuf);
		return 0;
	}
	return transfer_deliver(&http->data, iobuf, meta);
}

transfer_buffer* http_content_buffer(http_transaction* http) {
	// Offers no reader buffer for an error response, so its body cannot be placed straight into
	// the reader's memory.
	if (http->response.rc != 0)
		return nullptr;
	return transfer_peer_buffer(&http->data);
}

// A disk read over HTTP: a ranged GET of the same URI whose body a
// block translator writes into the reader's buffer.
int http_block_read(http_transaction* http, object_interface* block, uint64_t lba, uint32_t, void* buffer,
		    size_t len) {
	http_request_range range = { lba * HTTP_BLOCK_SIZE, len };
	// The division finds block numbers whose byte offset would wrap; the product computed above is
	// then never used.
	int rc = (len == 0 || lba > UINT64_MAX / HTTP_BLOCK_SIZE) ? ERR(EINVAL) : 0;
	if (rc == 0)
		rc = http_open(block, &http_get, http->u, &range, nullptr);
	if (rc == 0)
		rc = block_translator_open(block, buffer, len);
	// Closes what the earlier steps may have attached to the reader's interface.
	if (rc != 0)
		interface_restart(block, rc);
	return rc;
}

// The size of the same URI from a HEAD request, in blocks.
int http_block_read_capacity(http_transaction* http, object_interface* block) {
	// No body comes back; the size reaches the translator through the seeks in http_rx_headers.
	int rc = http_open(block, &http_head, http->u, nullptr, nullptr);
	if (rc == 0)
		rc = block_translator_open(block, nullptr, HTTP_BLOCK_SIZE);
	if (rc != 0)
		interface_restart(block, rc);
	return rc;
}

// A disk image's firmware device path: that of its URI.
efi_device_path_protocol* http_device_path(http_transaction* http) { return device_path_for_uri(http->u); }

constexpr interface_operation http_data_ops[] = {
	INTF_OP(blockdev_read_blocks, http_transaction, http_block_read),
	INTF_OP(device_path_query, http_transaction, http_device_path),
	INTF_OP(blockdev_query_capacity, http_transaction, http_block_read_capacity),
	INTF_OP(transfer_window_changed, http_transaction, http_step),
	INTF_OP(interface_close, http_transaction, http_close),
};
constexpr interface_operation http_content_ops[] = {
	INTF_OP(transfer_deliver, http_transaction, http_content_deliver),
	INTF_OP(transfer_peer_buffer, http_transaction, http_content_buffer),
	INTF_OP(interface_close, http_transaction, http_close),
};
constexpr interface_operation http_transfer_ops[] = {
	INTF_OP(interface_close, http_transaction, http_close),
};
constexpr interface_operation http_conn_ops[] = {
	INTF_OP(transfer_deliver, http_transaction, http_conn_deliver),
	INTF_OP(transfer_window_changed, http_transaction, http_step),
	INTF_OP(connection_pool_reopen, http_transaction, http_reopen),
	INTF_OP(interface_close, http_transaction, http_conn_close),
};
// The four interfaces form two pass-through pairs, data with content and transfer with conn.
// http_open plugs content and transfer together, which closes the chain from reader to connection.
constexpr interface_descriptor http_data_desc = INTF_DESC_PASSTHRU(http_transaction, data, http_data_ops, content);
constexpr interface_descriptor http_content_desc =
	INTF_DESC_PASSTHRU(http_transaction, content, http_content_ops, data);
constexpr interface_descriptor http_transfer_desc =
	INTF_DESC_PASSTHRU(http_transaction, transfer, http_transfer_ops, conn);
constexpr interface_descriptor http_conn_desc = INTF_DESC_PASSTHRU(http_transaction, conn, http_conn_ops, transfer);
constexpr process_descriptor http_process_desc = PROC_DESC_ONCE(http_transaction, proc, http_step);

// "host" or "host:port", an IPv6 literal in brackets.  Encoded, as the
// request-URI is: no byte of a URI can end the line it goes into.
size_t http_format_host_text(const uri* u, char* buf, size_t len) {
	bool v6 = strchr(u->host, ':') != nullptr;
	size_t used = 0;
	// Once the buffer is full, or when there is none, these yield no room and no pointer, so the
	// length is still counted while nothing more is written.
	auto room = [&]() { return (buf && used < len) ? len - used : 0; };
	auto at = [&]() { return (buf && used < len) ? buf + used : nullptr; };
	used += static_cast<size_t>(snprintf(at(), room(), "%s", v6 ? "[" : ""));
	used += uri_encode_field(URI_HOST, u->host, at(), room());
	used += static_cast<size_t>(snprintf(at(), room(), "%s%s", v6 ? "]" : "", u->port ? ":" : ""));
	if (u->port)
		used += uri_encode_field(URI_PORT, u->port, at(), room());
	return used;
}

// Returns the full length even when the text does not fit; http_open first calls it without a
// buffer to measure. An empty query still gets its "?", an absent one does not.
size_t http_format_request_uri(const char* path, const char* query, char* buf, size_t len) {
	size_t used = uri_encode_field(URI_EPATH, path, buf, len);
	auto room = [&]() { return (buf && used < len) ? len - used : 0; };
	auto at = [&]() { return (buf && used < len) ? buf + used : nullptr; };
	if (query) {
		used += static_cast<size_t>(snprintf(at(), room(), "?"));
		used += uri_encode_field(URI_EQUERY, query, at(), room());
	}
	return used;
}

} // namespace

int http_open(object_interface* xfer, const http_method* method, uri* u, const http_request_range* range,
	      const http_request_content* content) {
	if (!u->host || !u->host[0])
		return ERR(EINVAL);
	const char* path = (u->epath && u->epath[0]) ? u->epath : "/";
	const char* query = u->equery;
	size_t ulen = http_format_request_uri(path, query, nullptr, 0);
	size_t hlen = http_format_host_text(u, nullptr, 0);
	size_t tlen = (content && content->type) ? strlen(content->type) : 0;
	size_t clen = content ? content->len : 0;
	// One allocation holds the transaction, then the request URI, host and content type, each with
	// its terminator, then the body. The body's length comes from the caller and is checked
	// separately for overflow.
	size_t total = sizeof(http_transaction) + ulen + 1 + hlen + 1 + tlen + 1;
	if (clen > SIZE_MAX - total)
		return ERR(ENOMEM);
	auto* http = static_cast<http_transaction*>(malloc_zeroed(total + clen));
	if (!http)
		return ERR(ENOMEM);
	char* p = reinterpret_cast<char*>(http + 1);
	http_format_request_uri(path, query, p, ulen + 1);
	http->request_uri = p;
	p += ulen + 1;
	http_format_host_text(u, p, hlen + 1);
	http->host = p;
	p += hlen + 1;
	// Type and body are copied, so the caller may free its own as soon as http_open returns.
	if (content) {
		memcpy(p, content->type ? content->type : "", tlen + 1);
		http->req_content.type = p;
		p += tlen + 1;
		if (clen)
			memcpy(p, content->data, clen);
		http->req_content.data = p;
		http->req_content.len = clen;
	}

	http->refcnt = refcount REFCOUNT_INIT(http_free);
	interface_init(&http->data, &http_data_desc, &http->refcnt);
	interface_init(&http->content, &http_content_desc, &http->refcnt);
	interface_init(&http->transfer, &http_transfer_desc, &http->refcnt);
	interface_init(&http->conn, &http_conn_desc, &http->refcnt);
	interface_plug_both(&http->transfer, &http->content);
	process_init(&http->proc, &http_process_desc, &http->refcnt);
	retry_timer_init(&http->timer, http_retry_expired, &http->refcnt);
	http->u = uri_get(u);
	http->method = method;
	if (range)
		http->range = *range;
	http->state = &http_request_state;

	// The reader is attached only after the connection attempt has been started, so a failure is
	// reported by the return value alone and xfer is left as it was.
	int rc = http_connect(&http->conn, u);
	if (rc != 0) {
		http_close(http, rc);
		ref_put(http);
		return rc;
	}
	interface_plug_both(&http->data, xfer);
	// Gives up the reference from creation; from now on the attached interfaces keep the
	// transaction alive.
	ref_put(http);
	return 0;
}

namespace {

// One form field.  Besides what the URI encoding escapes (control bytes,
// space, "%", "=", "&" and the other delimiters), "+" is escaped: a form
// decoder would read it as a space.
size_t http_form_field(const char* text, char* buf, size_t len, size_t used) {
	for (; *text; text++) {
		char piece[4];
		size_t n;
		if (*text == '+') {
			// Copies the terminator too, but n counts only the three characters of the escape.
			memcpy(piece, "%2B", 4);
			n = 3;
		} else {
			n = uri_encode(URI_SCHEME, text, 1, piece, sizeof(piece));
		}
		for (size_t i = 0; i < n; i++, used++) {
			// Leaves the last byte for the terminator. The count goes on when the text no longer
			// fits, which gives the full length.
			if (used + 1 < len)
				buf[used] = piece[i];
		}
	}
	return used;
}

} // namespace

// Writes key=value pairs joined by "&" and returns the length without the terminator: a = 1 and b
// = x+y give "a=1&b=x%2By", 11 characters. With a length of 0 nothing is written, so buf may be
// none.
size_t http_form_params(const parameters* params, char* buf, size_t len) {
	size_t used = 0;
	bool first = true;
	list_for_each_entry(param, &params->entries, parameter, list) {
		if (!first) {
			if (used + 1 < len)
				buf[used] = '&';
			used++;
		}
		first = false;
		used = http_form_field(param->key, buf, len, used);
		if (used + 1 < len)
			buf[used] = '=';
		used++;
		used = http_form_field(param->value, buf, len, used);
	}
	if (len)
		buf[used < len ? used : len - 1] = '\0';
	return used;
}

// A POST of the URI's form parameters when it carries a set, else a GET.
int http_open_uri(object_interface* xfer, uri* u) {
	if (!u->params)
		return http_open(xfer, &http_get, u, nullptr, nullptr);
	size_t len = http_form_params(u->params, nullptr, 0);
	char* form = static_cast<char*>(malloc(len + 1));
	if (!form)
		return ERR(ENOMEM);
	http_form_params(u->params, form, len + 1);
	const http_request_content content = { "application/x-www-form-urlencoded", form, len };
	int rc = http_open(xfer, &http_post, u, nullptr, &content);
	// http_open has made its own copy of the form, so it can go whether or not the open succeeded.
	free(form);
	return rc;
}

TABLE_ENTRY(uri_openers, URI_OPENER_KEY_HTTP) uri_opener http_uri_opener = { "http", http_open_uri };

} // namespace nimb

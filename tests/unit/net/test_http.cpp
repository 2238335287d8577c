// The HTTP client against a scripted stream peer: the request it sends,
// status lines, headers, identity and chunked bodies split anywhere,
// redirects, Retry-After and failing statuses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errno.h"
#include "core/heap.h"
#include "core/interface.h"
#include "core/iobuf.h"
#include "core/list.h"
#include "core/parameters.h"
#include "core/process.h"
#include "core/retry.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/blockdev.h"
#include "net/http.h"
#include "platform/host/host_clock.h"

using namespace nimb;

namespace {

// The server end of one connection.
struct peer {
	object_interface intf;
	std::string received;
	size_t window = 65536;
	bool closed = false;
	int rc = 1;
};
int peer_deliver(peer* p, io_buffer* iobuf, const transfer_metadata*) {
	p->received.append(static_cast<const char*>(iobuf->data), io_buffer_length(iobuf));
	io_buffer_free(iobuf);
	return 0;
}
size_t peer_window(peer* p) { return p->closed ? 0 : p->window; }
void peer_close(peer* p, int rc) {
	p->closed = true;
	p->rc = rc;
	interface_shutdown(&p->intf, rc);
}
constexpr interface_operation peer_ops[] = {
	INTF_OP(transfer_deliver, peer, peer_deliver),
	INTF_OP(transfer_window, peer, peer_window),
	INTF_OP(interface_close, peer, peer_close),
};
constexpr interface_descriptor peer_desc = INTF_DESC(peer, intf, peer_ops);

// The consumer: bytes at their positions, the announced size, the end.
struct sink {
	object_interface intf;
	std::string data;
	uint64_t pos = 0;
	uint64_t largest_seek = 0;
	bool closed = false;
	int rc = 1;
	std::string redirect;
};
int sink_deliver(sink* s, io_buffer* iobuf, const transfer_metadata* meta) {
	if (meta->flags & TRANSFER_FLAG_ABSOLUTE) {
		s->pos = meta->offset;
		s->largest_seek = std::max(s->largest_seek, meta->offset);
	}
	size_t len = io_buffer_length(iobuf);
	if (len) {
		if (s->data.size() < s->pos + len)
			s->data.resize(s->pos + len);
		std::memcpy(&s->data[s->pos], iobuf->data, len);
		s->pos += len;
	}
	io_buffer_free(iobuf);
	return 0;
}
void sink_close(sink* s, int rc) {
	s->closed = true;
	s->rc = rc;
	interface_shutdown(&s->intf, rc);
}
int sink_redirect(sink* s, int kind, va_list args) {
	EXPECT_EQ(kind, LOCATION_URI);
	uri* u = va_arg(args, uri*);
	char* text = uri_format_alloc(u);
	s->redirect = text ? text : "";
	nimb::free(text);
	return 0;
}
constexpr interface_operation sink_ops[] = {
	INTF_OP(transfer_deliver, sink, sink_deliver),
	INTF_OP(interface_close, sink, sink_close),
	INTF_OP(transfer_redirect, sink, sink_redirect),
};
constexpr interface_descriptor sink_desc = INTF_DESC(sink, intf, sink_ops);

std::vector<peer*> peers;
std::vector<std::string> connected_to;

int scripted_connect(object_interface* conn, const char* host, unsigned int port) {
	auto* p = new peer;
	interface_init(&p->intf, &peer_desc, nullptr);
	interface_plug_both(conn, &p->intf);
	peers.push_back(p);
	connected_to.push_back(std::string(host) + ":" + std::to_string(port));
	return 0;
}

class http_test : public ::testing::Test {
protected:
	void SetUp() override {
		saved = http_socket_opener;
		http_socket_opener = scripted_connect;
		out = sink{};
		interface_init(&out.intf, &sink_desc, nullptr);
	}
	void TearDown() override {
		if (!out.closed)
			interface_shutdown(&out.intf, 0);
		for (peer* p : peers) {
			if (!p->closed)
				interface_shutdown(&p->intf, 0);
		}
		settle();
		// Idle connections wait out their time in the pool.
		host_clock_manual(true);
		host_clock_advance(HTTP_CONNECTION_IDLE_TICKS + 1);
		for (int i = 0; i < 16; i++)
			retry_timers_poll();
		settle();
		host_clock_manual(false);
		EXPECT_EQ(http_connections_idle(), 0u);
		for (peer* p : peers)
			delete p;
		peers.clear();
		connected_to.clear();
		http_socket_opener = saved;
		EXPECT_EQ(nimb::heap_free_bytes(), heap_before);
	}
	static void settle() {
		for (int i = 0; i < 8; i++)
			scheduler_step();
	}
	void open(const char* text, const http_method* method = &http_get, const http_request_range* range = nullptr) {
		uri* u = uri_parse(text);
		ASSERT_NE(u, nullptr);
		ASSERT_EQ(http_open(&out.intf, method, u, range, nullptr), 0);
		uri_put(u);
		settle();
	}
	peer& last() { return *peers.back(); }
	// Hands the response to the connection in pieces of the given sizes
	// (the rest in one piece).
	static void feed(peer& p, const std::string& text, std::vector<size_t> sizes = {}) {
		size_t at = 0;
		for (size_t n : sizes) {
			if (at >= text.size() || p.closed)
				break;
			n = std::min(n, text.size() - at);
			send(p, text.substr(at, n));
			at += n;
		}
		if (at < text.size() && !p.closed)
			send(p, text.substr(at));
	}
	static void send(peer& p, const std::string& piece) {
		io_buffer* iobuf = io_buffer_alloc(piece.size());
		ASSERT_NE(iobuf, nullptr);
		std::memcpy(io_buffer_put(iobuf, piece.size()), piece.data(), piece.size());
		transfer_deliver(&p.intf, iobuf, &transfer_metadata_empty);
	}
	sink out;
	int (*saved)(object_interface*, const char*, unsigned int) = nullptr;
	size_t heap_before = nimb::heap_free_bytes();
};

TEST_F(http_test, get_sends_the_listed_headers_in_order) {
	open("http://example.test:8080/dir/a%20b?x=1&y=2");
	ASSERT_EQ(peers.size(), 1u);
	EXPECT_EQ(connected_to[0], "example.test:8080");
	EXPECT_EQ(last().received, "GET /dir/a%20b?x=1&y=2 HTTP/1.1\r\n"
				   "Connection: keep-alive\r\n"
				   "User-Agent: Nimb/1.0.0\r\n"
				   "Host: example.test:8080\r\n"
				   "\r\n");
}

TEST_F(http_test, empty_path_range_and_head) {
	http_request_range range = { 1024, 512 };
	open("http://192.0.2.1", &http_head, &range);
	EXPECT_EQ(last().received, "HEAD / HTTP/1.1\r\n"
				   "Range: bytes=1024-1535\r\n"
				   "Connection: keep-alive\r\n"
				   "User-Agent: Nimb/1.0.0\r\n"
				   "Host: 192.0.2.1\r\n"
				   "\r\n");
	// No body follows a HEAD: the announced length alone completes it.
	feed(last(), "HTTP/1.1 200 OK\r\nContent-Length: 4096\r\n\r\n");
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, 0);
	EXPECT_EQ(out.largest_seek, 4096u);
	EXPECT_EQ(out.data, "");
}

TEST_F(http_test, identity_body_split_anywhere) {
	std::string body(3000, '\0');
	for (size_t i = 0; i < body.size(); i++)
		body[i] = static_cast<char>(i * 13 + 5);
	std::string response = "HTTP/1.1 200 OK\r\ncontent-length:   3000\r\nX-Other: y\r\n\r\n" + body;
	for (std::vector<size_t> split : { std::vector<size_t>{}, std::vector<size_t>{ 1, 1, 1, 7, 30, 2 },
					  std::vector<size_t>{ 20, 1000, 1, 1999 } }) {
		SCOPED_TRACE(split.size());
		TearDown();
		SetUp();
		open("http://h/f");
		feed(last(), response, split);
		EXPECT_TRUE(out.closed);
		EXPECT_EQ(out.rc, 0);
		EXPECT_EQ(out.data, body);
		EXPECT_EQ(out.largest_seek, 3000u);
	}
}

TEST_F(http_test, identity_body_length_errors) {
	// Longer than announced.
	open("http://h/f");
	feed(last(), "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabcd");
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, make_error(POSIX_EIO, FILENO_http, 2));
	// Shorter than announced: the connection ends early.
	TearDown();
	SetUp();
	open("http://h/f");
	feed(last(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
	EXPECT_FALSE(out.closed);
	interface_shutdown(&last().intf, 0);
	last().closed = true;
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, make_error(POSIX_EIO, FILENO_http, 2));
	// Without a length, the clean end of the connection ends the body.
	TearDown();
	SetUp();
	open("http://h/f");
	feed(last(), "HTTP/1.0 200 OK\r\n\r\nabc");
	interface_shutdown(&last().intf, 0);
	last().closed = true;
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, 0);
	EXPECT_EQ(out.data, "abc");
}

TEST_F(http_test, chunked_body_split_unevenly) {
	std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n"
			       "5\r\nhello\r\n"
			       "1A\r\nabcdefghijklmnopqrstuvwxyz\r\n"
			       "1\r\n!\r\n"
			       "0\r\nTrailer: x\r\n\r\n";
	std::vector<std::vector<size_t>> splits = {
		{},
		{ 47, 3, 7, 4, 30, 2 },	       // chunk data with its CRLF, and apart
		{ 47, 3, 5, 2, 4, 26, 1, 1 }, // CR and LF apart
	};
	for (size_t i = 1; i < 60; i += 7)
		splits.push_back(std::vector<size_t>(200, i));
	for (const auto& split : splits) {
		SCOPED_TRACE(split.empty() ? 0 : split[0]);
		TearDown();
		SetUp();
		open("http://h/f");
		feed(last(), response, split);
		EXPECT_TRUE(out.closed);
		EXPECT_EQ(out.rc, 0);
		EXPECT_EQ(out.data, "helloabcdefghijklmnopqrstuvwxyz!");
	}
}

// Each response must fail with the given error.
TEST_F(http_test, malformed_responses) {
	struct {
		const char* response;
		int rc;
	} cases[] = {
		{ "FTP/1.1 200 OK\r\n\r\n", make_error(POSIX_EINVAL, FILENO_http, 1) },
		{ "HTTP/1.1 200\r\n\r\n", make_error(POSIX_EINVAL, FILENO_http, 1) },
		{ "HTTP/1.1 OK\r\n\r\n", make_error(POSIX_EINVAL, FILENO_http, 1) },
		{ "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", make_error(POSIX_EINVAL, FILENO_http, 2) },
		{ "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", make_error(POSIX_EINVAL, FILENO_http, 3) },
		{ "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
		  make_error(POSIX_EINVAL, FILENO_http, 3) },
		{ "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", make_error(POSIX_ENOTSUP, FILENO_http, 2) },
		{ "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\n",
		  make_error(POSIX_EINVAL, FILENO_http, 4) },
		// A chunk size past 64 bits.
		{ "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
		  make_error(POSIX_EINVAL, FILENO_http, 4) },
		{ "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", make_error(POSIX_EXDEV, FILENO_http, 0) },
		{ "HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n", make_error(POSIX_EACCES, FILENO_http, 1) },
		{ "HTTP/1.1 403 No\r\nContent-Length: 0\r\n\r\n", make_error(POSIX_EPERM, FILENO_http, 1) },
		{ "HTTP/1.1 404 No\r\nContent-Length: 4\r\n\r\nbody", make_error(POSIX_ENOENT, FILENO_http, 1) },
		{ "HTTP/1.1 418 Teapot\r\nContent-Length: 0\r\n\r\n", make_error(POSIX_EIO, FILENO_http, 4) },
		{ "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nbody", make_error(POSIX_EIO, FILENO_http, 5) },
		{ "HTTP/1.1 199 What\r\nContent-Length: 0\r\n\r\n", make_error(POSIX_EIO, FILENO_http, 1) },
		// Two lengths: either could frame the body.
		{ "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
		  make_error(POSIX_EINVAL, FILENO_http, 3) },
		// A Location sends the client on only with a redirect status.
		{ "HTTP/1.1 404 No\r\nLocation: http://elsewhere/x\r\nContent-Length: 0\r\n\r\n",
		  make_error(POSIX_ENOENT, FILENO_http, 1) },
		{ "HTTP/1.1 500 Oops\r\nLocation: /x\r\nContent-Length: 0\r\n\r\n",
		  make_error(POSIX_EIO, FILENO_http, 5) },
		{ "HTTP/1.1 304 Not Modified\r\nLocation: /x\r\n\r\n", make_error(POSIX_EXDEV, FILENO_http, 0) },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.response);
		TearDown();
		SetUp();
		open("http://h/f");
		feed(last(), c.response);
		EXPECT_TRUE(out.closed);
		EXPECT_EQ(out.rc, c.rc);
		// A failing response's body never reaches the consumer.
		EXPECT_EQ(out.data, "");
		EXPECT_EQ(out.redirect, "");
	}
}

// Chunk data not followed by its line end, or an empty size line: the
// body so far may have gone on, but the response fails.
TEST_F(http_test, chunks_without_their_line_end_are_refused) {
	const char* bodies[] = {
		"5\r\nhello5\r\nworld\r\n0\r\n\r\n",
		"3\r\nabc0\r\n\r\n",
		"5\r\nhello\r\n\r\n0\r\n\r\n",
		"\r\n5\r\nhello\r\n0\r\n\r\n",
	};
	for (const char* body : bodies) {
		for (size_t piece : { size_t{ 1 }, size_t{ 1000 } }) {
			SCOPED_TRACE(body);
			TearDown();
			SetUp();
			open("http://h/f");
			std::string response = std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + body;
			feed(last(), response, std::vector<size_t>(response.size(), piece));
			EXPECT_TRUE(out.closed);
			EXPECT_EQ(out.rc, make_error(POSIX_EINVAL, FILENO_http, 4));
		}
	}
}

// The same chunks, in a single piece and split byte by byte, with the
// line end after each chunk where it belongs.
TEST_F(http_test, chunk_line_ends_split_anywhere) {
	std::string response = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n";
	for (size_t piece : { size_t{ 1 }, size_t{ 2 }, size_t{ 3 }, response.size() }) {
		SCOPED_TRACE(piece);
		TearDown();
		SetUp();
		open("http://h/f");
		feed(last(), response, std::vector<size_t>(response.size(), piece));
		EXPECT_TRUE(out.closed);
		EXPECT_EQ(out.rc, 0);
		EXPECT_EQ(out.data, "abcde");
	}
}

// Nothing follows the headers of a 204 or a 304, whatever they announce:
// the response ends there, and the connection is kept for the next one.
TEST_F(http_test, no_body_after_204_or_304) {
	struct {
		const char* response;
		int rc;
	} cases[] = {
		{ "HTTP/1.1 204 No Content\r\n\r\n", 0 },
		{ "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", 0 },
		{ "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", make_error(POSIX_EXDEV, FILENO_http, 0) },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.response);
		TearDown();
		SetUp();
		open("http://h/f");
		feed(last(), c.response);
		EXPECT_TRUE(out.closed);
		EXPECT_EQ(out.rc, c.rc);
		EXPECT_EQ(out.data, "");
		EXPECT_EQ(http_connections_idle(), 1u);
	}
}

TEST_F(http_test, header_line_without_end_is_bounded) {
	open("http://h/f");
	std::string endless = "HTTP/1.1 200 OK\r\nX-Long: ";
	feed(last(), endless);
	std::string filler(1000, 'a');
	for (int i = 0; i < 40 && !out.closed; i++)
		send(last(), filler);
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, make_error(POSIX_EINVAL, FILENO_http, 6));
}

TEST_F(http_test, clean_close_before_the_body_is_a_broken_pipe) {
	open("http://h/f");
	feed(last(), "HTTP/1.1 200 OK\r\n");
	interface_shutdown(&last().intf, 0);
	last().closed = true;
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, make_error(POSIX_EPIPE, FILENO_http, 0));
}

TEST_F(http_test, relative_redirect_resolved_against_the_request) {
	open("http://h/dir/file?q");
	feed(last(), "HTTP/1.1 302 Found\r\nLocation: other/x.efi\r\nContent-Length: 5\r\n\r\nmoved");
	EXPECT_EQ(out.redirect, "http://h/dir/other/x.efi");
	EXPECT_EQ(out.data, "");
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, 0);
}

TEST_F(http_test, retry_after) {
	// 0: again at once, on the same kept-alive connection.
	open("http://h/f");
	feed(last(), "HTTP/1.1 503 Busy\r\nRetry-After: 0\r\nContent-Length: 4\r\n\r\nbusy");
	settle();
	ASSERT_EQ(peers.size(), 1u);
	EXPECT_EQ(last().received.find("GET /f HTTP/1.1\r\n", 10), last().received.size() / 2);
	last().received.clear();
	feed(last(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, 0);
	EXPECT_EQ(out.data, "ok");

	// A word: 5 seconds, over a new connection when the server closed.
	TearDown();
	SetUp();
	host_clock_manual(true);
	open("http://h/f");
	feed(last(), "HTTP/1.1 503 Busy\r\nRetry-After: soon\r\nConnection: close\r\nContent-Length: 0\r\n\r\n");
	settle();
	host_clock_advance(4 * 1024);
	retry_timers_poll();
	settle();
	EXPECT_EQ(peers.size(), 1u);
	host_clock_advance(1024 + 8);
	retry_timers_poll();
	settle();
	EXPECT_EQ(peers.size(), 2u);
	EXPECT_FALSE(out.closed);
	host_clock_manual(false);
}

TEST_F(http_test, retry_after_is_bounded) {
	// A huge wait is cut to the longest allowed, and a server that stays
	// busy is given up on with its status.
	host_clock_manual(true);
	open("http://h/f");
	for (unsigned int i = 0; i <= HTTP_MAX_RETRIES; i++) {
		SCOPED_TRACE(i);
		ASSERT_FALSE(out.closed);
		feed(last(), "HTTP/1.1 503 Busy\r\nRetry-After: 999999999\r\nContent-Length: 0\r\n\r\n");
		settle();
		host_clock_advance(HTTP_RETRY_AFTER_MAX * 1024 + 8);
		// The idle connection's timer ran out first: a poll for each.
		for (int j = 0; j < 4; j++)
			retry_timers_poll();
		settle();
	}
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, make_error(POSIX_EIO, FILENO_http, 5));
	// Each wait outlasts an idle connection's time in the pool: every
	// try goes out on a new one.
	EXPECT_EQ(peers.size(), HTTP_MAX_RETRIES + 1u);
	host_clock_manual(false);
}

TEST_F(http_test, keep_alive_decides_whether_the_connection_is_pooled) {
	struct {
		const char* response;
		bool pooled;
	} cases[] = {
		{ "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx", false },
		{ "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", true },
		{ "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx", false },
		{ "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx", true },
		// The body ends with the connection: nothing to keep.
		{ "HTTP/1.1 200 OK\r\n\r\nx", false },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.response);
		TearDown();
		SetUp();
		open("http://h/f");
		feed(last(), c.response);
		if (!c.pooled) {
			interface_shutdown(&last().intf, 0);
			last().closed = true;
		}
		EXPECT_TRUE(out.closed);
		EXPECT_EQ(out.rc, 0);
		EXPECT_EQ(out.data, "x");
		EXPECT_EQ(http_connections_idle(), c.pooled ? 1u : 0u);

		// The next download from the server takes the idle one.
		sink second{};
		interface_init(&second.intf, &sink_desc, nullptr);
		uri* u = uri_parse("http://h/g");
		ASSERT_EQ(http_open(&second.intf, &http_get, u, nullptr, nullptr), 0);
		uri_put(u);
		settle();
		EXPECT_EQ(peers.size(), c.pooled ? 1u : 2u);
		EXPECT_NE(last().received.find("GET /g HTTP/1.1\r\n"), std::string::npos);
		feed(last(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ny");
		EXPECT_TRUE(second.closed);
		EXPECT_EQ(second.data, "y");
	}
}

TEST_F(http_test, pool_matches_host_and_port_and_expires) {
	host_clock_manual(true);
	open("http://h/f");
	feed(last(), "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
	ASSERT_EQ(http_connections_idle(), 1u);
	// Another port, another host: fresh connections.
	for (const char* other : { "http://h:81/f", "http://H/f" }) {
		sink s{};
		interface_init(&s.intf, &sink_desc, nullptr);
		uri* u = uri_parse(other);
		ASSERT_EQ(http_open(&s.intf, &http_get, u, nullptr, nullptr), 0);
		uri_put(u);
		settle();
		interface_shutdown(&s.intf, 0);
		settle();
	}
	EXPECT_EQ(peers.size(), 3u);
	EXPECT_EQ(connected_to[1], "h:81");
	EXPECT_EQ(http_connections_idle(), 1u);
	// Ten seconds later the idle one is closed, not reused.
	host_clock_advance(HTTP_CONNECTION_IDLE_TICKS + 1);
	for (int i = 0; i < 4; i++)
		retry_timers_poll();
	EXPECT_TRUE(peers[0]->closed);
	EXPECT_EQ(peers[0]->rc, 0);
	EXPECT_EQ(http_connections_idle(), 0u);
	host_clock_manual(false);
}

TEST_F(http_test, reused_connection_dropped_by_the_server_is_reopened) {
	open("http://h/f");
	feed(last(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nx");
	ASSERT_EQ(http_connections_idle(), 1u);
	sink second{};
	interface_init(&second.intf, &sink_desc, nullptr);
	uri* u = uri_parse("http://h/g");
	ASSERT_EQ(http_open(&second.intf, &http_get, u, nullptr, nullptr), 0);
	uri_put(u);
	settle();
	// The server had closed it meanwhile: the request goes again on a
	// fresh connection and no error reaches the user.
	interface_shutdown(&peers[0]->intf, 0);
	peers[0]->closed = true;
	settle();
	ASSERT_EQ(peers.size(), 2u);
	EXPECT_EQ(last().received.substr(0, 17), "GET /g HTTP/1.1\r\n");
	EXPECT_FALSE(second.closed);
	feed(last(), "HTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\ny");
	EXPECT_TRUE(second.closed);
	EXPECT_EQ(second.rc, 0);
	EXPECT_EQ(second.data, "y");
}

TEST_F(http_test, redirects_only_to_http) {
	for (const char* location : { "tftp://192.0.2.1/x", "file:/etc/passwd", "iscsi:192.0.2.1::::iqn.x" }) {
		SCOPED_TRACE(location);
		TearDown();
		SetUp();
		open("http://h/f");
		feed(last(), std::string("HTTP/1.1 302 Found\r\nLocation: ") + location + "\r\nContent-Length: 0\r\n\r\n");
		EXPECT_EQ(out.redirect, "");
		EXPECT_TRUE(out.closed);
		EXPECT_EQ(out.rc, make_error(POSIX_EXDEV, FILENO_http, 2));
	}
}

TEST_F(http_test, request_line_and_host_carry_no_line_ends) {
	// Decoded fields (user, host) and raw bytes in the encoded ones.
	open("http://ex%0d%0aX-Evil:%201@h%0d%0aX:1/p\r\nX-Bad: 1 x?q=\n");
	const std::string& request = last().received;
	size_t end = request.find("\r\n\r\n");
	ASSERT_NE(end, std::string::npos);
	// Only the header lines' own ends are there.
	EXPECT_EQ(request.find("X-Evil"), std::string::npos);
	EXPECT_EQ(request.find("\nX"), std::string::npos);
	EXPECT_EQ(request.substr(0, request.find("\r\n")), "GET /p%0D%0AX-Bad:%201%20x?q=%0A HTTP/1.1");
	EXPECT_NE(request.find("Host: h%0D%0AX:1\r\n"), std::string::npos);
}

namespace {

// A parameter set of the test's own, named "form", on the list of named
// lists until a URI takes it.
struct form_fixture {
	explicit form_fixture(std::vector<std::pair<const char*, const char*>> pairs) {
		set.refcnt = REFCOUNT_INIT(refcount_no_free);
		set.name = "form";
		list_init(&set.entries);
		entries.resize(pairs.size());
		for (size_t i = 0; i < pairs.size(); i++) {
			entries[i].key = pairs[i].first;
			entries[i].value = pairs[i].second;
			list_push_back(&entries[i].list, &set.entries);
		}
		list_push_back(&set.list, &parameters_lists);
	}
	~form_fixture() {
		if (parameters_find("form") == &set)
			list_del(&set.list);
	}
	parameters set{};
	std::vector<parameter> entries;
};

} // namespace

TEST_F(http_test, form_parameters_are_encoded_field_by_field) {
	struct {
		std::vector<std::pair<const char*, const char*>> pairs;
		const char* form;
	} cases[] = {
		{ {}, "" },
		{ { { "a", "1" } }, "a=1" },
		{ { { "uuid", "x-y_z.~" }, { "mac", "52:54:00" } }, "uuid=x-y_z.~&mac=52%3A54%3A00" },
		// Separators, line ends, "%", "+" and bytes above 0x7e never appear raw.
		{ { { "k=&", "v&x=1" }, { "n", "a b+c\r\nHost: x%" }, { "\xc3\xa9", "" } },
		  "k%3D%26=v%26x%3D1&n=a%20b%2Bc%0D%0AHost%3A%20x%25&%C3%A9=" },
	};
	for (auto& c : cases) {
		form_fixture f(c.pairs);
		size_t len = http_form_params(&f.set, nullptr, 0);
		EXPECT_EQ(len, strlen(c.form));
		std::vector<char> buf(len + 1, 'X');
		EXPECT_EQ(http_form_params(&f.set, buf.data(), buf.size()), len);
		EXPECT_STREQ(buf.data(), c.form);
		// A short buffer is cut and still terminated.
		char small[4] = { 'X', 'X', 'X', 'X' };
		http_form_params(&f.set, small, sizeof(small));
		EXPECT_EQ(std::string(small), std::string(c.form).substr(0, 3));
	}
}

TEST_F(http_test, a_uri_with_parameters_posts_them_as_a_form) {
	form_fixture f({ { "user", "me" }, { "note", "a&b=c\r\n" } });
	uri* u = uri_parse("http://h/boot.php?x=1##params=form");
	ASSERT_NE(u, nullptr);
	ASSERT_EQ(u->params, &f.set);
	ASSERT_EQ(http_open_uri(&out.intf, u), 0);
	uri_put(u);
	settle();
	const std::string body = "user=me&note=a%26b%3Dc%0D%0A";
	EXPECT_EQ(last().received, "POST /boot.php?x=1 HTTP/1.1\r\n"
				   "Content-Length: " +
					   std::to_string(body.size()) +
					   "\r\n"
					   "Content-Type: application/x-www-form-urlencoded\r\n"
					   "Connection: keep-alive\r\n"
					   "User-Agent: Nimb/1.0.0\r\n"
					   "Host: h\r\n"
					   "\r\n" +
					   body);
	// The transaction holds the URI, and with it the set, until it ends.
	interface_shutdown(&out.intf, 0);
	settle();

	// Without a set it is a plain GET.
	u = uri_parse("http://h/boot.php");
	ASSERT_NE(u, nullptr);
	sink other{};
	interface_init(&other.intf, &sink_desc, nullptr);
	ASSERT_EQ(http_open_uri(&other.intf, u), 0);
	uri_put(u);
	settle();
	EXPECT_EQ(last().received.substr(0, 4), "GET ");
	interface_shutdown(&other.intf, 0);
}

// ---- authentication ----

TEST_F(http_test, basic_credentials_once) {
	open("http://Aladdin:open%20sesame@h/f");
	feed(last(), "HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n");
	settle();
	ASSERT_EQ(peers.size(), 1u);
	EXPECT_NE(last().received.find("\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"),
		  std::string::npos);
	// The same challenge again: the credentials were wrong.
	feed(last(), "HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n");
	settle();
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, make_error(POSIX_EACCES, FILENO_http, 1));
	EXPECT_EQ(peers.size(), 1u);

	// Without a user name there is nothing to send.
	TearDown();
	SetUp();
	open("http://h/f");
	feed(last(), "HTTP/1.1 401 No\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: 0\r\n\r\n");
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, make_error(POSIX_EACCES, FILENO_httpbasic, 1));
}

TEST_F(http_test, digest_response_and_challenge_choice) {
	// Without qop: the response is fixed by the inputs.
	open("http://Mufasa:Circle%20Of%20Life@h/dir/index.html");
	feed(last(), "HTTP/1.1 401 No\r\n"
		     "WWW-Authenticate: Negotiate\r\n"
		     "WWW-Authenticate: Digest realm=\"testrealm@host.com\", nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", "
		     "opaque=\"5ccc069c403ebaf9f0171e9517f40e41\"\r\n"
		     "WWW-Authenticate: Basic realm=\"x\"\r\n"
		     "Content-Length: 0\r\n\r\n");
	settle();
	EXPECT_NE(last().received.find("\r\nAuthorization: Digest realm=\"testrealm@host.com\", "
				       "nonce=\"dcd98b7102dd2f0e8b11d0f600bfb0c093\", uri=\"/dir/index.html\", "
				       "username=\"Mufasa\", opaque=\"5ccc069c403ebaf9f0171e9517f40e41\", "
				       "response=\"670fd8c2df070c60b045671b8b24ff02\"\r\n"),
		  std::string::npos)
		<< last().received;

	// qop offered (integrity only): answered with auth and a cnonce.
	TearDown();
	SetUp();
	open("http://u:p@h/f");
	feed(last(), "HTTP/1.1 401 No\r\n"
		     "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\", qop=\"auth-int\", algorithm=md5-SESS\r\n"
		     "Content-Length: 0\r\n\r\n");
	settle();
	const std::string& request = last().received;
	size_t at = request.find("Authorization: Digest realm=\"r\", nonce=\"n\", uri=\"/f\", username=\"u\", "
				 "qop=auth, algorithm=MD5-sess, cnonce=\"");
	ASSERT_NE(at, std::string::npos) << request;
	std::string tail = request.substr(request.find("cnonce=\"", at) + 8);
	EXPECT_EQ(tail.find("\", nc=00000001, response=\""), 8u) << tail;
}

TEST_F(http_test, digest_refuses_what_it_cannot_send) {
	struct {
		const char* uri;
		const char* challenge;
		int rc;
	} cases[] = {
		{ "http://a%22b:p@h/f", "Digest realm=\"r\", nonce=\"n\"", make_error(POSIX_EINVAL, FILENO_httpdigest, 2) },
		{ "http://a%0d%0aX:p@h/f", "Digest realm=\"r\", nonce=\"n\"",
		  make_error(POSIX_EINVAL, FILENO_httpdigest, 2) },
		{ "http://u:p@h/f", "Digest realm=\"r\"", make_error(POSIX_EINVAL, FILENO_httpdigest, 1) },
		{ "http://h/f", "Digest realm=\"r\", nonce=\"n\"", make_error(POSIX_EACCES, FILENO_httpdigest, 1) },
		{ "http://u:p@h/f", "", make_error(POSIX_EPROTO, FILENO_httpauth, 0) },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.uri);
		TearDown();
		SetUp();
		open(c.uri);
		feed(last(), std::string("HTTP/1.1 401 No\r\nWWW-Authenticate: ") + c.challenge +
				     "\r\nContent-Length: 0\r\n\r\n");
		settle();
		EXPECT_TRUE(out.closed);
		EXPECT_EQ(out.rc, c.rc);
		EXPECT_EQ(last().received.find("Authorization"), std::string::npos);
	}
}

// ---- block reads ----

// A disk's reader: the capacity it is told and the end of its request.
struct reader {
	object_interface intf;
	block_capacity capacity = {};
	bool closed = false;
	int rc = 1;
};
void reader_capacity(reader* r, const block_capacity* capacity) { r->capacity = *capacity; }
void reader_close(reader* r, int rc) {
	r->closed = true;
	r->rc = rc;
	interface_shutdown(&r->intf, rc);
}
constexpr interface_operation reader_ops[] = {
	INTF_OP(blockdev_capacity_known, reader, reader_capacity),
	INTF_OP(interface_close, reader, reader_close),
};
constexpr interface_descriptor reader_desc = INTF_DESC(reader, intf, reader_ops);

TEST_F(http_test, block_reads_are_ranged_and_need_a_partial_answer) {
	open("http://h/disk.img");
	ASSERT_EQ(peers.size(), 1u);
	// Blocks 3-4 are bytes 1536-2559: only a partial answer naming exactly
	// that range is taken.
	const int not_the_range = make_error(POSIX_EIO, FILENO_http, 3);
	struct {
		const char* status;
		const char* range;
		int rc;
	} cases[] = {
		{ "206 Partial Content", "Content-Range: bytes 1536-2559/1048576\r\n", 0 },
		{ "206 Partial Content", "content-range: bytes 1536-2559/*\r\n", 0 },
		// The whole file instead of the range: not the blocks asked for.
		{ "200 OK", "", not_the_range },
		{ "206 Partial Content", "", not_the_range },
		{ "206 Partial Content", "Content-Range: bytes 0-1023/1048576\r\n", not_the_range },
		{ "206 Partial Content", "Content-Range: bytes 1536-2558/1048576\r\n", not_the_range },
		{ "206 Partial Content", "Content-Range: bytes 1537-2560/1048576\r\n", not_the_range },
		{ "206 Partial Content", "Content-Range: bytes 1536-/1048576\r\n", not_the_range },
		{ "206 Partial Content", "Content-Range: items 1536-2559/1048576\r\n", not_the_range },
		{ "206 Partial Content", "Content-Range: bytes 1536-2559\r\n", not_the_range },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(std::string(c.status) + " " + c.range);
		reader r;
		interface_init(&r.intf, &reader_desc, nullptr);
		char buffer[1024];
		std::memset(buffer, '-', sizeof(buffer));
		ASSERT_EQ(blockdev_read_blocks(&out.intf, &r.intf, 3, 2, buffer, sizeof(buffer)), 0);
		settle();
		peer& p = last();
		EXPECT_NE(p.received.find("GET /disk.img HTTP/1.1\r\nRange: bytes=1536-2559\r\n"), std::string::npos);
		std::string body(1024, '\0');
		for (size_t i = 0; i < body.size(); i++)
			body[i] = static_cast<char>('a' + i % 23);
		feed(p, std::string("HTTP/1.1 ") + c.status + "\r\n" + c.range + "Content-Length: 1024\r\n\r\n" + body,
		     { 60, 300 });
		EXPECT_TRUE(r.closed);
		EXPECT_EQ(r.rc, c.rc);
		// A refused answer leaves the reader's buffer as it was.
		EXPECT_EQ(std::string(buffer, sizeof(buffer)), c.rc == 0 ? body : std::string(1024, '-'));
		interface_shutdown(&r.intf, 0);
	}

	// More than the buffer holds fails rather than writing past it.
	reader r;
	interface_init(&r.intf, &reader_desc, nullptr);
	char small[512];
	ASSERT_EQ(blockdev_read_blocks(&out.intf, &r.intf, 0, 1, small, sizeof(small)), 0);
	settle();
	feed(last(), "HTTP/1.1 206 Partial\r\nContent-Range: bytes 0-511/1024\r\nContent-Length: 1024\r\n\r\n" +
			     std::string(1024, 'x'));
	EXPECT_TRUE(r.closed);
	EXPECT_EQ(r.rc, make_error(POSIX_ENOTSUP, FILENO_blocktrans, 0));
	interface_shutdown(&r.intf, 0);
}

TEST_F(http_test, capacity_from_a_head_request) {
	open("http://h/disk.img");
	reader r;
	interface_init(&r.intf, &reader_desc, nullptr);
	ASSERT_EQ(blockdev_query_capacity(&out.intf, &r.intf), 0);
	settle();
	EXPECT_EQ(last().received.substr(0, 24), "HEAD /disk.img HTTP/1.1\r");
	feed(last(), "HTTP/1.1 200 OK\r\nContent-Length: 1048576\r\n\r\n");
	EXPECT_TRUE(r.closed);
	EXPECT_EQ(r.rc, 0);
	EXPECT_EQ(r.capacity.blocks, 2048u);
	EXPECT_EQ(r.capacity.blksize, 512u);
	EXPECT_EQ(r.capacity.max_count, 0xffffffffu);
	interface_shutdown(&r.intf, 0);
}

} // namespace

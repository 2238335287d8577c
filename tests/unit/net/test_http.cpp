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
#include "core/process.h"
#include "core/retry.h"
#include "core/uri.h"
#include "core/xfer.h"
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

int scripted_connect(object_interface* conn, uri* u) {
	auto* p = new peer;
	interface_init(&p->intf, &peer_desc, nullptr);
	interface_plug_both(conn, &p->intf);
	peers.push_back(p);
	connected_to.push_back(u->host);
	return 0;
}

class http_test : public ::testing::Test {
protected:
	void SetUp() override {
		saved = http_connector;
		http_connector = scripted_connect;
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
		for (peer* p : peers)
			delete p;
		peers.clear();
		connected_to.clear();
		http_connector = saved;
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
	int (*saved)(object_interface*, uri*) = nullptr;
};

TEST_F(http_test, get_sends_the_listed_headers_in_order) {
	open("http://example.test:8080/dir/a%20b?x=1&y=2");
	ASSERT_EQ(peers.size(), 1u);
	EXPECT_EQ(connected_to[0], "example.test");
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
	EXPECT_EQ(out.rc, make_error(POSIX_EIO, ERRFILE_http, 2));
	// Shorter than announced: the connection ends early.
	TearDown();
	SetUp();
	open("http://h/f");
	feed(last(), "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
	EXPECT_FALSE(out.closed);
	interface_shutdown(&last().intf, 0);
	last().closed = true;
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, make_error(POSIX_EIO, ERRFILE_http, 2));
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
		{ "FTP/1.1 200 OK\r\n\r\n", make_error(POSIX_EINVAL, ERRFILE_http, 1) },
		{ "HTTP/1.1 200\r\n\r\n", make_error(POSIX_EINVAL, ERRFILE_http, 1) },
		{ "HTTP/1.1 OK\r\n\r\n", make_error(POSIX_EINVAL, ERRFILE_http, 1) },
		{ "HTTP/1.1 200 OK\r\nNoColon\r\n\r\n", make_error(POSIX_EINVAL, ERRFILE_http, 2) },
		{ "HTTP/1.1 200 OK\r\nContent-Length: 12x\r\n\r\n", make_error(POSIX_EINVAL, ERRFILE_http, 3) },
		{ "HTTP/1.1 200 OK\r\nContent-Length: 99999999999999999999999\r\n\r\n",
		  make_error(POSIX_EINVAL, ERRFILE_http, 3) },
		{ "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", make_error(POSIX_ENOTSUP, ERRFILE_http, 2) },
		{ "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5x\r\n",
		  make_error(POSIX_EINVAL, ERRFILE_http, 4) },
		// A chunk size past 64 bits.
		{ "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10000000000000000\r\n",
		  make_error(POSIX_EINVAL, ERRFILE_http, 4) },
		{ "HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n", make_error(POSIX_EXDEV, ERRFILE_http, 0) },
		{ "HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n", make_error(POSIX_EACCES, ERRFILE_http, 1) },
		{ "HTTP/1.1 403 No\r\nContent-Length: 0\r\n\r\n", make_error(POSIX_EPERM, ERRFILE_http, 1) },
		{ "HTTP/1.1 404 No\r\nContent-Length: 4\r\n\r\nbody", make_error(POSIX_ENOENT, ERRFILE_http, 1) },
		{ "HTTP/1.1 418 Teapot\r\nContent-Length: 0\r\n\r\n", make_error(POSIX_EIO, ERRFILE_http, 4) },
		{ "HTTP/1.1 500 Oops\r\nContent-Length: 4\r\n\r\nbody", make_error(POSIX_EIO, ERRFILE_http, 5) },
		{ "HTTP/1.1 199 What\r\nContent-Length: 0\r\n\r\n", make_error(POSIX_EIO, ERRFILE_http, 1) },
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
	EXPECT_EQ(out.rc, make_error(POSIX_EINVAL, ERRFILE_http, 6));
}

TEST_F(http_test, clean_close_before_the_body_is_a_broken_pipe) {
	open("http://h/f");
	feed(last(), "HTTP/1.1 200 OK\r\n");
	interface_shutdown(&last().intf, 0);
	last().closed = true;
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, make_error(POSIX_EPIPE, ERRFILE_http, 0));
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
	// 0: again at once over a new connection.
	open("http://h/f");
	feed(last(), "HTTP/1.1 503 Busy\r\nRetry-After: 0\r\nContent-Length: 4\r\n\r\nbusy");
	settle();
	ASSERT_EQ(peers.size(), 2u);
	EXPECT_TRUE(peers[0]->closed);
	EXPECT_EQ(last().received.substr(0, 17), "GET /f HTTP/1.1\r\n");
	feed(last(), "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok");
	EXPECT_TRUE(out.closed);
	EXPECT_EQ(out.rc, 0);
	EXPECT_EQ(out.data, "ok");

	// A word: 5 seconds.
	TearDown();
	SetUp();
	host_clock_manual(true);
	open("http://h/f");
	feed(last(), "HTTP/1.1 503 Busy\r\nRetry-After: soon\r\nContent-Length: 0\r\n\r\n");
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

TEST_F(http_test, keep_alive_decides_whether_the_connection_is_closed) {
	// The stand-in pool closes a reusable connection as well, so what is
	// seen here is only that every ending is clean.
	for (const char* response : { "HTTP/1.0 200 OK\r\nContent-Length: 1\r\n\r\nx",
				      "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 1\r\n\r\nx",
				      "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 1\r\n\r\nx" }) {
		SCOPED_TRACE(response);
		TearDown();
		SetUp();
		open("http://h/f");
		feed(last(), response);
		EXPECT_TRUE(out.closed);
		EXPECT_EQ(out.rc, 0);
		EXPECT_EQ(out.data, "x");
		EXPECT_TRUE(last().closed);
		EXPECT_EQ(last().rc, 0);
	}
}

} // namespace

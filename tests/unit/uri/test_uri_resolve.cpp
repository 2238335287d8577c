// Resolving relative references: paths with "./" and "../", whole URIs
// against a base (also against Python's urljoin on the forms where both
// agree), "tftp" URIs built from a server and a file name, the current
// working URI, and every allocation failing in turn.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "codec/heap_guard.h"
#include "core/socket.h"
#include "core/uri.h"
#include "uri/uri_vectors.h"

namespace {

// Tables of base and reference go through small helpers that copy each result into a std::string
// and release the library's memory, so the cases compare plain text. Tests about identity or
// single fields hold the uri objects themselves and give back every reference with uri_put. The
// last test repeats the three resolving and building routines with growing heap limits, accepting
// either a null result or the full right answer.
class uri_resolve_test : public leak_checked {};

// EXPECT_NE records a failure but does not stop, so the null check below is still needed: a
// std::string cannot be made from a null pointer. The text is copied before it is freed.
std::string format(const nimb::uri* u) {
	char* text = nimb::uri_format_alloc(u);
	EXPECT_NE(text, nullptr);
	std::string out = text ? text : "";
	nimb::free(text);
	return out;
}

std::string resolve_path(const char* base, const char* rel) {
	char* p = nimb::uri_resolve_path(base, rel);
	EXPECT_NE(p, nullptr);
	std::string out = p ? p : "";
	nimb::free(p);
	return out;
}

// The result carries its own reference even when it is the relative uri itself, as for "mailto:x",
// so all three puts are needed.
std::string resolve(const char* base, const char* rel) {
	nimb::uri* b = nimb::uri_parse(base);
	nimb::uri* r = nimb::uri_parse(rel);
	nimb::uri* u = nimb::uri_resolve(b, r);
	EXPECT_NE(u, nullptr);
	std::string out = format(u);
	nimb::uri_put(u);
	nimb::uri_put(r);
	nimb::uri_put(b);
	return out;
}

} // namespace

TEST_F(uri_resolve_test, paths_with_dot_segments) {
	// What follows the base's last "/" is dropped first, then the leading dot segments are used
	// up. For "/x/y/z" and "./.././../a" that gives "/x/y/", then "/x/", then "/", and so "/a".
	struct {
		const char* base;
		const char* rel;
		const char* want;
	} cases[] = {
		{ "/x/y/z", "../b/c", "/x/b/c" },
		{ "/x/", "c", "/x/c" },
		{ "/x/y/z", "/abs", "/abs" },
		{ "/x/y/z", "./a", "/x/y/a" },
		{ "/x/y/z", ".", "/x/y/" },
		{ "/x/y/z", "..", "/x/" },
		{ "/x/y/z", "./.././../a", "/a" },
		{ "/x/y/z", "../../../../a", "/a" }, // never above the root
		{ "/", "a", "/a" },
		{ "/", "../a", "/a" },
		{ "/x/y/z", ".hidden", "/x/y/.hidden" },
		{ "/x/y/z", "...", "/x/y/..." },
		{ "/x/y/z", "..a", "/x/y/..a" },
		{ "/x/y/z", "a/../b", "/x/y/a/../b" }, // only leading segments go
		{ "/x/y/z", "", "/x/y/" },
		{ "a", "x", "./x" },                     // a base without "/"
		{ "a", "../x", "./x" },
		{ "a/b", "../x", "./x" },
	};
	for (auto& c : cases)
		EXPECT_EQ(resolve_path(c.base, c.rel), c.want) << c.base << " + " << c.rel;

	// The base is not touched.
	const char base[] = "/x/y/z";
	nimb::free(nimb::uri_resolve_path(base, "../q"));
	EXPECT_STREQ(base, "/x/y/z");
}

TEST_F(uri_resolve_test, uris_against_a_base) {
	// The first part present in the reference decides what the base keeps: a path drops the query
	// and fragment, "?q" keeps the path, "#g" keeps path and query, and an empty reference keeps
	// everything.
	struct {
		const char* base;
		const char* rel;
		const char* want;
	} cases[] = {
		{ "http://h/p?o#f", "?q", "http://h/p?q" },      // the base's fragment goes
		{ "http://h/a/b", "c", "http://h/a/c" },
		{ "http://h/a/b?o#f", "../c?d#e", "http://h/c?d#e" },
		{ "http://h/a/b?o#f", "c", "http://h/a/c" },        // query and fragment go
		{ "http://h/a/b?o#f", "#g", "http://h/a/b?o#g" },
		{ "http://h/a/b?o#f", "", "http://h/a/b?o#f" },
		{ "http://h", "x", "http://h/x" },                  // no base path counts as "/"
		{ "http://u:p@h:81/a/b", "c", "http://u:p@h:81/a/c" },
		{ "http://h/a%20b/c", "d%20e", "http://h/a%20b/d%20e" },
		{ "http://h/a/b", "tftp://s/x", "tftp://s/x" },
		{ "http://h/a/b", "mailto:x", "mailto:x" },
		{ "http://h/a/b", "tftp2://s/x", "http://h/a/tftp2://s/x" }, // not a scheme
	};
	for (auto& c : cases)
		EXPECT_EQ(resolve(c.base, c.rel), c.want) << c.base << " + " << c.rel;

	// The decoded path follows the resolved encoded one.
	nimb::uri* b = nimb::uri_parse("http://h/a%20b/c");
	// An encoded slash is data, not a separator. It has to stay "%2f" in epath, while path shows
	// it decoded; joining the decoded paths would lose that difference.
	nimb::uri* r = nimb::uri_parse("d%2fe");
	nimb::uri* u = nimb::uri_resolve(b, r);
	ASSERT_NE(u, nullptr);
	EXPECT_STREQ(u->epath, "/a%20b/d%2fe");
	EXPECT_STREQ(u->path, "/a b/d/e");
	nimb::uri_put(u);

	// With a scheme, or without a base, the relative uri itself comes back.
	nimb::uri* abs = nimb::uri_parse("tftp://s/x");
	// The same pointer comes back with one more reference, so this object is put twice: once
	// through u and once through abs.
	u = nimb::uri_resolve(b, abs);
	EXPECT_EQ(u, abs);
	nimb::uri_put(u);
	u = nimb::uri_resolve(nullptr, r);
	EXPECT_EQ(u, r);
	nimb::uri_put(u);
	nimb::uri_put(abs);
	nimb::uri_put(r);
	nimb::uri_put(b);
}

TEST_F(uri_resolve_test, agrees_with_python_urljoin) {
	for (auto& v : uri_vectors::join_vectors)
		EXPECT_EQ(resolve(v.base, v.relative), v.result) << v.base << " + " << v.relative;
}

namespace {

nimb::socket_address ipv4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
	nimb::socket_address sa{};
	sa.family = nimb::SA_FAMILY_IPV4;
	// Swaps the two bytes of the port. 1069 is 0x042D; the shifts give 0x42D04 and the cast cuts
	// that to 0x2D04.
	sa.port = static_cast<uint16_t>((port >> 8) | (port << 8));
	sa.address.ipv4[0] = a;
	sa.address.ipv4[1] = b;
	sa.address.ipv4[2] = c;
	sa.address.ipv4[3] = d;
	return sa;
}

} // namespace

TEST_F(uri_resolve_test, build_tftp) {
	// Port 0 means none was given, so the uri's port stays null and no ":0" is printed.
	nimb::socket_address server = ipv4(192, 0, 2, 1, 0);
	nimb::uri* u = nimb::uri_build_tftp(&server, "boot/x");
	ASSERT_NE(u, nullptr);
	EXPECT_STREQ(u->scheme, "tftp");
	EXPECT_STREQ(u->host, "192.0.2.1");
	EXPECT_EQ(u->port, nullptr);
	EXPECT_STREQ(u->path, "/boot/x");
	EXPECT_STREQ(u->epath, "/boot/x");
	EXPECT_EQ(format(u), "tftp://192.0.2.1/boot/x");
	nimb::uri_put(u);

	// A port, and a name taken as it is (printing then escapes the blank).
	server = ipv4(192, 0, 2, 7, 1069);
	u = nimb::uri_build_tftp(&server, "a b:c");
	ASSERT_NE(u, nullptr);
	EXPECT_STREQ(u->port, "1069");
	EXPECT_STREQ(u->path, "/a b:c");
	EXPECT_STREQ(u->epath, "/a b:c");
	EXPECT_EQ(format(u), "tftp://192.0.2.7:1069/a%20b:c");
	nimb::uri_put(u);

	// An absolute hierarchical URI is returned as that URI.
	u = nimb::uri_build_tftp(&server, "http://s/x.efi");
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(format(u), "http://s/x.efi");
	nimb::uri_put(u);

	// The braces zero bytes 4 to 14, which is the run that prints as "::".
	nimb::socket_address v6{};
	v6.family = nimb::SA_FAMILY_IPV6;
	v6.address.ipv6[0] = 0x20;
	v6.address.ipv6[1] = 0x01;
	v6.address.ipv6[2] = 0x0d;
	v6.address.ipv6[3] = 0xb8;
	v6.address.ipv6[15] = 1;
	u = nimb::uri_build_tftp(&v6, "x");
	ASSERT_NE(u, nullptr);
	EXPECT_STREQ(u->host, "2001:db8::1");
	nimb::uri_put(u);

	EXPECT_EQ(nimb::uri_build_tftp(&server, ""), nullptr);
	EXPECT_EQ(nimb::uri_build_tftp(&server, nullptr), nullptr);
	nimb::socket_address unknown{};
	unknown.family = 9;
	EXPECT_EQ(nimb::uri_build_tftp(&unknown, "x"), nullptr);
}

TEST_F(uri_resolve_test, current_working_uri_follows_each_setting) {
	// cwuri is global, so this test needs it unset at the start and clears it again at the end,
	// which also drops the last reference.
	ASSERT_EQ(nimb::cwuri, nullptr);
	nimb::uri* first = nimb::uri_parse("http://h/a/b");
	nimb::cwuri_set(first);
	EXPECT_EQ(nimb::cwuri, first) << "nothing to resolve against: the uri itself";
	// cwuri keeps its own reference, so the uri outlives this put and serves as the base for the
	// next setting.
	nimb::uri_put(first);

	nimb::uri* rel = nimb::uri_parse("../c/d");
	nimb::cwuri_set(rel);
	nimb::uri_put(rel);
	EXPECT_EQ(format(nimb::cwuri), "http://h/c/d");

	rel = nimb::uri_parse("e?x");
	nimb::cwuri_set(rel);
	nimb::uri_put(rel);
	EXPECT_EQ(format(nimb::cwuri), "http://h/c/e?x");

	nimb::cwuri_set(nullptr);
	EXPECT_EQ(nimb::cwuri, nullptr);
}

// Each allocation of the routines fails in turn: the result is then none
// and nothing taken is kept.
TEST_F(uri_resolve_test, every_allocation_failure_is_clean) {
	// Both uris are parsed before any limit applies, so only the routines under test can run out
	// of memory.
	nimb::uri* base = nimb::uri_parse("http://user:pw@host.example:8080/a/b/c?q#f");
	nimb::uri* rel = nimb::uri_parse("../d%20e/f?g#h");
	nimb::socket_address server = ipv4(192, 0, 2, 1, 69);
	ASSERT_NE(base, nullptr);
	ASSERT_NE(rel, nullptr);
	const std::string want_resolved = "http://user:pw@host.example:8080/a/d%20e/f?g#h";

	bool resolved = false, built = false, pathed = false;
	// Growing the pool by one granule a round moves the point of failure along, from no memory at
	// all to enough for the whole job.
	for (size_t pool = 0; pool <= 2048; pool += nimb::HEAP_GRANULE) {
		heap_limited heap(pool);
		nimb::uri* u = nimb::uri_resolve(base, rel);
		if (u) {
			// A stack buffer is used because the format helper allocates its text, which could
			// itself fail under the limit.
			char text[128];
			nimb::uri_format(u, text, sizeof(text));
			EXPECT_EQ(std::string(text), want_resolved);
			resolved = true;
			nimb::uri_put(u);
		}
		// Checked after each routine, whether it succeeded or not, so a leak is reported against
		// the routine and pool size that caused it.
		EXPECT_TRUE(heap.all_returned()) << "uri_resolve, pool " << pool;

		u = nimb::uri_build_tftp(&server, "boot/x.efi");
		if (u) {
			char text[128];
			nimb::uri_format(u, text, sizeof(text));
			EXPECT_STREQ(text, "tftp://192.0.2.1:69/boot/x.efi");
			built = true;
			nimb::uri_put(u);
		}
		EXPECT_TRUE(heap.all_returned()) << "uri_build_tftp, pool " << pool;

		char* p = nimb::uri_resolve_path("/a/b/c", "../d");
		if (p) {
			EXPECT_STREQ(p, "/a/d");
			pathed = true;
			nimb::free(p);
		}
		EXPECT_TRUE(heap.all_returned()) << "uri_resolve_path, pool " << pool;
	}
	// Without these flags the loop would also pass if every call returned null.
	EXPECT_TRUE(resolved && built && pathed) << "the largest pool must be enough";
	nimb::uri_put(rel);
	nimb::uri_put(base);
}

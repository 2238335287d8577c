// Parsing, printing, encoding and decoding of URIs: a table of texts with
// the fields they must give and the text they print back, the splits of
// Python's urllib.parse on well-formed URIs, and the buffer contracts.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/heap_guard.h"
#include "core/parameters.h"
#include "core/uri.h"
#include "uri/uri_vectors.h"

namespace {

class uri_test : public leak_checked {};

// Absent and empty fields differ, so absent shows as "<none>".
std::string show(const char* s) { return s ? std::string("\"") + s + "\"" : "<none>"; }

std::string format(const nimb::uri* u) {
	size_t len = nimb::uri_format(u, nullptr, 0);
	std::string out(len + 1, '\x7f');
	EXPECT_EQ(nimb::uri_format(u, out.data(), out.size()), len);
	EXPECT_EQ(out[len], '\0');
	out.resize(len);
	return out;
}

struct parse_case {
	const char* text;
	const char* fields[nimb::URI_FIELDS]; // scheme opaque user password host port path epath equery efragment
	const char* printed;                  // none: the text itself
};

#define N nullptr
const parse_case parse_cases[] = {
	{ "tftp://h:8080/a%20b?x=1#f", { "tftp", N, N, N, "h", "8080", "/a b", "/a%20b", "x=1", "f" }, N },
	// User information: the first ":" splits user from password, and the
	// password's ":" is escaped when printed.
	{ "http://user:pa:ss@host/p", { "http", N, "user", "pa:ss", "host", N, "/p", "/p", N, N }, "http://user:pa%3Ass@host/p" },
	{ "http://user@host/", { "http", N, "user", N, "host", N, "/", "/", N, N }, N },
	{ "http://u:p@[::1]:80/x", { "http", N, "u", "p", "[::1]", "80", "/x", "/x", N, N }, N },
	{ "http://%41@h%42/", { "http", N, "A", N, "hB", N, "/", "/", N, N }, "http://A@hB/" },
	// An opaque part: no host.
	{ "mailto:someone@example.com", { "mailto", "someone@example.com", N, N, N, N, N, N, N, N }, N },
	{ "urn:a:b?c", { "urn", "a:b?c", N, N, N, N, N, N, N, N }, N },
	{ "http:", { "http", "", N, N, N, N, N, N, N, N }, N },
	// A scheme is letters, "_" and "-" only: a digit, "+" or "." ends the run.
	{ "tftp2://h/x", { N, N, N, N, N, N, "tftp2://h/x", "tftp2://h/x", N, N }, N },
	{ "x+y://h/", { N, N, N, N, N, N, "x+y://h/", "x+y://h/", N, N }, N },
	{ "a.b:c", { N, N, N, N, N, N, "a.b:c", "a.b:c", N, N }, N },
	{ "HTTP_x-y://h/", { "HTTP_x-y", N, N, N, "h", N, "/", "/", N, N }, N },
	{ ":foo", { "", "foo", N, N, N, N, N, N, N, N }, N },
	{ "://h/p", { "", N, N, N, "h", N, "/p", "/p", N, N }, N },
	// Bracketed IPv6 hosts keep their colons; a port follows the bracket.
	{ "http://[::1]/a", { "http", N, N, N, "[::1]", N, "/a", "/a", N, N }, N },
	{ "http://[::1]:81/a", { "http", N, N, N, "[::1]", "81", "/a", "/a", N, N }, N },
	{ "http://[fe80::1%25net0]/", { "http", N, N, N, "[fe80::1%net0]", N, "/", "/", N, N }, N },
	{ "http://fe80::1/", { "http", N, N, N, "fe80:", "1", "/", "/", N, N }, N },
	// Authority without a path, with an empty port or host.
	{ "http://host", { "http", N, N, N, "host", N, N, N, N, N }, N },
	{ "http://host?q", { "http", N, N, N, "host", N, N, N, "q", N }, N },
	{ "http://h:/p", { "http", N, N, N, "h", "", "/p", "/p", N, N }, N },
	{ "tftp:///p", { "tftp", N, N, N, "", N, "/p", "/p", N, N }, N },
	// No "//": no authority.
	{ "file:/boot/x", { "file", N, N, N, N, N, "/boot/x", "/boot/x", N, N }, N },
	// Without a scheme the whole rest is the path.
	{ "/a/b?c", { N, N, N, N, N, N, "/a/b", "/a/b", "c", N }, N },
	{ "a/b%2fc", { N, N, N, N, N, N, "a/b/c", "a/b%2fc", N, N }, N },
	{ "//h/p", { N, N, N, N, N, N, "//h/p", "//h/p", N, N }, N },
	{ "", { N, N, N, N, N, N, N, N, N, N }, N },
	{ "?q", { N, N, N, N, N, N, N, N, "q", N }, N },
	{ "#f", { N, N, N, N, N, N, N, N, N, "f" }, N },
	// The fragment is cut first, so a "?" after "#" belongs to it.
	{ "http://h/p#f?x", { "http", N, N, N, "h", N, "/p", "/p", N, "f?x" }, N },
	// Encoded characters: fields 0 to 6 are decoded, 7 to 9 keep theirs.
	{ "http://h/%4g", { "http", N, N, N, "h", N, "/\x04g", "/%4g", N, N }, N },
	{ "http://h/%zz%", { "http", N, N, N, "h", N, "/%zz%", "/%zz%", N, N }, N },
	{ "http://h/a b\x7f", { "http", N, N, N, "h", N, "/a b\x7f", "/a b\x7f", N, N }, "http://h/a%20b%7F" },
	{ "http://h/?a%20b#c%23", { "http", N, N, N, "h", N, "/", "/", "a%20b", "c%23" }, N },
	// A decoded host with characters of its escape set goes back escaped.
	{ "http://a%2fb%40/", { "http", N, N, N, "a/b@", N, "/", "/", N, N }, "http://a%2Fb%40/" },
};
#undef N

} // namespace

TEST_F(uri_test, parse_table_fields_and_printed_text) {
	for (auto& c : parse_cases) {
		nimb::uri* u = nimb::uri_parse(c.text);
		ASSERT_NE(u, nullptr);
		for (unsigned int f = 0; f < nimb::URI_FIELDS; f++)
			EXPECT_EQ(show(nimb::uri_field_get(u, f)), show(c.fields[f])) << "\"" << c.text << "\" field " << f;
		EXPECT_EQ(u->params, nullptr);
		std::string printed = format(u);
		EXPECT_EQ(printed, c.printed ? c.printed : c.text);

		// What is printed parses to the same fields (a fixed point).
		nimb::uri* again = nimb::uri_parse(printed.c_str());
		ASSERT_NE(again, nullptr);
		for (unsigned int f = 0; f <= nimb::URI_PATH; f++)
			EXPECT_EQ(show(nimb::uri_field_get(again, f)), show(nimb::uri_field_get(u, f)))
				<< "reparsing \"" << printed << "\" field " << f;
		EXPECT_EQ(format(again), printed);
		nimb::uri_put(again);
		nimb::uri_put(u);
	}
}

TEST_F(uri_test, parse_agrees_with_python_urlsplit) {
	for (auto& v : uri_vectors::split_vectors) {
		nimb::uri* u = nimb::uri_parse(v.text);
		ASSERT_NE(u, nullptr);
		const char* want[nimb::URI_FIELDS] = { v.scheme, nullptr, v.user, v.password, v.host,
						       v.port,   v.path,  v.epath, v.equery, v.efragment };
		for (unsigned int f = 0; f < nimb::URI_FIELDS; f++)
			EXPECT_EQ(show(nimb::uri_field_get(u, f)), show(want[f])) << v.text << " field " << f;
		EXPECT_EQ(format(u), v.text);
		nimb::uri_put(u);
	}
}

TEST_F(uri_test, copy_is_independent_and_prints_the_same) {
	for (auto& c : parse_cases) {
		nimb::uri* u = nimb::uri_parse(c.text);
		ASSERT_NE(u, nullptr);
		std::string before = format(u);
		nimb::uri* copy = nimb::uri_copy(u);
		ASSERT_NE(copy, nullptr);
		nimb::uri_put(u);
		for (unsigned int f = 0; f < nimb::URI_FIELDS; f++)
			EXPECT_EQ(show(nimb::uri_field_get(copy, f)), show(c.fields[f])) << c.text << " field " << f;
		EXPECT_EQ(format(copy), before);
		nimb::uri_put(copy);
	}
}

TEST_F(uri_test, format_measures_then_fills_and_truncates) {
	nimb::uri* u = nimb::uri_parse("http://us er:pw@h:81/a%20b?q=1#frag");
	ASSERT_NE(u, nullptr);
	const std::string full = "http://us%20er:pw@h:81/a%20b?q=1#frag";
	ASSERT_EQ(format(u), full);
	for (size_t room = 0; room <= full.size() + 2; room++) {
		std::vector<char> buf(room + 8, '\x7f');
		EXPECT_EQ(nimb::uri_format(u, buf.data(), room), full.size()) << room;
		if (room) {
			size_t kept = std::min(room - 1, full.size());
			EXPECT_EQ(std::string(buf.data()), full.substr(0, kept)) << room;
		}
		for (size_t i = room; i < buf.size(); i++)
			ASSERT_EQ(buf[i], '\x7f') << "wrote past " << room;
	}

	char* text = nimb::uri_format_alloc(u);
	ASSERT_NE(text, nullptr);
	EXPECT_EQ(std::string(text), full);
	nimb::free(text);
	nimb::uri_put(u);

	char one[4] = "xyz";
	EXPECT_EQ(nimb::uri_format(nullptr, one, sizeof(one)), 0u);
	EXPECT_EQ(one[0], '\0');
	char* empty = nimb::uri_format_alloc(nullptr);
	ASSERT_NE(empty, nullptr);
	EXPECT_STREQ(empty, "");
	nimb::free(empty);
}

TEST_F(uri_test, encode_uses_each_fields_escape_set) {
	const char all[] = " !\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~\x7f\x80\xff";
	struct {
		unsigned int field;
		const char* want;
	} cases[] = {
		{ nimb::URI_SCHEME, "%20!\"%23$%25%26'()*+,-.%2F%3A;<%3D>%3F%40[\\]^_`{|}~%7F%80%FF" },
		{ nimb::URI_OPAQUE, "%20!\"%23$%25&'()*+,-./:;<=>?@[\\]^_`{|}~%7F%80%FF" },
		{ nimb::URI_USER, "%20!\"%23$%25&'()*+,-.%2F%3A;<=>%3F%40[\\]^_`{|}~%7F%80%FF" },
		{ nimb::URI_PASSWORD, "%20!\"%23$%25&'()*+,-.%2F%3A;<=>%3F%40[\\]^_`{|}~%7F%80%FF" },
		{ nimb::URI_HOST, "%20!\"%23$%25&'()*+,-.%2F:;<=>%3F%40[\\]^_`{|}~%7F%80%FF" },
		{ nimb::URI_PORT, "%20!\"%23$%25&'()*+,-.%2F%3A;<=>%3F%40[\\]^_`{|}~%7F%80%FF" },
		{ nimb::URI_PATH, "%20!\"%23$%25&'()*+,-./%3A;<=>%3F%40[\\]^_`{|}~%7F%80%FF" },
		{ nimb::URI_EPATH, "%20!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~%7F%80%FF" },
		{ nimb::URI_EQUERY, "%20!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~%7F%80%FF" },
		{ nimb::URI_EFRAGMENT, "%20!\"#$%&'()*+,-./:;<=>?@[\\]^_`{|}~%7F%80%FF" },
	};
	for (auto& c : cases) {
		char buf[128];
		size_t len = nimb::uri_encode_field(c.field, all, buf, sizeof(buf));
		EXPECT_EQ(std::string(buf), c.want) << "field " << c.field;
		EXPECT_EQ(len, strlen(c.want));
	}
	// A zero byte among the bytes is escaped too.
	char buf[16];
	EXPECT_EQ(nimb::uri_encode(nimb::URI_PATH, "a\0b", 3, buf, sizeof(buf)), 5u);
	EXPECT_STREQ(buf, "a%00b");
	// Truncation cuts anywhere, even inside an escape, and stays in bounds.
	char small[4] = { 'x', 'x', 'x', 'x' };
	EXPECT_EQ(nimb::uri_encode_field(nimb::URI_PATH, "a b", small, 3), 5u);
	EXPECT_STREQ(small, "a%");
	EXPECT_EQ(small[3], 'x');
}

TEST_F(uri_test, decode_reads_at_most_two_digits_and_stays_in_bounds) {
	struct {
		const char* text;
		std::string want;
	} cases[] = {
		{ "a%20b", "a b" },
		{ "%4z", std::string("\x04z") },      // one digit is enough
		{ "%4", std::string("\x04") },
		{ "%414", "A4" },                    // never a third
		{ "%zz", "%zz" },                    // no digit: the "%" stays
		{ "%", "%" },
		{ "%%41", "%A" },
		{ "%-z", "%-z" },                    // a sign alone is no number
		{ "% z", "% z" },
		{ "%00x", std::string("\0x", 2) },
		{ "%fF%Ff", "\xff\xff" },
		{ "", "" },
	};
	for (auto& c : cases) {
		std::vector<char> buf(c.want.size() + 4, '\x7f');
		EXPECT_EQ(nimb::uri_decode(c.text, buf.data(), c.want.size()), c.want.size()) << c.text;
		EXPECT_EQ(std::string(buf.data(), c.want.size()), c.want) << c.text;
		for (size_t i = c.want.size(); i < buf.size(); i++)
			EXPECT_EQ(buf[i], '\x7f') << c.text;
		// Short buffers get what fits; the length stays the full one.
		if (!c.want.empty()) {
			EXPECT_EQ(nimb::uri_decode(c.text, buf.data(), 1), c.want.size());
			EXPECT_EQ(buf[1], c.want.size() > 1 ? c.want[1] : '\x7f');
		}

		std::string in(c.text);
		nimb::uri_decode_inplace(in.data());
		EXPECT_EQ(std::string(in.c_str()), std::string(c.want.c_str())) << c.text;
	}
	EXPECT_EQ(nimb::uri_decode("a%20b", nullptr, 0), 3u);
}

TEST_F(uri_test, port_or_default_reads_with_base_0) {
	struct {
		const char* text;
		unsigned int want;
	} cases[] = {
		{ "tftp://h:69/", 69 }, { "http://h:0x50/", 80 }, { "http://h:0100/", 64 },
		{ "http://h:080/", 0 }, // "8" is no octal digit
		{ "http://h/", 8080 },  { "http://h:/", 0 },      { "http://[::1]/", 8080 },
	};
	for (auto& c : cases) {
		nimb::uri* u = nimb::uri_parse(c.text);
		ASSERT_NE(u, nullptr);
		EXPECT_EQ(nimb::uri_port_or_default(u, 8080), c.want) << c.text;
		nimb::uri_put(u);
	}
	EXPECT_EQ(nimb::uri_port_or_default(nullptr, 21), 21u);
}

namespace {

// A parameter list of the test's own on the list of named lists; dropping
// the last reference to it frees nothing.
struct parameter_fixture {
	explicit parameter_fixture(const char* name) {
		params.refcnt = REFCOUNT_INIT(nimb::refcount_no_free);
		params.name = name;
		nimb::list_init(&params.entries);
		nimb::list_push_back(&params.list, &nimb::parameters_lists);
	}
	~parameter_fixture() {
		if (nimb::parameters_find(params.name) == &params)
			nimb::list_del(&params.list);
	}
	nimb::parameters params{};
};

} // namespace

TEST_F(uri_test, a_named_parameter_list_moves_into_the_uri) {
	parameter_fixture form("form");
	parameter_fixture other("other");
	ASSERT_EQ(nimb::parameters_find("form"), &form.params);

	nimb::uri* u = nimb::uri_parse("http://h/x?q##params=form");
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(u->params, &form.params);
	EXPECT_EQ(nimb::parameters_find("form"), nullptr) << "taken off the list of named lists";
	EXPECT_EQ(nimb::parameters_find("other"), &other.params);
	EXPECT_STREQ(u->equery, "q");
	EXPECT_EQ(format(u), "http://h/x?q") << "parameters are not printed";

	nimb::uri* copy = nimb::uri_copy(u);
	ASSERT_NE(copy, nullptr);
	EXPECT_EQ(copy->params, &form.params);
	EXPECT_EQ(form.params.refcnt.count, 1);
	nimb::uri_put(u);
	EXPECT_EQ(form.params.refcnt.count, 0);
	nimb::uri_put(copy);
	EXPECT_EQ(form.params.refcnt.count, -1);

	// A name that matches none is ignored; the text is still cut.
	u = nimb::uri_parse("http://h/##params=nosuch");
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(u->params, nullptr);
	EXPECT_EQ(format(u), "http://h/");
	nimb::uri_put(u);
}

TEST_F(uri_test, the_unnamed_parameter_list) {
	for (const char* text : { "http://h/##params", "http://h/##params=" }) {
		parameter_fixture unnamed(nullptr);
		nimb::uri* u = nimb::uri_parse(text);
		ASSERT_NE(u, nullptr);
		EXPECT_EQ(u->params, &unnamed.params) << text;
		EXPECT_EQ(format(u), "http://h/");
		nimb::uri_put(u);
	}
	// Nothing on the list: no parameters, the uri still parses.
	nimb::uri* u = nimb::uri_parse("http://h/##params");
	ASSERT_NE(u, nullptr);
	EXPECT_EQ(u->params, nullptr);
	nimb::uri_put(u);
}

TEST_F(uri_test, out_of_memory_gives_none) {
	nimb::uri* u = nimb::uri_parse("http://h/p?q#f");
	ASSERT_NE(u, nullptr);
	{
		heap_exhausted no_memory;
		EXPECT_EQ(nimb::uri_parse("http://h/"), nullptr);
		EXPECT_EQ(nimb::uri_copy(u), nullptr);
		EXPECT_EQ(nimb::uri_format_alloc(u), nullptr);
	}
	nimb::uri_put(u);
}

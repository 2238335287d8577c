// The formatting engine and its front ends: the golden table of the subset
// (which differs from the host's printf on purpose), widths beyond the work
// area, truncation and measuring, the console and allocating front ends.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/console.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"

namespace {

// Formats through vsnprintf, so the host compiler's printf checks stay out
// of the deliberately non-standard cases below.
std::string fmt(const char* format, ...) {
	char buf[256];
	va_list args;
	va_start(args, format);
	int len = nimb::vsnprintf(buf, sizeof(buf), format, args);
	va_end(args);
	EXPECT_GE(len, 0);
	EXPECT_LT(static_cast<size_t>(len), sizeof(buf)) << format;
	EXPECT_EQ(buf[len], '\0') << format;
	return std::string(buf, static_cast<size_t>(len));
}

struct golden {
	const char* format;
	std::string got;
	std::string want;
};
// sizeof keeps the zero bytes that some expected texts hold.
#define CASE(want, format, ...) golden{ format, fmt(format __VA_OPT__(, ) __VA_ARGS__), std::string(want, sizeof(want) - 1) }

void check(const std::vector<golden>& cases) {
	for (auto& c : cases)
		EXPECT_EQ(c.got, c.want) << "format \"" << c.format << "\"";
}

void* ptr(uintptr_t v) { return reinterpret_cast<void*>(v); }

class format_test : public ::testing::Test {
protected:
	void SetUp() override { free_at_start = nimb::heap_free_bytes(); }
	void TearDown() override { EXPECT_EQ(nimb::heap_free_bytes(), free_at_start) << "heap leak"; }
	size_t free_at_start = 0;
};

} // namespace

// The prefix comes in front of the padded digits and the width never
// counts it; small sizes are truncated, 8-byte sizes read 64 bits.
TEST_F(format_test, hexadecimal) {
	check({
		CASE("0x00001234", "%#08x", 0x1234),
		CASE("0x00001234", "%0#8x", 0x1234),
		CASE("0x    1234", "%#8x", 0x1234),
		CASE("00001234", "%08x", 0x1234),
		CASE("    1234", "%8x", 0x1234),
		CASE("1234", "%2x", 0x1234),
		CASE("0x0", "%#x", 0),
		CASE("0", "%x", 0),
		CASE("0x00000000", "%#08x", 0),
		CASE("abcdef", "%x", 0xabcdef),
		CASE("ffffffff", "%x", -1),
		CASE("DEADBEEF", "%X", 0xdeadbeefu),
		CASE("0XABC", "%#X", 0xabc),
		CASE("0X00000ABC", "%#08X", 0xabc),
		CASE("1ff", "%hhx", 0x1ff),
		CASE("12345", "%hx", 0x12345),
		CASE("10000", "%hx", 0x10000),
		CASE("fedcba9876543210", "%lx", uint64_t{0xfedcba9876543210}),
		CASE("fedcba9876543210", "%llx", uint64_t{0xfedcba9876543210}),
		CASE("FEDCBA9876543210", "%lX", uint64_t{0xfedcba9876543210}),
		CASE("ffffffffffffffff", "%zx", SIZE_MAX),
		CASE("0x0000000100000000", "%#016lx", uint64_t{1} << 32),
	});
}

// The sign stands before the digits, or before the zeros with the zero
// flag; sign, zeros and digits together fill the width.
TEST_F(format_test, decimal) {
	check({
		CASE("  -12", "%5d", -12),
		CASE("-0012", "%05d", -12),
		CASE("-12", "%02d", -12),
		CASE("-12", "%d", -12),
		CASE("   12", "%5d", 12),
		CASE("00012", "%05d", 12),
		CASE("12", "%#d", 12),
		CASE("0", "%d", 0),
		CASE("00000", "%05i", 0),
		CASE("-2147483648", "%d", INT_MIN),
		CASE("2147483647", "%i", INT_MAX),
		CASE("-1", "%d", 0xffffffffu),
		CASE("65535", "%hd", 0xffff),
		CASE("128", "%hhd", 0x80),
		CASE("383", "%hhi", 0x17f),
		CASE("4294967295", "%ld", int64_t{0xffffffff}),
		CASE("-1", "%lld", int64_t{-1}),
		CASE("-9223372036854775808", "%ld", INT64_MIN),
		CASE("9223372036854775807", "%zd", INT64_MAX),
	});
}

TEST_F(format_test, pointers_put_the_prefix_in_front_of_the_spaces) {
	check({
		CASE("0x1234", "%p", ptr(0x1234)),
		CASE("0x    1234", "%8p", ptr(0x1234)),
		CASE("0x    1234", "%08p", ptr(0x1234)),
		CASE("0x    1234", "%#8p", ptr(0x1234)),
		CASE("0x0", "%p", nullptr),
		CASE("0xffff800012345678", "%p", ptr(0xffff800012345678)),
	});
}

// Characters go out as their low byte, a zero byte included; "%lc" of 0
// gives nothing.  Strings ignore the width; null strings print "<NULL>".
TEST_F(format_test, characters_and_strings) {
	check({
		CASE("A", "%c", 'A'),
		CASE("A", "%5c", 'A'),
		CASE("A", "%c", 0x141),
		CASE("\xe9", "%c", 0xe9),
		CASE("a\0b", "a%cb", 0),
		CASE("ab", "a%lcb", 0),
		CASE("B", "%lc", 'B'),
		CASE(":", "%lc", 0x263a),
		CASE("abc", "%s", "abc"),
		CASE("", "%s", ""),
		CASE("abc", "%10s", "abc"),
		CASE("abc", "%010s", "abc"),
		CASE("<NULL>", "%s", static_cast<const char*>(nullptr)),
		CASE("wide", "%ls", u"wide"),
		CASE("A\xe9", "%ls", u"\u0141\u00e9"),
		CASE("<NULL>", "%ls", static_cast<const char16_t*>(nullptr)),
	});
}

// Anything outside the subset prints itself and takes no argument: the
// argument after it still goes to the next conversion.
TEST_F(format_test, unsupported_conversions_print_themselves) {
	check({
		CASE("%", "%%"),
		CASE("100%", "100%%"),
		CASE("%", "%#05l%"),
		CASE("u7", "%u%d", 7),
		CASE(".2sx", "%.2s%s", "x"),
		CASE("-5d", "%-5d"),
		CASE("q", "%hq"),
		CASE("f!", "%f%c", '!'),
		// A conversion cut short by the end of the format ends the output.
		CASE("ab", "ab%"),
		CASE("ab", "ab%#"),
		CASE("ab", "ab%08"),
		CASE("ab", "ab%l"),
		CASE("[abc|  -5|ff|123456789abcdef0|Z]", "[%s|%4d|%x|%lx|%c]", "abc", -5, 255,
		     uint64_t{0x123456789abcdef0}, 'Z'),
	});
}

// Widths around and far beyond the 31-character work area: the padding
// that does not fit must still come out, in the right place, and nothing
// may be written outside the area (AddressSanitizer watches the stack).
TEST_F(format_test, widths_beyond_the_work_area) {
	auto pad = [](char c, int width, int used) { return std::string(width > used ? width - used : 0, c); };
	for (int w = 0; w <= 80; w++) {
		std::string n = std::to_string(w);
		SCOPED_TRACE("width " + n);
		EXPECT_EQ(fmt(("%#0" + n + "x").c_str(), 0x1234), "0x" + pad('0', w, 4) + "1234");
		EXPECT_EQ(fmt(("%#" + n + "x").c_str(), 0x1234), "0x" + pad(' ', w, 4) + "1234");
		EXPECT_EQ(fmt(("%" + n + "x").c_str(), 0x1234), pad(' ', w, 4) + "1234");
		EXPECT_EQ(fmt(("%" + n + "p").c_str(), ptr(0x1234)), "0x" + pad(' ', w, 4) + "1234");
		EXPECT_EQ(fmt(("%0" + n + "d").c_str(), -5), "-" + pad('0', w, 2) + "5");
		EXPECT_EQ(fmt(("%" + n + "d").c_str(), -5), pad(' ', w, 2) + "-5");
		EXPECT_EQ(fmt(("%0" + n + "ld").c_str(), INT64_MIN), "-" + pad('0', w, 20) + "9223372036854775808");
		EXPECT_EQ(fmt(("%" + n + "ld").c_str(), INT64_MIN), pad(' ', w, 20) + "-9223372036854775808");
		EXPECT_EQ(fmt(("%#0" + n + "lx").c_str(), UINT64_MAX), "0x" + pad('0', w, 16) + std::string(16, 'f'));
	}
	// Far beyond any buffer of the test helper: measured, not stored.
	EXPECT_EQ(nimb::snprintf(nullptr, 0, "%#01000x", 1), 1002);
}

namespace {
std::vector<std::pair<size_t, unsigned int>>* recorded;
void record(nimb::format_sink* sink, unsigned int c) { recorded->emplace_back(sink->count, c); }

size_t print_to(nimb::format_sink* sink, const char* format, ...) {
	va_list args;
	va_start(args, format);
	size_t len = nimb::format_vprint(sink, format, args);
	va_end(args);
	return len;
}
} // namespace

// The engine resets the count, shows each character with the count of
// those before it, and passes bytes as 0 to 255, never sign-extended.
TEST_F(format_test, engine_counts_and_passes_unsigned_bytes) {
	std::vector<std::pair<size_t, unsigned int>> seen;
	recorded = &seen;
	nimb::format_sink sink = { record, 77, nullptr, 0 };
	EXPECT_EQ(print_to(&sink, "\xe9%c%s%c", 0xf0, "\xfe", 0), 4u);
	recorded = nullptr;
	EXPECT_EQ(sink.count, 4u);
	std::vector<std::pair<size_t, unsigned int>> want = { { 0, 0xe9 }, { 1, 0xf0 }, { 2, 0xfe }, { 3, 0 } };
	EXPECT_EQ(seen, want);
}

// Every buffer size from none to more than enough: the full length is
// returned, as much as fits is stored, always terminated, nothing beyond.
TEST_F(format_test, snprintf_truncates_and_terminates) {
	EXPECT_EQ(nimb::snprintf(nullptr, 0, "%s=%d", "abc", 42), 6);
	for (size_t size = 0; size <= 9; size++) {
		char buf[12];
		std::memset(buf, 'z', sizeof(buf));
		EXPECT_EQ(nimb::snprintf(buf, size, "%s%x", "abcd", 0xef), 6) << "size " << size;
		std::string want;
		if (size) {
			want.assign("abcdef", std::min<size_t>(6, size - 1));
			want += '\0';
		}
		want += std::string(sizeof(buf) - want.size(), 'z');
		EXPECT_EQ(std::string(buf, sizeof(buf)), want) << "size " << size;
	}
}

TEST_F(format_test, snprintf_ssize_treats_a_negative_size_as_none) {
	for (ptrdiff_t size : { ptrdiff_t{-1}, ptrdiff_t{-100}, PTRDIFF_MIN, ptrdiff_t{0} }) {
		char buf[8];
		std::memset(buf, 'z', sizeof(buf));
		EXPECT_EQ(nimb::snprintf_ssize(buf, size, "%s", "abcdef"), 6) << size;
		EXPECT_EQ(std::string(buf, sizeof(buf)), "zzzzzzzz") << size;
	}
	char buf[8];
	EXPECT_EQ(nimb::snprintf_ssize(buf, 4, "%d", 12345), 5);
	EXPECT_STREQ(buf, "123");
}

// Against the host's snprintf, only on what both do alike: %d, %x, %lx,
// %Nd and %0Nd with N up to 8, %s without a width, and non-zero %c.
TEST_F(format_test, agrees_with_the_host_on_the_shared_subset) {
	std::mt19937_64 rng(42);
	auto some_int = [&]() -> int {
		switch (rng() % 4) {
		case 0: return static_cast<int>(rng() % 200) - 100;
		case 1: return (rng() % 2) ? INT_MIN : INT_MAX;
		default: return static_cast<int>(static_cast<uint32_t>(rng()));
		}
	};
	for (int round = 0; round < 5000; round++) {
		char mine[128], host[128];
		int n = static_cast<int>(rng() % 9);
		std::string w = n ? std::to_string(n) : "";
		int v = some_int();
		for (const std::string& f : { "%" + w + "d", "%0" + std::to_string(n + 1) + "d", std::string("%i") }) {
			int a = nimb::snprintf(mine, sizeof(mine), f.c_str(), v);
			int b = ::snprintf(host, sizeof(host), f.c_str(), v);
			ASSERT_EQ(a, b) << f << " " << v;
			ASSERT_STREQ(mine, host) << f << " " << v;
		}

		std::string text;
		for (int i = static_cast<int>(rng() % 12); i > 0; i--)
			text += static_cast<char>(1 + rng() % 255);
		uint32_t x = static_cast<uint32_t>(rng() >> (rng() % 32));
		uint64_t lx = rng() >> (rng() % 64);
		char c = static_cast<char>(1 + rng() % 255);
		const char* format = "<%s|%x|%lx|%c|%d>";
		int a = nimb::snprintf(mine, sizeof(mine), format, text.c_str(), x, lx, c, v);
		int b = ::snprintf(host, sizeof(host), format, text.c_str(), x, lx, c, v);
		ASSERT_EQ(a, b);
		ASSERT_EQ(std::string(mine), std::string(host));
	}
}

namespace {
std::string* console_capture;
void capture_putchar(int c) {
	if (console_capture)
		console_capture->push_back(static_cast<char>(c));
}
TABLE_ENTRY(console_drivers, CONSOLE_KEY_TEST) nimb::console_driver capture_console = {
	0, capture_putchar, nullptr, nullptr, nullptr, nimb::CONSOLE_USAGE_ALL,
};
} // namespace

TEST_F(format_test, printf_sends_each_character_to_the_console) {
	std::string out;
	console_capture = &out;
	int len = nimb::printf("[%s %#x %3d]", "ok", 0x2a, -1);
	console_capture = nullptr;
	EXPECT_EQ(out, "[ok 0x2a  -1]");
	EXPECT_EQ(len, 13);
}

// The allocating front end measures on a copy of the argument list, so
// every argument must come out right in the stored text too.
TEST_F(format_test, asprintf_allocates_the_whole_text) {
	char* s = nullptr;
	EXPECT_EQ(nimb::asprintf(&s, "%s-%d-%lx-%s", "one", 2, uint64_t{0x3000000000}, "four"), 21);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "one-2-3000000000-four");
	nimb::free(s);

	s = nullptr;
	EXPECT_EQ(nimb::asprintf(&s, "a%cb", 0), 3);
	ASSERT_NE(s, nullptr);
	EXPECT_EQ(std::string(s, 4), std::string("a\0b\0", 4));
	nimb::free(s);

	s = nullptr;
	EXPECT_EQ(nimb::asprintf(&s, "%s", ""), 0);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "");
	nimb::free(s);
}

TEST_F(format_test, asprintf_reports_enomem_when_the_heap_cannot_hold_the_text) {
	std::string huge(nimb::HEAP_POOL_SIZE, 'h');
	char* s = reinterpret_cast<char*>(1);
	int rc = nimb::asprintf(&s, "%s!", huge.c_str());
	EXPECT_EQ(rc, nimb::make_error(nimb::POSIX_ENOMEM, nimb::FILENO_format));
	EXPECT_EQ(s, nullptr);
}

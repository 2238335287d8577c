// Byte and string routines: word-copy tails and overlap, unsigned compares,
// the terminator rules of the search routines, and strtoul's prefixes, ends
// and wrap-around.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "core/heap.h"
#include "core/string.h"

namespace {

// Every test leaves the heap as it found it.
class string_test : public ::testing::Test {
protected:
	void SetUp() override { free_at_start = nimb::heap_free_bytes(); }
	void TearDown() override { EXPECT_EQ(nimb::heap_free_bytes(), free_at_start) << "heap leak"; }
	size_t free_at_start = 0;
};

// A string on the host heap holding exactly its bytes and terminator, so
// that AddressSanitizer catches any read beyond the terminator.
std::unique_ptr<char[]> exact(const std::string& s) {
	std::unique_ptr<char[]> p(new char[s.size() + 1]);
	std::memcpy(p.get(), s.c_str(), s.size() + 1);
	return p;
}

std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
	std::vector<uint8_t> v(n);
	for (size_t i = 0; i < n; i++)
		v[i] = static_cast<uint8_t>(seed + i * 7);
	return v;
}

} // namespace

// The word loop and the one-to-three byte tail, at every alignment; nothing
// outside the destination changes.
TEST_F(string_test, memcpy_copies_every_length_and_alignment) {
	for (size_t src_off = 0; src_off < 4; src_off++) {
		for (size_t dst_off = 0; dst_off < 4; dst_off++) {
			for (size_t n = 0; n <= 19; n++) {
				std::vector<uint8_t> src = pattern(n + 8, 1);
				std::vector<uint8_t> dst(n + 8, 0xee);
				void* rc = nimb::memcpy(dst.data() + dst_off, src.data() + src_off, n);
				EXPECT_EQ(rc, dst.data() + dst_off);
				for (size_t i = 0; i < dst.size(); i++) {
					uint8_t want = (i >= dst_off && i < dst_off + n) ? src[src_off + i - dst_off] : 0xee;
					ASSERT_EQ(dst[i], want) << "src+" << src_off << " dst+" << dst_off << " n=" << n << " i=" << i;
				}
			}
		}
	}
}

TEST_F(string_test, memcpy_reverse_copies_backwards_over_a_higher_overlap) {
	std::vector<uint8_t> buf = pattern(16, 3);
	std::vector<uint8_t> want = buf;
	std::memmove(want.data() + 3, want.data(), 10);
	EXPECT_EQ(nimb::memcpy_reverse(buf.data() + 3, buf.data(), 10), buf.data() + 3);
	EXPECT_EQ(buf, want);
}

// Overlapping moves in both directions, including the one-byte shifts that
// a word copy in the wrong direction would smear.
TEST_F(string_test, memmove_handles_overlap_in_both_directions) {
	for (int shift : { -9, -5, -4, -3, -1, 0, 1, 3, 4, 5, 9 }) {
		for (size_t n = 0; n <= 21; n++) {
			std::vector<uint8_t> buf = pattern(40, 5);
			std::vector<uint8_t> want = buf;
			uint8_t* src = buf.data() + 10;
			uint8_t* dst = src + shift;
			std::memmove(want.data() + 10 + shift, want.data() + 10, n);
			EXPECT_EQ(nimb::memmove(dst, src, n), dst);
			ASSERT_EQ(buf, want) << "shift " << shift << " n " << n;
		}
	}
}

TEST_F(string_test, memset_fills_only_the_given_bytes_with_the_low_byte) {
	for (size_t n : { 0, 1, 3, 4, 5, 17 }) {
		std::vector<uint8_t> buf(n + 4, 0x11);
		EXPECT_EQ(nimb::memset(buf.data() + 2, 0x1a5, n), buf.data() + 2);
		for (size_t i = 0; i < buf.size(); i++)
			ASSERT_EQ(buf[i], (i >= 2 && i < 2 + n) ? 0xa5 : 0x11) << "n " << n << " i " << i;
	}
}

TEST_F(string_test, memcmp_returns_the_unsigned_difference_of_the_first_mismatch) {
	struct {
		const char* a;
		const char* b;
		size_t n;
		int want;
	} cases[] = {
		{ "abc", "abc", 3, 0 },
		{ "abc", "abd", 3, 'c' - 'd' },
		{ "abc", "abd", 2, 0 },
		{ "x", "y", 0, 0 },
		// Bytes compare as unsigned: 0x80 is above 0x01.
		{ "\x80", "\x01", 1, 0x7f },
		{ "\x01", "\xff", 1, 1 - 0xff },
		// Only the first difference counts.
		{ "az", "bA", 2, 'a' - 'b' },
	};
	for (auto& c : cases)
		EXPECT_EQ(nimb::memcmp(c.a, c.b, c.n), c.want) << c.a << " / " << c.b << " n=" << c.n;
}

TEST_F(string_test, memchr_matches_byte_values_only_within_the_length) {
	const char text[] = "ab\xff" "cAb";
	EXPECT_EQ(nimb::memchr(text, 'b', 6), text + 1);
	EXPECT_EQ(nimb::memchr(text, 0xff, 6), text + 2);
	EXPECT_EQ(nimb::memchr(text, 0, 7), text + 6);
	EXPECT_EQ(nimb::memchr(text, 'c', 3), nullptr);
	EXPECT_EQ(nimb::memchr(text, 'a', 0), nullptr);
	// Values outside a byte never match, even when their low byte would.
	EXPECT_EQ(nimb::memchr(text, 0x141, 6), nullptr);
	EXPECT_EQ(nimb::memchr(text, -1, 6), nullptr);
}

TEST_F(string_test, memory_swap_exchanges_both_areas) {
	std::vector<uint8_t> a = pattern(7, 1), b = pattern(7, 100);
	std::vector<uint8_t> a0 = a, b0 = b;
	nimb::memory_swap(a.data(), b.data(), 7);
	EXPECT_EQ(a, b0);
	EXPECT_EQ(b, a0);
}

TEST_F(string_test, string_compares_stop_at_the_limit_or_a_common_terminator) {
	struct {
		const char* a;
		const char* b;
		size_t n;
		int want_n;   // strncmp
		int want;     // strcmp
	} cases[] = {
		{ "", "", 5, 0, 0 },
		{ "abc", "abc", 10, 0, 0 },
		{ "abc", "abd", 2, 0, 'c' - 'd' },
		{ "abc", "abcd", 10, -'d', -'d' },
		{ "abcd", "abc", 3, 0, 'd' },
		{ "abc", "xyz", 0, 0, 'a' - 'x' },
		{ "\xe9", "e", 1, 0xe9 - 'e', 0xe9 - 'e' },
	};
	for (auto& c : cases) {
		EXPECT_EQ(nimb::strncmp(c.a, c.b, c.n), c.want_n) << c.a << " / " << c.b << " n=" << c.n;
		EXPECT_EQ(nimb::strcmp(c.a, c.b), c.want) << c.a << " / " << c.b;
	}
}

// Only "a" to "z" fold; the punctuation that differs from a letter by 0x20
// stays distinct.
TEST_F(string_test, case_insensitive_compares_fold_only_lower_case_letters) {
	struct {
		const char* a;
		const char* b;
		int want;
	} cases[] = {
		{ "Hello", "hELLO", 0 },
		{ "a", "B", 'A' - 'B' },
		{ "[", "{", '[' - '{' },
		{ "@", "`", '@' - '`' },
		{ "\xe9", "\xc9", 0xe9 - 0xc9 },
		{ "abc", "ABCD", -'D' },
	};
	for (auto& c : cases)
		EXPECT_EQ(nimb::strcasecmp(c.a, c.b), c.want) << c.a << " / " << c.b;
	EXPECT_EQ(nimb::strncasecmp("abcX", "ABCy", 3), 0);
	EXPECT_EQ(nimb::strncasecmp("abcX", "ABCy", 4), 'X' - 'Y');
}

TEST_F(string_test, lengths_count_bytes_and_units_before_the_terminator) {
	EXPECT_EQ(nimb::strlen(""), 0u);
	EXPECT_EQ(nimb::strlen("abc\xff"), 4u);
	EXPECT_EQ(nimb::strnlen("abcdef", 3), 3u);
	EXPECT_EQ(nimb::strnlen("ab", 10), 2u);
	EXPECT_EQ(nimb::strnlen("ab", 0), 0u);
	// strnlen never looks past n bytes, terminator or not.
	const char unterminated[3] = { 'x', 'y', 'z' };
	EXPECT_EQ(nimb::strnlen(unterminated, 3), 3u);
	EXPECT_EQ(nimb::wcslen(u""), 0u);
	EXPECT_EQ(nimb::wcslen(u"w\u0100de"), 4u);
}

TEST_F(string_test, strchr_finds_the_terminator_and_strrchr_never_does) {
	const char* s = "a/b/c";
	EXPECT_EQ(nimb::strchr(s, '/'), s + 1);
	EXPECT_EQ(nimb::strrchr(s, '/'), s + 3);
	EXPECT_EQ(nimb::strchr(s, 'a'), s);
	EXPECT_EQ(nimb::strrchr(s, 'a'), s);
	EXPECT_EQ(nimb::strchr(s, 'x'), nullptr);
	EXPECT_EQ(nimb::strrchr(s, 'x'), nullptr);
	EXPECT_EQ(nimb::strchr(s, 0), s + 5);
	EXPECT_EQ(nimb::strrchr(s, 0), nullptr);
	EXPECT_EQ(nimb::strrchr("", 0), nullptr);
	// A high byte is found whether it is passed as unsigned or as a char.
	const char* high = "x\xe9";
	EXPECT_EQ(nimb::strchr(high, 0xe9), high + 1);
	EXPECT_EQ(nimb::strchr(high, '\xe9'), high + 1);
	EXPECT_EQ(nimb::strrchr(high, 0xe9), high + 1);
}

TEST_F(string_test, strstr_finds_the_first_match_and_reads_no_further_than_the_haystack) {
	struct {
		const char* haystack;
		const char* needle;
		int want;   // offset, or -1 for none
	} cases[] = {
		{ "", "", -1 },
		{ "", "a", -1 },
		{ "abc", "", 0 },
		{ "abcabc", "ca", 2 },
		{ "abcabc", "abc", 0 },
		{ "aaab", "aab", 1 },
		{ "abc", "c", 2 },
		{ "abc", "abcd", -1 },
		{ "ab", "a much longer needle than the haystack", -1 },
		{ "abc", "x", -1 },
	};
	for (auto& c : cases) {
		auto hay = exact(c.haystack);
		char* got = nimb::strstr(hay.get(), c.needle);
		char* want = c.want < 0 ? nullptr : hay.get() + c.want;
		EXPECT_EQ(got, want) << "\"" << c.haystack << "\" / \"" << c.needle << "\"";
	}
}

TEST_F(string_test, strcpy_copies_the_terminator) {
	char buf[8];
	std::memset(buf, 'z', sizeof(buf));
	EXPECT_EQ(nimb::strcpy(buf, "abc"), buf);
	EXPECT_EQ(std::string(buf, 5), std::string("abc\0z", 5));
}

TEST_F(string_test, strncpy_pads_with_zeros_and_leaves_long_sources_unterminated) {
	struct {
		const char* src;
		size_t n;
		std::string want;   // the first 8 bytes afterwards
	} cases[] = {
		{ "ab", 5, std::string("ab\0\0\0zzz", 8) },
		{ "abcde", 5, "abcdezzz" },
		{ "abcdefg", 5, "abcdezzz" },
		{ "", 2, std::string("\0\0zzzzzz", 8) },
		{ "abc", 0, "zzzzzzzz" },
	};
	for (auto& c : cases) {
		char buf[8];
		std::memset(buf, 'z', sizeof(buf));
		EXPECT_EQ(nimb::strncpy(buf, c.src, c.n), buf);
		EXPECT_EQ(std::string(buf, 8), c.want) << c.src << " n=" << c.n;
	}
}

TEST_F(string_test, strndup_copies_at_most_n_and_fails_cleanly) {
	char* s = nimb::strndup("abcdef", 3);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "abc");
	nimb::free(s);

	s = nimb::strndup("ab", 10);
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "ab");
	nimb::free(s);

	s = nimb::strdup("");
	ASSERT_NE(s, nullptr);
	EXPECT_STREQ(s, "");
	nimb::free(s);

	// Larger than the whole heap.
	std::string huge(nimb::HEAP_POOL_SIZE + 1, 'h');
	EXPECT_EQ(nimb::strdup(huge.c_str()), nullptr);
	EXPECT_EQ(nimb::strndup(huge.c_str(), huge.size()), nullptr);
}

TEST_F(string_test, isspace_is_true_for_tab_to_carriage_return_and_space_only) {
	for (int c = -1; c <= 256; c++)
		EXPECT_EQ(nimb::isspace(c), (c >= 9 && c <= 13) || c == 32) << c;
}

TEST_F(string_test, strtoul_table_of_cases) {
	struct {
		const char* text;
		int base;
		uint64_t want;
		size_t end;   // offset of the first character not consumed
	} cases[] = {
		{ " \t\n\v\f\r-0x10", 0, uint64_t{0} - 16, 11 },
		{ "010", 0, 8, 3 },
		{ "019", 0, 1, 2 },
		{ "0", 0, 0, 1 },
		{ "0x1F", 0, 31, 4 },
		{ "0XaB", 0, 0xab, 4 },
		{ "42z", 0, 42, 2 },
		{ "+7", 10, 7, 2 },
		{ "-1", 10, ~uint64_t{0}, 2 },
		// With a base given, no prefix: the "x" ends the number.
		{ "0x10", 16, 0, 1 },
		{ "010", 10, 10, 3 },
		{ "ff", 16, 255, 2 },
		{ "FfG", 16, 255, 2 },
		{ "777", 8, 0777, 3 },
		{ "8", 8, 0, 0 },
		{ "1012", 2, 5, 3 },
		{ "zZ", 36, 35 * 36 + 35, 2 },
		{ "Zz{", 36, 35 * 36 + 35, 2 },
		// No digits: end after the blanks, sign and prefix.
		{ "", 0, 0, 0 },
		{ "   ", 10, 0, 3 },
		{ "0x", 0, 0, 2 },
		{ "-0xg", 0, 0, 3 },
		{ " +", 10, 0, 2 },
		// The sign must come before any prefix, and only once.
		{ "--5", 10, 0, 1 },
		{ "0x-5", 0, 0, 2 },
		// Wrap-around without an overflow check.
		{ "18446744073709551615", 10, UINT64_MAX, 20 },
		{ "18446744073709551616", 10, 0, 20 },
		{ "0x123456789abcdef01", 0, 0x23456789abcdef01, 19 },
	};
	for (auto& c : cases) {
		char* end = nullptr;
		EXPECT_EQ(nimb::strtoul(c.text, &end, c.base), c.want) << "\"" << c.text << "\" base " << c.base;
		EXPECT_EQ(end, c.text + c.end) << "\"" << c.text << "\" base " << c.base;
		EXPECT_EQ(nimb::strtoul(c.text, nullptr, c.base), c.want) << "without end: \"" << c.text << "\"";
	}
}

// Against the host's strtoull, only where both agree by design: a base
// given, no "0x" before a base-16 number, digits present (the host puts the
// end at the start when there are none), and values that cannot overflow
// (the host saturates, this one wraps).
TEST_F(string_test, strtoul_agrees_with_the_host_on_shared_inputs) {
	std::mt19937 rng(1234);
	const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ.:-_ ";
	for (int round = 0; round < 20000; round++) {
		int base = 2 + static_cast<int>(rng() % 35);
		// base^digits < 2^64
		int max_digits = 1;
		for (unsigned __int128 v = base; v * base < (static_cast<unsigned __int128>(1) << 64); v *= base)
			max_digits++;

		std::string text(rng() % 3, ' ');
		if (rng() % 3 == 0)
			text += (rng() % 2) ? '-' : '+';
		int digits = 1 + static_cast<int>(rng() % max_digits);
		for (int i = 0; i < digits; i++) {
			unsigned d = rng() % base;
			char c = d < 10 ? static_cast<char>('0' + d) : static_cast<char>('a' + d - 10);
			if (rng() % 2)
				c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
			text += c;
		}
		for (int i = rng() % 3; i > 0; i--)
			text += alphabet[rng() % (sizeof(alphabet) - 1)];
		if (base == 16 && text.find_first_of("xX") != std::string::npos)
			continue;

		// Trailing characters may be digits too and overflow after all.
		char* host_end = nullptr;
		errno = 0;
		uint64_t host = std::strtoull(text.c_str(), &host_end, base);
		if (errno == ERANGE)
			continue;
		char* end = nullptr;
		uint64_t got = nimb::strtoul(text.c_str(), &end, base);
		ASSERT_EQ(got, host) << "\"" << text << "\" base " << base;
		ASSERT_EQ(end, host_end) << "\"" << text << "\" base " << base;
	}
}

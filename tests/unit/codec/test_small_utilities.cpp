// Calendar time, CRC-32, the generator, path pieces, bitmaps and line
// buffers.  Calendar and CRC results come from Python (codec_vectors.h);
// the calendar is also swept against the host C library's timegm.
#include <gtest/gtest.h>

#include <time.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "codec/codec_vectors.h"
#include "codec/heap_guard.h"
#include "core/basename.h"
#include "core/bitmap.h"
#include "core/calendar.h"
#include "core/crc32.h"
#include "core/errno.h"
#include "core/linebuf.h"
#include "core/prng.h"

namespace {

using namespace codec_vectors;

class small_utilities : public leak_checked {};

nimb::tm make_tm(int year, int mon, int mday, int hour = 0, int min = 0, int sec = 0) {
	nimb::tm t{};
	t.tm_year = year - 1900;
	t.tm_mon = mon;
	t.tm_mday = mday;
	t.tm_hour = hour;
	t.tm_min = min;
	t.tm_sec = sec;
	t.tm_wday = -1;
	t.tm_yday = -1;
	return t;
}

} // namespace

TEST_F(small_utilities, calendar_time_matches_python_timegm) {
	for (auto& v : time_vectors) {
		nimb::tm t = make_tm(v.year + 1900, v.mon, v.mday, v.hour, v.min, v.sec);
		EXPECT_EQ(nimb::tm_to_epoch_seconds(&t), v.seconds) << v.year + 1900 << "-" << v.mon + 1 << "-" << v.mday;
		EXPECT_EQ(t.tm_wday, v.wday);
		EXPECT_EQ(t.tm_yday, v.yday);
	}

	nimb::tm epoch = make_tm(1970, 0, 1);
	EXPECT_EQ(nimb::tm_to_epoch_seconds(&epoch), 0);
	EXPECT_EQ(epoch.tm_wday, 4);
	nimb::tm y2k = make_tm(2000, 2, 1);
	EXPECT_EQ(nimb::tm_to_epoch_seconds(&y2k), 951868800);
}

// Every day from 1901 to 2399 (three centuries that are not leap years and
// two that are) against the host's own conversion.
TEST_F(small_utilities, calendar_time_matches_host_timegm_day_by_day) {
	std::mt19937 rng(7);
	for (int year = 1901; year < 2400; year++) {
		for (int mon = 0; mon < 12; mon++) {
			for (int mday = 1; mday <= 31; mday++) {
				struct ::tm h {};
				h.tm_year = year - 1900;
				h.tm_mon = mon;
				h.tm_mday = mday;
				h.tm_hour = static_cast<int>(rng() % 24);
				h.tm_min = static_cast<int>(rng() % 60);
				h.tm_sec = static_cast<int>(rng() % 60);
				struct ::tm norm = h;
				time_t want = ::timegm(&norm);
				if (norm.tm_mon != mon)
					continue; // no such day in this month
				nimb::tm t = make_tm(year, mon, mday, h.tm_hour, h.tm_min, h.tm_sec);
				ASSERT_EQ(nimb::tm_to_epoch_seconds(&t), static_cast<int64_t>(want)) << year << "-" << mon + 1 << "-" << mday;
				ASSERT_EQ(t.tm_wday, norm.tm_wday) << year << "-" << mon + 1 << "-" << mday;
				ASSERT_EQ(t.tm_yday, norm.tm_yday) << year << "-" << mon + 1 << "-" << mday;
			}
		}
	}
}

// Out-of-range fields are not normalised but must stay in bounds: a month
// past December must not read beyond the month tables.
TEST_F(small_utilities, calendar_time_out_of_range_fields_are_taken_as_they_are) {
	nimb::tm t = make_tm(1970, 0, 1, 25, 61, 61);
	EXPECT_EQ(nimb::tm_to_epoch_seconds(&t), 25 * 3600 + 61 * 60 + 61);
	nimb::tm far = make_tm(1970, 12, 1);
	(void)nimb::tm_to_epoch_seconds(&far);
	nimb::tm neg = make_tm(1970, -1, 1);
	(void)nimb::tm_to_epoch_seconds(&neg);
}

TEST_F(small_utilities, crc32_matches_zlib) {
	for (auto& v : text_vectors) {
		EXPECT_EQ(~nimb::crc32_reflected_update(~0u, v.bytes, v.count), v.crc32) << v.count;
		// Running in two pieces gives the same value.
		size_t half = v.count / 2;
		uint32_t crc = nimb::crc32_reflected_update(~0u, v.bytes, half);
		crc = nimb::crc32_reflected_update(crc, v.bytes + half, v.count - half);
		EXPECT_EQ(~crc, v.crc32);
	}
	// No inversions of its own: the raw update of nothing is the start value.
	EXPECT_EQ(nimb::crc32_reflected_update(0x12345678u, "", 0), 0x12345678u);
	EXPECT_EQ(nimb::crc32_reflected_update(0, "\x01", 1), 0x77073096u);
}

// The generator against a plain 64-bit computation of the same recurrence.
TEST_F(small_utilities, prng_is_the_40014_mod_2147483563_generator) {
	nimb::prng_seed(0);
	EXPECT_EQ(nimb::prng_next(), 160056);

	for (int64_t seed : { 1ll, 4ll, 12345ll, 2147483562ll, 2147483647ll, -1ll, -2147483647ll - 1 }) {
		nimb::prng_seed(static_cast<int32_t>(seed));
		int64_t s = seed % 2147483563;
		if (s < 0)
			s += 2147483563;
		for (int i = 0; i < 1000; i++) {
			s = s * 40014 % 2147483563;
			int32_t got = nimb::prng_next();
			ASSERT_EQ(got, s) << "seed " << seed << " step " << i;
			ASSERT_GE(got, 1);
			ASSERT_LE(got, 2147483562);
		}
	}
	// A multiple of the modulus would give 0 and stall: it is taken as 0.
	nimb::prng_seed(2147483563);
	EXPECT_EQ(nimb::prng_next(), 160056);
	nimb::prng_seed(-2147483563);
	EXPECT_EQ(nimb::prng_next(), 160056);
}

TEST_F(small_utilities, basename_and_dirname) {
	struct {
		const char* path;
		const char* base;
		const char* dir;
	} cases[] = {
		{ "/a/b", "b", "/a" }, { "/a", "a", "/" },   { "a", "a", "." },  { "a/b/", "", "a/b" },
		{ "/", "", "/" },      { "", "", "." },      { "a//b", "b", "a/" },
	};
	for (auto& c : cases) {
		std::string b = c.path, d = c.path;
		EXPECT_STREQ(nimb::basename(b.data()), c.base) << c.path;
		char* dir = nimb::dirname(d.data());
		EXPECT_STREQ(dir, c.dir) << c.path;
		// The constant answers leave the path as it was.
		if (!strcmp(c.dir, ".") || (!strcmp(c.dir, "/") && dir != d.data()))
			EXPECT_EQ(d, c.path);
	}
}

TEST_F(small_utilities, bitmap_tracks_its_first_gap_and_grows) {
	nimb::bitmap map{};
	ASSERT_EQ(nimb::bitmap_resize(&map, 130), 0);
	nimb::bitmap_set_bit(&map, 1);
	EXPECT_EQ(map.first_gap, 0u);
	nimb::bitmap_set_bit(&map, 0);
	EXPECT_EQ(map.first_gap, 2u);

	// Across word boundaries, out of order.
	for (uint32_t bit = 129; bit >= 2; bit--)
		if (bit != 64)
			nimb::bitmap_set_bit(&map, bit);
	EXPECT_EQ(map.first_gap, 64u);
	EXPECT_FALSE(nimb::bitmap_full(&map));
	nimb::bitmap_set_bit(&map, 64);
	EXPECT_EQ(map.first_gap, 130u);
	EXPECT_TRUE(nimb::bitmap_full(&map));
	EXPECT_TRUE(nimb::bitmap_test_bit(&map, 129));
	EXPECT_FALSE(nimb::bitmap_test_bit(&map, 130)) << "beyond the length reads clear";
	EXPECT_FALSE(nimb::bitmap_test_bit(&map, 0xffffffffu));

	// Growing adds clear bits (also inside the last old word) and keeps the old ones.
	ASSERT_EQ(nimb::bitmap_resize(&map, 300), 0);
	EXPECT_EQ(map.first_gap, 130u);
	EXPECT_TRUE(nimb::bitmap_test_bit(&map, 129));
	for (uint32_t bit = 130; bit < 300; bit++)
		ASSERT_FALSE(nimb::bitmap_test_bit(&map, bit)) << bit;
	EXPECT_FALSE(nimb::bitmap_full(&map));

	// Shrinking within a word keeps the words; to zero frees them.
	ASSERT_EQ(nimb::bitmap_resize(&map, 10), 0);
	EXPECT_TRUE(nimb::bitmap_full(&map));
	ASSERT_EQ(nimb::bitmap_resize(&map, 0), 0);
	nimb::bitmap_free(&map);
}

TEST_F(small_utilities, bitmap_growth_failure_leaves_it_unchanged) {
	nimb::bitmap map{};
	ASSERT_EQ(nimb::bitmap_resize(&map, 64), 0);
	nimb::bitmap_set_bit(&map, 3);
	uint64_t* words = map.words;
	{
		heap_exhausted no_memory;
		EXPECT_TRUE(nimb::error_is(nimb::bitmap_resize(&map, 65), nimb::POSIX_ENOMEM));
	}
	EXPECT_EQ(map.words, words);
	EXPECT_EQ(map.length, 64u);
	EXPECT_TRUE(nimb::bitmap_test_bit(&map, 3));
	// Far more than the heap holds.
	EXPECT_TRUE(nimb::error_is(nimb::bitmap_resize(&map, 0xffffffffu), nimb::POSIX_ENOMEM));
	EXPECT_EQ(map.length, 64u);
	nimb::bitmap_free(&map);
}

namespace {

int append(nimb::linebuf* buf, const std::string& s) { return nimb::linebuf_append(buf, s.data(), s.size()); }

std::string line(nimb::linebuf* buf) {
	char* l = nimb::linebuf_get_line(buf);
	return l ? std::string(l) : std::string("<none>");
}

} // namespace

TEST_F(small_utilities, linebuf_splits_lines_and_drops_line_ends) {
	nimb::linebuf buf{};
	EXPECT_EQ(line(&buf), "<none>");
	EXPECT_EQ(append(&buf, "ab\r\n"), 4);
	EXPECT_EQ(line(&buf), "ab");
	nimb::linebuf_clear(&buf);

	EXPECT_EQ(append(&buf, "ab"), 2);
	EXPECT_EQ(line(&buf), "<none>");
	EXPECT_EQ(append(&buf, "c\nde\n"), 2) << "stops after the first line feed";
	EXPECT_EQ(line(&buf), "abc");
	// The next line goes after the completed one; the last is returned.
	EXPECT_EQ(append(&buf, "de\r"), 3);
	EXPECT_EQ(line(&buf), "<none>");
	EXPECT_EQ(append(&buf, "\n"), 1) << "a CR from an earlier piece still goes";
	EXPECT_EQ(line(&buf), "de");
	EXPECT_EQ(append(&buf, "\r\n"), 2);
	EXPECT_EQ(line(&buf), "") << "the empty line that ends a header";
	EXPECT_EQ(append(&buf, ""), 0);
	EXPECT_EQ(line(&buf), "<none>") << "an append that took nothing completes nothing";
	nimb::linebuf_clear(&buf);

	EXPECT_EQ(append(&buf, "\n"), 1);
	EXPECT_EQ(line(&buf), "");
	EXPECT_EQ(buf.length, 1u);
	nimb::linebuf_clear(&buf);

	// A CR alone is kept inside the line.
	EXPECT_EQ(append(&buf, "a\rb\n"), 4);
	EXPECT_EQ(line(&buf), "a\rb");
	nimb::linebuf_clear(&buf);
	EXPECT_EQ(buf.data, nullptr);
}

TEST_F(small_utilities, linebuf_refuses_zero_bytes_and_survives_memory_failure) {
	nimb::linebuf buf{};
	ASSERT_EQ(append(&buf, "ab"), 2);
	EXPECT_TRUE(nimb::error_is(nimb::linebuf_append(&buf, "c\0d\n", 4), nimb::POSIX_EINVAL));
	EXPECT_EQ(buf.length, 2u) << "nothing taken";
	// A zero byte after the first line feed is not among the bytes taken.
	EXPECT_EQ(nimb::linebuf_append(&buf, "c\n\0", 3), 2);
	EXPECT_EQ(line(&buf), "abc");

	char* data = buf.data;
	{
		heap_exhausted no_memory;
		EXPECT_TRUE(nimb::error_is(append(&buf, "more\n"), nimb::POSIX_ENOMEM));
	}
	EXPECT_EQ(buf.data, data);
	EXPECT_EQ(buf.length, 4u);
	EXPECT_EQ(line(&buf), "abc");

	// More than the heap holds.
	std::string big(600 * 1024, 'x');
	EXPECT_TRUE(nimb::error_is(append(&buf, big), nimb::POSIX_ENOMEM));
	EXPECT_EQ(line(&buf), "abc");
	nimb::linebuf_clear(&buf);
}

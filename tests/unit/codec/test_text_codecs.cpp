// Hexadecimal, Base64, UUID text and the UTF-8 decoder, checked against
// results of Python's standard library (codec_vectors.h) and the edge cases
// where the system's rules are its own.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "codec/codec_vectors.h"
#include "codec/heap_guard.h"
#include "core/base16.h"
#include "core/base64.h"
#include "core/errno.h"
#include "core/utf8.h"
#include "core/uuid.h"

namespace {

using namespace codec_vectors;

// Each test on this fixture also fails if the heap's free byte count at teardown differs from the
// count at set-up.
class text_codecs : public leak_checked {};

// The first call, with no buffer, only measures; the second writes into exactly len + 1 bytes. The
// length leaves out the terminator: three bytes with ':' give 8 characters, so 9 bytes are
// provided. A separator of 0 runs the digits together.
std::string hex(char sep, const std::string& bytes) {
	size_t len = nimb::base16_format(sep, bytes.data(), bytes.size(), nullptr, 0);
	// A nonzero fill, so that the zero found at out[len] must have been written by the formatter.
	std::string out(len + 1, '\x7f');
	EXPECT_EQ(nimb::base16_format(sep, bytes.data(), bytes.size(), out.data(), out.size()), len);
	EXPECT_EQ(out[len], '\0');
	// Drops the terminator, which std::string would otherwise count as a character and compare.
	out.resize(len);
	return out;
}

std::string b64(const std::string& bytes) {
	size_t len = nimb::base64_format(bytes.data(), bytes.size(), nullptr, 0);
	std::string out(len + 1, '\x7f');
	EXPECT_EQ(nimb::base64_format(bytes.data(), bytes.size(), out.data(), out.size()), len);
	EXPECT_EQ(out[len], '\0');
	out.resize(len);
	return out;
}

// Parses into a buffer with guard bytes after `room` and checks them.
template <class Parse> std::pair<int, std::string> parse_into(Parse parse, size_t room) {
	// The guard value is nonzero, so zeroing beyond the room is caught as well as stray data. The
	// eight extra bytes also keep data() pointing at real storage when room is 0.
	std::vector<uint8_t> buf(room + 8, 0xa5);
	int rc = parse(buf.data(), room);
	for (size_t i = room; i < buf.size(); i++)
		EXPECT_EQ(buf[i], 0xa5) << "wrote past the buffer at " << i;
	// The parsers return the full decoded length even when less fits, so it is clamped before the
	// buffer is read: rc 3 with room 2 yields two bytes. An error is negative and yields an empty
	// string.
	size_t got = rc > 0 ? std::min<size_t>(static_cast<size_t>(rc), room) : 0;
	return { rc, std::string(reinterpret_cast<char*>(buf.data()), got) };
}

} // namespace

TEST_F(text_codecs, formats_match_binascii_and_base64_and_parse_back) {
	for (auto& v : text_vectors) {
		std::string bytes(v.bytes, v.count);
		EXPECT_EQ(hex(0, bytes), v.hex);
		EXPECT_EQ(hex(':', bytes), v.hex_colon);
		EXPECT_EQ(b64(bytes), v.base64);

		// The room is exactly the decoded size, so a terminator added by the parser would land on
		// a guard byte.
		auto [rc16, out16] = parse_into([&](uint8_t* b, size_t n) { return nimb::base16_parse(':', v.hex_colon, b, n); }, v.count);
		EXPECT_EQ(rc16, static_cast<int>(v.count));
		EXPECT_EQ(out16, bytes);
		auto [rcraw, outraw] = parse_into([&](uint8_t* b, size_t n) { return nimb::base16_parse(0, v.hex, b, n); }, v.count);
		EXPECT_EQ(rcraw, static_cast<int>(v.count));
		EXPECT_EQ(outraw, bytes);
		auto [rc64, out64] = parse_into([&](uint8_t* b, size_t n) { return nimb::base64_parse(v.base64, b, n); }, v.count);
		EXPECT_EQ(rc64, static_cast<int>(v.count)) << v.base64;
		EXPECT_EQ(out64, bytes);
	}
}

// Short buffers: full length still returned, text cut and terminated, and
// parsers fill only what fits.
TEST_F(text_codecs, truncation_keeps_the_full_length_and_the_buffer_bounds) {
	// This entry must hold at least eight bytes, because the last round builds its expected string
	// from v.bytes with room = 8.
	const auto& v = text_vectors[20];
	for (size_t room = 0; room <= 8; room++) {
		std::vector<char> buf(room + 4, '\x7f');
		EXPECT_EQ(nimb::base16_format(':', v.bytes, v.count, buf.data(), room), strlen(v.hex_colon));
		// Overwrites the hexadecimal text just written. Of the base16 call only the returned
		// length and the bounds are checked, while the text compared below is Base64.
		EXPECT_EQ(nimb::base64_format(v.bytes, v.count, buf.data() + 0, room), strlen(v.base64));
		// With room 0 not even a terminator is written, and reading the buffer as a C string would
		// run off its end. Room 1 gives "", room 5 the first four characters.
		if (room) {
			EXPECT_EQ(std::string(buf.data()), std::string(v.base64, room - 1));
		}
		for (size_t i = room; i < buf.size(); i++)
			EXPECT_EQ(buf[i], '\x7f');

		auto [rc16, out16] = parse_into([&](uint8_t* b, size_t n) { return nimb::base16_parse(':', v.hex_colon, b, n); }, room);
		EXPECT_EQ(rc16, static_cast<int>(v.count));
		EXPECT_EQ(out16, std::string(v.bytes, room));
		// The cut may fall inside a group of four characters: room 4 takes one whole group and a
		// single byte of the next.
		auto [rc64, out64] = parse_into([&](uint8_t* b, size_t n) { return nimb::base64_parse(v.base64, b, n); }, room);
		EXPECT_EQ(rc64, static_cast<int>(v.count));
		EXPECT_EQ(out64, std::string(v.bytes, room));
	}
}

TEST_F(text_codecs, base16_edge_cases) {
	// The length is explicit because the literal begins with a zero byte.
	EXPECT_EQ(hex(':', std::string("\x00\x1a\xff", 3)), "00:1a:ff");
	EXPECT_EQ(hex(':', ""), "");
	EXPECT_EQ(hex('-', "\x01\x02"), "01-02");

	struct {
		char sep;
		const char* text;
		int want; // byte count, or -1 for EINVAL
		const char* bytes;
	} cases[] = {
		{ ':', "00:1A:ff", 3, "\x00\x1a\xff" },
		{ ':', "001a", -1, "" },
		{ 0, "001a", 2, "\x00\x1a" },
		{ 0, "1", -1, "" },
		{ ':', "00:1", -1, "" },
		{ ':', "00:", -1, "" },     // a separator with nothing after it
		{ ':', ":00", -1, "" },
		{ ':', "00::11", -1, "" },
		{ ':', "0g", -1, "" },
		{ ':', "", 0, "" },
		{ '-', "00-1a", 2, "\x00\x1a" },
		{ '-', "00:1a", -1, "" },
	};
	for (auto& c : cases) {
		auto [rc, out] = parse_into([&](uint8_t* b, size_t n) { return nimb::base16_parse(c.sep, c.text, b, n); }, 8);
		if (c.want < 0) {
			EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_EINVAL)) << c.text;
		} else {
			EXPECT_EQ(rc, c.want) << c.text;
			// Built with a count, since expected bytes such as "\x00\x1a" would end at once as a C
			// string.
			EXPECT_EQ(out, std::string(c.bytes, static_cast<size_t>(c.want))) << c.text;
		}
	}
}

TEST_F(text_codecs, base64_edge_cases) {
	EXPECT_EQ(b64("abc"), "YWJj");
	EXPECT_EQ(b64("a"), "YQ==");

	// Two characters carry 12 bits, one byte and four spare bits, and each '=' accounts for two of
	// those. So "YQ" needs exactly two, and "YWI=", with 18 bits for two bytes, needs one.
	struct {
		const char* text;
		int want; // byte count, or -1 for EINVAL
		const char* bytes;
	} cases[] = {
		{ "YQ==", 1, "a" },
		{ "YQ=", -1, "" },
		{ "YQ", -1, "" },
		{ " YW Jj ", 3, "abc" },
		{ "Y\tW\nJ\rj", 3, "abc" },
		{ "YQ==YQ", -1, "" },
		{ "YQ= =", 1, "a" },    // white space may come between the padding
		{ "YQ===", -1, "" },     // at most two
		{ "YWI=", 2, "ab" },
		{ "=", -1, "" },         // padding with no bits to take
		{ "YW*j", -1, "" },
		{ "YW-j", -1, "" },      // the URL-safe alphabet is not accepted
		{ "", 0, "" },
		{ "   ", 0, "" },
		{ "+/+/", 3, "\xfb\xff\xbf" },
	};
	// No row decodes to more than three bytes, so a room of 8 never cuts a result.
	for (auto& c : cases) {
		auto [rc, out] = parse_into([&](uint8_t* b, size_t n) { return nimb::base64_parse(c.text, b, n); }, 8);
		if (c.want < 0) {
			EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_EINVAL)) << c.text;
		} else {
			EXPECT_EQ(rc, c.want) << c.text;
			EXPECT_EQ(out, std::string(c.bytes, static_cast<size_t>(c.want))) << c.text;
		}
	}

	// The buffer is zeroed first, also where the text does not reach.
	uint8_t buf[6];
	// A nonzero fill, so zeros in buf[1] to buf[5] can only come from the parser.
	memset(buf, 0xee, sizeof(buf));
	EXPECT_EQ(nimb::base64_parse("YQ==", buf, sizeof(buf)), 1);
	for (size_t i = 1; i < sizeof(buf); i++)
		EXPECT_EQ(buf[i], 0) << i;
}

TEST_F(text_codecs, uuid_text_matches_python_uuid) {
	// Nothing is freed here, so the fixture would report text left on the heap.
	for (auto& v : uuid_vectors)
		EXPECT_STREQ(nimb::uuid_format(v.bytes), v.text);
}

namespace {

// Collects one result per input byte from a fresh decoder: 0 while a sequence is incomplete, then
// the code point or the replacement. A 0x00 byte also gives 0, so the value alone does not tell
// the two apart.
std::vector<uint32_t> decode(const std::vector<uint8_t>& bytes) {
	nimb::utf8_decoder d = UTF8_DECODER_INIT;
	std::vector<uint32_t> out;
	for (uint8_t b : bytes)
		out.push_back(nimb::utf8_decode_byte(&d, b));
	return out;
}

} // namespace

TEST_F(text_codecs, utf8_decodes_python_encodings) {
	for (auto& v : utf8_vectors) {
		std::vector<uint8_t> bytes(v.bytes, v.bytes + v.count);
		// Every byte but the last must give 0: 0xc3 0xa9 expects { 0, 0xe9 }. A vector of no bytes
		// would wrap the count.
		std::vector<uint32_t> want(v.count - 1, 0);
		want.push_back(v.code_point);
		EXPECT_EQ(decode(bytes), want) << std::hex << v.code_point;
	}
	// One decoder across a whole run of them.
	nimb::utf8_decoder d = UTF8_DECODER_INIT;
	// The decoder is not reset between vectors, so a completed character must leave it ready for
	// the next lead byte.
	for (auto& v : utf8_vectors) {
		uint32_t got = 0;
		for (size_t i = 0; i < v.count; i++)
			got = nimb::utf8_decode_byte(&d, static_cast<uint8_t>(v.bytes[i]));
		EXPECT_EQ(got, v.code_point);
	}
}

TEST_F(text_codecs, utf8_malformed_sequences) {
	const uint32_t R = nimb::UTF8_REPLACEMENT;
	// An overlong form is refused only at its last byte, hence the zeros before R. A sequence cut
	// short gives no R: in e2 82 c3 a9 the first two bytes vanish and c3 begins afresh. The
	// surrogate row is plain arithmetic: 0xd << 12 plus 0x20 << 6 is 0xd800.
	struct {
		std::vector<uint8_t> bytes;
		std::vector<uint32_t> want;
	} cases[] = {
		{ { 0xc3, 0xa9 }, { 0, 0xe9 } },
		{ { 0xc0, 0x80 }, { 0, R } },                         // overlong NUL
		{ { 0xe0, 0x80, 0xaf }, { 0, 0, R } },                // overlong "/"
		{ { 0xf0, 0x8f, 0xbf, 0xbf }, { 0, 0, 0, R } },        // overlong U+FFFF
		{ { 0x80 }, { R } },
		{ { 0xc3, 'a' }, { 0, 'a' } },                        // broken sequence dropped
		{ { 0xe2, 0x82, 0xc3, 0xa9 }, { 0, 0, 0, 0xe9 } },    // a new lead restarts
		{ { 0xc3, 0xa9, 0xa9 }, { 0, 0xe9, R } },             // one continuation too many
		{ { 0xf8 }, { R } },
		{ { 0xff, 'b' }, { R, 'b' } },
		{ { 0xed, 0xa0, 0x80 }, { 0, 0, 0xd800 } },           // surrogates pass
		{ { 0xf4, 0x90, 0x80, 0x80 }, { 0, 0, 0, 0x110000 } }, // so do values past U+10FFFF
		{ { 0x00 }, { 0 } },
	};
	for (auto& c : cases)
		EXPECT_EQ(decode(c.bytes), c.want);
}

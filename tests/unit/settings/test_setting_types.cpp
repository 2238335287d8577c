// Each setting type's parse and format, with the measure-then-fill rule
// checked for every buffer length, and the integer conversions.
#include <cstring>
#include <string>
#include <vector>

#include "settings_fixture.h"

using namespace nimb;

namespace {

// Checks the conversions between text, stored bytes and numbers for each setting type. The rows of
// one table go through two helpers, one parsing and one formatting, which first ask for the size
// with a null buffer and then repeat the call for every length from zero to one past the full
// size. The returned size has to be the same each time, however little fits. Types without a text
// parser use the formatting helper alone, and the remaining tests cover rejected input and
// conversion from and to numbers.
class setting_types : public settings_test::fixture {};

using bytes = std::vector<uint8_t>;

// Parsing the text has to give the raw bytes, and formatting those bytes has to give the shown
// text, or the parsed text where none is set.
struct round_trip {
	const setting_type* type;
	const char* text;
	bytes raw;
	// The text format gives back, when it differs from the parsed one.
	const char* shown = nullptr;
};

// Integers are stored high byte first and cut to their width: "300" is 0x12c and leaves 0x2c as a
// uint8. A leading 0 means octal, so "0377" is 255, which an int8 shows as -1. IPv6 output
// shortens the longest run of zero groups, and the first of two equal runs: 1:0:0:2:0:0:3:4
// becomes 1::2:0:0:3:4.
const round_trip round_trips[] = {
	{ &setting_type_string, "abc", { 'a', 'b', 'c' } },
	{ &setting_type_uristring, "a%20b%2F%25", { 'a', ' ', 'b', '/', '%' } },
	{ &setting_type_uristring, "x:y@z", { 'x', ':', 'y', '@', 'z' }, "x%3Ay%40z" },
	{ &setting_type_hex, "00:1a:2b", { 0x00, 0x1a, 0x2b } },
	{ &setting_type_hex, "00:1A:FF", { 0x00, 0x1a, 0xff }, "00:1a:ff" },
	{ &setting_type_hexhyp, "00-1a-2b", { 0x00, 0x1a, 0x2b } },
	{ &setting_type_hexraw, "001a2b", { 0x00, 0x1a, 0x2b } },
	{ &setting_type_base64, "YWJj", { 'a', 'b', 'c' } },
	{ &setting_type_base64, "YQ==", { 'a' } },
	{ &setting_type_uint8, "300", { 0x2c }, "0x2c" },
	{ &setting_type_uint8, "0xff", { 0xff } },
	{ &setting_type_int8, "-1", { 0xff } },
	{ &setting_type_int8, "0377", { 0xff }, "-1" },
	{ &setting_type_uint16, "1500", { 0x05, 0xdc }, "0x5dc" },
	{ &setting_type_int16, "-2", { 0xff, 0xfe } },
	{ &setting_type_uint32, "0", { 0, 0, 0, 0 }, "0x0" },
	{ &setting_type_uint32, "-1", { 0xff, 0xff, 0xff, 0xff }, "0xffffffff" },
	{ &setting_type_int32, "-100000", { 0xff, 0xfe, 0x79, 0x60 } },
	{ &setting_type_ipv4, "192.0.2.1", { 192, 0, 2, 1 } },
	{ &setting_type_ipv4, "0x7f.0.0.010", { 127, 0, 0, 8 }, "127.0.0.8" },
	{ &setting_type_ipv6, "2001:db8::1", { 0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1 } },
	{ &setting_type_ipv6, "::", bytes(16, 0) },
	{ &setting_type_ipv6, "1:0:0:2:0:0:0:3", { 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 3 }, "1:0:0:2::3" },
	{ &setting_type_ipv6, "1:0:0:2:0:0:3:4", { 0, 1, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0, 0, 3, 0, 4 }, "1::2:0:0:3:4" },
	{ &setting_type_ipv6, "fe80::1:0:0:0", { 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0 } },
	{ &setting_type_ipv6, "1::", { 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
	{ &setting_type_ipv6, "0:1::", { 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 } },
};

std::string hex_of(const bytes& raw) {
	std::string out;
	char byte[4];
	for (uint8_t b : raw) {
		// The byte is promoted to int without a sign, so it prints as exactly two digits and fits
		// with its terminator.
		snprintf(byte, sizeof(byte), "%02x", b);
		out += byte;
	}
	return out;
}

// Parses into every buffer length from 0 up, guarding the bytes behind.
void check_parse(const round_trip& c) {
	SCOPED_TRACE(std::string(c.type->name) + " \"" + c.text + "\"");
	// A failed ASSERT returns from this helper only, so the caller's loop still goes on to the
	// next row.
	ASSERT_EQ(setting_type_parse(c.type, c.text, nullptr, 0), static_cast<int>(c.raw.size()));
	for (size_t len = 0; len <= c.raw.size() + 1; len++) {
		// Four extra bytes with a known pattern follow the length that the parser is told about,
		// and have to keep that pattern.
		bytes buf(len + 4, 0xa5);
		ASSERT_EQ(setting_type_parse(c.type, c.text, buf.data(), len), static_cast<int>(c.raw.size()));
		// With a three-byte value and a length of 2, only the first two bytes are compared. With a
		// length of 4 the spare byte is neither compared nor guarded, so a parser may write to it.
		size_t filled = std::min(len, c.raw.size());
		EXPECT_EQ(hex_of(bytes(buf.begin(), buf.begin() + static_cast<ptrdiff_t>(filled))),
			hex_of(bytes(c.raw.begin(), c.raw.begin() + static_cast<ptrdiff_t>(filled))));
		for (size_t i = len; i < buf.size(); i++)
			ASSERT_EQ(buf[i], 0xa5) << "wrote past " << len;
	}
}

// Formats into every buffer length from 0 up.  The string type fills
// without a terminator; every other type terminates within the buffer.
void check_format(const setting_type* type, const bytes& raw, const std::string& text) {
	SCOPED_TRACE(std::string(type->name) + " " + hex_of(raw));
	ASSERT_EQ(setting_type_format(type, raw.data(), raw.size(), nullptr, 0), static_cast<int>(text.size()));
	for (size_t len = 0; len <= text.size() + 1; len++) {
		std::string buf(len + 4, '\x5a');
		ASSERT_EQ(setting_type_format(type, raw.data(), raw.size(), buf.data(), len), static_cast<int>(text.size()));
		for (size_t i = len; i < buf.size(); i++)
			ASSERT_EQ(buf[i], '\x5a') << "wrote past " << len;
		// With no room at all there is not even a terminator to check; the guard bytes and the
		// returned size are the whole test.
		if (!len)
			continue;
		if (type == &setting_type_string) {
			// "abc" with a length of 2 gives "ab" and no terminator; with 4 it gives "abc" and a
			// zero.
			EXPECT_EQ(buf.substr(0, std::min(len, text.size())), text.substr(0, len));
			if (len > text.size())
				EXPECT_EQ(buf[text.size()], '\0');
		} else {
			// One byte goes to the terminator, so "0x2c" with a length of 3 gives "0x". Were the
			// terminator left out, c_str() would run on into the pattern bytes and the comparison
			// would fail.
			EXPECT_STREQ(buf.c_str(), text.substr(0, len - 1).c_str()) << "length " << len;
		}
	}
}

TEST_F(setting_types, parse_and_format_round_trip_with_every_buffer_length) {
	for (const auto& c : round_trips) {
		check_parse(c);
		// Formats the table's bytes and not the parser's output, so an error in one direction does
		// not hide one in the other.
		check_format(c.type, c.raw, c.shown ? c.shown : c.text);
	}
}

TEST_F(setting_types, format_only_types) {
	bytes uuid;
	for (int i = 0; i < 16; i++)
		uuid.push_back(static_cast<uint8_t>(i));
	// Python: uuid.UUID(bytes=...) and uuid.UUID(bytes_le=...).
	check_format(&setting_type_uuid, uuid, "00010203-0405-0607-0809-0a0b0c0d0e0f");
	// The first three fields are read low byte first: 00 01 02 03 becomes 03020100, then 0504 and
	// 0706. The last eight bytes keep their order.
	check_format(&setting_type_guid, uuid, "03020100-0504-0706-0809-0a0b0c0d0e0f");
	// The first two bytes are the segment and the third is the bus. The last byte holds the device
	// in its upper five bits and the function in its lower three: 0x0b is device 1, function 3.
	check_format(&setting_type_busdevfn, { 0x00, 0x01, 0x02, 0x0b }, "0001:02:01.3");
	// A shorter value counts as the low end of the number, so the single byte 0xf8 is device 0x1f,
	// function 0, on segment and bus zero.
	check_format(&setting_type_busdevfn, { 0xf8 }, "0000:00:1f.0");

	char buf[64];
	for (const setting_type* type : { &setting_type_uuid, &setting_type_guid }) {
		EXPECT_TRUE(error_is(setting_type_format(type, uuid.data(), 15, buf, sizeof(buf)), POSIX_ERANGE));
		EXPECT_TRUE(error_is(setting_type_format(type, uuid.data(), 0, buf, sizeof(buf)), POSIX_ERANGE));
		// Even text that the type itself would print is refused, as there is no parser for it.
		EXPECT_TRUE(error_is(setting_type_parse(type, "00010203-0405-0607-0809-0a0b0c0d0e0f", buf, sizeof(buf)),
			POSIX_ENOTSUP));
	}
	EXPECT_TRUE(error_is(setting_type_parse(&setting_type_busdevfn, "0000:00:1f.0", buf, sizeof(buf)),
		POSIX_ENOTSUP));
}

TEST_F(setting_types, bad_text_and_short_values_fail) {
	struct bad_parse {
		const setting_type* type;
		const char* text;
		uint32_t error;
	};
	// An IPv4 part above 255 is an error, whereas a uint8 wraps. In "1:2:3:4:5:6:7::8" all eight
	// groups are present, so the "::" has nothing to stand for. An IPv6 address with a dotted IPv4
	// tail is not accepted.
	const bad_parse cases[] = {
		{ &setting_type_hex, "001a2b", POSIX_EINVAL },
		{ &setting_type_hex, "00:1", POSIX_EINVAL },
		{ &setting_type_hexhyp, "00:1a", POSIX_EINVAL },
		{ &setting_type_hexraw, "00-1a", POSIX_EINVAL },
		{ &setting_type_base64, "YQ=", POSIX_EINVAL },
		{ &setting_type_uint8, "12x", POSIX_EINVAL },
		{ &setting_type_int32, "1 ", POSIX_EINVAL },
		{ &setting_type_ipv4, "256.0.0.1", POSIX_EINVAL },
		{ &setting_type_ipv4, "1.2.3", POSIX_EINVAL },
		{ &setting_type_ipv4, "1.2.3.4.", POSIX_EINVAL },
		{ &setting_type_ipv4, "1..2.3", POSIX_EINVAL },
		{ &setting_type_ipv4, " 1.2.3.4", POSIX_EINVAL },
		{ &setting_type_ipv6, "1::2::3", POSIX_EINVAL },
		{ &setting_type_ipv6, "1:2:3:4:5:6:7", POSIX_EINVAL },
		{ &setting_type_ipv6, "1:2:3:4:5:6:7:8:9", POSIX_EINVAL },
		{ &setting_type_ipv6, "1:2:3:4:5:6:7::8", POSIX_EINVAL },
		{ &setting_type_ipv6, "12345::", POSIX_EINVAL },
		{ &setting_type_ipv6, ":1::", POSIX_EINVAL },
		{ &setting_type_ipv6, "1:", POSIX_EINVAL },
		{ &setting_type_ipv6, "::ffff:1.2.3.4", POSIX_EINVAL },
		// Search lists have no text form to parse.
		{ &setting_type_dnssl, "example.com", POSIX_ENOTSUP },
		{ nullptr, "x", POSIX_ENOTSUP },
	};
	// Larger than any value in these rows, so a failure comes from the text or the type and not
	// from a lack of room.
	uint8_t buf[32];
	for (const auto& c : cases) {
		int rc = setting_type_parse(c.type, c.text, buf, sizeof(buf));
		EXPECT_TRUE(error_is(rc, c.error)) << (c.type ? c.type->name : "none") << " \"" << c.text << "\" gave " << rc;
	}

	char text[64];
	const uint8_t raw[16] = { 192, 0, 2 };
	EXPECT_TRUE(error_is(setting_type_format(&setting_type_ipv4, raw, 3, text, sizeof(text)), POSIX_EINVAL));
	EXPECT_TRUE(error_is(setting_type_format(&setting_type_ipv6, raw, 15, text, sizeof(text)), POSIX_EINVAL));
	// Nine bytes are more than a 64-bit number can hold. Being wider than the type's own four
	// bytes is not an error in itself.
	const bytes long_value(9, 0xff);
	EXPECT_TRUE(error_is(setting_type_format(&setting_type_uint32, long_value.data(), long_value.size(), text,
		sizeof(text)), POSIX_ERANGE));
}

TEST_F(setting_types, integers_read_any_width_and_write_their_own) {
	struct number_case {
		const setting_type* type;
		uint64_t value;
		bytes raw;
	};
	// The value keeps only its low bytes: 0x12345 as a uint16 is 23 45, and 0x1122334455 as a
	// uint32 loses its leading 0x11.
	const number_case cases[] = {
		{ &setting_type_uint8, 300, { 0x2c } },
		{ &setting_type_int8, static_cast<uint64_t>(-1), { 0xff } },
		{ &setting_type_uint16, 0x12345, { 0x23, 0x45 } },
		{ &setting_type_int16, 0xffff, { 0xff, 0xff } },
		{ &setting_type_uint32, 0x1122334455ull, { 0x22, 0x33, 0x44, 0x55 } },
		{ &setting_type_int32, 7, { 0, 0, 0, 7 } },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.type->name);
		EXPECT_EQ(setting_type_from_number(c.type, c.value, nullptr, 0), static_cast<int>(c.raw.size()));
		uint8_t buf[8] = {};
		// With room for one byte the highest one is written, 0x23 for 0x12345, and the result is
		// still the full width.
		EXPECT_EQ(setting_type_from_number(c.type, c.value, buf, 1), static_cast<int>(c.raw.size()));
		EXPECT_EQ(buf[0], c.raw[0]);
		EXPECT_EQ(buf[1], 0) << "wrote past the buffer";
	}

	// Another width is still read, signed or not by the type.
	const bytes wide = { 0xff, 0x00 };
	uint64_t value = 0;
	// The sign comes from the top bit of the bytes given, not from the type's width: ff 00 is
	// -256, where cutting it to an int8 would give 0. The unsigned type reads the same bytes as
	// 0xff00.
	EXPECT_EQ(setting_type_to_number(&setting_type_int8, wide.data(), wide.size(), &value), 0);
	EXPECT_EQ(static_cast<int64_t>(value), -256);
	EXPECT_EQ(setting_type_to_number(&setting_type_uint8, wide.data(), wide.size(), &value), 0);
	EXPECT_EQ(value, 0xff00u);
	check_format(&setting_type_int8, wide, "-256");
	check_format(&setting_type_uint8, wide, "0xff00");

	EXPECT_TRUE(error_is(setting_type_to_number(&setting_type_string, wide.data(), 2, &value), POSIX_ENOTSUP));
	// The null buffer only asks for a size, but a type without a number form fails even then.
	EXPECT_TRUE(error_is(setting_type_from_number(&setting_type_hex, 1, nullptr, 0), POSIX_ENOTSUP));
}

} // namespace

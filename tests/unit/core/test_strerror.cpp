// Error texts: exact entries, the class fallback, the numeric fallback and
// the sign of the argument.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/errno.h"
#include "core/strerror.h"

using namespace nimb;

namespace {
FILE_NUMBER(FILENO_init);

std::string text(int error) { return nimb::strerror(error); }
} // namespace

TEST(strerror, table_of_cases) {
	struct {
		int error;
		const char* expected;
	} cases[] = {
		{ 0, "Operation completed successfully (nimb.example/e/00000000)" },
		// An exact entry: the HTTP client's 4xx error.
		{ make_error(POSIX_EIO, FILENO_http, 4), "HTTP 4xx Client Error (nimb.example/e/1d0c6498)" },
		// The same class from another file falls back to the class text.
		{ make_error(POSIX_EIO, FILENO_http, 7), "Input/output error (nimb.example/e/1d0c6798)" },
		{ ERR(ENOMEM), "Not enough space (nimb.example/e/31012089)" },
		{ make_error(POSIX_ENOTCONN, FILENO_netdevice, 1), "Down (nimb.example/e/38086193)" },
		{ make_error(POSIX_EADDRNOTAVAIL, FILENO_ifmgmt, 1),
		  "No configuration methods succeeded (nimb.example/e/040ee186)" },
		// A class with no text of its own.
		{ ERR(EBUSY), "Error 0x0a012090 (nimb.example/e/0a012090)" },
		// A converted firmware status: its platform byte matches no entry.
		{ -static_cast<int>(0x7f000000u | 0x8e), "Error 0x7f00008e (nimb.example/e/7f00008e)" },
		// ENOMEM's code with another platform byte is not ENOMEM's class.
		{ -static_cast<int>(0x31000081u), "Error 0x31000081 (nimb.example/e/31000081)" },
	};
	for (auto& c : cases) {
		EXPECT_EQ(text(c.error), c.expected) << std::hex << c.error;
		EXPECT_EQ(text(-c.error), c.expected) << "positive form gives the same text";
	}
}

TEST(strerror, most_negative_int_and_long_texts_stay_bounded) {
	std::string s = text(INT_MIN);
	EXPECT_EQ(s, "Error 0x80000000 (nimb.example/e/80000000)");
	// The longest text plus its reference fits the 64-byte buffer whole.
	std::string longest = text(make_error(POSIX_ECONNREFUSED, FILENO_net80211, 12));
	EXPECT_EQ(longest, "Association denied for another reason (nimb.example/e/0e1f6c90)");
	EXPECT_LE(longest.size(), 63u);
}

TEST(error_number, layout_and_platform_bytes) {
	EXPECT_EQ(error_code(POSIX_EIO, FILENO_http, 4), 0x1d0c6498u);
	EXPECT_EQ(error_code(POSIX_EACCES, 0), 0x0200008fu);
	EXPECT_EQ(error_code(POSIX_ETIMEDOUT, 0), 0x4c000092u);
	EXPECT_EQ(error_code(POSIX_EXDEV, 0), 0x4f00008au);
	EXPECT_TRUE(error_is(ERR(ENOENT), POSIX_ENOENT));
	EXPECT_FALSE(error_is(0, POSIX_ENOENT));
}

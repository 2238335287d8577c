// Socket addresses: the record's layout, text through the converter table,
// and parsing that leaves the caller's port and flags alone.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "core/errno.h"
#include "core/heap.h"
#include "core/socket.h"

using namespace nimb;

namespace {

// Compares free heap before and after each test, so a leak is charged to the test that caused it.
// TearDown also runs when an ASSERT ends the test early.
class socket_address_test : public ::testing::Test {
protected:
	void SetUp() override { free_at_start = heap_free_bytes(); }
	void TearDown() override { EXPECT_EQ(heap_free_bytes(), free_at_start) << "heap leak"; }
	size_t free_at_start = 0;
};

} // namespace

TEST_F(socket_address_test, layout) {
	EXPECT_EQ(sizeof(socket_address), 32u);
	EXPECT_EQ(offsetof(socket_address, family), 0u);
	EXPECT_EQ(offsetof(socket_address, flags), 2u);
	EXPECT_EQ(offsetof(socket_address, port), 4u);
	EXPECT_EQ(offsetof(socket_address, scope), 6u);
	EXPECT_EQ(offsetof(socket_address, address), 8u);
	EXPECT_EQ(table_count(socket_address_converters), 2u);
	EXPECT_EQ(table_start(socket_address_converters)[0].family, SA_FAMILY_IPV4);
	EXPECT_EQ(table_start(socket_address_converters)[1].family, SA_FAMILY_IPV6);
}

// Input and output differ where the text is not canonical: hex "0x0a" comes back as decimal 10,
// and in 2001:DB8:0:0:1:0:0:0 the run of three zero groups becomes "::" while the shorter run of
// two stays written out.
TEST_F(socket_address_test, format_and_parse_round_trip) {
	struct {
		const char* text;
		uint16_t family;
		const char* formatted;
	} cases[] = {
		{ "192.0.2.1", SA_FAMILY_IPV4, "192.0.2.1" },
		{ "0x0a.0.0.1", SA_FAMILY_IPV4, "10.0.0.1" },
		{ "2001:db8::1", SA_FAMILY_IPV6, "2001:db8::1" },
		{ "2001:DB8:0:0:1:0:0:0", SA_FAMILY_IPV6, "2001:db8:0:0:1::" },
		{ "::", SA_FAMILY_IPV6, "::" },
	};
	for (const auto& c : cases) {
		socket_address sa{};
		// Non-zero markers go in before the parse; in a zeroed record, a parser that cleared these
		// fields would go unnoticed.
		sa.port = socket_port_from_host(69);
		sa.flags = 0x1234;
		sa.scope = 3;
		ASSERT_EQ(socket_address_parse(c.text, &sa), 0) << c.text;
		EXPECT_EQ(sa.family, c.family) << c.text;
		EXPECT_EQ(sa.port, socket_port_from_host(69)) << "the port survives the parse";
		EXPECT_EQ(sa.flags, 0x1234);
		EXPECT_EQ(sa.scope, 3);
		const char* text = socket_address_format(&sa);
		ASSERT_NE(text, nullptr);
		EXPECT_STREQ(text, c.formatted);
	}
}

TEST_F(socket_address_test, failures) {
	// The near misses are an address one part short, an octet just above 255, nine groups where
	// IPv6 has eight, and one colon too many.
	for (const char* text : { "", "boot.example", "192.0.2", "192.0.2.256", "1:2:3:4:5:6:7:8:9", ":::" }) {
		socket_address sa{};
		EXPECT_TRUE(error_is(socket_address_parse(text, &sa), POSIX_EINVAL)) << text;
		EXPECT_EQ(sa.family, 0) << "a failed parse sets no family";
	}
	// Family 0, as left by zero-initialisation, and family 3 match no converter, so there is no
	// text to return.
	socket_address sa{};
	EXPECT_EQ(socket_address_format(&sa), nullptr);
	sa.family = 3;
	EXPECT_EQ(socket_address_format(&sa), nullptr);
}

// DHCP option blocks and packets: encapsulated options, deletion, sizes,
// malformed lengths that must not be read past, and the header fields
// that stand for options.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errno.h"
#include "core/heap.h"
#include "core/settings.h"
#include "net/dhcppkt.h"

namespace {

using bytes = std::vector<uint8_t>;

struct block {
	explicit block(size_t max, bytes initial = {}) : data(max, 0) {
		std::copy(initial.begin(), initial.end(), data.begin());
		nimb::dhcp_option_block_init(&options, data.data(), max, nimb::dhcp_option_block_fixed_resize);
	}
	bytes used() const { return bytes(data.begin(), data.begin() + static_cast<long>(options.len)); }
	bytes data;
	nimb::dhcp_option_block options{};
};

TEST(DhcpOptions, UsedLengthEndsAfterLastNonPadding) {
	struct {
		bytes initial;
		size_t used;
	} cases[] = {
		{ {}, 0 },
		{ { 1, 2, 0xaa, 0xbb, 0, 0, 0 }, 4 },
		{ { 1, 1, 9, 255, 0, 0 }, 4 },
		{ { 0, 0, 3, 1, 7 }, 5 },
		// A length that runs past the maximum ends the walk.
		{ { 1, 1, 9, 2, 200 }, 3 },
		// A tag in the last byte has no length byte inside the block.
		{ { 1, 1, 9, 0, 0, 0, 0, 5 }, 3 },
	};
	for (const auto& c : cases) {
		block b(8, c.initial);
		EXPECT_EQ(b.options.len, c.used);
	}
}

TEST(DhcpOptions, EncapsulatedOptionCreatesAndRemovesItsEncapsulator) {
	block b(64);
	uint8_t v = 0x42;
	EXPECT_GE(nimb::dhcp_option_set(&b.options, 0xaf01, &v, 1), 0);
	EXPECT_EQ(b.used(), (bytes{ 175, 4, 1, 1, 0x42, 255 }));

	// New inner options go first inside the encapsulator.
	uint8_t w[2] = { 7, 8 };
	EXPECT_GE(nimb::dhcp_option_set(&b.options, 0xaf05, w, 2), 0);
	EXPECT_EQ(b.used(), (bytes{ 175, 8, 5, 2, 7, 8, 1, 1, 0x42, 255 }));

	uint8_t out[4] = {};
	EXPECT_EQ(nimb::dhcp_option_block_fetch(&b.options, 0xaf01, out, sizeof(out)), 1);
	EXPECT_EQ(out[0], 0x42);
	EXPECT_TRUE(nimb::error_is(nimb::dhcp_option_block_fetch(&b.options, 0xaf02, out, 4), nimb::POSIX_ENOENT));
	// A plain option 1 is not the inner one.
	EXPECT_TRUE(nimb::error_is(nimb::dhcp_option_block_fetch(&b.options, 1, out, 4), nimb::POSIX_ENOENT));

	EXPECT_EQ(nimb::dhcp_option_block_store(&b.options, 0xaf05, nullptr, 0), 0);
	EXPECT_EQ(b.used(), (bytes{ 175, 4, 1, 1, 0x42, 255 }));
	EXPECT_EQ(nimb::dhcp_option_block_store(&b.options, 0xaf01, nullptr, 0), 0);
	EXPECT_EQ(b.options.len, 0u);
	// Freed bytes are zero again.
	EXPECT_EQ(b.data, bytes(64, 0));
}

TEST(DhcpOptions, NewOptionsGoBeforeTheEndOption) {
	block b(32, { 53, 1, 1, 255 });
	uint8_t v = 9;
	EXPECT_GE(nimb::dhcp_option_set(&b.options, 0xaf01, &v, 1), 0);
	EXPECT_EQ(b.used(), (bytes{ 53, 1, 1, 175, 4, 1, 1, 9, 255, 255 }));
	uint8_t w[3] = { 1, 2, 3 };
	EXPECT_GE(nimb::dhcp_option_set(&b.options, 12, w, 3), 0);
	EXPECT_EQ(b.used(), (bytes{ 53, 1, 1, 175, 4, 1, 1, 9, 255, 12, 3, 1, 2, 3, 255 }));
	// Replacing with a shorter value moves what follows.
	EXPECT_GE(nimb::dhcp_option_set(&b.options, 53, w, 2), 0);
	EXPECT_EQ(b.used(), (bytes{ 53, 2, 1, 2, 175, 4, 1, 1, 9, 255, 12, 3, 1, 2, 3, 255 }));
}

TEST(DhcpOptions, SizeLimitsAndFullBlocks) {
	block big(600);
	bytes value(254, 0x5a);
	EXPECT_GE(nimb::dhcp_option_set(&big.options, 60, value.data(), 253), 0);
	EXPECT_TRUE(nimb::error_is(nimb::dhcp_option_set(&big.options, 61, value.data(), 254), nimb::POSIX_ENOSPC));
	// Inside an encapsulator the encapsulator's own length is the limit.
	EXPECT_GE(nimb::dhcp_option_set(&big.options, 0xaf01, value.data(), 200), 0);
	bytes before = big.data;
	EXPECT_TRUE(nimb::error_is(nimb::dhcp_option_set(&big.options, 0xaf02, value.data(), 60), nimb::POSIX_ENOSPC));
	EXPECT_EQ(big.data, before);

	// Pad and end bytes are never written as tags: the options behind
	// them would be lost.
	before = big.data;
	for (unsigned int tag : { 0u, 255u, 0xaf00u, 0xafffu, 0xff01u, 0x10001u })
		EXPECT_TRUE(nimb::error_is(nimb::dhcp_option_set(&big.options, tag, value.data(), 1), nimb::POSIX_ENOTTY))
			<< tag;
	EXPECT_EQ(big.data, before);

	// A full fixed block refuses and stays as it was.
	block small(6, { 1, 1, 9, 255 });
	before = small.data;
	EXPECT_TRUE(nimb::error_is(nimb::dhcp_option_set(&small.options, 3, value.data(), 4), nimb::POSIX_ENOSPC));
	EXPECT_EQ(small.data, before);
	EXPECT_EQ(small.options.len, 4u);
}

TEST(DhcpOptions, FetchMeasuresAndCopiesPrefixes) {
	block b(32, { 12, 5, 'h', 'e', 'l', 'l', 'o', 255 });
	char out[3] = { 'x', 'x', 'x' };
	EXPECT_EQ(nimb::dhcp_option_block_fetch(&b.options, 12, out, 2), 5);
	EXPECT_EQ(std::memcmp(out, "hex", 3), 0);
	EXPECT_EQ(nimb::dhcp_option_block_fetch(&b.options, 12, nullptr, 0), 5);
	EXPECT_TRUE(nimb::error_is(nimb::dhcp_option_block_fetch(&b.options, 0, out, 1), nimb::POSIX_ENOENT));
}

// Options whose lengths run past the used area: nothing after it is read
// (the bytes behind the used length are poisoned in a heap block of
// exactly that size, so AddressSanitizer sees any read past it).
TEST(DhcpOptions, MalformedLengthsEndTheWalk) {
	const bytes cases[] = {
		{ 1, 1, 9, 12 },		// tag without its length byte
		{ 1, 1, 9, 12, 40, 'a' },	// length past the end
		{ 175, 9, 1, 1, 9, 2 },		// encapsulator longer than the block
		{ 175, 3, 1, 1, 9, 2, 0 },	// inner option longer than the encapsulator
		{ 175, 2, 1, 5, 9 },		// inner option past the encapsulator
		{ 43 },				// a lone encapsulator tag
	};
	for (const auto& c : cases) {
		auto* data = static_cast<uint8_t*>(::malloc(c.size()));
		std::memcpy(data, c.data(), c.size());
		nimb::dhcp_option_block options{};
		options.data = data;
		options.max_len = c.size();
		options.len = c.size();
		options.resize = nimb::dhcp_option_block_fixed_resize;
		uint8_t out[64];
		for (unsigned int tag : { 12u, 2u, 255u, 0xaf01u, 0xaf02u, 0x2b01u, 0xaf00u })
			nimb::dhcp_option_block_fetch(&options, tag, out, sizeof(out));
		nimb::dhcp_option_block_update_length(&options);
		EXPECT_LE(options.len, c.size());
		::free(data);
	}
}

class DhcpPacket : public ::testing::Test {
protected:
	void SetUp() override {
		free_ = nimb::heap_free_bytes();
		buffer_.assign(300, 0);
		std::memset(&pkt_, 0, sizeof(pkt_));
		nimb::dhcp_packet_init(&pkt_, buffer_.data(), buffer_.size());
	}
	void TearDown() override { EXPECT_EQ(nimb::heap_free_bytes(), free_); }

	size_t free_ = 0;
	bytes buffer_;
	nimb::dhcp_packet pkt_{};
};

TEST_F(DhcpPacket, ClientAddressLivesInTheHeader) {
	uint8_t address[4] = { 192, 0, 2, 9 };
	EXPECT_EQ(nimb::dhcp_packet_store(&pkt_, 0xaf02, address, 4), 0);
	EXPECT_EQ(std::memcmp(&buffer_[16], address, 4), 0);
	EXPECT_EQ(pkt_.options.len, 0u);
	uint8_t out[4] = {};
	EXPECT_EQ(nimb::dhcp_packet_fetch(&pkt_, 0xaf02, out, 4), 4);
	EXPECT_EQ(std::memcmp(out, address, 4), 0);

	uint8_t zero[4] = {};
	EXPECT_EQ(nimb::dhcp_packet_store(&pkt_, 0xaf02, zero, 4), 0);
	EXPECT_TRUE(nimb::error_is(nimb::dhcp_packet_fetch(&pkt_, 0xaf02, out, 4), nimb::POSIX_ENOENT));
}

TEST_F(DhcpPacket, HeaderFieldsReplaceOptionsAndRefuseLongValues) {
	// A boot file sent as an option is found until the header field is set.
	const uint8_t opts[] = { 67, 3, 'a', '.', 'b', 255 };
	std::memcpy(&buffer_[240], opts, sizeof(opts));
	nimb::dhcp_packet_init(&pkt_, buffer_.data(), buffer_.size());
	char out[200] = {};
	EXPECT_EQ(nimb::dhcp_packet_fetch(&pkt_, 67, out, sizeof(out)), 3);

	EXPECT_EQ(nimb::dhcp_packet_store(&pkt_, 67, "file.efi", 8), 0);
	EXPECT_EQ(std::memcmp(&buffer_[108], "file.efi", 8), 0);
	EXPECT_EQ(pkt_.options.len, 1u);
	EXPECT_EQ(nimb::dhcp_packet_fetch(&pkt_, 67, out, sizeof(out)), 8);

	std::vector<char> name(129, 'n');
	EXPECT_TRUE(nimb::error_is(nimb::dhcp_packet_store(&pkt_, 67, name.data(), name.size()), nimb::POSIX_ENOSPC));
	// A field filled to its end needs no terminator.
	EXPECT_EQ(nimb::dhcp_packet_store(&pkt_, 66, name.data(), 64), 0);
	EXPECT_EQ(nimb::dhcp_packet_fetch(&pkt_, 66, out, sizeof(out)), 64);
}

TEST_F(DhcpPacket, ReadAsSettings) {
	ASSERT_EQ(nimb::dhcp_packet_store(&pkt_, 12, "host", 4), 0);
	const nimb::setting* hostname = nimb::setting_find_by_name("hostname");
	ASSERT_NE(hostname, nullptr);
	char out[16] = {};
	EXPECT_EQ(nimb::settings_fetch_string(&pkt_.settings, hostname, out, sizeof(out)), 4);
	EXPECT_STREQ(out, "host");
	// Settings with a scope are not the packet's.
	const nimb::setting* uuid = nimb::setting_find_by_name("uuid");
	ASSERT_NE(uuid, nullptr);
	EXPECT_FALSE(pkt_.settings.op->applies(&pkt_.settings, uuid));
}

} // namespace

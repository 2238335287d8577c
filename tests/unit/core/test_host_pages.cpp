// The host's page memory: the firmware's layout (data a page above a page
// boundary), contents kept across growth and shrinking, size 0 as the empty
// block, and a fault at once past the block's last page.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdint>
#include <cstring>

#include "core/pages.h"

using namespace nimb;

TEST(host_pages, blocks_keep_their_contents_across_resizes) {
	auto* block = static_cast<uint8_t*>(page_realloc(nullptr, 5000));
	ASSERT_NE(block, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(block) % 4096, 0u);
	for (size_t i = 0; i < 5000; i++)
		block[i] = static_cast<uint8_t>(i * 7);
	// Large enough that the block cannot stay where it is.
	auto* larger = static_cast<uint8_t*>(page_realloc(block, 64 << 20));
	ASSERT_NE(larger, nullptr);
	for (size_t i = 0; i < 5000; i++)
		ASSERT_EQ(larger[i], static_cast<uint8_t>(i * 7)) << i;
	larger[(64 << 20) - 1] = 1;
	auto* smaller = static_cast<uint8_t*>(page_realloc(larger, 100));
	ASSERT_NE(smaller, nullptr);
	for (size_t i = 0; i < 100; i++)
		ASSERT_EQ(smaller[i], static_cast<uint8_t>(i * 7)) << i;
	EXPECT_EQ(page_realloc(smaller, 0), PAGES_EMPTY);
	void* fresh = page_realloc(PAGES_EMPTY, 10);
	ASSERT_NE(fresh, nullptr);
	EXPECT_NE(fresh, PAGES_EMPTY);
	EXPECT_EQ(page_realloc(fresh, 0), PAGES_EMPTY);
	EXPECT_EQ(page_realloc(nullptr, SIZE_MAX), nullptr);
}

TEST(host_pages, writing_past_the_last_page_faults) {
	auto* block = static_cast<volatile uint8_t*>(page_realloc(nullptr, 4096));
	ASSERT_NE(block, nullptr);
	block[4095] = 1;
	EXPECT_DEATH(block[4096] = 1, "");
	auto* grown = static_cast<volatile uint8_t*>(page_realloc(const_cast<uint8_t*>(block), 8192));
	ASSERT_NE(grown, nullptr);
	grown[8191] = 1;
	EXPECT_DEATH(grown[8192] = 1, "");
	EXPECT_EQ(page_realloc(const_cast<uint8_t*>(grown), 0), PAGES_EMPTY);
}

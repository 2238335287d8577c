// Page memory on the host fails a request larger than the machine can give
// as firmware does, with no block and the old one untouched, instead of
// ending the program in the sanitizers' allocator.
#include <gtest/gtest.h>

#include <cstring>

#include "core/pages.h"

TEST(pages, a_block_beyond_the_machine_fails_and_leaves_the_old_one_alone) {
	// Large enough to be mapped for itself: its memory is not handed to
	// the small images of other tests once freed.
	constexpr size_t small = 1u << 20;
	void* block = nimb::page_realloc(nullptr, small);
	ASSERT_NE(block, nullptr);
	std::memset(block, 0x5a, 100);
	for (size_t size : { size_t{ 1 } << 44, size_t{ 1 } << 50, ~size_t{ 0 } - 4096 }) {
		SCOPED_TRACE(size);
		EXPECT_EQ(nimb::page_realloc(nullptr, size), nullptr);
		EXPECT_EQ(nimb::page_realloc(block, size), nullptr);
	}
	for (size_t i = 0; i < 100; i++)
		ASSERT_EQ(static_cast<unsigned char*>(block)[i], 0x5a);
	EXPECT_EQ(nimb::page_realloc(block, 0), nimb::PAGES_EMPTY);
}

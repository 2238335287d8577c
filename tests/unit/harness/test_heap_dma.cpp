// The host-memory check models reach memory through: a live heap block or
// what the driver mapped and holds; nothing freed, and nothing outside the
// heap the driver never mapped.
#include <gtest/gtest.h>

#include <cstring>

#include "core/dma.h"
#include "core/heap.h"
#include "harness/heap_dma.h"
#include "platform/host/host_dma.h"

namespace {

// Runs a table of address ranges through the liveness check and the read helper, then maps and
// unmaps one static buffer to show that its reachability follows the mapping.
TEST(heap_dma, only_mapped_or_live_heap_memory_is_reached_and_the_rest_is_a_counted_fault) {
	nimb::host_dma_state state{};
	nimb::dma_device dma{};
	nimb::host_dma_device_init(&dma, &state, 0);
	nimb::dma_mapping ring_map{};
	auto* ring = static_cast<uint8_t*>(nimb::dma_buffer_alloc(&dma, &ring_map, 256, 64));
	ASSERT_NE(ring, nullptr);
	auto* heap_block = static_cast<uint8_t*>(nimb::malloc(128));
	ASSERT_NE(heap_block, nullptr);
	nimb::dma_mapping block_map{};
	auto* freed = static_cast<uint8_t*>(nimb::malloc(128));
	ASSERT_NE(freed, nullptr);
	nimb::free(freed);
	// Static storage, so it lies outside the heap and starts as zeros, which the refused write at
	// the end relies on.
	static uint8_t outside[64];

	// The ring holds 256 bytes, so 100 bytes from offset 200 end at 300, 44 too far. The freed
	// block is used only as an address here.
	struct {
		const char* name;
		const void* address;
		size_t length;
		bool live;
	} cases[] = {
		{ "allocated for DMA", ring, 256, true },
		{ "running past the allocation", ring + 200, 100, false },
		{ "live heap block", heap_block, 128, true },
		{ "running past the heap", heap_block, 1024 * 1024, false },
		{ "freed heap block", freed, 32, false },
		{ "outside the heap, never mapped", outside, sizeof(outside), false },
		{ "null page", reinterpret_cast<const void*>(uintptr_t{16}), 4, false },
	};
	for (auto& c : cases) {
		EXPECT_EQ(hw_test::heap_range_live(c.address, c.length), c.live) << c.name;
		// The read buffer holds 256 bytes, so the 1 MiB case stops after the range check.
		if (c.length > 256)
			continue;
		uint8_t out[256];
		// A non-zero fill, so that a zero afterwards proves the refused read cleared the buffer.
		std::memset(out, 0x5a, sizeof(out));
		uint32_t faults = 0;
		// The host pointer itself serves as the device address.
		EXPECT_EQ(hw_test::heap_dma_read(reinterpret_cast<uintptr_t>(c.address), out, c.length, faults), c.live)
			<< c.name;
		EXPECT_EQ(faults, c.live ? 0u : 1u) << c.name;
		if (!c.live)
			EXPECT_EQ(out[0], 0) << c.name << ": a refused read gives zeros";
	}

	// Memory outside the heap is reachable only while mapped.
	ASSERT_EQ(nimb::dma_map_region(&dma, &block_map, outside, sizeof(outside), nimb::DMA_TX), 0);
	// The same range was refused in the table above; only the mapping has changed.
	EXPECT_TRUE(hw_test::heap_range_live(outside, sizeof(outside)));
	nimb::dma_unmap_region(&block_map);
	EXPECT_FALSE(hw_test::heap_range_live(outside, sizeof(outside)));
	uint32_t faults = 0;
	// Starts with a non-zero byte, so a write that got through would change outside[0].
	uint8_t word[4] = { 1, 2, 3, 4 };
	EXPECT_FALSE(hw_test::heap_dma_write(reinterpret_cast<uintptr_t>(outside), word, 4, faults));
	EXPECT_EQ(faults, 1u);
	EXPECT_EQ(outside[0], 0) << "a refused write leaves memory alone";

	nimb::free(heap_block);
	nimb::dma_buffer_free(&ring_map, ring, 256);
}

} // namespace

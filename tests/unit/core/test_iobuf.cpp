// I/O buffers: placement and alignment, where the record lives, padding,
// joining, headroom, and receive buffers mapped through a recording DMA
// platform.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "platform/host/host_dma.h"

using namespace nimb;

namespace {

// Compares the heap's free bytes before and after each test. A test must therefore free all it
// allocates, and calls that are meant to fail are checked for leaks as well.
class io_buffers : public ::testing::Test {
protected:
	void SetUp() override { heap_before = heap_free_bytes(); }
	void TearDown() override { EXPECT_EQ(heap_free_bytes(), heap_before) << "heap not back where it started"; }
	size_t heap_before = 0;
};

uintptr_t address(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// When shared, the record lies directly behind the data area, so the end pointer is also the
// record's address. Otherwise the record has a block of its own.
bool shares_block(const io_buffer* iobuf) { return iobuf->end == iobuf; }

} // namespace

// Lengths under 128 are raised to 128, and the alignment is the next power of two. The record
// takes 72 bytes (2048 - 1976), and up to 7 more pad the length to 8, hence the 79. For example
// 177 pads to 184, and 184 + 72 = 256; 178 would pad to the same 184 but is over 256 - 79, so it
// keeps its exact length and a separate record.
TEST_F(io_buffers, placement_follows_length_and_alignment) {
	struct {
		size_t length;
		size_t tailroom;	// end - data: the padded length when shared
		size_t alignment;
		bool shared;
	} cases[] = {
		{ 0, 128, 128, false },	   // raised to 128, and 128 > 128 - 79
		{ 60, 128, 128, false },
		{ 128, 128, 128, false },
		{ 129, 136, 256, true },   // aligned to 256, and 129 <= 256 - 79
		{ 177, 184, 256, true },   // the largest length that shares 256 bytes
		{ 178, 178, 256, false },
		{ 1514, 1520, 2048, true },
		{ 1969, 1976, 2048, true }, // 1976 + the record fill the 2048 bytes
		{ 1970, 1970, 2048, false },
		{ 2048, 2048, 2048, false },
		{ 4096 - 79, 4024, 4096, true },
	};
	for (auto& c : cases) {
		SCOPED_TRACE(c.length);
		io_buffer* iobuf = io_buffer_alloc(c.length);
		ASSERT_NE(iobuf, nullptr);
		EXPECT_EQ(iobuf->head, iobuf->data);
		// A new buffer is empty with no headroom, so its whole area counts as tailroom.
		EXPECT_EQ(iobuf->data, iobuf->tail);
		EXPECT_EQ(io_buffer_length(iobuf), 0u);
		EXPECT_EQ(io_buffer_tailroom(iobuf), c.tailroom);
		EXPECT_EQ(address(iobuf->data) % c.alignment, 0u);
		EXPECT_EQ(shares_block(iobuf), c.shared);
		if (c.shared)
			EXPECT_EQ(address(iobuf) % 8, 0u) << "the record sits on an 8-byte boundary";
		// Plain allocation leaves the mapping blank; only the receive variant maps the buffer.
		EXPECT_EQ(iobuf->map.dma, nullptr);
		EXPECT_EQ(iobuf->map.offset, 0u);
		EXPECT_EQ(iobuf->map.token, nullptr);
		// The whole data area is writable (ASan watches the bounds).
		std::memset(iobuf->data, 0xa5, io_buffer_tailroom(iobuf));
		// One call must release both layouts, a single block or data and record apart; the
		// fixture's heap check covers each case.
		io_buffer_free(iobuf);
	}
}

// Alignments go up to a power of two and to at least 128. In these cases the record shares the
// block whatever the alignment.
TEST_F(io_buffers, aligned_allocation_rounds_alignment_and_honours_offset) {
	struct {
		size_t align;
		size_t rounded;
	} cases[] = { { 0, 128 }, { 1, 128 }, { 78, 128 }, { 79, 128 }, { 128, 128 }, { 129, 256 }, { 2000, 2048 } };
	for (auto& c : cases) {
		SCOPED_TRACE(c.align);
		// Offsets in whole heap granules: the heap keeps no lead-in
		// shorter than a granule, which the leak check would see.
		for (size_t offset : { size_t{0}, size_t{32}, size_t{96} }) {
			io_buffer* iobuf = io_buffer_alloc_aligned(20, c.align, offset);
			ASSERT_NE(iobuf, nullptr);
			// The offset shifts the data from the boundary: with 129 rounded to 256 and offset 96,
			// the data starts 96 bytes past a multiple of 256.
			EXPECT_EQ(address(iobuf->data) % c.rounded, offset % c.rounded);
			EXPECT_TRUE(shares_block(iobuf));
			// The record follows the data and needs an 8-byte boundary. For length 20 and offset 0
			// the padding is (-20) & 7 = 4, giving 24 bytes.
			EXPECT_EQ((address(iobuf->data) + io_buffer_tailroom(iobuf)) % 8, 0u)
				<< "length padded by (-(length + offset)) & 7";
			EXPECT_LE(io_buffer_tailroom(iobuf), 20u + 7);
			io_buffer_free(iobuf);
		}
	}
	// No power of two above 2^63 fits in a 64-bit size_t, so rounding up has no answer and the
	// call must fail.
	EXPECT_EQ(io_buffer_alloc_aligned(16, (size_t{1} << 63) + 1, 0), nullptr) << "alignment beyond 2^63";
	// Adding padding or the record's size to this length would wrap round to a small number; the
	// request must fail and not return a tiny buffer.
	EXPECT_EQ(io_buffer_alloc(~size_t{0}), nullptr);
	EXPECT_EQ(io_buffer_alloc(HEAP_POOL_SIZE + 1), nullptr) << "more than the heap holds";
	io_buffer_free(nullptr);
}

// Offsets from head, as data/tail: reserve 64 gives 64/64, put 10 gives 64/74, push 14 gives
// 50/74, pull 4 gives 54/74 and unput 5 gives 54/69. That leaves length 15 and tailroom 256 - 69 =
// 187.
TEST_F(io_buffers, inline_operations_move_the_pointers) {
	io_buffer* iobuf = io_buffer_alloc(256);
	io_buffer_reserve(iobuf, 64);
	EXPECT_EQ(io_buffer_headroom(iobuf), 64u);
	uint8_t* put = static_cast<uint8_t*>(io_buffer_put(iobuf, 10));
	EXPECT_EQ(put, iobuf->data);
	EXPECT_EQ(io_buffer_length(iobuf), 10u);
	EXPECT_EQ(io_buffer_push(iobuf, 14), static_cast<uint8_t*>(iobuf->head) + 50);
	// The check moves no pointer; it only says whether a push of that size would fit.
	EXPECT_EQ(io_buffer_check_headroom(iobuf, 50), 0);
	EXPECT_TRUE(error_is(io_buffer_check_headroom(iobuf, 51), POSIX_ENOBUFS));
	EXPECT_EQ(io_buffer_pull(iobuf, 4), static_cast<uint8_t*>(iobuf->head) + 54);
	io_buffer_unput(iobuf, 5);
	EXPECT_EQ(io_buffer_length(iobuf), 15u);
	EXPECT_EQ(io_buffer_tailroom(iobuf), 256u - 69);
	io_buffer_free(iobuf);
}

TEST_F(io_buffers, pad_moves_contents_to_the_start_and_zero_fills) {
	io_buffer* iobuf = io_buffer_alloc(128);
	// With every byte set beforehand, the zeros found later must have been written by the padding.
	std::memset(iobuf->head, 0xee, io_buffer_tailroom(iobuf));
	io_buffer_reserve(iobuf, 14);
	uint8_t* p = static_cast<uint8_t*>(io_buffer_put(iobuf, 40));
	for (int i = 0; i < 40; i++)
		p[i] = static_cast<uint8_t>(i + 1);
	// The 40 bytes move from offset 14 to 0, so source and target overlap. Bytes 40 to 53 still
	// hold old contents after the move, so the zero fill has to come after it.
	io_buffer_pad(iobuf, 60);
	EXPECT_EQ(iobuf->data, iobuf->head);
	ASSERT_EQ(io_buffer_length(iobuf), 60u);
	const uint8_t* d = static_cast<const uint8_t*>(iobuf->data);
	for (int i = 0; i < 40; i++)
		EXPECT_EQ(d[i], i + 1) << "overlapping move kept byte " << i;
	for (int i = 40; i < 60; i++)
		EXPECT_EQ(d[i], 0) << "pad byte " << i;
	// Long enough already: moved, not lengthened.
	io_buffer_pull(iobuf, 2);
	// The length given is a minimum and never cuts: 58 bytes stay 58. The pull dropped the values
	// 1 and 2, so the first byte is now 3.
	io_buffer_pad(iobuf, 20);
	EXPECT_EQ(io_buffer_length(iobuf), 58u);
	EXPECT_EQ(static_cast<const uint8_t*>(iobuf->data)[0], 3);
	io_buffer_free(iobuf);
}

TEST_F(io_buffers, join_concatenates_in_order_or_hands_back_a_single_buffer) {
	list_head list = LIST_HEAD_INIT(list);
	io_buffer* only = io_buffer_alloc(100);
	list_push_back(&only->list, &list);
	// A lone buffer is unlinked and returned without a copy, so the caller frees that same buffer
	// once.
	EXPECT_EQ(io_buffer_join(&list), only);
	EXPECT_TRUE(list_empty(&list));
	io_buffer_free(only);

	const char* parts[] = { "alpha ", "", "beta ", "gamma" };
	for (const char* part : parts) {
		io_buffer* iobuf = io_buffer_alloc(strlen(part) + 30);
		// The headroom checks that only the bytes from data to tail are joined. The empty part
		// must add nothing.
		io_buffer_reserve(iobuf, 30);
		std::memcpy(io_buffer_put(iobuf, strlen(part)), part, strlen(part));
		list_push_back(&iobuf->list, &list);
	}
	// Joining frees the source buffers on success. The test frees only the result, and the heap
	// check would show any left behind.
	io_buffer* joined = io_buffer_join(&list);
	ASSERT_NE(joined, nullptr);
	EXPECT_TRUE(list_empty(&list));
	EXPECT_EQ(std::string(static_cast<char*>(joined->data), io_buffer_length(joined)), "alpha beta gamma");
	io_buffer_free(joined);

	// An empty list gives a new buffer of length 0, not null, so null is left to mean that the
	// allocation failed.
	io_buffer* empty = io_buffer_join(&list);
	ASSERT_NE(empty, nullptr);
	EXPECT_EQ(io_buffer_length(empty), 0u);
	io_buffer_free(empty);
}

TEST_F(io_buffers, join_that_cannot_allocate_leaves_the_list_alone) {
	// Two buffers whose total the heap cannot hold in one piece.
	list_head list = LIST_HEAD_INIT(list);
	std::vector<io_buffer*> held;
	// The 4096 bytes spared on each side leave room for records, padding and alignment, so both
	// halves fit, while their sum finds no free block as long as they are held.
	size_t half = HEAP_POOL_SIZE / 2 - 4096;
	for (int i = 0; i < 2; i++) {
		// An explicit alignment, raised to 128, is used because io_buffer_alloc derives the
		// alignment from the length.
		io_buffer* iobuf = io_buffer_alloc_aligned(half, 8, 0);
		ASSERT_NE(iobuf, nullptr);
		io_buffer_put(iobuf, half);
		list_push_back(&iobuf->list, &list);
		held.push_back(iobuf);
	}
	EXPECT_EQ(io_buffer_join(&list), nullptr);
	// After a failure the caller still owns the buffers, linked in the same order, and could try
	// again.
	ASSERT_EQ(list.next, &held[0]->list);
	ASSERT_EQ(held[0]->list.next, &held[1]->list);
	ASSERT_EQ(held[1]->list.next, &list);
	for (io_buffer* iobuf : held)
		io_buffer_free(iobuf);
}

TEST_F(io_buffers, receive_buffers_map_their_free_space_for_the_device_to_write) {
	host_dma_state state;
	dma_device dma;
	// The offset makes device addresses differ from the program's own, so using one in place of
	// the other would show.
	host_dma_device_init(&dma, &state, 0x100000000ull);

	io_buffer* iobuf = io_buffer_alloc_rx(1514, &dma);
	ASSERT_NE(iobuf, nullptr);
	ASSERT_EQ(state.calls, 1u);
	EXPECT_EQ(state.log[0].kind, HOST_DMA_MAP);
	EXPECT_EQ(state.log[0].address, iobuf->data);
	// The device writes into free space, so the mapping covers the whole tailroom although the
	// buffer's length is still 0.
	EXPECT_EQ(state.log[0].length, io_buffer_tailroom(iobuf));
	EXPECT_EQ(state.log[0].detail, static_cast<uint64_t>(DMA_RX));
	EXPECT_EQ(iobuf->map.dma, &dma);
	EXPECT_EQ(dma_address(&iobuf->map, iobuf->data), address(iobuf->data) + 0x100000000ull);
	// Saved now because the buffer, and the mapping inside it, is gone after the free.
	void* token = iobuf->map.token;
	io_buffer_free_rx(iobuf);
	ASSERT_EQ(state.calls, 2u);
	EXPECT_EQ(state.log[1].kind, HOST_DMA_UNMAP);
	EXPECT_EQ(state.log[1].token, token);
	EXPECT_EQ(state.mapped, 0u);

	// A buffer that cannot be mapped is freed (the heap check) and none
	// comes back.
	state.fail_map = 1;
	EXPECT_EQ(io_buffer_alloc_rx(1514, &dma), nullptr);
	EXPECT_EQ(state.mapped, 0u);
}

TEST_F(io_buffers, dma_calls_need_device_operations) {
	dma_device no_dma = { nullptr, nullptr };
	// The odd starting values make a write by the failing call visible, which zeros would not.
	dma_mapping map = { 7, nullptr, reinterpret_cast<void*>(uintptr_t{9}) };
	char area[16];
	EXPECT_TRUE(error_is(dma_map_region(&no_dma, &map, area, sizeof(area), DMA_TX), POSIX_ENODEV));
	EXPECT_EQ(map.offset, 7u) << "the mapping is left untouched";
	EXPECT_EQ(map.token, reinterpret_cast<void*>(uintptr_t{9}));
	EXPECT_EQ(dma_buffer_alloc(&no_dma, &map, 4096, 4096), nullptr);
	// The call returns nothing to check; it only has to get by without device operations.
	dma_set_address_mask(&no_dma, ~uint64_t{0});
	EXPECT_EQ(io_buffer_alloc_rx(100, &no_dma), nullptr);

	host_dma_state state;
	dma_device dma;
	host_dma_device_init(&dma, &state, 0);
	dma_mapping coherent = {};
	void* memory = dma_buffer_alloc(&dma, &coherent, 8192, 4096);
	ASSERT_NE(memory, nullptr);
	EXPECT_EQ(address(memory) % 4096, 0u);
	EXPECT_EQ(coherent.dma, &dma);
	dma_buffer_free(&coherent, memory, 8192);
	dma_set_address_mask(&dma, 0xffffffffu);
	EXPECT_EQ(state.mask, 0xffffffffu);
	EXPECT_EQ(state.mapped, 0u);
	// One call each for the allocation, the free and the mask. The attempts on no_dma are not
	// among them.
	EXPECT_EQ(state.calls, 3u);
}

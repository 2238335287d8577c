// The heap: first fit over an address-ordered free list, alignment with
// offsets, three-way merges, and the cache discarders' retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>
#include <vector>

#include "core/heap.h"
#include "core/refcount.h"

using namespace nimb;

namespace {

// A discarder the tests can arm: while armed it frees one block it holds.
void* discard_victim;
// Must match the size the victim was allocated with, because heap_free_block takes the size from
// its caller.
size_t discard_victim_size;
// Counts unarmed calls as well, so a test sets it to zero just before the allocation it measures.
unsigned int discard_calls;

// The result tells the allocator whether a retry is worthwhile: 1 after freeing the victim, 0 when
// there was nothing to give. Clearing the pointer keeps a later round from freeing the same block
// twice.
unsigned int test_discard() {
	discard_calls++;
	if (!discard_victim)
		return 0;
	heap_free_block(discard_victim, discard_victim_size);
	discard_victim = nullptr;
	return 1;
}

TABLE_ENTRY(cache_discarders, DISCARD_KEY_TEST) cache_discarder test_discarder = { test_discard, 0 };

// Rounds up to the 32-byte granule, as the allocator does: 100 + 31 = 131, masked to 128, while 32
// stays 32.
size_t rounded(size_t size) { return (size + 31) & ~size_t{31}; }

// Runs a test on a heap area of its own over a buffer of the given size,
// placed `misalign` bytes after a page boundary.
class private_heap : public ::testing::Test {
protected:
	// Call once, before any allocation: a second call would replace the saved area with the
	// private one. The spare 8192 bytes cover the up to 4095 lost in rounding to a page.
	void use_pool(size_t size, size_t misalign = 0) {
		storage.assign(size + misalign + 8192, 0);
		uintptr_t base = reinterpret_cast<uintptr_t>(storage.data());
		base = (base + 4095) & ~uintptr_t{4095};
		pool = reinterpret_cast<uint8_t*>(base + misalign);
		pool_size = size;
		// heap_populate takes no area argument, so the list must be initialised and the area
		// selected before memory is handed over.
		list_init(&area.blocks);
		saved = heap_select(&area);
		heap_populate(pool, pool_size);
	}
	// Puts the former heap back before the fixture's storage goes away. The victim is dropped too,
	// since after a failed test it could still point into that storage.
	void TearDown() override {
		if (saved)
			heap_select(saved);
		discard_victim = nullptr;
	}

	// Copies the list in its own order. A free block's header lies at its start, so the header
	// address is the block address.
	std::vector<std::pair<uintptr_t, size_t>> free_blocks() const {
		std::vector<std::pair<uintptr_t, size_t>> out;
		list_for_each_entry(block, &area.blocks, heap_free_header, list)
			out.emplace_back(reinterpret_cast<uintptr_t>(block), block->size);
		return out;
	}

	// Sorted, within the pool, never overlapping or touching each other,
	// and never overlapping a live block.
	void check_invariants(const std::map<uintptr_t, size_t>& live) const {
		uintptr_t previous_end = 0;
		bool first = true;
		for (auto [start, size] : free_blocks()) {
			ASSERT_GE(size, HEAP_GRANULE);
			ASSERT_GE(start, reinterpret_cast<uintptr_t>(pool));
			ASSERT_LE(start + size, reinterpret_cast<uintptr_t>(pool) + pool_size);
			// Strictly less, since equality means two adjacent blocks were left unmerged: 32 bytes
			// at offset 0 followed by a block at 32 fails, one at 64 passes.
			if (!first)
				ASSERT_LT(previous_end, start) << "free blocks touch or overlap";
			first = false;
			previous_end = start + size;
			// Live blocks are sorted and disjoint, so checking the nearest one on each side of the
			// free block is enough.
			auto next = live.lower_bound(start);
			if (next != live.end())
				ASSERT_LE(start + size, next->first) << "free block over a live block";
			if (next != live.begin()) {
				auto prev = std::prev(next);
				ASSERT_LE(prev->first + prev->second, start) << "live block over a free block";
			}
		}
	}

	// Random allocations and frees, with every invariant checked after each
	// step.  With offsets that are multiples of the granule no byte may ever
	// be lost; with other offsets (multiples of 8, so that free-block
	// headers stay aligned) lead-ins under a granule may be.
	void random_workout(uint32_t seed, bool granule_offsets) {
		std::mt19937 rng(seed);
		std::map<uintptr_t, size_t> live;  // start -> rounded size
		std::map<uintptr_t, uint8_t> fill; // start -> fill pattern
		for (int step = 0; step < 2500; step++) {
			// Slightly favours allocation so that the pool tends to fill. The empty test also
			// keeps the modulo by live.size() below from dividing by zero.
			if (live.empty() || rng() % 100 < 55) {
				size_t size = 1 + rng() % 3000;
				size_t align = size_t{1} << (rng() % 13);
				size_t offset = granule_offsets ? (rng() % 8) * 32 : (rng() % 512) * 8;
				void* p = heap_alloc_block(size, align, offset);
				// A full or fragmented pool may refuse, which is no failure here.
				if (!p)
					continue;
				uintptr_t a = reinterpret_cast<uintptr_t>(p);
				// Alignments under the granule still yield granule alignment: align 1 with offset
				// 40 must give an address of 8 modulo 32.
				size_t eff = std::max<size_t>(align, 32);
				ASSERT_EQ(a % eff, offset % eff) << "misaligned block";
				ASSERT_GE(a, reinterpret_cast<uintptr_t>(pool));
				ASSERT_LE(a + rounded(size), reinterpret_cast<uintptr_t>(pool) + pool_size);
				uint8_t pattern = static_cast<uint8_t>(rng());
				// Fills the rounding tail too, as it belongs to the block; the pattern is verified
				// when the block is freed.
				std::memset(p, pattern, rounded(size));
				live[a] = rounded(size);
				fill[a] = pattern;
			} else {
				auto it = live.begin();
				std::advance(it, rng() % live.size());
				const uint8_t* bytes = reinterpret_cast<const uint8_t*>(it->first);
				for (size_t i = 0; i < it->second; i++)
					ASSERT_EQ(bytes[i], fill[it->first]) << "live block overwritten";
				heap_free_block(reinterpret_cast<void*>(it->first), it->second);
				// Must precede the erase from live, which invalidates the iterator used for the
				// key.
				fill.erase(it->first);
				live.erase(it);
			}
			check_invariants(live);
			// A fatal assertion in check_invariants returns from that helper alone, so the loop
			// has to stop itself.
			if (::testing::Test::HasFatalFailure())
				return;
			if (granule_offsets) {
				size_t used = 0;
				for (auto& [start, size] : live)
					used += size;
				ASSERT_EQ(heap_free_bytes() + used, pool_size) << "bytes lost at step " << step;
			}
		}
		for (auto& [start, size] : live)
			heap_free_block(reinterpret_cast<void*>(start), size);
		if (granule_offsets)
			ASSERT_EQ(heap_free_bytes(), pool_size);
	}

	std::vector<uint8_t> storage;
	uint8_t* pool = nullptr;
	size_t pool_size = 0;
	heap_area area{};
	heap_area* saved = nullptr;
};

} // namespace

TEST_F(private_heap, random_operations_keep_the_free_list_sound) {
	use_pool(256 * 1024);
	// Both seeds share one pool; the second relies on the first having given back all its memory.
	for (uint32_t seed : { 1u, 2u }) {
		random_workout(seed, true);
		ASSERT_EQ(free_blocks().size(), 1u) << "everything freed must merge back into one block";
	}
}

TEST_F(private_heap, random_operations_with_unaligned_offsets) {
	use_pool(256 * 1024, 96);
	for (uint32_t seed : { 7u, 8u })
		random_workout(seed, false);
}

// From 96 bytes past a page the next boundary is 4000 bytes on. That lead-in is big enough to stay
// listed as a free block, and freeing p joins it with the remainder.
TEST_F(private_heap, page_alignment_keeps_a_large_lead_in_free) {
	use_pool(64 * 1024, 96); // free block starts 96 bytes past a page
	void* p = heap_alloc_block(100, 4096, 0);
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 4096, 0u);
	auto blocks = free_blocks();
	ASSERT_EQ(blocks.size(), 2u);
	EXPECT_EQ(blocks[0].first, reinterpret_cast<uintptr_t>(pool));
	EXPECT_EQ(blocks[0].second, 4096u - 96u);
	EXPECT_EQ(blocks[1].first, reinterpret_cast<uintptr_t>(p) + 128);
	heap_free_block(p, 100);
	EXPECT_EQ(free_blocks().size(), 1u);
}

TEST_F(private_heap, small_lead_in_is_lost_and_offset_honoured) {
	use_pool(4096);
	void* p = heap_alloc_block(32, 64, 8); // lead-in of 8 bytes leaves the list
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 64, 8u);
	auto blocks = free_blocks();
	ASSERT_EQ(blocks.size(), 1u);
	EXPECT_EQ(blocks[0].first, reinterpret_cast<uintptr_t>(p) + 32);
}

// The pool holds exactly four granules. Freeing a and c leaves two separate blocks; b closes the
// gap for 96 bytes, and d completes the 128.
TEST_F(private_heap, freeing_between_two_free_neighbours_merges_all_three) {
	use_pool(32 * 4);
	void* a = heap_alloc_block(32, 1, 0);
	void* b = heap_alloc_block(32, 1, 0);
	void* c = heap_alloc_block(32, 1, 0);
	void* d = heap_alloc_block(32, 1, 0);
	ASSERT_TRUE(a && b && c && d);
	EXPECT_EQ(heap_alloc_block(32, 1, 0), nullptr);
	heap_free_block(a, 32);
	heap_free_block(c, 32);
	EXPECT_EQ(free_blocks().size(), 2u);
	heap_free_block(b, 32);
	auto blocks = free_blocks();
	ASSERT_EQ(blocks.size(), 1u);
	EXPECT_EQ(blocks[0].second, 96u);
	heap_free_block(d, 32);
	ASSERT_EQ(free_blocks().size(), 1u);
	EXPECT_EQ(free_blocks()[0].second, 128u);
}

TEST_F(private_heap, sizes_that_round_to_nothing_fail_without_discarding) {
	use_pool(4096);
	discard_calls = 0;
	EXPECT_EQ(heap_alloc_block(0, 1, 0), nullptr);
	// With a 64-bit size_t this is 2^64 - 4; adding 31 wraps to 27, which masks to 0. No amount of
	// discarding could help.
	EXPECT_EQ(heap_alloc_block(~size_t{0} - 3, 1, 0), nullptr);
	EXPECT_EQ(discard_calls, 0u);
	// Adding malloc's 8-byte header would wrap this size to 4, yet the request must still fail.
	EXPECT_EQ(nimb::malloc(~size_t{0} - 3), nullptr);
	EXPECT_EQ(discard_calls, 0u);
}

TEST_F(private_heap, exhausted_heap_retries_after_a_discarder_frees) {
	use_pool(1024);
	void* all = heap_alloc_block(1024, 1, 0);
	ASSERT_NE(all, nullptr);
	discard_calls = 0;
	EXPECT_EQ(heap_alloc_block(64, 1, 0), nullptr);
	EXPECT_EQ(discard_calls, 1u) << "one round of discarding, then give up";

	// Arms the discarder with the block that fills the pool, so the retry finds all 1024 bytes
	// free.
	discard_victim = all;
	discard_victim_size = 1024;
	discard_calls = 0;
	void* p = heap_alloc_block(64, 1, 0);
	EXPECT_NE(p, nullptr);
	EXPECT_EQ(discard_calls, 1u);
	heap_free_block(p, 64);
}

TEST_F(private_heap, malloc_realloc_and_free) {
	use_pool(8192);
	size_t start = heap_free_bytes();

	void* empty = nimb::malloc(0);
	// A zero-size request gives a marker rather than null, and it takes nothing from the heap.
	EXPECT_EQ(empty, HEAP_EMPTY);
	nimb::free(empty);
	nimb::free(nullptr);
	EXPECT_EQ(heap_free_bytes(), start);

	// realloc of the marker is malloc.
	char* p = static_cast<char*>(nimb::realloc(HEAP_EMPTY, 10));
	ASSERT_NE(p, nullptr);
	EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % 32, 8u) << "8-byte size header before the data";
	std::memcpy(p, "abcdefghij", 10);

	char* q = static_cast<char*>(nimb::realloc(p, 200));
	ASSERT_NE(q, nullptr);
	EXPECT_EQ(std::memcmp(q, "abcdefghij", 10), 0);

	char* r = static_cast<char*>(nimb::realloc(q, 3));
	ASSERT_NE(r, nullptr);
	EXPECT_EQ(std::memcmp(r, "abc", 3), 0);

	// A realloc that cannot be met leaves the old block valid.
	EXPECT_EQ(nimb::realloc(r, 100000), nullptr);
	EXPECT_EQ(std::memcmp(r, "abc", 3), 0);

	// Shrinking to zero frees the block and returns the marker, as the free-byte count confirms.
	EXPECT_EQ(nimb::realloc(r, 0), HEAP_EMPTY);
	EXPECT_EQ(heap_free_bytes(), start);

	uint8_t* z = static_cast<uint8_t*>(nimb::malloc_zeroed(300));
	ASSERT_NE(z, nullptr);
	EXPECT_TRUE(std::all_of(z, z + 300, [](uint8_t b) { return b == 0; }));
	nimb::free(z);
	EXPECT_EQ(heap_free_bytes(), start);
}

namespace {
struct counted {
	refcount refcnt;
	int* released;
};
// The counter lives outside the object and is reached through the enclosing structure.
void counted_release(refcount* r) { (*container_of(r, counted, refcnt)->released)++; }
} // namespace

TEST(refcount, releases_only_when_the_last_holder_drops) {
	int released = 0;
	// The initial count of 0 already stands for one holder, so one acquire needs two releases
	// before the routine runs.
	counted object = { REFCOUNT_INIT(counted_release), &released };
	refcount_acquire(&object.refcnt);
	refcount_release(&object.refcnt);
	EXPECT_EQ(released, 0) << "count 1 only drops to 0";
	refcount_release(&object.refcnt);
	EXPECT_EQ(released, 1);
	refcount_acquire(nullptr);
	refcount_release(nullptr);

	// Without a release routine the object is a heap block that is freed.
	size_t before = heap_free_bytes();
	// Zeroed memory means count 0 and no release routine, so a single release frees the block.
	auto* heap_object = static_cast<refcount*>(nimb::malloc_zeroed(sizeof(refcount)));
	ASSERT_NE(heap_object, nullptr);
	refcount_release(heap_object);
	EXPECT_EQ(heap_free_bytes(), before);
}

TEST(list, cut_and_move) {
	struct item {
		int value;
		list_head list;
	};
	item items[5];
	list_head head = LIST_HEAD_INIT(head);
	for (int i = 0; i < 5; i++) {
		items[i].value = i;
		list_push_back(&items[i].list, &head);
	}
	auto values = [](list_head* h) {
		std::vector<int> out;
		list_for_each_entry(it, h, item, list) out.push_back(it->value);
		return out;
	};
	list_head cut;
	list_cut_into(&cut, &head, &head); // cutting at the head does nothing
	EXPECT_EQ(values(&head), (std::vector<int>{ 0, 1, 2, 3, 4 }));
	// The cut includes the given entry: 0, 1 and 2 move out, and 3 and 4 stay.
	list_cut_into(&cut, &head, &items[2].list);
	EXPECT_EQ(values(&cut), (std::vector<int>{ 0, 1, 2 }));
	EXPECT_EQ(values(&head), (std::vector<int>{ 3, 4 }));
	list_move_all_to_tail(&cut, &head);
	EXPECT_EQ(values(&head), (std::vector<int>{ 3, 4, 0, 1, 2 }));
	EXPECT_TRUE(list_empty(&cut));
	// The previous move left cut as a valid empty list, so moving it again must change nothing.
	list_move_all_to_tail(&cut, &head);
	EXPECT_EQ(values(&head).size(), 5u);
}

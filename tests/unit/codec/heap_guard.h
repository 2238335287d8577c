// Shared by the codec and URI tests: a leak check per test, and a way to
// make every allocation fail for a while.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "core/heap.h"
#include "core/list.h"

class leak_checked : public ::testing::Test {
protected:
	void SetUp() override { free_at_start = nimb::heap_free_bytes(); }
	void TearDown() override { EXPECT_EQ(nimb::heap_free_bytes(), free_at_start) << "heap leak"; }
	size_t free_at_start = 0;
};

// While alive, the heap is an empty area: every allocation fails.  Free
// nothing from the real heap meanwhile.
class heap_exhausted {
public:
	heap_exhausted() {
		nimb::list_init(&area.blocks);
		saved = nimb::heap_select(&area);
	}
	~heap_exhausted() { nimb::heap_select(saved); }

private:
	nimb::heap_area area{};
	nimb::heap_area* saved = nullptr;
};

// While alive, the heap is a private pool of the given size, so that a
// sweep over sizes makes each allocation of a routine fail in turn.  What is
// allocated meanwhile must be freed meanwhile.
class heap_limited {
public:
	explicit heap_limited(size_t size) : storage(size + 2 * nimb::HEAP_GRANULE) {
		uintptr_t base = reinterpret_cast<uintptr_t>(storage.data());
		base = (base + nimb::HEAP_GRANULE - 1) & ~uintptr_t{ nimb::HEAP_GRANULE - 1 };
		nimb::list_init(&area.blocks);
		saved = nimb::heap_select(&area);
		nimb::heap_populate(reinterpret_cast<void*>(base), size);
		initial = nimb::heap_free_bytes();
	}
	~heap_limited() { nimb::heap_select(saved); }
	// True when everything taken from the pool has come back.
	bool all_returned() const { return nimb::heap_free_bytes() == initial; }

private:
	std::vector<uint8_t> storage;
	nimb::heap_area area{};
	nimb::heap_area* saved = nullptr;
	size_t initial = 0;
};

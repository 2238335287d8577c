// Shared by the codec and URI tests: a leak check per test, and a way to
// make every allocation fail for a while.
#pragma once

#include <gtest/gtest.h>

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

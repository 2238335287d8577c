/*
 * Walks the current heap's list of free blocks and rejects a range that overlaps one of them.
 */
#include "hw/heap_dma.h"

#include <cstdint>

#include "core/heap.h"

namespace hw_test {

bool heap_range_live(const void* address, size_t length) {
	auto start = reinterpret_cast<uintptr_t>(address);
	if (start < 4096 || start + length < start)
		return false;
	nimb::list_head* head = &nimb::heap_current()->blocks;
	for (nimb::list_head* e = head->next; e != head; e = e->next) {
		auto* block = list_entry(e, nimb::heap_free_header, list);
		auto b = reinterpret_cast<uintptr_t>(block);
		// Both ranges are half-open: one ending exactly where a free block begins passes.
		if (start < b + block->size && b < start + length)
			return false;
	}
	return true;
}

} // namespace hw_test

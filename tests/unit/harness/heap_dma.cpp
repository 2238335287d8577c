/*
 * Copies bytes between a device model and host memory only after the whole range passes one check:
 * the DMA layer owns it, or it lies in the heap pool and overlaps no block on the free list. A
 * refused access counts one fault; a refused read also zeroes its output.
 */
#include "harness/heap_dma.h"

#include <cstdint>
#include <cstring>

#include "core/heap.h"
#include "platform/host/host_dma.h"

namespace hw_test {

bool heap_range_live(const void* address, size_t length) {
	auto start = reinterpret_cast<uintptr_t>(address);
	if (start < 4096 || start + length < start)
		return false;
	if (nimb::host_dma_owned(address, length))
		return true;
	if (!nimb::heap_pool_holds(address, length))
		return false;
	nimb::list_head* head = &nimb::heap_current()->blocks;
	for (nimb::list_head* e = head->next; e != head; e = e->next) {
		auto* block = list_entry(e, nimb::heap_free_header, list);
		auto b = reinterpret_cast<uintptr_t>(block);
		// Both ranges are half-open. A free block at 0x2000 of size 0x100 refuses 16 bytes at
		// 0x20f8 but not at 0x2100.
		if (start < b + block->size && b < start + length)
			return false;
	}
	return true;
}

bool heap_dma_read(uint64_t address, void* out, size_t length, uint32_t& faults) {
	void* host = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
	if (!heap_range_live(host, length)) {
		faults++;
		std::memset(out, 0, length);
		return false;
	}
	std::memcpy(out, host, length);
	return true;
}

bool heap_dma_write(uint64_t address, const void* in, size_t length, uint32_t& faults) {
	void* host = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
	if (!heap_range_live(host, length)) {
		faults++;
		return false;
	}
	std::memcpy(host, in, length);
	return true;
}

} // namespace hw_test

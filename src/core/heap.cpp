/*
 * Hands out memory from a free list whose headers sit inside the free blocks themselves, so a
 * block in use carries no record of its size. The sized calls therefore need the size again on
 * freeing, while malloc, realloc and free keep it in eight bytes ahead of the caller's pointer.
 * Both work on the list heap_select last chose, so a block must be freed while the list it came
 * from is selected. The pool serves nothing until heap_init has put it on that list.
 */
#include "core/heap.h"
#include "core/init.h"
#include "core/string.h"

namespace nimb {

TABLE_DEFINE(cache_discarders);

namespace {

constinit heap_area system_heap = { LIST_HEAD_INIT(system_heap.blocks) };
constinit heap_area* active_heap = &system_heap;

// The pool lives in zero-initialised memory; page alignment keeps
// page-aligned allocations from wasting a lead-in.
alignas(4096) constinit uint8_t heap_pool[HEAP_POOL_SIZE];

// Rounds up to a granule; 0 when the size is 0 or the rounding wraps.
size_t round_granule(size_t size) {
	if (size > ~size_t{0} - (HEAP_GRANULE - 1))
		return 0;
	return (size + HEAP_GRANULE - 1) & ~(HEAP_GRANULE - 1);
}

heap_free_header* header_of(list_head* entry) {
	return list_entry(entry, heap_free_header, list);
}

void* try_alloc(size_t size, size_t align, size_t offset) {
	size_t mask = (align - 1) | (HEAP_GRANULE - 1);
	list_head* head = &active_heap->blocks;
	for (list_head* entry = head->next; entry != head; entry = entry->next) {
		heap_free_header* block = header_of(entry);
		uintptr_t address = reinterpret_cast<uintptr_t>(block);
		// Distance to the first address congruent to offset modulo the larger of align and the
		// granule. With align 64 and offset 0, a 0x100-byte block at 0x1020 gives 0x20; a
		// 0x40-byte request then returns 0x1040, leaving 0x20 bytes free before it and 0xa0 after.
		size_t lead_in = (offset - address) & mask;
		if (block->size < lead_in || block->size - lead_in < size)
			continue;
		uint8_t* result = reinterpret_cast<uint8_t*>(block) + lead_in;
		size_t tail = block->size - lead_in - size;
		if (tail >= HEAP_GRANULE) {
			heap_free_header* rest = reinterpret_cast<heap_free_header*>(result + size);
			rest->size = tail;
			// Linked right behind block while block is still on the list; this keeps address order
			// and has to precede the list_del below.
			list_push_front(&rest->list, &block->list);
		}
		block->size = lead_in;
		if (lead_in < HEAP_GRANULE)
			list_del(&block->list);
		return result;
	}
	return nullptr;
}

} // namespace

heap_area* heap_select(heap_area* area) {
	heap_area* old = active_heap;
	active_heap = area;
	return old;
}

heap_area* heap_current() { return active_heap; }

// Stops at the first discarder that frees something, so later ones are reached only when the
// earlier ones free nothing.
unsigned int heap_discard_caches() {
	for_each_table_entry(discarder, cache_discarders) {
		unsigned int freed = discarder->discard();
		if (freed)
			return freed;
	}
	return 0;
}

void* heap_alloc_block(size_t size, size_t align, size_t offset) {
	size = round_granule(size);
	if (!size)
		return nullptr;
	if (align == 0)
		align = 1;
	for (;;) {
		if (void* result = try_alloc(size, align, offset))
			return result;
		if (!heap_discard_caches())
			return nullptr;
	}
}

void heap_free_block(void* pointer, size_t size) {
	if (!pointer)
		return;
	heap_free_header* freed = static_cast<heap_free_header*>(pointer);
	freed->size = round_granule(size);
	list_head* head = &active_heap->blocks;
	list_head* entry = head->next;
	for (; entry != head; entry = entry->next) {
		heap_free_header* block = header_of(entry);
		uint8_t* block_start = reinterpret_cast<uint8_t*>(block);
		if (block_start + block->size == reinterpret_cast<uint8_t*>(freed)) {
			// Absorbed by the block before it; that block is now the one
			// being freed and is relinked below.
			block->size += freed->size;
			// Steps back so that the loop's entry->next lands on the successor of the block being
			// unlinked.
			entry = entry->prev;
			list_del(&block->list);
			freed = block;
			continue;
		}
		intptr_t gap = block_start - (reinterpret_cast<uint8_t*>(freed) + freed->size);
		if (gap >= 0)
			break;
	}
	// Goes in before entry, or at the tail if the walk reached head. Freeing 0x40 bytes at 0x1040
	// between free blocks 0x1000-0x1040 and 0x1080-0x1100 ends as one block of 0x100 bytes at
	// 0x1000.
	list_push_back(&freed->list, entry);
	if (entry != head) {
		heap_free_header* next = header_of(entry);
		if (reinterpret_cast<uint8_t*>(freed) + freed->size == reinterpret_cast<uint8_t*>(next)) {
			freed->size += next->size;
			list_del(&next->list);
		}
	}
}

void heap_populate(void* start, size_t length) {
	// Rounds down because heap_free_block rounds up and would claim bytes past the region: 100
	// becomes 96, not 128.
	length &= ~(HEAP_GRANULE - 1);
	if (length)
		heap_free_block(start, length);
}

void heap_init() { heap_populate(heap_pool, sizeof(heap_pool)); }

bool heap_pool_holds(const void* start, size_t length) {
	auto s = reinterpret_cast<uintptr_t>(start);
	auto pool = reinterpret_cast<uintptr_t>(heap_pool);
	return s >= pool && s - pool <= sizeof(heap_pool) && length <= sizeof(heap_pool) - (s - pool);
}

size_t heap_free_bytes() {
	size_t total = 0;
	list_for_each_entry(block, &active_heap->blocks, heap_free_header, list)
		total += block->size;
	return total;
}

// Never resizes in place: it allocates, copies the smaller of the two sizes, then frees, so a
// failed call leaves old intact. The stored total is unrounded; malloc(100) records 108, which
// rounds to 128 both when allocating and when freeing.
void* realloc(void* old, size_t size) {
	void* result = HEAP_EMPTY;
	if (size) {
		size_t total = size + sizeof(uint64_t);
		if (total < size)
			return nullptr;
		void* block = heap_alloc_block(total, 1, 0);
		if (!block)
			return nullptr;
		*static_cast<uint64_t*>(block) = total;
		result = static_cast<uint8_t*>(block) + sizeof(uint64_t);
	}
	if (old && old != HEAP_EMPTY) {
		uint8_t* old_block = static_cast<uint8_t*>(old) - sizeof(uint64_t);
		uint64_t old_total = *reinterpret_cast<uint64_t*>(old_block);
		if (result != HEAP_EMPTY)
			memcpy(result, old, min(static_cast<size_t>(old_total) - sizeof(uint64_t), size));
		heap_free_block(old_block, static_cast<size_t>(old_total));
	}
	return result;
}

void* malloc(size_t size) { return realloc(nullptr, size); }

void free(void* pointer) { (void)realloc(pointer, 0); }

void* malloc_zeroed(size_t size) {
	void* pointer = malloc(size);
	if (pointer)
		memset(pointer, 0, size);
	return pointer;
}

namespace {
void heap_shutdown(int) {
	while (heap_discard_caches()) {
	}
}
} // namespace

TABLE_ENTRY(init_steps, INIT_KEY_HEAP) init_step heap_init_step = { heap_init };
TABLE_ENTRY(startup_steps, STARTUP_KEY_HEAP) startup_step heap_startup_step = {
	"heap", nullptr, heap_shutdown,
};

} // namespace nimb

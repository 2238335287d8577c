// The heap: 32-byte granules over one static pool, free blocks in address
// order, first fit with any power-of-two alignment and offset.  When it runs
// dry it asks the cache discarders for memory before giving up.
#pragma once

#include "core/list.h"
#include "core/table.h"

namespace nimb {

inline constexpr size_t HEAP_GRANULE = 32;
inline constexpr size_t HEAP_POOL_SIZE = 512 * 1024;

// What malloc(0) returns: never a heap address, ignored by free.
inline void* const HEAP_EMPTY = reinterpret_cast<void*>(~uintptr_t{0});

// offset is taken modulo the alignment; keep it a multiple of 8 so that the
// free-block headers left around the block stay naturally aligned.
[[nodiscard]] void* heap_alloc_block(size_t size, size_t align, size_t offset);
void heap_free_block(void* pointer, size_t size);
void heap_populate(void* start, size_t length);
void heap_init();

[[nodiscard]] void* realloc(void* pointer, size_t size);
[[nodiscard]] void* malloc(size_t size);
[[nodiscard]] void* malloc_zeroed(size_t size);
void free(void* pointer);

struct cache_discarder {
	// Frees some cached memory; returns how many objects it freed.
	unsigned int (*discard)();
	uint32_t pad;
};
TABLE_DECLARE(cache_discarder, cache_discarders);

// Order keys of the cache-discarder table.
#define DISCARD_KEY_NETDEVICE 01
#define DISCARD_KEY_TCP 02
#define DISCARD_KEY_IPOIB 03
#define DISCARD_KEY_NEIGHBOUR 04
#define DISCARD_KEY_TEST 50

unsigned int heap_discard_caches();

// One free region of the heap, in address order on the free list.
struct heap_free_header {
	size_t size;
	list_head list;
};
static_assert(sizeof(heap_free_header) <= HEAP_GRANULE);

// The free list the heap works on.  Tests switch to a list of their own
// (heap_select returns the previous one) to examine the allocator in
// isolation; the system itself only ever uses the one list.
struct heap_area {
	list_head blocks;
};
heap_area* heap_select(heap_area* area);
heap_area* heap_current();

// Bytes on the current free list, for leak checks.
size_t heap_free_bytes();

// Whether [start, start + length) lies inside the system heap's pool (device
// models of the host build check host addresses with it).
bool heap_pool_holds(const void* start, size_t length);

} // namespace nimb

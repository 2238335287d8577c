// I/O buffers: one contiguous data area with headroom before the contents
// and tailroom after them, a list entry for queues and a DMA mapping.
//
//   head <= data <= tail <= end
//   headroom head..data, contents data..tail, tailroom tail..end
#pragma once

#include "core/dma.h"
#include "core/list.h"

namespace nimb {

struct io_buffer {
	list_head list;
	dma_mapping map;
	void* head;
	void* data;
	void* tail;
	void* end;
};
// A buffer of length L shares its block with the record when L + 7 bytes of
// padding + the record fit the alignment; the 79 below depends on this.
static_assert(sizeof(io_buffer) <= 72);

// The smallest buffer and alignment, and what a record and its worst-case
// padding take in a shared block.
inline constexpr size_t IOB_ZLEN = 128;
inline constexpr size_t IOB_SHARED_OVERHEAD = 79;

[[nodiscard]] io_buffer* io_buffer_alloc_aligned(size_t length, size_t align, size_t offset);
[[nodiscard]] io_buffer* io_buffer_alloc(size_t length);
void io_buffer_free(io_buffer* iobuf);
[[nodiscard]] io_buffer* io_buffer_alloc_rx(size_t length, dma_device* dma);
void io_buffer_free_rx(io_buffer* iobuf);
[[nodiscard]] int io_buffer_check_headroom(io_buffer* iobuf, size_t length);
void io_buffer_pad(io_buffer* iobuf, size_t minimum);
[[nodiscard]] io_buffer* io_buffer_join(list_head* list);

// The inline operations trust the caller for room; the host build checks.
#if defined(NIMB_HOST)
#define IOB_ASSERT(condition) ((condition) ? (void)0 : __builtin_trap())
#else
#define IOB_ASSERT(condition) ((void)0)
#endif

inline uint8_t* iob_byte(void* pointer) { return static_cast<uint8_t*>(pointer); }

inline size_t io_buffer_length(const io_buffer* iobuf) {
	return static_cast<size_t>(static_cast<uint8_t*>(iobuf->tail) - static_cast<uint8_t*>(iobuf->data));
}
inline size_t io_buffer_headroom(const io_buffer* iobuf) {
	return static_cast<size_t>(static_cast<uint8_t*>(iobuf->data) - static_cast<uint8_t*>(iobuf->head));
}
inline size_t io_buffer_tailroom(const io_buffer* iobuf) {
	return static_cast<size_t>(static_cast<uint8_t*>(iobuf->end) - static_cast<uint8_t*>(iobuf->tail));
}

inline void io_buffer_reserve(io_buffer* iobuf, size_t length) {
	IOB_ASSERT(length <= io_buffer_tailroom(iobuf));
	iobuf->data = iob_byte(iobuf->data) + length;
	iobuf->tail = iob_byte(iobuf->tail) + length;
}
inline void* io_buffer_put(io_buffer* iobuf, size_t length) {
	IOB_ASSERT(length <= io_buffer_tailroom(iobuf));
	void* old = iobuf->tail;
	iobuf->tail = iob_byte(iobuf->tail) + length;
	return old;
}
inline void io_buffer_unput(io_buffer* iobuf, size_t length) {
	IOB_ASSERT(length <= io_buffer_length(iobuf));
	iobuf->tail = iob_byte(iobuf->tail) - length;
}
inline void* io_buffer_push(io_buffer* iobuf, size_t length) {
	IOB_ASSERT(length <= io_buffer_headroom(iobuf));
	iobuf->data = iob_byte(iobuf->data) - length;
	return iobuf->data;
}
inline void* io_buffer_pull(io_buffer* iobuf, size_t length) {
	IOB_ASSERT(length <= io_buffer_length(iobuf));
	iobuf->data = iob_byte(iobuf->data) + length;
	return iobuf->data;
}

} // namespace nimb

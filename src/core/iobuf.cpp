/*
 * Allocates, frees, pads and joins buffers whose data area comes from the block heap. A small
 * buffer keeps its record behind the data in the same block, a larger one has it allocated
 * separately, and freeing tells them apart by whether end points at the record. Hence head and end
 * must stay as allocation set them.
 */
#include "core/iobuf.h"
#include "core/errno.h"
#include "core/heap.h"
#include "core/string.h"

namespace nimb {

FILE_NUMBER(FILENO_iobuf);

namespace {

// The alignment actually used: a power of two, at least 128; 0 when it
// would not fit in 64 bits.
size_t round_alignment(size_t align) {
	// Subtracting one first keeps an exact power of two as it is: 128 gives 127, 7 bits, 128,
	// while 200 gives 199, 8 bits, 256.
	size_t value = max(align, IOB_SHARED_OVERHEAD) - 1;
	unsigned int bits = 64 - static_cast<unsigned int>(__builtin_clzll(value));
	if (bits >= 64)
		return 0;
	return size_t{1} << bits;
}

bool record_shares_block(const io_buffer* iobuf) { return iobuf->end == iobuf; }

} // namespace

io_buffer* io_buffer_alloc_aligned(size_t length, size_t align, size_t offset) {
	align = round_alignment(align);
	if (!align)
		return nullptr;

	io_buffer* iobuf;
	void* data;
	// With length 170, align 256 and offset 0 the limit is 177, so the record fits: 6 bytes of
	// padding put it at 176, and it ends by 248.
	if (length <= align - IOB_SHARED_OVERHEAD) {
		// The record goes right after the data area, on an 8-byte
		// boundary, in the same block.
		length += (0 - (length + offset)) & 7;
		data = heap_alloc_block(length + sizeof(io_buffer), align, offset);
		if (!data)
			return nullptr;
		iobuf = reinterpret_cast<io_buffer*>(static_cast<uint8_t*>(data) + length);
	} else {
		data = heap_alloc_block(length, align, offset);
		if (!data)
			return nullptr;
		iobuf = static_cast<io_buffer*>(malloc(sizeof(io_buffer)));
		if (!iobuf) {
			heap_free_block(data, length);
			return nullptr;
		}
	}
	memset(&iobuf->map, 0, sizeof(iobuf->map));
	iobuf->head = iobuf->data = iobuf->tail = data;
	iobuf->end = static_cast<uint8_t*>(data) + length;
	return iobuf;
}

io_buffer* io_buffer_alloc(size_t length) {
	if (length < IOB_ZLEN)
		length = IOB_ZLEN;
	return io_buffer_alloc_aligned(length, length, 0);
}

void io_buffer_free(io_buffer* iobuf) {
	if (!iobuf)
		return;
	size_t length = static_cast<size_t>(static_cast<uint8_t*>(iobuf->end) - static_cast<uint8_t*>(iobuf->head));
	if (record_shares_block(iobuf)) {
		heap_free_block(iobuf->head, length + sizeof(io_buffer));
	} else {
		heap_free_block(iobuf->head, length);
		free(iobuf);
	}
}

io_buffer* io_buffer_alloc_rx(size_t length, dma_device* dma) {
	io_buffer* iobuf = io_buffer_alloc(length);
	if (!iobuf)
		return nullptr;
	if (dma_map_region(dma, &iobuf->map, iobuf->data, io_buffer_tailroom(iobuf), DMA_RX) != 0) {
		io_buffer_free(iobuf);
		return nullptr;
	}
	return iobuf;
}

void io_buffer_free_rx(io_buffer* iobuf) {
	dma_unmap_region(&iobuf->map);
	io_buffer_free(iobuf);
}

int io_buffer_check_headroom(io_buffer* iobuf, size_t length) {
	if (io_buffer_headroom(iobuf) >= length)
		return 0;
	return ERR(ENOBUFS);
}

// Slides the contents down to head, giving up all headroom, then zero-fills up to minimum. The
// caller must ensure that minimum fits between head and end.
void io_buffer_pad(io_buffer* iobuf, size_t minimum) {
	size_t length = io_buffer_length(iobuf);
	memmove(iobuf->head, iobuf->data, length);
	iobuf->data = iobuf->head;
	iobuf->tail = static_cast<uint8_t*>(iobuf->head) + length;
	if (length < minimum)
		memset(io_buffer_put(iobuf, minimum - length), 0, minimum - length);
}

io_buffer* io_buffer_join(list_head* list) {
	// A lone buffer is handed over without copying, with its own headroom and tailroom.
	if (!list_empty(list) && list->next->next == list) {
		io_buffer* only = list_entry(list->next, io_buffer, list);
		list_del(&only->list);
		return only;
	}
	size_t total = 0;
	list_for_each_entry(iobuf, list, io_buffer, list)
		total += io_buffer_length(iobuf);
	// An empty list gets here too and yields a buffer without contents. On failure the list is
	// still intact and the caller keeps its buffers.
	io_buffer* joined = io_buffer_alloc_aligned(total, 8, 0);
	if (!joined)
		return nullptr;
	list_for_each_entry_safe(iobuf, next, list, io_buffer, list) {
		list_del(&iobuf->list);
		memcpy(io_buffer_put(joined, io_buffer_length(iobuf)), iobuf->data, io_buffer_length(iobuf));
		io_buffer_free(iobuf);
	}
	return joined;
}

} // namespace nimb

/*
 * Sits between a block reader and the stream that feeds it. Deliveries arrive on the data
 * interface and pass through a transfer buffer whose callbacks copy into the reader's memory or,
 * when there is none, merely let the length grow. A close from either side ends both, and in the
 * measuring case a successful one first sends the capacity to the reader. Once
 * block_translator_open has dropped its own reference, the two interfaces keep the object alive.
 */
#include "net/blocktrans.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/xfer.h"
#include "net/blockdev.h"

namespace nimb {

FILE_NUMBER(FILENO_blocktrans);

namespace {

struct block_translator {
	refcount refcnt;
	object_interface block;
	object_interface data;
	transfer_buffer xferbuf;
	void* buffer;
	// Zero when a buffer was given; otherwise the divisor for the capacity.
	size_t blksize;
};

void block_translator_free(refcount* refcnt) { free(container_of(refcnt, block_translator, refcnt)); }

// Reached by a close on either interface and by a failed delivery. The capacity has to go out
// before the shutdown, which disconnects the reader. Only whole blocks count: 1000000 bytes at 512
// give 1953 blocks, and the last 64 bytes are left out.
void block_translator_close(block_translator* bt, int rc) {
	if (rc == 0 && !bt->buffer && bt->blksize) {
		block_capacity capacity = { bt->xferbuf.length / bt->blksize, bt->blksize, 0xffffffff };
		blockdev_capacity_known(&bt->block, &capacity);
	}
	interface_shutdown_many(rc, &bt->data, &bt->block, nullptr);
}

int block_translator_deliver(block_translator* bt, io_buffer* iobuf, const transfer_metadata* meta) {
	int rc = transfer_buffer_deliver(&bt->xferbuf, iobuf, meta);
	if (rc != 0)
		block_translator_close(bt, rc);
	return rc;
}

transfer_buffer* block_translator_buffer(block_translator* bt) { return &bt->xferbuf; }

int block_translator_resize(transfer_buffer* xferbuf, uint64_t) {
	auto* bt = container_of(xferbuf, block_translator, xferbuf);
	// The reader's buffer has a fixed size; without one only the size
	// is kept.
	return bt->buffer ? ERR(ENOTSUP) : 0;
}

void block_translator_write(transfer_buffer* xferbuf, uint64_t offset, const void* data, size_t len) {
	auto* bt = container_of(xferbuf, block_translator, xferbuf);
	if (bt->buffer)
		memcpy(static_cast<uint8_t*>(bt->buffer) + offset, data, len);
}

// Nothing is stored while measuring, so reads then give zeros.
void block_translator_read(transfer_buffer* xferbuf, uint64_t offset, void* data, size_t len) {
	auto* bt = container_of(xferbuf, block_translator, xferbuf);
	if (bt->buffer)
		memcpy(data, static_cast<const uint8_t*>(bt->buffer) + offset, len);
	else
		memset(data, 0, len);
}

constexpr transfer_buffer_operations block_translator_buffer_ops = {
	block_translator_resize,
	block_translator_write,
	block_translator_read,
};

constexpr interface_operation block_translator_block_ops[] = {
	INTF_OP(interface_close, block_translator, block_translator_close),
};
constexpr interface_operation block_translator_data_ops[] = {
	INTF_OP(transfer_deliver, block_translator, block_translator_deliver),
	INTF_OP(transfer_peer_buffer, block_translator, block_translator_buffer),
	INTF_OP(interface_close, block_translator, block_translator_close),
};
constexpr interface_descriptor block_translator_block_desc =
	INTF_DESC(block_translator, block, block_translator_block_ops);
constexpr interface_descriptor block_translator_data_desc =
	INTF_DESC(block_translator, data, block_translator_data_ops);

} // namespace

int block_translator_open(object_interface* block, void* buffer, size_t len) {
	auto* bt = static_cast<block_translator*>(malloc_zeroed(sizeof(block_translator)));
	if (!bt)
		return ERR(ENOMEM);
	bt->refcnt = REFCOUNT_INIT(block_translator_free);
	interface_init(&bt->block, &block_translator_block_desc, &bt->refcnt);
	interface_init(&bt->data, &block_translator_data_desc, &bt->refcnt);
	bt->buffer = buffer;
	bt->xferbuf.data = &bt->buffer;
	bt->xferbuf.op = &block_translator_buffer_ops;
	// With a buffer the length is fixed from the start; without one it starts at zero and grows
	// with the deliveries.
	if (buffer)
		bt->xferbuf.length = len;
	else
		bt->blksize = len;
	// The block interface's peer now talks to our data side.
	interface_insert(block, &bt->block, &bt->data);
	ref_put(bt);
	return 0;
}

} // namespace nimb

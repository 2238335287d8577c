/*
 * Dispatches block device operations to whichever object handles them at the far end of an
 * interface. Each function looks up the handler, calls it on the owner of the interface found and
 * then releases that interface.
 */
#include "net/blockdev.h"

#include "core/errno.h"

namespace nimb {

FILE_NUMBER(FILENO_blockdev);

INTERFACE_OPERATION_KEY(blockdev_read_blocks);
INTERFACE_OPERATION_KEY(blockdev_write_blocks);
INTERFACE_OPERATION_KEY(blockdev_query_capacity);
INTERFACE_OPERATION_KEY(blockdev_capacity_known);

// The handler's result is passed on unchanged; without a handler the result is EOPNOTSUPP, and
// data and buffer are not touched.
int blockdev_read_blocks(object_interface* intf, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
			 size_t len) {
	object_interface* dest;
	auto handler = interface_find_op(blockdev_read_blocks_key, intf, &dest);
	int rc = handler ? handler(interface_owner(dest), data, lba, count, buffer, len) : ERR(EOPNOTSUPP);
	interface_release(dest);
	return rc;
}

int blockdev_write_blocks(object_interface* intf, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
			  size_t len) {
	object_interface* dest;
	auto handler = interface_find_op(blockdev_write_blocks_key, intf, &dest);
	int rc = handler ? handler(interface_owner(dest), data, lba, count, buffer, len) : ERR(EOPNOTSUPP);
	interface_release(dest);
	return rc;
}

int blockdev_query_capacity(object_interface* intf, object_interface* data) {
	object_interface* dest;
	auto handler = interface_find_op(blockdev_query_capacity_key, intf, &dest);
	int rc = handler ? handler(interface_owner(dest), data) : ERR(EOPNOTSUPP);
	interface_release(dest);
	return rc;
}

// Travels the other way, from the device to whoever asked for the capacity. It returns nothing, so
// a receiver without a handler goes unnoticed.
void blockdev_capacity_known(object_interface* intf, const block_capacity* capacity) {
	object_interface* dest;
	auto handler = interface_find_op(blockdev_capacity_known_key, intf, &dest);
	if (handler)
		handler(interface_owner(dest), capacity);
	interface_release(dest);
}

} // namespace nimb

// Block device operations: read, write and capacity requests sent to whatever
// answers for a disk, completed by the close of the caller's data
// interface.
#pragma once

#include "core/interface.h"

namespace nimb {

struct block_capacity {
	uint64_t blocks;
	size_t blksize;
	uint32_t max_count;
};

INTERFACE_OPERATION(blockdev_read_blocks, int, object_interface*, uint64_t, uint32_t, void*, size_t);
INTERFACE_OPERATION(blockdev_write_blocks, int, object_interface*, uint64_t, uint32_t, void*, size_t);
INTERFACE_OPERATION(blockdev_query_capacity, int, object_interface*);
INTERFACE_OPERATION(blockdev_capacity_known, void, const block_capacity*);

// Starts reading count blocks from lba into buffer; the close of data
// ends it.  EOPNOTSUPP when the peer cannot.
int blockdev_read_blocks(object_interface* intf, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
			 size_t len);
// Starts writing count blocks at lba from buffer, ended the same way.
int blockdev_write_blocks(object_interface* intf, object_interface* data, uint64_t lba, uint32_t count, void* buffer,
			  size_t len);
// The answer comes as blockdev_capacity_known on data, then its close.
int blockdev_query_capacity(object_interface* intf, object_interface* data);
void blockdev_capacity_known(object_interface* intf, const block_capacity* capacity);

} // namespace nimb

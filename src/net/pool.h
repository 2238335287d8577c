// Idle connections kept for reuse: a pooled object parks itself on a list
// with an expiry timer; its user pokes it to say it may be reused, and it
// pokes its user to reopen when it dies before answering.
#pragma once

#include "core/interface.h"
#include "core/list.h"
#include "core/retry.h"

namespace nimb {

enum : uint32_t {
	// The user said the connection may be reused.
	POOL_RECYCLABLE = 0x01,
	// Taken from the pool.
	POOL_RECYCLED = 0x02,
	// Data has arrived since.
	POOL_ALIVE = 0x04,
};

struct pooled_connection {
	list_head list;
	retry_timer timer;
	void (*expired)(pooled_connection* pool);
	uint32_t flags;
};

// To the connection: return to the pool after the current response.
INTERFACE_OPERATION(connection_pool_recycle, void);
// To the user: the recycled connection died unused, open a fresh one.
INTERFACE_OPERATION(connection_pool_reopen, void);

void connection_pool_recycle(object_interface* intf);
void connection_pool_reopen(object_interface* intf);

void pooled_connection_init(pooled_connection* pool, void (*expired)(pooled_connection*), refcount* refcnt);
void connection_pool_add(pooled_connection* pool, list_head* list, uint64_t expiry);
void connection_pool_del(pooled_connection* pool);

// Recycled and silent since: the peer closed it while it was idle.
inline bool connection_pool_is_dead_reuse(const pooled_connection* pool) {
	return (pool->flags & (POOL_RECYCLED | POOL_ALIVE)) == POOL_RECYCLED;
}

} // namespace nimb

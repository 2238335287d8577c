/*
 * Parks idle connections on a caller's list, each with an expiry timer, and sends the reuse and
 * reopen messages as pokes. Leaving the pool, by pickup or by expiry, resets the list node to
 * empty.
 */
#include "net/pool.h"

namespace nimb {

INTERFACE_OPERATION_KEY(connection_pool_recycle);
INTERFACE_OPERATION_KEY(connection_pool_reopen);

void connection_pool_recycle(object_interface* intf) { interface_poke(intf, connection_pool_recycle_key); }
void connection_pool_reopen(object_interface* intf) { interface_poke(intf, connection_pool_reopen_key); }

namespace {

void connection_pool_expired(retry_timer* timer, int) {
	pooled_connection* pool = container_of(timer, pooled_connection, timer);
	// Unlinked first, so the owner's callback finds the connection already off the list.
	list_del(&pool->list);
	list_init(&pool->list);
	pool->expired(pool);
}

} // namespace

void pooled_connection_init(pooled_connection* pool, void (*expired)(pooled_connection*), refcount* refcnt) {
	list_init(&pool->list);
	retry_timer_init(&pool->timer, connection_pool_expired, refcnt);
	pool->expired = expired;
	pool->flags = 0;
}

void connection_pool_add(pooled_connection* pool, list_head* list, uint64_t expiry) {
	list_push_back(&pool->list, list);
	retry_timer_start_fixed(&pool->timer, expiry);
}

void connection_pool_del(pooled_connection* pool) {
	list_del(&pool->list);
	list_init(&pool->list);
	retry_timer_stop(&pool->timer);
	// Assignment also clears the older flags, so the connection counts as a dead reuse until
	// POOL_ALIVE is set.
	pool->flags = POOL_RECYCLED;
}

} // namespace nimb

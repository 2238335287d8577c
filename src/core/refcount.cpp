/*
 * Tracks shared holders of an object; null counters are ignored.
 */
#include "core/refcount.h"
#include "core/heap.h"

namespace nimb {

void refcount_acquire(refcount* refcnt) {
	if (refcnt)
		refcnt->count++;
}

void refcount_release(refcount* refcnt) {
	if (!refcnt)
		return;
	// After one acquire, the first release goes 1 to 0 and keeps the object; the second reaches
	// -1.
	if (--refcnt->count >= 0)
		return;
	if (refcnt->free)
		refcnt->free(refcnt);
	else
		free(refcnt);
}

void refcount_no_free(refcount*) {}

} // namespace nimb

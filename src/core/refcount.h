// Reference counts embedded in long-lived objects.  A count of 0 means one
// holder; the object goes when a drop takes the count below 0.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct refcount {
	int32_t count;
	// Called with the refcount's own address; absent means free() it, so
	// such an object must be a heap block that starts with its refcount.
	void (*free)(refcount* refcnt);
};

#define REFCOUNT_INIT(release) { 0, (release) }

void refcount_acquire(refcount* refcnt);
void refcount_release(refcount* refcnt);

// For statically allocated objects that are reference counted.
void refcount_no_free(refcount* refcnt);

// Typed helpers for objects with an embedded `refcnt` member.
template <class T> inline T* ref_get(T* object) {
	if (object)
		refcount_acquire(&object->refcnt);
	return object;
}
template <class T> inline void ref_put(T* object) {
	if (object)
		refcount_release(&object->refcnt);
}

} // namespace nimb

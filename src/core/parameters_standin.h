// Stands in for the named parameter lists until they exist: the record's
// head and the lookup that the URI parser needs.  Nothing in the system adds
// to the list yet, so every lookup finds none.
#pragma once

#include "core/list.h"
#include "core/refcount.h"

namespace nimb {

struct parameters {
	refcount refcnt;
	list_head list; // on parameters_lists until a URI takes it
	const char* name; // or none for the unnamed list
};

extern list_head parameters_lists;

// The first set whose name is the given one (both absent, or equal text).
parameters* parameters_find(const char* name);

} // namespace nimb

// Named parameter lists: sets of name/value pairs that a URI names with
// "##params" and takes over; an "http" URI posts its set as a form.
#pragma once

#include "core/list.h"
#include "core/refcount.h"

namespace nimb {

struct parameter {
	list_head list; // on its set's entries
	const char* key;
	const char* value;
};

struct parameters {
	refcount refcnt;
	list_head list; // on parameters_lists until a URI takes it
	const char* name; // or none for the unnamed list
	list_head entries; // parameter records, in order
};

extern list_head parameters_lists;

// The first set whose name is the given one (both absent, or equal text).
parameters* parameters_find(const char* name);

} // namespace nimb

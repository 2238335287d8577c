// Page memory of the platform, for data too large for the heap (downloaded
// images, big receive areas).  One routine does it all: allocate from
// none, free to size 0, reallocate between.
#pragma once

#include "core/compiler.h"

namespace nimb {

// What a block of size 0 is: never a real address.
inline void* const PAGES_EMPTY = reinterpret_cast<void*>(~uintptr_t{0});

// old: a block, none or PAGES_EMPTY.  Returns the new block (its contents
// the old ones, cut to the new size), PAGES_EMPTY for size 0, or none on
// failure with the old block untouched.
[[nodiscard]] void* page_realloc(void* old, size_t size);

} // namespace nimb

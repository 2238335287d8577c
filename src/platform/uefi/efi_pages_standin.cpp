// Stands for the firmware's page allocator until the UEFI memory services
// are built: it has no page memory to give, so every allocation fails as an
// exhausted firmware's would, and a block of size 0 is the empty block.
#include "core/pages.h"

namespace nimb {

void* page_realloc(void* old, size_t size) {
	(void)old; // never a real block: none was ever handed out
	return size ? nullptr : PAGES_EMPTY;
}

} // namespace nimb

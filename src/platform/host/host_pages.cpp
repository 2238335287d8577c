// Page memory on the host: page-aligned blocks from the C library, laid out
// as the firmware's are (a header page holding the size, then the data), so
// that code sees the same addresses modulo a page.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "core/pages.h"

namespace nimb {

namespace {
constexpr size_t PAGE_SIZE = 4096;

size_t pages_for(size_t size) { return (size + PAGE_SIZE - 1) / PAGE_SIZE + 1; }

// No block larger than the machine's memory is asked of the C library:
// firmware fails such a request, and so does this, where the sanitizers'
// allocator would end the program instead.
size_t largest_block() {
	long pages = ::sysconf(_SC_PHYS_PAGES);
	long page = ::sysconf(_SC_PAGESIZE);
	if (pages <= 0 || page <= 0)
		return SIZE_MAX;
	return static_cast<size_t>(pages) * static_cast<size_t>(page);
}
} // namespace

void* page_realloc(void* old, size_t size) {
	void* result = PAGES_EMPTY;
	if (size) {
		if (size > SIZE_MAX - 2 * PAGE_SIZE || size > largest_block())
			return nullptr;
		void* block = nullptr;
		if (::posix_memalign(&block, PAGE_SIZE, pages_for(size) * PAGE_SIZE) != 0)
			return nullptr;
		*static_cast<size_t*>(block) = size;
		result = static_cast<char*>(block) + PAGE_SIZE;
	}
	if (old && old != PAGES_EMPTY) {
		char* old_block = static_cast<char*>(old) - PAGE_SIZE;
		size_t old_size = *reinterpret_cast<size_t*>(old_block);
		if (result != PAGES_EMPTY)
			::memcpy(result, old, old_size < size ? old_size : size);
		::free(old_block);
	}
	return result;
}

} // namespace nimb

// Page memory on the host: blocks mapped from the kernel, laid out as the
// firmware's are (a header page holding the size, then the data), so that
// code sees the same addresses modulo a page.  An inaccessible page follows
// the data, so a write past the block's pages faults at once.  A block is
// resized by moving its pages (mremap), not by copying: the kernel would
// otherwise clear every page of each new block, a cost the firmware's own
// allocation does not have.
#include "platform/host/host_pages.h"

#include <stddef.h>
#include <stdint.h>
#include <sys/mman.h>
#include <unistd.h>

#include "core/pages.h"

namespace nimb {

constinit uint64_t host_page_resizes = 0;
constinit uint64_t host_page_blocks = 0;

namespace {
constexpr size_t PAGE_SIZE = 4096;

// No block larger than the machine's memory is asked of the kernel:
// firmware fails such a request, and so does this.
size_t largest_block() {
	long pages = ::sysconf(_SC_PHYS_PAGES);
	long page = ::sysconf(_SC_PAGESIZE);
	if (pages <= 0 || page <= 0)
		return SIZE_MAX;
	return static_cast<size_t>(pages) * static_cast<size_t>(page);
}

// Header, data and the guard page.
size_t mapping_bytes(size_t size) { return ((size + PAGE_SIZE - 1) / PAGE_SIZE + 2) * PAGE_SIZE; }

char* guard_of(char* block, size_t size) { return block + mapping_bytes(size) - PAGE_SIZE; }

void* map_block(size_t size) {
	void* block = ::mmap(nullptr, mapping_bytes(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
	if (block == MAP_FAILED)
		return nullptr;
	if (::mprotect(guard_of(static_cast<char*>(block), size), PAGE_SIZE, PROT_NONE) != 0) {
		::munmap(block, mapping_bytes(size));
		return nullptr;
	}
	*static_cast<size_t*>(block) = size;
	host_page_blocks++;
	return static_cast<char*>(block) + PAGE_SIZE;
}

// The guard is opened for the move, since a move takes one mapping of one
// kind, and set again at the new end; a failed move leaves the old block.
void* resize_block(char* block, size_t old_size, size_t size) {
	char* old_guard = guard_of(block, old_size);
	if (::mprotect(old_guard, PAGE_SIZE, PROT_READ | PROT_WRITE) != 0)
		return nullptr;
	void* moved = ::mremap(block, mapping_bytes(old_size), mapping_bytes(size), MREMAP_MAYMOVE);
	if (moved == MAP_FAILED) {
		::mprotect(old_guard, PAGE_SIZE, PROT_NONE);
		return nullptr;
	}
	char* fresh = static_cast<char*>(moved);
	// Should this fail, the block is still whole; only the guard is missing.
	(void)::mprotect(guard_of(fresh, size), PAGE_SIZE, PROT_NONE);
	*reinterpret_cast<size_t*>(fresh) = size;
	host_page_resizes++;
	return fresh + PAGE_SIZE;
}
} // namespace

void* page_realloc(void* old, size_t size) {
	if (size > SIZE_MAX - 3 * PAGE_SIZE || size > largest_block())
		return nullptr;
	bool has_old = old && old != PAGES_EMPTY;
	char* old_block = has_old ? static_cast<char*>(old) - PAGE_SIZE : nullptr;
	if (!size) {
		if (has_old) {
			::munmap(old_block, mapping_bytes(*reinterpret_cast<size_t*>(old_block)));
			host_page_blocks--;
		}
		return PAGES_EMPTY;
	}
	if (!has_old)
		return map_block(size);
	return resize_block(old_block, *reinterpret_cast<size_t*>(old_block), size);
}

} // namespace nimb

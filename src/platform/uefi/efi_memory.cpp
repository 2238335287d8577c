// Page memory and UTF-16 formatting.
#include "platform/uefi/efi_memory.h"
#include "core/format.h"
#include "core/string.h"
#include "core/util.h"
#include "platform/uefi/efi.h"

namespace nimb {

// Hands out page blocks whose size sits in a header page just below the data, and prints formatted
// text into UTF-16 buffers. A resize takes new pages, copies, then frees the old ones, so a failed
// allocation returns before the old block is touched. The two printing functions share one sink,
// which drops what does not fit.
void* efi_page_realloc(void* old_block, size_t size) {
	void* fresh = EFI_PAGES_EMPTY;
	if (size) {
		// Nothing may be allocated once the firmware has been left.
		if (efi_shutdown_in_progress || size > SIZE_MAX - 2 * EFI_PAGE_SIZE)
			return nullptr;
		efi_physical_address address = 0;
		// The header page comes on top: 4097 bytes give (4097 + 4095) / 4096 + 1 = 3 pages.
		if (efi_failed(efi_systab->boot_services->allocate_pages(ALLOCATE_ANY_PAGES, EFI_BOOT_SERVICES_DATA,
									 efi_page_count(size), &address)))
			return nullptr;
		auto* header = reinterpret_cast<uint64_t*>(static_cast<uintptr_t>(address));
		*header = size;
		fresh = reinterpret_cast<uint8_t*>(header) + EFI_PAGE_SIZE;
	}
	if (old_block && old_block != EFI_PAGES_EMPTY) {
		auto* header = reinterpret_cast<uint64_t*>(static_cast<uint8_t*>(old_block) - EFI_PAGE_SIZE);
		uint64_t old_size = *header;
		if (size)
			memcpy(fresh, old_block, min<uint64_t>(old_size, size));
		// A failing free only leaks; the reallocation has succeeded.
		if (!efi_shutdown_in_progress)
			efi_systab->boot_services->free_pages(reinterpret_cast<uintptr_t>(header), efi_page_count(old_size));
	}
	return fresh;
}

namespace {

struct wide_sink {
	format_sink base;
	char16_t* buffer;
	size_t size;
};

void wide_put(format_sink* sink, unsigned int c) {
	auto* wide = container_of(sink, wide_sink, base);
	// Past the end nothing is stored.
	if (sink->count < wide->size)
		wide->buffer[sink->count] = static_cast<char16_t>(c);
}

} // namespace

int efi_wide_vsnprintf(char16_t* buffer, size_t size, const char* format, va_list args) {
	wide_sink sink = { { wide_put, 0, nullptr, 0 }, buffer, size };
	size_t length = format_vprint(&sink.base, format, args);
	// A length of 12 in a buffer of 8 ends at index 7, a length of 3 at index 3; size 0 writes
	// nothing.
	if (size)
		buffer[min(length, size - 1)] = 0;
	return static_cast<int>(length);
}

int efi_wide_snprintf(char16_t* buffer, size_t size, const char* format, ...) {
	va_list args;
	va_start(args, format);
	int length = efi_wide_vsnprintf(buffer, size, format, args);
	va_end(args);
	return length;
}

} // namespace nimb

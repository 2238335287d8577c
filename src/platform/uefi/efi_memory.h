// Page memory for large buffers, with realloc semantics, and formatting
// into UTF-16 buffers for the firmware.
#pragma once

#include <stdarg.h>

#include "core/compiler.h"

namespace nimb {

// What a reallocation to size 0 returns: an empty block, never freed.
inline void* const EFI_PAGES_EMPTY = reinterpret_cast<void*>(~uintptr_t{0});

// Pages of boot-services data: one header page holding the size, then the
// data, page aligned.  0 (none) or EFI_PAGES_EMPTY as old block are
// allocations; size 0 frees.  On failure returns 0 and the old block is
// untouched.
[[nodiscard]] void* efi_page_realloc(void* old_block, size_t size);
[[nodiscard]] inline void* efi_page_alloc(size_t size) { return efi_page_realloc(nullptr, size); }
inline void efi_page_free(void* block) { (void)efi_page_realloc(block, 0); }
// Pages a block of this size takes, header included.
constexpr uint64_t efi_page_count(uint64_t size) { return (size + 4095) / 4096 + 1; }

// The formatter's language, one 16-bit unit per output character; the
// full length, so a size of 0 measures.  Not format-checked: "%ls" takes
// UTF-16 strings here, not the host's wchar_t.
int efi_wide_vsnprintf(char16_t* buffer, size_t size, const char* format, va_list args);
int efi_wide_snprintf(char16_t* buffer, size_t size, const char* format, ...);

} // namespace nimb

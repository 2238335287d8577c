// Wiping secrets: a memset whose stores the compiler may not drop even when
// the memory is never read again.
#pragma once

#include "core/string.h"

namespace nimb {

inline void memory_wipe(void* p, size_t n) {
	memset(p, 0, n);
	__asm__ __volatile__("" : : "r"(p) : "memory");
}

template <class T> inline void memory_wipe(T& object) { memory_wipe(&object, sizeof(object)); }

} // namespace nimb

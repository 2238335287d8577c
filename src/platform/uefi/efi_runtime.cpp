// What the compiler expects of a C runtime in the UEFI build: the memory
// routines it emits calls to, and the stack protector's guard.
#include "core/string.h"
#include "platform/uefi/efi.h"

extern "C" {

void* memcpy(void* dest, const void* src, size_t n) { return nimb::memcpy(dest, src, n); }
void* memmove(void* dest, const void* src, size_t n) { return nimb::memmove(dest, src, n); }
void* memset(void* dest, int c, size_t n) { return nimb::memset(dest, c, n); }
int memcmp(const void* a, const void* b, size_t n) { return nimb::memcmp(a, b, n); }

// The stack guard: set by the entry before any protected frame is entered.
uintptr_t __security_cookie = 0x2b992ddfa23249d6ull;

void __security_check_cookie(uintptr_t cookie) {
	if (cookie != __security_cookie)
		nimb::efi_stack_guard_failed();
}

// Marks the presence of floating point to the linker; never read.
int _fltused = 0;
}

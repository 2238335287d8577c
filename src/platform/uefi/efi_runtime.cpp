// What the compiler expects of a C runtime in the UEFI build: the memory
// routines it emits calls to, and the stack protector's guard.
#include "core/string.h"
#include "platform/uefi/efi.h"

extern "C" {

void* memcpy(void* dest, const void* src, size_t n) { return nimb::memcpy(dest, src, n); }
void* memmove(void* dest, const void* src, size_t n) { return nimb::memmove(dest, src, n); }
void* memset(void* dest, int c, size_t n) { return nimb::memset(dest, c, n); }
int memcmp(const void* a, const void* b, size_t n) { return nimb::memcmp(a, b, n); }

// Set from the time-stamp counter before any protected frame is entered.
uintptr_t __security_cookie = 0x2b992ddfa23249d6ull;

__attribute__((noreturn)) void __security_check_cookie_failed() {
	nimb::efi_systab->con_out->output_string(nimb::efi_systab->con_out,
						 u"\r\nStack smashing detected\r\n");
	for (;;)
		__asm__ volatile("cli; hlt");
}

void __security_check_cookie(uintptr_t cookie) {
	if (cookie != __security_cookie)
		__security_check_cookie_failed();
}

// Marks the presence of floating point to the linker; never read.
int _fltused = 0;
}

namespace nimb {

constinit efi_handle efi_image_handle;
constinit efi_system_table* efi_systab;

// The firmware's timer interrupt ends the halt.
void cpu_halt() { __asm__ volatile("hlt"); }

efi_status efi_status_of(int rc) {
	if (rc == 0)
		return EFI_SUCCESS;
	return EFI_ERROR_BIT | ((0u - static_cast<uint32_t>(rc)) & 0x7f);
}

} // namespace nimb

// The image's entry point: the stack guard first, then the system.
#include "core/init.h"
#include "platform/uefi/efi.h"

extern "C" uintptr_t __security_cookie;

// Builds the guard, so it must not be guarded itself.
extern "C" __attribute__((no_stack_protector)) nimb::efi_status EFIAPI
efi_image_entry(nimb::efi_handle image, nimb::efi_system_table* systab) {
	uint64_t stack_pointer;
	__asm__ volatile("mov %%rsp, %0" : "=r"(stack_pointer));
	__security_cookie = nimb::efi_stack_guard_value(reinterpret_cast<uintptr_t>(image), stack_pointer,
							nimb::efi_read_tsc());
	return nimb::efi_image_run(image, systab, nimb::program_main);
}

// The image's entry point: sets up the stack guard and the firmware tables,
// then runs the system.
#include "core/init.h"
#include "platform/uefi/efi.h"

extern "C" uintptr_t __security_cookie;

namespace nimb {

namespace {

__attribute__((noinline)) efi_status efi_run(efi_handle image, efi_system_table* systab) {
	efi_image_handle = image;
	efi_systab = systab;
	// The firmware's five-minute watchdog would reset a long session.
	systab->boot_services->set_watchdog_timer(0, 0, 0, nullptr);
	return efi_status_of(program_main());
}

} // namespace
} // namespace nimb

extern "C" __attribute__((no_stack_protector)) nimb::efi_status EFIAPI
efi_main(nimb::efi_handle image, nimb::efi_system_table* systab) {
	uint32_t low, high;
	__asm__ volatile("rdtsc" : "=a"(low), "=d"(high));
	__security_cookie ^= (static_cast<uint64_t>(high) << 32 | low) * 0x9e3779b97f4a7c15ull;
	return nimb::efi_run(image, systab);
}

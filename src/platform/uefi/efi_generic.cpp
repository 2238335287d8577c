// The platform's generic services under their system-wide names.
#include "core/device_path.h"
#include "core/entropy.h"
#include "core/pages.h"
#include "core/reboot.h"
#include "core/sandrive.h"
#include "core/smbios.h"
#include "core/timer.h"
#include "platform/uefi/efi_entropy.h"
#include "platform/uefi/efi_memory.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_sandrive.h"
#include "platform/uefi/efi_smbios.h"
#include "platform/uefi/efi_timer.h"

namespace nimb {

void cpu_halt() { efi_cpu_halt(); }

int noise_start() { return efi_noise_start(); }
int noise_sample(uint8_t* sample) { return efi_noise_sample(sample); }
void noise_stop() { efi_noise_stop(); }

int64_t wall_clock_read() { return efi_clock_read(); }

int smbios_locate(smbios_table* table) { return efi_smbios_locate(table); }

void system_restart(int flags) { efi_system_restart(flags); }
int system_power_off() { return efi_system_power_off(); }

// Both mark a block of size 0 with the same all-ones address.
void* page_realloc(void* old, size_t size) { return efi_page_realloc(old, size); }

int sandrive_attach(unsigned int drive, uri** uris, unsigned int count, unsigned int flags) {
	return efi_sandrive_attach(drive, uris, count, flags);
}
void sandrive_detach(unsigned int drive) { efi_sandrive_detach(drive); }
int sandrive_describe() { return efi_sandrive_describe(); }
int sandrive_boot(unsigned int drive, const char* filename) { return efi_sandrive_boot(drive, filename); }

efi_device_path_protocol* device_path_for_uri(const uri* u) { return efi_devpath_for_uri(u); }

} // namespace nimb

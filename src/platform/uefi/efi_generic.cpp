// The platform's generic services under their system-wide names.
#include "core/entropy.h"
#include "core/timer.h"
#include "platform/uefi/efi_entropy.h"
#include "platform/uefi/efi_timer.h"

namespace nimb {

void cpu_halt() { efi_cpu_halt(); }

int noise_start() { return efi_noise_start(); }
int noise_sample(uint8_t* sample) { return efi_noise_sample(sample); }
void noise_stop() { efi_noise_stop(); }

} // namespace nimb

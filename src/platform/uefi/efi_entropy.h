// The firmware's noise source: its RNG protocol while that one works, else
// timestamp-counter jitter over 1 us timer waits.
#pragma once

#include "core/compiler.h"

namespace nimb {

// Filled by the protocol request at initialisation; cleared for good once
// the RNG is found repeating itself.
extern void* efi_rng_interface;
// The RNG's last block, all zero at start.
inline constexpr size_t EFI_RNG_BLOCK = 32;
extern uint8_t efi_rng_previous[EFI_RNG_BLOCK];

int efi_noise_start();
int efi_noise_sample(uint8_t* sample);
void efi_noise_stop();
// The timer method alone: the low 16 bits of the counter after a 1 us wait.
int efi_noise_tick();

} // namespace nimb

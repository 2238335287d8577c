// The firmware's noise source: its RNG protocol while that one works, else
// timestamp-counter jitter over 1 us timer waits.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

// Filled by the protocol request at initialisation; cleared for good once
// the RNG is found repeating itself.
extern void* efi_rng_interface;

int efi_noise_start();
int efi_noise_sample(uint8_t* sample);
void efi_noise_stop();
// The timer method alone: the low 16 bits of the counter after a 1 us wait.
int efi_noise_tick();

} // namespace nimb

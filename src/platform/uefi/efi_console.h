// The firmware's text console as the system's console driver: ANSI
// sequences and UTF-8 out, keys (with escape sequences) in.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

extern void* efi_console_control_interface;

void efi_console_setup();
void efi_console_putchar(int character);
int efi_console_getchar();
bool efi_console_iskey();
// The current text attribute, in the firmware's format.
uint32_t efi_console_attribute();
// Forgets the pending input and the escape state (for tests).
void efi_console_reset_state();

} // namespace nimb

// The firmware's text output as a console driver.
#include "core/console.h"
#include "core/init.h"
#include "platform/uefi/efi.h"

namespace nimb {
namespace {

void efi_putchar(int character) {
	if (!efi_systab || !efi_systab->con_out)
		return;
	char16_t text[2] = { static_cast<char16_t>(character & 0xff), 0 };
	efi_systab->con_out->output_string(efi_systab->con_out, text);
}

void efi_console_setup() {}

TABLE_ENTRY(console_drivers, CONSOLE_KEY_PLATFORM) console_driver efi_console = {
	0, efi_putchar, nullptr, nullptr, nullptr, CONSOLE_USAGE_ALL,
};

TABLE_ENTRY(init_steps, INIT_KEY_CONSOLE) init_step efi_console_init = { efi_console_setup };

} // namespace
} // namespace nimb

// The smallest UEFI application: one line, then back to the firmware.  The
// benchmark's reference for what a boot to a returning image costs.
#include "platform/uefi/efi_types.h"
#include "platform/uefi/efi_protocols.h"

extern "C" nimb::efi_status EFIAPI efi_image_entry(nimb::efi_handle, nimb::efi_system_table* systab) {
	systab->con_out->output_string(systab->con_out, u"hello from the reference image\r\n");
	return nimb::EFI_SUCCESS;
}

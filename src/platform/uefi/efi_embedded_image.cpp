// The boot-menu script built into the product, registered as the ninth
// initialisation step so that the boot policy runs it first.  (The host
// program registers the files named on its command line in its place.)
#include "core/init.h"
#include "platform/uefi/efi.h"
#include "shell/boot_policy.h"

namespace nimb {

EFI_TABLE_ENTRY(init_steps, INIT_KEY_EMBEDDED_IMAGE) init_step efi_embedded_image_step = { embedded_image_register };

} // namespace nimb

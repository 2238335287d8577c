// Handle utilities: the parent handle that carries a protocol, and the
// parent-child records the firmware keeps.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

int efi_locate_parent(efi_handle handle, const efi_guid* protocol, efi_handle* parent);
int efi_child_attach(efi_handle parent, efi_handle child);
void efi_child_detach(efi_handle parent, efi_handle child);

} // namespace nimb

// Handle utilities: the parent handle that carries a protocol, the
// parent-child records the firmware keeps, and the description of a
// handle's device.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

int efi_locate_parent(efi_handle handle, const efi_guid* protocol, efi_handle* parent);
int efi_child_attach(efi_handle parent, efi_handle child);
void efi_child_detach(efi_handle parent, efi_handle child);

struct device;
// Names and describes a generic device for a firmware handle: after the
// PCI function above the handle when there is one ("prefix-PCI name"),
// else as an EFI device named "prefix-handle".
void efi_handle_describe(efi_handle handle, const char* prefix, device* dev);

} // namespace nimb

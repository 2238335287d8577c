// Stand-in for the PXE base code provider until it is part of this build:
// the protocol is installed under its real GUID so that an image finds it,
// but every method answers UNSUPPORTED and the mode reads as not started.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

struct net_device;

inline constexpr efi_guid EFI_PXE_BASE_CODE_PROTOCOL_GUID = {
	0x03c4e603, 0xac28, 0x11d3, { 0x9a, 0x2d, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };

int efi_pxe_install(efi_handle handle, net_device* netdev);
void efi_pxe_uninstall(efi_handle handle);

} // namespace nimb

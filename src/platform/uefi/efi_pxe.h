// The PXE base code we give to the images we start: the DHCP packets our
// settings amount to, TFTP (and any URI) reads into the caller's buffer
// and UDP through our own stack.
#pragma once

#include "platform/uefi/efi_protocols.h"

namespace nimb {

struct net_device;

int efi_pxe_install(efi_handle handle, net_device* netdev);
void efi_pxe_uninstall(efi_handle handle);

} // namespace nimb

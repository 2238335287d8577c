// Stand-in for the published network devices until they are part of this
// build: the claim count and its task-priority bracket, and the record of
// the last opened network device.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

struct net_device;
struct efi_device;
struct efi_device_path_protocol;

// +1 or -1.  The first holder enters the internal task priority, the last
// one to leave restores it.
void efi_snp_claim(int delta);
int efi_snp_claimed();

// What a started image is given of the device it came from.  Until the
// devices are published this is the bound controller under the network
// device: its handle and its device path.
struct efi_snp_device {
	net_device* netdev;
	efi_device* efidev;
	efi_handle handle;
	efi_device_path_protocol* path;
};

// The record of net_device_last_opened, or none (no device open, or none
// with a bound controller above it).  Valid until the next call.
efi_snp_device* efi_snp_last_opened();

} // namespace nimb

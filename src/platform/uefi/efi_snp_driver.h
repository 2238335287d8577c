// The UEFI driver "SNP": a network adapter driven through the firmware's
// Simple Network protocol when we have no driver of our own for it.
#pragma once

#include "platform/uefi/efi_driver.h"

namespace nimb {

// 0 when the handle carries the protocol and is not one of our own
// published devices (ENOTTY); shared with the "NII" driver.
int efi_snp_driver_supported_protocol(efi_handle device, const efi_guid* protocol);
int efi_snp_driver_supported(efi_handle device);
int efi_nii_driver_supported(efi_handle device);
int efi_snp_driver_start(efi_device* efidev);
void efi_snp_driver_stop(efi_device* efidev);

// Rounds of Initialize while the adapter reports no media.
inline constexpr unsigned int SNP_INITIALIZE_ROUNDS = 10;
// Frames received per poll.
inline constexpr unsigned int SNP_RX_QUOTA = 4;

} // namespace nimb

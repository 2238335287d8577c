// Stand-in for the simple file system of the loaded images until it is
// part of this build: installed under its real GUID so that an image finds
// it, but opening the volume answers UNSUPPORTED.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

inline constexpr efi_guid EFI_SIMPLE_FILE_SYSTEM_PROTOCOL_GUID = {
	0x964e5b22, 0x6459, 0x11d2, { 0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

int efi_file_install(efi_handle handle);
void efi_file_uninstall(efi_handle handle);

} // namespace nimb

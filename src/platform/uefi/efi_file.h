// The file system of the loaded images that a started image finds on its
// device handle, and the "file" URI opener that reads files from the
// firmware's own file systems.
#pragma once

#include "platform/uefi/efi_protocols.h"

namespace nimb {

// The hidden file that presents every registered image but the running
// one as one cpio archive.
inline constexpr const char* EFI_FILE_INITRD_NAME = "initrd.magic";
inline constexpr const char* EFI_FILE_VOLUME_LABEL = "Nimb";

int efi_file_install(efi_handle handle);
void efi_file_uninstall(efi_handle handle);

struct object_interface;
struct uri;
// The opener of "file" URIs.
int efi_local_open(object_interface* xfer, uri* u);

} // namespace nimb

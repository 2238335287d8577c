// Firmware device paths of objects: the generic operation that asks the
// object behind an interface for its UEFI device path, and the path of a
// URI.  Paths are the platform's (none on a platform without firmware
// device paths) and owned by the caller.
#pragma once

#include "core/interface.h"

namespace nimb {

struct uri;
struct efi_device_path_protocol;

INTERFACE_OPERATION(device_path_query, efi_device_path_protocol*);
// The path of the object behind intf's peer, or none.
efi_device_path_protocol* device_path_query(object_interface* intf);

// A URI node and the end node, or none.
efi_device_path_protocol* device_path_for_uri(const uri* u);

} // namespace nimb

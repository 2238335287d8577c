// The host has no firmware, so nothing has a firmware device path.
#include "core/device_path.h"

namespace nimb {

efi_device_path_protocol* device_path_for_uri(const uri*) { return nullptr; }

} // namespace nimb

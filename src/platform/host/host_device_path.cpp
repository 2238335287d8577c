// The host has no firmware, so nothing has a firmware device path.
#include "core/device_path.h"

namespace nimb {

efi_device_path_protocol* device_path_for_uri(const uri*) { return nullptr; }
efi_device_path_protocol* device_path_for_iscsi(net_device*, const uint8_t*, const char*) { return nullptr; }
efi_device_path_protocol* device_path_for_aoe(net_device*, uint16_t, uint16_t) { return nullptr; }
efi_device_path_protocol* device_path_for_ib_srp(device*, const uint8_t*, const uint8_t*, const uint8_t*) {
	return nullptr;
}

} // namespace nimb

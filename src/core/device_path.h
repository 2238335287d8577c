// Firmware device paths of objects: the generic operation that asks the
// object behind an interface for its UEFI device path, and the path of a
// URI.  Paths are the platform's (none on a platform without firmware
// device paths) and owned by the caller.
#pragma once

#include "core/interface.h"

namespace nimb {

struct uri;
struct net_device;
struct device;
struct efi_device_path_protocol;

INTERFACE_OPERATION(device_path_query, efi_device_path_protocol*);
// The path of the object behind intf's peer, or none.
efi_device_path_protocol* device_path_query(object_interface* intf);

// A URI node and the end node, or none.
efi_device_path_protocol* device_path_for_uri(const uri* u);

// SAN disks reached through a network device: the device's own path, then
// an iSCSI node (the LUN in wire order and the target's name) or a SATA
// node (the AoE shelf and slot), then the end node.  None when the device
// has no path.
efi_device_path_protocol* device_path_for_iscsi(net_device* netdev, const uint8_t lun[8], const char* target_iqn);
efi_device_path_protocol* device_path_for_aoe(net_device* netdev, uint16_t major, uint16_t minor);
// An SRP disk behind an InfiniBand adapter: the adapter's path, then an
// InfiniBand node (storage protocol; the destination GID, the service ID as
// written and the target port identifier), then the end node.
efi_device_path_protocol* device_path_for_ib_srp(device* dev, const uint8_t* dgid, const uint8_t* service_id,
	const uint8_t* target_port_id);

} // namespace nimb

// UEFI device paths: measuring and joining them, and building the nodes
// that describe our network devices and storage targets.  Built paths are
// heap blocks owned by the caller.
#pragma once

#include "platform/uefi/efi_protocols.h"

namespace nimb {

struct uri;

// The first end node (end of the path or of its first instance).
const efi_device_path_protocol* efi_devpath_tail(const efi_device_path_protocol* path);
// Bytes up to the first end node.
size_t efi_devpath_size(const efi_device_path_protocol* path);
// Writes an end-of-path node.
void efi_devpath_end(efi_device_path_protocol* node);
// The given paths without their end nodes, in order, plus one end node;
// the list ends with nullptr.  None when memory runs out.
efi_device_path_protocol* efi_devpath_concat(const efi_device_path_protocol* first, ...);

// Node lengths are 16 bits: larger nodes are refused, never truncated.
inline constexpr size_t EFI_DEVPATH_NODE_MAX = 0xffff;
inline constexpr size_t EFI_MAC_NODE_ADDRESS = 32;

// Builders: 0 and a new path, or an error (ERANGE for a node that cannot
// be described, ENOMEM).
//   ancestor path + MAC node (+ VLAN node when tag is non-zero) + end
int efi_devpath_build_netdev(const efi_device_path_protocol* ancestor, const uint8_t* ll_addr, size_t ll_addr_len,
			     uint8_t if_type, uint16_t vlan_tag, efi_device_path_protocol** path);
//   URI node + end; the text includes its terminating NUL in the node
int efi_devpath_build_uri(const char* uri_text, efi_device_path_protocol** path);
//   the URI's path: its text without a password in a URI node, then the
//   end node; none when out of memory or too long for a node
efi_device_path_protocol* efi_devpath_for_uri(const uri* u);
//   netdev path + iSCSI node (TCP, no authentication, portal group 0) + end
int efi_devpath_build_iscsi(const efi_device_path_protocol* netdev_path, const uint8_t lun[8], const char* target_name,
			    efi_device_path_protocol** path);
//   netdev path + SATA node (shelf as HBA port, slot as multiplier port, LUN 0) + end
int efi_devpath_build_aoe(const efi_device_path_protocol* netdev_path, uint16_t major, uint16_t minor,
			  efi_device_path_protocol** path);
//   ancestor path + InfiniBand node (storage protocol) + end
int efi_devpath_build_ib_srp(const efi_device_path_protocol* ancestor, const uint8_t port_gid[16],
			     uint64_t service_id, const uint8_t target_port_id[16], efi_device_path_protocol** path);
//   prefix path + file path node (the name in UTF-16) + end
int efi_devpath_build_file(const efi_device_path_protocol* prefix, const char* name, efi_device_path_protocol** path);

} // namespace nimb

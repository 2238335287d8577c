// Our network devices published to the firmware: each registered device
// under a bound controller gets a child handle with Simple Network, both
// Network Interface Identifiers over a software UNDI, Component Name 2,
// Load File and a device path.  While we hold the claim (we run, or an
// image's call into us does) the published protocols answer NOT_READY.
#pragma once

#include "core/list.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_hii.h"
#include "platform/uefi/efi_protocols.h"

namespace nimb {

struct net_device;
struct efi_device;

inline constexpr efi_guid EFI_LOAD_FILE_PROTOCOL_GUID = {
	0x56ec3091, 0x954c, 0x11d2, { 0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b } };

struct efi_nii_protocol {
	uint64_t revision;
	uint64_t id;
	uint64_t image_addr;
	uint32_t image_size;
	char string_id[4];
	uint8_t type;
	uint8_t major_ver;
	uint8_t minor_ver;
	efi_boolean ipv6_supported;
	uint16_t if_num;
};
static_assert(offsetof(efi_nii_protocol, if_num) == 36);
static_assert(sizeof(efi_nii_protocol) == 40);

// The "!PXE" structure of a software UNDI.
struct efi_undi {
	uint32_t signature;
	uint8_t len;
	uint8_t fudge;
	uint8_t rev;
	uint8_t if_cnt;
	uint8_t major_ver;
	uint8_t minor_ver;
	uint8_t if_cnt_ext;
	uint8_t reserved1;
	uint32_t implementation;
	uint64_t entry_point;
	uint8_t reserved2[3];
	uint8_t bus_cnt;
	uint32_t bus_type;
};
static_assert(sizeof(efi_undi) == 32);

// A UNDI command block.
struct efi_undi_cdb {
	uint16_t op_code;
	uint16_t op_flags;
	uint16_t cpb_size;
	uint16_t db_size;
	uint64_t cpb_addr;
	uint64_t db_addr;
	uint16_t stat_code;
	uint16_t stat_flags;
	uint16_t if_num;
	uint16_t control;
};
static_assert(sizeof(efi_undi_cdb) == 32);
using efi_undi_entry = void(EFIAPI*)(uint64_t cdb);

struct efi_load_file_protocol {
	efi_status(EFIAPI* load_file)(efi_load_file_protocol* self, efi_device_path_protocol* path,
				      efi_boolean boot_policy, uint64_t* size, void* buffer);
};

inline constexpr size_t EFI_SNP_TX_RING = 32;
// Firmware drivers on one published Simple Network remembered across an image.
inline constexpr size_t EFI_SNP_BOUND_MAX = 8;

struct efi_snp_device {
	list_head list;
	net_device* netdev;
	efi_device* efidev;
	efi_handle handle;
	efi_simple_network_protocol snp;
	efi_simple_network_mode mode;
	uint32_t started;
	uint32_t interrupts;
	void* tx[EFI_SNP_TX_RING];
	uint32_t tx_prod;
	uint32_t tx_cons;
	list_head rx;
	efi_nii_protocol nii;
	efi_component_name2_protocol name2;
	efi_load_file_protocol load_file;
	char16_t name[12];
	char16_t driver_name[16];
	char16_t controller_name[64];
	efi_device_path_protocol* path;
	// The configuration form: its package list, the handle that carries
	// Config Access with its own device path, and the database's handle.
	efi_hii_config_access_protocol hii;
	uint8_t* hii_package;
	efi_device_path_protocol* hii_path;
	efi_handle hii_child;
	efi_hii_handle hii_handle;
	// The firmware may still reach the Config Access instance.
	bool hii_kept;
	// While a started image runs: whether the system had the device open,
	// and the firmware drivers that had bound the Simple Network.
	bool open_before_image;
	uint32_t bound_before_count;
	efi_handle bound_before_image[EFI_SNP_BOUND_MAX];
};

// Around an image the system starts: before it, what the published devices
// are like; once it has returned (and the claim is back), firmware drivers
// that bound a Simple Network meanwhile let go (unless the image stays, a
// driver meant to bind), and the devices the system had open are open again.
void efi_snp_image_starting();
void efi_snp_image_returned(bool resident);

// +1 or -1.  The first holder enters the internal task priority, the last
// one to leave restores it; every published device's state follows.
void efi_snp_claim(int delta);
int efi_snp_claimed();
// The record of net_device_last_opened, or none.
efi_snp_device* efi_snp_last_opened();
// The record of a network device, or none.
efi_snp_device* efi_snp_find(net_device* netdev);
efi_snp_device* efi_snp_find_by_handle(efi_handle handle);
// True when the handle is one of our published devices, which our own
// drivers must never take.
bool efi_snp_is_published(efi_handle handle);

// The "SNP" device observer.
int efi_snp_probe(net_device* netdev);
void efi_snp_notify(net_device* netdev);
void efi_snp_remove(net_device* netdev);

// The shared UNDI structure and its command routine.
extern efi_undi efi_snp_undi;
void EFIAPI efi_snp_undi_issue(uint64_t cdb);

} // namespace nimb

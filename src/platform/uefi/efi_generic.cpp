// The platform's generic services under their system-wide names.
#include "core/device_path.h"
#include "core/entropy.h"
#include "core/pages.h"
#include "core/reboot.h"
#include "core/sandrive.h"
#include "core/smbios.h"
#include "core/timer.h"
#include "core/string.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_entropy.h"
#include "platform/uefi/efi_memory.h"
#include "platform/uefi/efi_path.h"
#include "platform/uefi/efi_sandrive.h"
#include "platform/uefi/efi_smbios.h"
#include "platform/uefi/efi_snp.h"
#include "platform/uefi/efi_timer.h"

namespace nimb {

// Binds the system-wide service names to their UEFI implementations. Most functions hand their
// arguments and results straight to one efi_ function. The iSCSI, AoE and IB SRP path functions do
// more: they find the firmware-side object behind a generic device and build a longer path from
// the one that object carries. They return null when the object, its path or the build is missing.
void cpu_halt() { efi_cpu_halt(); }

int noise_start() { return efi_noise_start(); }
int noise_sample(uint8_t* sample) { return efi_noise_sample(sample); }
void noise_stop() { efi_noise_stop(); }

int64_t wall_clock_read() { return efi_clock_read(); }

int smbios_locate(smbios_table* table) { return efi_smbios_locate(table); }

void system_restart(int flags) { efi_system_restart(flags); }
int system_power_off() { return efi_system_power_off(); }

// Both mark a block of size 0 with the same all-ones address.
void* page_realloc(void* old, size_t size) { return efi_page_realloc(old, size); }

int sandrive_attach(unsigned int drive, uri** uris, unsigned int count, unsigned int flags) {
	return efi_sandrive_attach(drive, uris, count, flags);
}
void sandrive_detach(unsigned int drive) { efi_sandrive_detach(drive); }
int sandrive_describe() { return efi_sandrive_describe(); }
int sandrive_boot(unsigned int drive, const char* filename) { return efi_sandrive_boot(drive, filename); }

efi_device_path_protocol* device_path_for_uri(const uri* u) { return efi_devpath_for_uri(u); }

// A network device's path is the one its published Simple Network carries.
efi_device_path_protocol* device_path_for_iscsi(net_device* netdev, const uint8_t lun[8], const char* target_iqn) {
	// A null device skips the lookup, and the test below runs left to right, so the builder is
	// reached only with a real base path.
	efi_snp_device* snpdev = netdev ? efi_snp_find(netdev) : nullptr;
	efi_device_path_protocol* path = nullptr;
	if (!snpdev || !snpdev->path || efi_devpath_build_iscsi(snpdev->path, lun, target_iqn, &path) != 0)
		return nullptr;
	return path;
}
efi_device_path_protocol* device_path_for_aoe(net_device* netdev, uint16_t major, uint16_t minor) {
	// Same lookup as for iSCSI; major and minor are the AoE shelf and slot.
	efi_snp_device* snpdev = netdev ? efi_snp_find(netdev) : nullptr;
	efi_device_path_protocol* path = nullptr;
	if (!snpdev || !snpdev->path || efi_devpath_build_aoe(snpdev->path, major, minor, &path) != 0)
		return nullptr;
	return path;
}
// The adapter's path is that of the controller the port's device sits on.
efi_device_path_protocol* device_path_for_ib_srp(device* dev, const uint8_t* dgid, const uint8_t* service_id,
	const uint8_t* target_port_id) {
	efi_device* efidev = dev ? efi_device_find_ancestor(dev) : nullptr;
	efi_device_path_protocol* path = nullptr;
	uint64_t service;
	// The eight bytes are copied in the order they stand, with no swap, and the source need not be
	// aligned. The copy runs before the device is checked, so service_id must be readable even
	// when dev is null.
	memcpy(&service, service_id, sizeof(service));
	if (!efidev || !efidev->path || efi_devpath_build_ib_srp(efidev->path, dgid, service, target_port_id, &path) != 0)
		return nullptr;
	return path;
}

} // namespace nimb

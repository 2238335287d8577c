// The UEFI driver model: we install a Driver Binding on our own image so
// that we can take controllers from the firmware's drivers, keep a record
// of every controller handle we bound, and offer each handle to the UEFI
// drivers of the efi_drivers table in order.
#pragma once

#include "core/device.h"
#include "core/table.h"
#include "platform/uefi/efi.h"

namespace nimb {

inline constexpr efi_guid EFI_DRIVER_BINDING_PROTOCOL_GUID = {
	0x18a031ab, 0xb443, 0x4d1a, { 0xa5, 0xc0, 0x0c, 0x09, 0x26, 0x1e, 0x9f, 0x71 } };
// The older Component Name (ISO 639-2 languages such as "eng") and its
// successor (RFC 4646 languages such as "en"); both share one layout.
inline constexpr efi_guid EFI_COMPONENT_NAME_PROTOCOL_GUID = {
	0x107a772c, 0xd5e1, 0x11d4, { 0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d } };
inline constexpr efi_guid EFI_COMPONENT_NAME2_PROTOCOL_GUID = {
	0x6a7a5cff, 0xe8d9, 0x4f70, { 0xba, 0xda, 0x75, 0xab, 0x30, 0x25, 0xce, 0x14 } };

struct efi_driver_binding_protocol {
	efi_status(EFIAPI* supported)(efi_driver_binding_protocol* self, efi_handle controller,
				      efi_device_path_protocol* remaining_path);
	efi_status(EFIAPI* start)(efi_driver_binding_protocol* self, efi_handle controller,
				  efi_device_path_protocol* remaining_path);
	efi_status(EFIAPI* stop)(efi_driver_binding_protocol* self, efi_handle controller, uint64_t child_count,
				 efi_handle* children);
	uint32_t version;
	efi_handle image_handle;
	efi_handle driver_binding_handle;
};
static_assert(offsetof(efi_driver_binding_protocol, version) == 24);
static_assert(sizeof(efi_driver_binding_protocol) == 48);

struct efi_component_name2_protocol {
	efi_status(EFIAPI* get_driver_name)(efi_component_name2_protocol* self, const char* language,
					    const char16_t** name);
	efi_status(EFIAPI* get_controller_name)(efi_component_name2_protocol* self, efi_handle controller,
						efi_handle child, const char* language, const char16_t** name);
	const char* supported_languages;
};
static_assert(sizeof(efi_component_name2_protocol) == 24);
using efi_component_name_protocol = efi_component_name2_protocol;

struct efi_driver;

// A controller handle we are bound to.  Its generic device has no parent;
// devices a driver creates below it name it as theirs.
struct efi_device {
	// Bus type EFI; dev.siblings links the record into the bound list.
	device dev;
	efi_handle device;
	// Our own copy, end node included, right after the record.
	efi_device_path_protocol* path;
	const efi_driver* driver;
	void* priv;
};

inline void efidev_set_drvdata(efi_device* efidev, void* priv) { efidev->priv = priv; }
inline void* efidev_get_drvdata(efi_device* efidev) { return efidev->priv; }

// A UEFI driver: supported answers 0 when it wants the handle.
struct efi_driver {
	const char* name;
	int (*supported)(efi_handle device);
	int (*start)(efi_device* efidev);
	void (*stop)(efi_device* efidev);
};
TABLE_DECLARE(efi_driver, efi_drivers);

// Order keys: our own PCI drivers first, then the firmware's network
// interfaces, the Simple Network protocol last.
#define EFI_DRIVER_KEY_PCI 01
#define EFI_DRIVER_KEY_NII 02
#define EFI_DRIVER_KEY_SNP 03

// An efi_drivers entry; kept out of the host test program like the other
// platform entries.
#define EFI_DRIVER(key) EFI_TABLE_ENTRY(efi_drivers, key)

// The bound record of a handle, or none.
efi_device* efi_device_find(efi_handle device);
// The nearest efi_device above dev (its parent, grandparent, ...; never
// dev itself), or none.
efi_device* efi_device_find_ancestor(::nimb::device* dev);

// Our Driver Binding and Component Name 2 on the image handle.
int efi_binding_install();
void efi_binding_uninstall();

// Driver Binding entry points, as the firmware calls them.
efi_status EFIAPI efi_binding_supported(efi_driver_binding_protocol* binding, efi_handle controller,
					efi_device_path_protocol* remaining_path);
efi_status EFIAPI efi_binding_start(efi_driver_binding_protocol* binding, efi_handle controller,
				    efi_device_path_protocol* remaining_path);
efi_status EFIAPI efi_binding_stop(efi_driver_binding_protocol* binding, efi_handle controller,
				   uint64_t child_count, efi_handle* children);

// Component Name 2 entry points.
efi_status EFIAPI efi_driver_get_name(efi_component_name2_protocol* self, const char* language,
				      const char16_t** name);
efi_status EFIAPI efi_driver_child_name(efi_component_name2_protocol* self, efi_handle controller,
					efi_handle child, const char* language, const char16_t** name);

// Takes one handle from the firmware's drivers when one of ours wants it;
// 0 when nothing was to be done.
int efi_driver_take_handle(efi_handle device);

// Bulk operations over every handle: 0, or the converted status when the
// handle list cannot be had.  Results per handle are ignored.
int efi_driver_take_all();
int efi_driver_release_all();
// Connects every controller again, so that firmware drivers take back
// what we released.
int efi_drivers_reconnect();

// Unloads or strips the known-bad firmware drivers, judged by the SMBIOS
// manufacturer; the second form takes the manufacturer text (or none).
void efi_driver_veto_run();
void efi_driver_veto_run_with(const char* manufacturer);

// The "EFI" root device, whose table entry the host tests leave out.
root_device* efi_root_device_for_tests();

// One veto rule: test answers true when the driver is to go.
struct efi_veto_rule {
	const char* name;
	bool (*test)(efi_driver_binding_protocol* binding, efi_loaded_image_protocol* loaded,
		     efi_component_name_protocol* component_name, const char* manufacturer, const char16_t* name);
};

} // namespace nimb

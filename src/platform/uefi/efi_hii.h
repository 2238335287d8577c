// HII configuration forms of published network devices: a form set with
// the product, its version, the driver and the device, and one string
// field per setting the device's "nvo" block can keep, read and written by
// the firmware's setup browser through Config Access.  Secrets are never
// offered: they are neither shown in the form nor returned by
// ExtractConfig.
#pragma once

#include "platform/uefi/efi_types.h"

namespace nimb {

struct efi_snp_device;
struct net_device;
struct settings_block;

inline constexpr efi_guid EFI_HII_CONFIG_ACCESS_PROTOCOL_GUID = {
	0x330d4706, 0xf2a0, 0x4e4f, { 0xa3, 0x69, 0xb6, 0x6f, 0xa8, 0xd5, 0x43, 0x85 } };

struct efi_hii_config_access_protocol {
	efi_status(EFIAPI* extract_config)(const efi_hii_config_access_protocol* self, const char16_t* request,
					   char16_t** progress, char16_t** results);
	efi_status(EFIAPI* route_config)(const efi_hii_config_access_protocol* self, const char16_t* configuration,
					 char16_t** progress);
	efi_status(EFIAPI* callback)(const efi_hii_config_access_protocol* self, uintptr_t action,
				     uint16_t question_id, uint8_t type, void* value, uintptr_t* action_request);
};

using efi_hii_handle = void*;

struct efi_hii_database_protocol {
	efi_status(EFIAPI* new_package_list)(const efi_hii_database_protocol* self, const void* package_list,
					     efi_handle driver_handle, efi_hii_handle* handle);
	efi_status(EFIAPI* remove_package_list)(const efi_hii_database_protocol* self, efi_hii_handle handle);
	efi_status(EFIAPI* update_package_list)(const efi_hii_database_protocol* self, efi_hii_handle handle,
						const void* package_list);
	efi_status(EFIAPI* list_package_lists)(const efi_hii_database_protocol* self, uint8_t package_type,
					       const efi_guid* package_guid, uintptr_t* handle_buffer_length,
					       efi_hii_handle* handle);
	efi_status(EFIAPI* export_package_lists)(const efi_hii_database_protocol* self, efi_hii_handle handle,
						 uintptr_t* buffer_size, void* buffer);
	void* register_package_notify;
	void* unregister_package_notify;
	void* find_keyboard_layouts;
	void* get_keyboard_layout;
	void* set_keyboard_layout;
	efi_status(EFIAPI* get_package_list_handle)(const efi_hii_database_protocol* self,
						    efi_hii_handle package_list_handle, efi_handle* driver_handle);
};

// The firmware's HII database, when it has one (set at start-up).
extern void* efi_hii_database_interface;

// The form's package list for a device, with the given form-set, varstore
// and package-list GUIDs; its length in *len.  ENOMEM when it cannot be
// built.
int efi_hii_build_package(net_device* netdev, settings_block* nvo, const efi_guid guids[3], uint8_t** package,
	size_t* len);
// The configuration strings, in heap memory: results of a request and a
// configuration routed to the "nvo" block (null: the device has none).
// *progress is left at the element that failed, or at the end.
int efi_hii_extract(settings_block* nvo, const char16_t* request, const char16_t** progress, char16_t** results);
int efi_hii_route(settings_block* nvo, const char16_t* configuration, const char16_t** progress);

// Called once a device is published (a failure leaves it without a form),
// and before it is withdrawn: true when something stays allocated.
int efi_snp_hii_install(efi_snp_device* snpdev);
bool efi_snp_hii_uninstall(efi_snp_device* snpdev);

} // namespace nimb

// The driver veto: firmware drivers known to break our use of a network
// controller are unloaded, or stripped by hand when they will not unload.
#include "core/heap.h"
#include "core/settings.h"
#include "core/string.h"
#include "drivers/bus/pci.h"
#include "platform/uefi/efi_driver.h"

namespace nimb {

FILE_NUMBER(FILENO_efi_veto);

namespace {

// Whole strings, terminator included.
bool same_name(const char16_t* a, const char16_t* b) {
	for (; *a == *b; a++, b++) {
		if (!*a)
			return true;
	}
	return false;
}

bool same_text(const char* a, const char* b) { return strcmp(a, b) == 0; }

// Holds the network stack's configuration in ways that fight ours.
bool veto_ip4config(efi_driver_binding_protocol*, efi_loaded_image_protocol*, efi_component_name_protocol*,
		    const char* manufacturer, const char16_t* name) {
	if (!manufacturer || !name)
		return false;
	if (!same_text(manufacturer, "Dell Inc.") && !same_text(manufacturer, "Itautec S.A."))
		return false;
	return same_name(name, u"IP4 CONFIG Network Service Driver");
}

// Gets in the way of our own xHCI driver, when the build has one.
bool veto_hp_xhci(efi_driver_binding_protocol*, efi_loaded_image_protocol*, efi_component_name_protocol*,
		  const char* manufacturer, const char16_t* name) {
	if (!manufacturer || !name)
		return false;
	if (!same_text(manufacturer, "HP") || !same_name(name, u"Usb Xhci Driver"))
		return false;
	for_each_table_entry(driver, pci_drivers) {
		if (driver->class_code == 0x0c0330)
			return true;
	}
	return false;
}

constinit const efi_veto_rule efi_veto_rules[] = {
	{ "Ip4Config", veto_ip4config },
	{ "HP Xhci", veto_hp_xhci },
};

efi_boot_services* bs() { return efi_systab->boot_services; }

// Every open of any protocol on any handle that the driver holds is
// closed; false at the first close that fails.
bool close_all_opens(efi_handle driver) {
	efi_handle* handles = nullptr;
	uint64_t count = 0;
	if (efi_failed(bs()->locate_handle_buffer(ALL_HANDLES, nullptr, nullptr, &count, &handles)))
		return false;
	bool ok = true;
	for (uint64_t i = 0; ok && i < count; i++) {
		efi_guid** protocols = nullptr;
		uint64_t protocol_count = 0;
		if (efi_failed(bs()->protocols_per_handle(handles[i], &protocols, &protocol_count)))
			continue;
		for (uint64_t j = 0; ok && j < protocol_count; j++) {
			efi_open_protocol_information_entry* opens = nullptr;
			uint64_t open_count = 0;
			if (efi_failed(bs()->open_protocol_information(handles[i], protocols[j], &opens, &open_count)))
				continue;
			for (uint64_t k = 0; ok && k < open_count; k++) {
				if (opens[k].agent_handle != driver)
					continue;
				efi_status status =
					bs()->close_protocol(handles[i], protocols[j], driver, opens[k].controller_handle);
				ok = !efi_failed(status);
			}
			bs()->free_pool(opens);
		}
		bs()->free_pool(protocols);
	}
	bs()->free_pool(handles);
	return ok;
}

// What a driver that will not unload is made to give up: the
// controllers it drives, its binding, and anything it still holds open.
void strip(efi_handle driver) {
	efi_handle* handles = nullptr;
	uint64_t count = 0;
	if (efi_failed(bs()->locate_handle_buffer(ALL_HANDLES, nullptr, nullptr, &count, &handles)))
		return;
	// Children come after their parents: the last first.
	bool ok = true;
	for (uint64_t i = count; ok && i-- > 0;) {
		efi_status status = bs()->disconnect_controller(handles[i], driver, nullptr);
		ok = !efi_failed(status) || status == EFI_NOT_FOUND;
	}
	bs()->free_pool(handles);
	if (!ok)
		return;

	void* interface = nullptr;
	efi_status status = bs()->open_protocol(driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface,
						efi_image_handle, driver, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_failed(status))
		return;
	bs()->close_protocol(driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, efi_image_handle, driver);
	status = bs()->uninstall_multiple_protocol_interfaces(driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, interface,
							      nullptr);
	if (efi_failed(status))
		return;

	close_all_opens(driver);
}

// The rule that vetoes the driver of this binding handle, or none.
const efi_veto_rule* veto_of(efi_handle driver, const char* manufacturer) {
	void* interface = nullptr;
	if (efi_failed(bs()->open_protocol(driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &interface, efi_image_handle,
					   driver, EFI_OPEN_PROTOCOL_GET_PROTOCOL)))
		return nullptr;
	auto* binding = static_cast<efi_driver_binding_protocol*>(interface);
	efi_handle image = binding->image_handle;
	interface = nullptr;
	if (efi_failed(bs()->open_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface, efi_image_handle, image,
					   EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
		bs()->close_protocol(driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, efi_image_handle, driver);
		return nullptr;
	}
	auto* loaded = static_cast<efi_loaded_image_protocol*>(interface);

	interface = nullptr;
	efi_component_name_protocol* component_name = nullptr;
	const char16_t* name = nullptr;
	if (!efi_failed(bs()->open_protocol(driver, &EFI_COMPONENT_NAME_PROTOCOL_GUID, &interface, efi_image_handle,
					    driver, EFI_OPEN_PROTOCOL_GET_PROTOCOL))) {
		component_name = static_cast<efi_component_name_protocol*>(interface);
		if (efi_failed(component_name->get_driver_name(component_name, "eng", &name)))
			name = nullptr;
	}

	const efi_veto_rule* vetoed = nullptr;
	for (const efi_veto_rule& rule : efi_veto_rules) {
		if (rule.test(binding, loaded, component_name, manufacturer, name)) {
			vetoed = &rule;
			break;
		}
	}

	if (component_name)
		bs()->close_protocol(driver, &EFI_COMPONENT_NAME_PROTOCOL_GUID, efi_image_handle, driver);
	bs()->close_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, efi_image_handle, image);
	bs()->close_protocol(driver, &EFI_DRIVER_BINDING_PROTOCOL_GUID, efi_image_handle, driver);
	return vetoed;
}

} // namespace

void efi_driver_veto_run_with(const char* manufacturer) {
	if (efi_shutdown_in_progress)
		return;
	efi_handle* drivers = nullptr;
	uint64_t count = 0;
	if (efi_failed(bs()->locate_handle_buffer(BY_PROTOCOL, &EFI_DRIVER_BINDING_PROTOCOL_GUID, nullptr, &count,
						  &drivers)))
		return;
	for (uint64_t i = 0; i < count; i++) {
		if (!veto_of(drivers[i], manufacturer))
			continue;
		// Gone for good when it unloads; else taken apart by hand,
		// as far as it lets us.
		if (!efi_failed(bs()->unload_image(drivers[i])))
			continue;
		strip(drivers[i]);
	}
	bs()->free_pool(drivers);
}

void efi_driver_veto_run() {
	char* manufacturer = nullptr;
	if (const setting* s = setting_find_by_name("manufacturer"))
		settings_fetch_string_copy(nullptr, s, &manufacturer);
	efi_driver_veto_run_with(manufacturer);
	free(manufacturer);
}

} // namespace nimb

// The UEFI driver model (see the header) and the "EFI" root device.
#include "platform/uefi/efi_driver.h"

#include "core/heap.h"
#include "core/string.h"
#include "platform/uefi/efi_path.h"

namespace nimb {

FILE_NUMBER(FILENO_efi_driver);

TABLE_DEFINE(efi_drivers);

namespace {

// Bound records, newest first.
constinit list_head efi_devices = LIST_HEAD_INIT(efi_devices);

// Set only while we ourselves disconnect the firmware's drivers from a
// handle: a Start in that window must not bind it.
constinit int efi_driver_disconnecting;

// Seconds since the epoch at compile time, from the compiler's date and
// time; the binding's version, so that a newer build is preferred.
constexpr uint32_t build_time() {
	constexpr const char* date = __DATE__; // "Mmm dd yyyy"
	constexpr const char* time = __TIME__; // "hh:mm:ss"
	constexpr const char* months = "JanFebMarAprMayJunJulAugSepOctNovDec";
	int month = 0;
	for (int m = 0; m < 12; m++) {
		if (date[0] == months[3 * m] && date[1] == months[3 * m + 1] && date[2] == months[3 * m + 2])
			month = m + 1;
	}
	auto digit = [](char c) { return c == ' ' ? 0 : c - '0'; };
	int day = digit(date[4]) * 10 + digit(date[5]);
	int year = digit(date[7]) * 1000 + digit(date[8]) * 100 + digit(date[9]) * 10 + digit(date[10]);
	// Days from the civil date.
	int y = year - (month <= 2);
	int era = y / 400;
	int yoe = y - era * 400;
	int doy = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
	int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
	int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
	int64_t seconds = days * 86400 + (digit(time[0]) * 10 + digit(time[1])) * 3600 +
			  (digit(time[3]) * 10 + digit(time[4])) * 60 + digit(time[6]) * 10 + digit(time[7]);
	return static_cast<uint32_t>(seconds);
}

constinit efi_driver_binding_protocol efi_binding = {
	efi_binding_supported, efi_binding_start, efi_binding_stop, build_time() >> 6, nullptr, nullptr,
};

constinit efi_component_name2_protocol efi_component_name = {
	efi_driver_get_name, efi_driver_child_name, "en",
};

// The build sets no product name: the image file's.
constinit const char16_t efi_driver_name[] = u"nimb.efi";

} // namespace

efi_device* efi_device_find(efi_handle device) {
	list_for_each_entry(efidev, &efi_devices, efi_device, dev.siblings) {
		if (efidev->device == device)
			return efidev;
	}
	return nullptr;
}

efi_device* efi_device_find_ancestor(::nimb::device* dev) {
	for (::nimb::device* up = dev->parent; up; up = up->parent) {
		if (up->desc.bus_type != BUS_TYPE_EFI)
			continue;
		list_for_each_entry(efidev, &efi_devices, efi_device, dev.siblings) {
			if (&efidev->dev == up)
				return efidev;
		}
	}
	return nullptr;
}

int efi_binding_install() {
	efi_binding.image_handle = efi_image_handle;
	efi_binding.driver_binding_handle = efi_image_handle;
	efi_handle handle = efi_image_handle;
	efi_status status = efi_systab->boot_services->install_multiple_protocol_interfaces(
		&handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &efi_binding, &EFI_COMPONENT_NAME2_PROTOCOL_GUID,
		&efi_component_name, nullptr);
	return efi_failed(status) ? EFIRC(status) : 0;
}

void efi_binding_uninstall() {
	if (efi_shutdown_in_progress)
		return;
	efi_systab->boot_services->uninstall_multiple_protocol_interfaces(
		efi_image_handle, &EFI_DRIVER_BINDING_PROTOCOL_GUID, &efi_binding,
		&EFI_COMPONENT_NAME2_PROTOCOL_GUID, &efi_component_name, nullptr);
}

efi_status EFIAPI efi_binding_supported(efi_driver_binding_protocol*, efi_handle controller,
					efi_device_path_protocol*) {
	if (efi_device_find(controller))
		return EFI_ALREADY_STARTED;
	for_each_table_entry(driver, efi_drivers) {
		if (driver->supported(controller) == 0)
			return EFI_SUCCESS;
	}
	return EFI_UNSUPPORTED;
}

namespace {

efi_status binding_start(efi_handle controller) {
	if (efi_driver_disconnecting)
		return EFI_NOT_READY;
	efi_boot_services* bs = efi_systab->boot_services;
	void* interface = nullptr;
	efi_status status = bs->open_protocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface,
					      efi_image_handle, controller, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_failed(status))
		return status;
	const auto* path = static_cast<const efi_device_path_protocol*>(interface);
	size_t path_length = efi_devpath_size(path);
	auto* efidev = static_cast<efi_device*>(
		malloc_zeroed(sizeof(efi_device) + path_length + sizeof(efi_device_path_protocol)));
	if (!efidev) {
		bs->close_protocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, efi_image_handle, controller);
		return EFI_OUT_OF_RESOURCES;
	}
	efidev->device = controller;
	efidev->dev.desc.bus_type = BUS_TYPE_EFI;
	list_init(&efidev->dev.children);
	efidev->path = reinterpret_cast<efi_device_path_protocol*>(efidev + 1);
	memcpy(efidev->path, path, path_length);
	efi_devpath_end(reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(efidev->path) +
								    path_length));
	list_push_front(&efidev->dev.siblings, &efi_devices);
	bs->close_protocol(controller, &EFI_DEVICE_PATH_PROTOCOL_GUID, efi_image_handle, controller);

	// A driver that wants the handle but fails to start leaves it to the
	// next one.
	for_each_table_entry(driver, efi_drivers) {
		if (driver->supported(controller) != 0)
			continue;
		if (driver->start(efidev) != 0)
			continue;
		efidev->driver = driver;
		return EFI_SUCCESS;
	}
	list_del(&efidev->dev.siblings);
	free(efidev);
	return EFI_UNSUPPORTED;
}

} // namespace

efi_status EFIAPI efi_binding_start(efi_driver_binding_protocol*, efi_handle controller, efi_device_path_protocol*) {
	if (efi_device_find(controller))
		return EFI_ALREADY_STARTED;
	efi_tpl_state tpl;
	efi_tpl_enter(&tpl);
	efi_status status = binding_start(controller);
	efi_tpl_leave(&tpl);
	return status;
}

efi_status EFIAPI efi_binding_stop(efi_driver_binding_protocol*, efi_handle controller, uint64_t, efi_handle*) {
	efi_device* efidev = efi_device_find(controller);
	if (!efidev)
		return EFI_DEVICE_ERROR;
	efi_tpl_state tpl;
	efi_tpl_enter(&tpl);
	efidev->driver->stop(efidev);
	list_del(&efidev->dev.siblings);
	free(efidev);
	efi_tpl_leave(&tpl);
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_driver_get_name(efi_component_name2_protocol*, const char*, const char16_t** name) {
	*name = efi_driver_name;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_driver_child_name(efi_component_name2_protocol*, efi_handle, efi_handle child,
					const char* language, const char16_t** name) {
	if (!child)
		return EFI_UNSUPPORTED;
	// Our published children carry their own Component Name 2.
	void* interface = nullptr;
	efi_status status = efi_systab->boot_services->open_protocol(
		child, &EFI_COMPONENT_NAME2_PROTOCOL_GUID, &interface, nullptr, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_failed(status))
		return EFI_UNSUPPORTED;
	auto* child_name = static_cast<efi_component_name2_protocol*>(interface);
	return child_name->get_controller_name(child_name, child, nullptr, language, name);
}

int efi_driver_take_handle(efi_handle device) {
	if (efi_binding_supported(&efi_binding, device, nullptr) != EFI_SUCCESS)
		return 0;
	efi_boot_services* bs = efi_systab->boot_services;
	efi_driver_disconnecting = 1;
	bs->disconnect_controller(device, nullptr, nullptr);
	efi_driver_disconnecting = 0;
	efi_handle drivers[2] = { efi_image_handle, nullptr };
	efi_status status = bs->connect_controller(device, drivers, nullptr, 1);
	if (!efi_failed(status))
		return 0;
	// Some firmware will not connect a driver it did not load itself.
	status = efi_binding_start(&efi_binding, device, nullptr);
	if (efi_failed(status))
		return efi_error_number(status, nimb_file_number | (1u << 8));
	return 0;
}

namespace {

// Calls fn on every handle the firmware knows, in its order.
int for_each_handle(void (*fn)(efi_handle handle)) {
	if (efi_shutdown_in_progress)
		return 0;
	efi_boot_services* bs = efi_systab->boot_services;
	efi_handle* handles = nullptr;
	uint64_t count = 0;
	efi_status status = bs->locate_handle_buffer(ALL_HANDLES, nullptr, nullptr, &count, &handles);
	if (efi_failed(status))
		return EFIRC(status);
	for (uint64_t i = 0; i < count; i++)
		fn(handles[i]);
	bs->free_pool(handles);
	return 0;
}

} // namespace

int efi_driver_take_all() {
	return for_each_handle([](efi_handle handle) { efi_driver_take_handle(handle); });
}

int efi_driver_release_all() {
	return for_each_handle([](efi_handle handle) {
		efi_driver_disconnecting = 1;
		efi_systab->boot_services->disconnect_controller(handle, efi_image_handle, nullptr);
		efi_driver_disconnecting = 0;
	});
}

int efi_drivers_reconnect() {
	return for_each_handle(
		[](efi_handle handle) { efi_systab->boot_services->connect_controller(handle, nullptr, nullptr, 1); });
}

namespace {

int efi_root_probe(root_device*) {
	efi_driver_veto_run();
	return efi_driver_take_all();
}

// Once an operating system loader has called ExitBootServices the firmware
// can no longer be asked to disconnect us, yet every adapter we drive would
// go on writing received frames into memory that now belongs to the
// operating system.  Each bound record is stopped here directly; the stop
// routines leave out their firmware calls while the flag is set.
void stop_all_bound() {
	list_for_each_entry_safe(efidev, tmp, &efi_devices, efi_device, dev.siblings) {
		efidev->driver->stop(efidev);
		list_del(&efidev->dev.siblings);
		free(efidev);
	}
}

void efi_root_remove(root_device*) {
	if (efi_shutdown_in_progress)
		stop_all_bound();
	else
		efi_driver_release_all();
}

constinit const root_driver efi_root_driver = { efi_root_probe, efi_root_remove };

constinit root_device efi_root_device = {
	{ "EFI", nullptr, {}, LIST_HEAD_INIT(efi_root_device.dev.siblings), LIST_HEAD_INIT(efi_root_device.dev.children),
	  nullptr },
	&efi_root_driver, nullptr
};

} // namespace

EFI_TABLE_ENTRY(root_devices, ROOT_KEY_EFI) root_device_entry efi_root_device_entry = { &efi_root_device };

// What the root device's probe and remove do, for the host tests, which
// leave the table entry out.
root_device* efi_root_device_for_tests() { return &efi_root_device; }

} // namespace nimb

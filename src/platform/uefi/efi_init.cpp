// Binding to the firmware: the records of our image, the located
// protocols and tables, the task-priority discipline, the exit-boot-services
// notification and the image's Unload handler.
#include "core/init.h"
#include "core/string.h"
#include "platform/uefi/efi.h"
#include "platform/uefi/efi_autoexec.h"
#include "platform/uefi/efi_driver.h"
#include "platform/uefi/efi_path.h"
#include "core/retry.h"
#include "platform/uefi/efi_snp.h"
#include "platform/uefi/efi_watchdog.h"

namespace nimb {

FILE_NUMBER(FILENO_efi_init);

TABLE_DEFINE(efi_protocol_requests);
TABLE_DEFINE(efi_config_table_requests);

constinit efi_handle efi_image_handle;
constinit efi_system_table* efi_systab;
constinit efi_loaded_image_protocol* efi_loaded_image;
constinit efi_device_path_protocol* efi_loaded_image_path;
constinit int efi_shutdown_in_progress;
constinit efi_tpl efi_external_tpl = TPL_APPLICATION;
constinit efi_tpl efi_internal_tpl = TPL_CALLBACK;

namespace {

constinit efi_event exit_boot_services_event;
// The Exit service as found at initialisation, for the stack guard.
constinit efi_status(EFIAPI* saved_exit)(efi_handle, efi_status, uint64_t, char16_t*);

} // namespace

void efi_tpl_enter(efi_tpl_state* state) {
	state->old_external = efi_external_tpl;
	if (efi_shutdown_in_progress) {
		state->tpl = efi_internal_tpl;
		return;
	}
	efi_boot_services* bs = efi_systab->boot_services;
	// RaiseTPL must never lower the level: a caller already above our
	// internal level keeps its own.
	efi_tpl previous = bs->raise_tpl(TPL_HIGH_LEVEL);
	bs->restore_tpl(previous > efi_internal_tpl ? previous : efi_internal_tpl);
	state->tpl = previous;
	efi_external_tpl = previous;
}

void efi_tpl_leave(efi_tpl_state* state) {
	efi_external_tpl = state->old_external;
	if (efi_shutdown_in_progress)
		return;
	efi_systab->boot_services->restore_tpl(state->tpl);
}

void efi_tpl_lower_to_external() {
	if (efi_shutdown_in_progress || efi_external_tpl >= efi_internal_tpl)
		return;
	efi_systab->boot_services->restore_tpl(efi_external_tpl);
}

void efi_tpl_raise_to_internal() {
	if (efi_shutdown_in_progress || efi_external_tpl >= efi_internal_tpl)
		return;
	efi_systab->boot_services->raise_tpl(efi_internal_tpl);
}

void EFIAPI efi_exit_boot_services_notify(efi_event, void*) {
	// We run as the firmware's notify at its level; nothing below may
	// allocate, use timers or, once the steps are done, call the firmware.
	efi_internal_tpl = TPL_NOTIFY;
	efi_shutdown_in_progress = 1;
	startup_steps_shutdown(SHUTDOWN_BOOT);
}

efi_status efi_platform_init(efi_handle image, efi_system_table* systab) {
	efi_image_handle = image;
	efi_systab = systab;
	if (!systab || !systab->con_out || !systab->boot_services || !systab->runtime_services)
		return EFI_NOT_AVAILABLE_YET;
	efi_boot_services* bs = systab->boot_services;
	saved_exit = bs->exit;

	for_each_table_entry(request, efi_protocol_requests) {
		efi_status status = bs->locate_protocol(&request->guid, nullptr, request->slot);
		if (efi_failed(status)) {
			*request->slot = nullptr;
			if (request->required)
				return status;
		}
	}
	for_each_table_entry(request, efi_config_table_requests) {
		*request->slot = nullptr;
		for (uint64_t i = 0; i < systab->number_of_table_entries; i++) {
			const efi_configuration_table* table = &systab->configuration_table[i];
			if (memcmp(&table->vendor_guid, &request->guid, sizeof(efi_guid)) == 0) {
				*request->slot = table->vendor_table;
				break;
			}
		}
		if (!*request->slot && request->required)
			return EFI_NOT_AVAILABLE_YET;
	}

	void* interface = nullptr;
	efi_status status = bs->open_protocol(image, &EFI_LOADED_IMAGE_PROTOCOL_GUID, &interface, image, nullptr,
					      EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_failed(status))
		return status;
	efi_loaded_image = static_cast<efi_loaded_image_protocol*>(interface);

	interface = nullptr;
	status = bs->open_protocol(efi_loaded_image->device_handle, &EFI_DEVICE_PATH_PROTOCOL_GUID, &interface,
				   image, nullptr, EFI_OPEN_PROTOCOL_GET_PROTOCOL);
	if (efi_failed(status))
		return status;
	const efi_device_path_protocol* path = static_cast<efi_device_path_protocol*>(interface);

	size_t length = efi_devpath_size(path) + sizeof(efi_device_path_protocol);
	void* copy = nullptr;
	status = bs->allocate_pool(EFI_BOOT_SERVICES_DATA, length, &copy);
	if (efi_failed(status))
		return status;
	memcpy(copy, path, length - sizeof(efi_device_path_protocol));
	efi_devpath_end(reinterpret_cast<efi_device_path_protocol*>(static_cast<uint8_t*>(copy) + length -
								   sizeof(efi_device_path_protocol)));
	efi_loaded_image_path = static_cast<efi_device_path_protocol*>(copy);

	status = bs->create_event(EVT_SIGNAL_EXIT_BOOT_SERVICES, TPL_NOTIFY, efi_exit_boot_services_notify, nullptr,
				  &exit_boot_services_event);
	if (efi_failed(status)) {
		bs->free_pool(efi_loaded_image_path);
		efi_loaded_image_path = nullptr;
		return status;
	}

	int rc = efi_binding_install();
	if (rc != 0) {
		bs->close_event(exit_boot_services_event);
		exit_boot_services_event = nullptr;
		bs->free_pool(efi_loaded_image_path);
		efi_loaded_image_path = nullptr;
		return efi_status_of(rc);
	}

	efi_loaded_image->unload = efi_image_unload;
	return EFI_SUCCESS;
}

efi_status EFIAPI efi_image_unload(efi_handle) {
	efi_tpl_state tpl;
	efi_tpl_enter(&tpl);
	// Nothing when the main routine has already shut the steps down.
	startup_steps_shutdown(SHUTDOWN_NORMAL);
	efi_driver_release_all();
	efi_binding_uninstall();
	if (!efi_shutdown_in_progress) {
		efi_boot_services* bs = efi_systab->boot_services;
		if (exit_boot_services_event)
			bs->close_event(exit_boot_services_event);
		if (efi_loaded_image_path)
			bs->free_pool(efi_loaded_image_path);
	}
	exit_boot_services_event = nullptr;
	efi_loaded_image_path = nullptr;
	efi_tpl_leave(&tpl);
	return EFI_SUCCESS;
}

efi_status efi_image_run(efi_handle image, efi_system_table* systab, int (*main_routine)()) {
	efi_status status = efi_platform_init(image, systab);
	if (efi_failed(status))
		return status;

	efi_snp_claim(+1);
	retry_timer_start_fixed(&efi_watchdog_timer, 0);
	status = efi_status_of(main_routine());
	retry_timer_stop(&efi_watchdog_timer);
	efi_snp_claim(-1);

	// Our own handler after a successful initialisation, unless someone
	// replaced it.
	if (efi_loaded_image->unload)
		efi_loaded_image->unload(image);
	efi_drivers_reconnect();
	return status;
}

uint64_t efi_stack_guard_value(uint64_t image, uint64_t stack_pointer, uint64_t timestamp) {
	constexpr uint64_t build_constant = 0x4e696d62c0ffee5aull;
	auto rotl16 = [](uint64_t v) { return v << 16 | v >> 48; };
	uint64_t guard = rotl16(image) ^ stack_pointer;
	guard = rotl16(guard) ^ timestamp;
	guard = rotl16(guard) ^ build_constant;
	// A zero low byte stops string overruns at the guard.
	return guard << 8;
}

void efi_stack_guard_failed() {
	if (saved_exit && !efi_shutdown_in_progress)
		saved_exit(efi_image_handle, EFI_COMPROMISED_DATA, 0, nullptr);
	// No way back to the firmware: stop here rather than run on a broken
	// stack.
	for (;;)
		__asm__ volatile("cli; hlt");
}

void efi_boot_device_init() {
	// Only boot-device records are kept; each routine reports its own
	// failures and none stops the start-up.
	if (!efi_loaded_image)
		return;
	efi_handle device = efi_loaded_image->device_handle;
	efi_autoboot_restrict(device);
	efi_cached_dhcp_record(device);
	efi_autoexec_load(device);
}

EFI_TABLE_ENTRY(init_steps, INIT_KEY_BOOT_DEVICE) init_step efi_boot_device_step = { efi_boot_device_init };

} // namespace nimb

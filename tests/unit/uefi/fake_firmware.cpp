#include "fake_firmware.h"

#include <cstdlib>
#include <cstring>

#include "platform/uefi/efi_console.h"
#include "platform/uefi/efi_entropy.h"
#include "platform/uefi/efi_smbios.h"
#include "platform/uefi/efi_timer.h"

using namespace nimb;

namespace fake {

firmware* current;

namespace {

std::string hex(uint64_t v) {
	char text[32];
	std::snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(v));
	return text;
}

std::string guid_name(const efi_guid* g) {
	struct known {
		const efi_guid* guid;
		const char* name;
	};
	static const known names[] = {
		{ &EFI_LOADED_IMAGE_PROTOCOL_GUID, "LoadedImage" },
		{ &EFI_DEVICE_PATH_PROTOCOL_GUID, "DevicePath" },
		{ &EFI_SIMPLE_TEXT_INPUT_EX_PROTOCOL_GUID, "TextInEx" },
		{ &EFI_CONSOLE_CONTROL_PROTOCOL_GUID, "ConsoleControl" },
		{ &EFI_RNG_PROTOCOL_GUID, "Rng" },
	};
	if (!g)
		return "null";
	for (const known& k : names) {
		if (std::memcmp(k.guid, g, sizeof(*g)) == 0)
			return k.name;
	}
	return hex(g->data1);
}

#define FAIL_OR(name, args)                              \
	efi_status status_ = EFI_SUCCESS;                \
	if (current->enter(name, args, &status_)) \
	return status_

efi_tpl EFIAPI raise_tpl(efi_tpl level) {
	current->log.push_back("RaiseTPL " + std::to_string(level));
	if (current->boot_services_exited)
		current->calls_after_exit.push_back("RaiseTPL");
	if (level < current->tpl)
		current->tpl_violations.push_back("RaiseTPL " + std::to_string(level) + " from " + std::to_string(current->tpl));
	efi_tpl old = current->tpl;
	current->tpl = level;
	return old;
}

void EFIAPI restore_tpl(efi_tpl level) {
	current->log.push_back("RestoreTPL " + std::to_string(level));
	if (current->boot_services_exited)
		current->calls_after_exit.push_back("RestoreTPL");
	if (level > current->tpl)
		current->tpl_violations.push_back("RestoreTPL " + std::to_string(level) + " from " + std::to_string(current->tpl));
	current->tpl = level;
	current->dispatch();
}

efi_status EFIAPI allocate_pages(efi_allocate_type type, efi_memory_type memory_type, uint64_t count,
				 efi_physical_address* address) {
	FAIL_OR("AllocatePages", std::to_string(count));
	if (type != ALLOCATE_ANY_PAGES || memory_type != EFI_BOOT_SERVICES_DATA)
		return EFI_INVALID_PARAMETER;
	void* block = std::aligned_alloc(4096, count * 4096);
	std::memset(block, 0xa5, count * 4096);
	*address = reinterpret_cast<uintptr_t>(block);
	current->pages[*address] = count;
	return EFI_SUCCESS;
}

efi_status EFIAPI free_pages(efi_physical_address address, uint64_t count) {
	FAIL_OR("FreePages", std::to_string(count));
	auto it = current->pages.find(address);
	if (it == current->pages.end() || it->second != count)
		return EFI_NOT_FOUND;
	current->pages.erase(it);
	std::free(reinterpret_cast<void*>(address));
	return EFI_SUCCESS;
}

efi_status EFIAPI allocate_pool(efi_memory_type, uint64_t size, void** buffer) {
	FAIL_OR("AllocatePool", std::to_string(size));
	*buffer = std::malloc(size);
	current->pool[*buffer] = size;
	return EFI_SUCCESS;
}

efi_status EFIAPI free_pool(void* buffer) {
	FAIL_OR("FreePool", "");
	if (!current->pool.erase(buffer))
		return EFI_INVALID_PARAMETER;
	std::free(buffer);
	return EFI_SUCCESS;
}

efi_status EFIAPI create_event(uint32_t type, efi_tpl level, efi_event_notify notify, void* context, efi_event* out) {
	FAIL_OR("CreateEvent", hex(type) + " " + std::to_string(level));
	auto e = std::make_unique<event>();
	e->type = type;
	e->tpl = level;
	e->notify = notify;
	e->context = context;
	*out = e.get();
	current->events.push_back(std::move(e));
	return EFI_SUCCESS;
}

efi_status EFIAPI set_timer(efi_event handle, efi_timer_delay type, uint64_t trigger) {
	FAIL_OR("SetTimer", std::to_string(type) + " " + std::to_string(trigger));
	auto* e = static_cast<event*>(handle);
	e->timer_type = type;
	e->trigger = trigger;
	return EFI_SUCCESS;
}

efi_status EFIAPI wait_for_event(uint64_t count, efi_event* handles, uint64_t* index) {
	FAIL_OR("WaitForEvent", std::to_string(count));
	if (current->tpl != TPL_APPLICATION)
		return EFI_UNSUPPORTED;
	// A relative timer has always run out by the time we look.
	*index = 0;
	static_cast<event*>(handles[0])->signalled = false;
	return EFI_SUCCESS;
}

efi_status EFIAPI close_event(efi_event handle) {
	FAIL_OR("CloseEvent", "");
	static_cast<event*>(handle)->closed = true;
	return EFI_SUCCESS;
}

efi_status EFIAPI check_event(efi_event handle) {
	FAIL_OR("CheckEvent", "");
	auto* e = static_cast<event*>(handle);
	if (e == static_cast<void*>(&current->keys))
		return current->keys.empty() ? EFI_NOT_READY : EFI_SUCCESS;
	bool was = e->signalled;
	e->signalled = false;
	return was ? EFI_SUCCESS : EFI_NOT_READY;
}

efi_status EFIAPI locate_device_path(const efi_guid* protocol, efi_device_path_protocol** path, efi_handle* device) {
	FAIL_OR("LocateDevicePath", guid_name(protocol));
	*device = &current->device;
	*path = reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(*path) + 6);
	return EFI_SUCCESS;
}

efi_status EFIAPI fw_exit(efi_handle, efi_status status, uint64_t, char16_t*) {
	FAIL_OR("Exit", hex(status));
	return EFI_SUCCESS;
}

efi_status EFIAPI stall(uint64_t microseconds) {
	FAIL_OR("Stall", std::to_string(microseconds));
	return EFI_SUCCESS;
}

efi_status EFIAPI set_watchdog_timer(uint64_t timeout, uint64_t code, uint64_t size, const char16_t* data) {
	std::string text;
	for (size_t i = 0; data && i < size / 2 && data[i]; i++)
		text += static_cast<char>(data[i]);
	FAIL_OR("SetWatchdogTimer", std::to_string(timeout) + " " + hex(code) + " " + std::to_string(size) + " " +
					    (data ? text : "null"));
	return EFI_SUCCESS;
}

efi_status EFIAPI connect_controller(efi_handle, efi_handle*, efi_device_path_protocol*, efi_boolean recursive) {
	FAIL_OR("ConnectController", std::to_string(recursive));
	return EFI_SUCCESS;
}

efi_status EFIAPI open_protocol(efi_handle handle, const efi_guid* protocol, void** interface, efi_handle agent,
				efi_handle controller, uint32_t attributes) {
	FAIL_OR("OpenProtocol", guid_name(protocol) + " " + hex(attributes));
	if (agent != &current->image)
		return EFI_INVALID_PARAMETER;
	std::string name = guid_name(protocol);
	if (name == "LoadedImage" && handle == &current->image)
		*interface = &current->loaded_image;
	else if (name == "DevicePath" && handle == &current->device)
		*interface = current->device_path;
	else if (name == "TextInEx" && handle == &current->console_in_handle && current->offer_input_ex)
		*interface = &current->con_in_ex;
	else
		return EFI_UNSUPPORTED;
	(void)controller;
	return EFI_SUCCESS;
}

efi_status EFIAPI close_protocol(efi_handle, const efi_guid* protocol, efi_handle, efi_handle) {
	FAIL_OR("CloseProtocol", guid_name(protocol));
	return EFI_SUCCESS;
}

efi_status EFIAPI locate_handle_buffer(efi_locate_search_type type, const efi_guid*, void*, uint64_t* count,
				       efi_handle** buffer) {
	FAIL_OR("LocateHandleBuffer", std::to_string(type));
	void* list = nullptr;
	allocate_pool(EFI_BOOT_SERVICES_DATA, 2 * sizeof(efi_handle), &list);
	current->log.pop_back();
	auto* handles = static_cast<efi_handle*>(list);
	handles[0] = &current->image;
	handles[1] = &current->device;
	*buffer = handles;
	*count = 2;
	return EFI_SUCCESS;
}

efi_status EFIAPI locate_protocol(const efi_guid* protocol, void*, void** interface) {
	FAIL_OR("LocateProtocol", guid_name(protocol));
	*interface = nullptr;
	return EFI_NOT_FOUND;
}

efi_status EFIAPI get_time(efi_time* time, efi_time_capabilities*) {
	FAIL_OR("GetTime", "");
	*time = current->time;
	return current->time_status;
}

void EFIAPI reset_system(efi_reset_type type, efi_status status, uint64_t size, const void*) {
	efi_status ignored;
	current->enter("ResetSystem", std::to_string(type) + " " + hex(status) + " " + std::to_string(size), &ignored);
}

efi_status EFIAPI output_string(efi_simple_text_output_protocol*, const char16_t* text) {
	std::u16string s(text);
	std::string narrow;
	for (char16_t c : s)
		narrow += c < 0x80 ? static_cast<char>(c) : '?';
	FAIL_OR("OutputString", narrow);
	current->output += s;
	return EFI_SUCCESS;
}

efi_status EFIAPI set_attribute(efi_simple_text_output_protocol*, uint64_t attribute) {
	FAIL_OR("SetAttribute", hex(attribute));
	return EFI_SUCCESS;
}

efi_status EFIAPI clear_screen(efi_simple_text_output_protocol*) {
	FAIL_OR("ClearScreen", "");
	return EFI_SUCCESS;
}

efi_status EFIAPI set_cursor_position(efi_simple_text_output_protocol*, uint64_t column, uint64_t row) {
	FAIL_OR("SetCursorPosition", std::to_string(column) + " " + std::to_string(row));
	return EFI_SUCCESS;
}

efi_status EFIAPI enable_cursor(efi_simple_text_output_protocol*, efi_boolean visible) {
	FAIL_OR("EnableCursor", std::to_string(visible));
	return EFI_SUCCESS;
}

efi_status next_key(efi_key_data* key) {
	if (current->keys.empty())
		return EFI_NOT_READY;
	*key = current->keys.front();
	current->keys.pop_front();
	return EFI_SUCCESS;
}

efi_status EFIAPI read_key_stroke(efi_simple_text_input_protocol*, efi_input_key* key) {
	FAIL_OR("ReadKeyStroke", "");
	efi_key_data data{};
	efi_status status = next_key(&data);
	*key = data.key;
	return status;
}

efi_status EFIAPI read_key_stroke_ex(efi_simple_text_input_ex_protocol*, efi_key_data* key) {
	FAIL_OR("ReadKeyStrokeEx", "");
	return next_key(key);
}

} // namespace

firmware::firmware() {
	bs.raise_tpl = raise_tpl;
	bs.restore_tpl = restore_tpl;
	bs.allocate_pages = allocate_pages;
	bs.free_pages = free_pages;
	bs.allocate_pool = allocate_pool;
	bs.free_pool = free_pool;
	bs.create_event = create_event;
	bs.set_timer = set_timer;
	bs.wait_for_event = wait_for_event;
	bs.close_event = close_event;
	bs.check_event = check_event;
	bs.locate_device_path = locate_device_path;
	bs.exit = fw_exit;
	bs.stall = stall;
	bs.set_watchdog_timer = set_watchdog_timer;
	bs.connect_controller = connect_controller;
	bs.open_protocol = open_protocol;
	bs.close_protocol = close_protocol;
	bs.locate_handle_buffer = locate_handle_buffer;
	bs.locate_protocol = locate_protocol;
	rs.get_time = get_time;
	rs.reset_system = reset_system;
	con_out.output_string = output_string;
	con_out.set_attribute = set_attribute;
	con_out.clear_screen = clear_screen;
	con_out.set_cursor_position = set_cursor_position;
	con_out.enable_cursor = enable_cursor;
	con_out.mode = &con_out_mode;
	con_in.read_key_stroke = read_key_stroke;
	con_in.wait_for_key = &keys;
	con_in_ex.read_key_stroke_ex = read_key_stroke_ex;
	con_in_ex.wait_for_key_ex = &keys;
	loaded_image.device_handle = &device;
	systab.con_out = &con_out;
	systab.con_in = &con_in;
	systab.console_in_handle = &console_in_handle;
	systab.boot_services = &bs;
	systab.runtime_services = &rs;
}

firmware::~firmware() {
	for (auto& [address, count] : pages)
		std::free(reinterpret_cast<void*>(address));
	for (auto& [block, size] : pool)
		std::free(block);
	if (current == this)
		current = nullptr;
}

void firmware::install() {
	current = this;
	systab.number_of_table_entries = config_tables.size();
	systab.configuration_table = config_tables.data();
	nimb::efi_systab = &systab;
	nimb::efi_image_handle = &image;
}

bool firmware::enter(const std::string& name, const std::string& args, efi_status* status) {
	log.push_back(args.empty() ? name : name + " " + args);
	if (boot_services_exited)
		calls_after_exit.push_back(name);
	int n = ++counts[name];
	for (const std::string& key : { name + "#" + std::to_string(n), name }) {
		auto it = failures.find(key);
		if (it != failures.end()) {
			*status = it->second;
			return true;
		}
	}
	return false;
}

void firmware::dispatch() {
	for (auto& e : events) {
		if (e->signalled && !e->closed && e->notify && e->tpl > tpl) {
			e->signalled = false;
			efi_tpl saved = tpl;
			tpl = e->tpl;
			e->notified_at = tpl;
			e->notify(e.get(), e->context);
			tpl = saved;
		}
	}
}

void firmware::fire(event* e) {
	e->signalled = true;
	dispatch();
}

event* firmware::find_event(uint32_t type) {
	for (auto& e : events) {
		if (e->type == type && !e->closed)
			return e.get();
	}
	return nullptr;
}

void firmware::exit_boot_services() {
	log.push_back("ExitBootServices");
	efi_tpl saved = tpl;
	tpl = TPL_NOTIFY;
	for (auto& e : events) {
		if (e->type == EVT_SIGNAL_EXIT_BOOT_SERVICES && !e->closed) {
			e->notified_at = tpl;
			e->notify(e.get(), e->context);
		}
	}
	tpl = saved;
	boot_services_exited = true;
}

size_t firmware::count(const std::string& prefix) const {
	size_t n = 0;
	for (const std::string& entry : log)
		n += entry.compare(0, prefix.size(), prefix) == 0;
	return n;
}

std::string firmware::calls() const {
	std::string all;
	for (const std::string& entry : log)
		all += entry + "\n";
	return all;
}

void reset_platform_state() {
	efi_systab = nullptr;
	efi_image_handle = nullptr;
	efi_loaded_image = nullptr;
	efi_loaded_image_path = nullptr;
	efi_shutdown_in_progress = 0;
	efi_external_tpl = TPL_APPLICATION;
	efi_internal_tpl = TPL_CALLBACK;
	efi_tick_count = 0;
	efi_rng_interface = nullptr;
	std::memset(efi_rng_previous, 0, sizeof(efi_rng_previous));
	efi_smbios_entry = nullptr;
	efi_smbios3_entry = nullptr;
	efi_console_control_interface = nullptr;
	efi_console_reset_state();
}

} // namespace fake

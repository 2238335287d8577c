/*
 * Imitates UEFI boot services, runtime services and the text console in ordinary process memory,
 * so that code written against an EFI system table runs in a host test. The service functions take
 * no object, so install() has to make a firmware current before they are called. Apart from the
 * TPL calls and the fake drivers' entry points, each service passes through enter(), which logs it
 * and may return a planted failure, before it changes anything. Protocol services work on handle
 * records, whose lists of openings decide who may open, connect, stop or uninstall.
 */
#include "fake_firmware.h"

#include <cstdlib>
#include <algorithm>
#include <cstring>

#include "platform/uefi/efi_console.h"
#include "platform/uefi/efi_entropy.h"
#include "platform/uefi/efi_smbios.h"
#include "platform/uefi/efi_timer.h"

using namespace nimb;

namespace fake {

// Not owned. install() sets it and the destructor clears it if it still points to that object. The
// services use it without a null check.
firmware* current;

namespace {

// The # flag adds 0x except for zero, so 16 is logged as "0x10" and 0 as plain "0".
std::string hex(uint64_t v) {
	char text[32];
	std::snprintf(text, sizeof(text), "%#llx", static_cast<unsigned long long>(v));
	return text;
}

// These names are more than log text: open_protocol compares against some of them, so a changed
// spelling has to be changed there too.
std::string builtin_guid_name(const efi_guid* g) {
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
		{ &EFI_DRIVER_BINDING_PROTOCOL_GUID, "DriverBinding" },
		{ &EFI_COMPONENT_NAME_PROTOCOL_GUID, "ComponentName" },
		{ &EFI_COMPONENT_NAME2_PROTOCOL_GUID, "ComponentName2" },
	};
	if (!g)
		return "null";
	for (const known& k : names) {
		if (std::memcmp(k.guid, g, sizeof(*g)) == 0)
			return k.name;
	}
	// An unlisted GUID is logged by its first field alone, so two that share it look the same in
	// the log.
	return hex(g->data1);
}

std::string guid_name(const efi_guid* g) { return current->guid_name(g); }

bool same_guid(const efi_guid& a, const efi_guid& b) { return std::memcmp(&a, &b, sizeof(a)) == 0; }

// Declares status_ in the caller's scope, so it fits once in a function, and that function has to
// return efi_status. It stands ahead of the side effects so that a planted failure leaves the
// fake's state as it was, apart from the log and counts.
#define FAIL_OR(name, args)                              \
	efi_status status_ = EFI_SUCCESS;                \
	if (current->enter(name, args, &status_)) \
	return status_

// TPL calls do not go through enter(), so they have no count and cannot be made to fail. A raise
// to a lower level is noted in tpl_violations and still carried out.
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
	// Lowering the level may release notifications that were held back, so pending events run
	// here, after the new level is in place.
	current->dispatch();
}

efi_status EFIAPI allocate_pages(efi_allocate_type type, efi_memory_type memory_type, uint64_t count,
				 efi_physical_address* address) {
	FAIL_OR("AllocatePages", std::to_string(count));
	// Any other kind of request is refused, so a caller that changes its allocation type fails
	// here.
	if (type != ALLOCATE_ANY_PAGES || memory_type != EFI_BOOT_SERVICES_DATA)
		return EFI_INVALID_PARAMETER;
	void* block = std::aligned_alloc(4096, count * 4096);
	// The fill is not zero, so code that expects cleared pages reads 0xa5 bytes instead.
	std::memset(block, 0xa5, count * 4096);
	*address = reinterpret_cast<uintptr_t>(block);
	// The count is kept because free_pages accepts the exact number of pages that was allocated
	// and no part of it.
	current->pages[*address] = count;
	return EFI_SUCCESS;
}

efi_status EFIAPI free_pages(efi_physical_address address, uint64_t count) {
	FAIL_OR("FreePages", std::to_string(count));
	auto it = current->pages.find(address);
	if (it == current->pages.end() || it->second != count)
		return EFI_NOT_FOUND;
	// Dropped from the map before freeing, because the destructor frees whatever is still listed.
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
	// erase returns 0 for an address that is not in the map, so a second free or a foreign pointer
	// is reported and does not reach std::free.
	if (!current->pool.erase(buffer))
		return EFI_INVALID_PARAMETER;
	std::free(buffer);
	return EFI_SUCCESS;
}

// The handle given out is a plain pointer to an event that the firmware owns. Events stay in the
// list until the firmware is destroyed, so a test can still look at one after it was closed.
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

// A wait event's notify runs when someone waits on it, not here.
efi_status EFIAPI signal_event(efi_event handle) {
	FAIL_OR("SignalEvent", "");
	// The flag stays set until check_event, wait_for_event or dispatch() clears it.
	static_cast<event*>(handle)->signalled = true;
	return EFI_SUCCESS;
}

// Just records the request for the test to inspect; no clock runs here, so the timer does not
// signal the event by itself.
efi_status EFIAPI set_timer(efi_event handle, efi_timer_delay type, uint64_t trigger) {
	FAIL_OR("SetTimer", std::to_string(type) + " " + std::to_string(trigger));
	auto* e = static_cast<event*>(handle);
	e->timer_type = type;
	e->trigger = trigger;
	return EFI_SUCCESS;
}

efi_status EFIAPI wait_for_event(uint64_t count, efi_event* handles, uint64_t* index) {
	FAIL_OR("WaitForEvent", std::to_string(count));
	// UEFI allows waiting at application level only, so a caller that forgot to lower its TPL gets
	// an error.
	if (current->tpl != TPL_APPLICATION)
		return EFI_UNSUPPORTED;
	// A relative timer has always run out by the time we look.
	*index = 0;
	// Whatever the count, the first handle is the one that is reported and cleared.
	static_cast<event*>(handles[0])->signalled = false;
	return EFI_SUCCESS;
}

efi_status EFIAPI close_event(efi_event handle) {
	FAIL_OR("CloseEvent", "");
	// Marked and not freed; dispatch(), find_event() and exit_boot_services() skip closed events.
	static_cast<event*>(handle)->closed = true;
	return EFI_SUCCESS;
}

efi_status EFIAPI check_event(efi_event handle) {
	FAIL_OR("CheckEvent", "");
	auto* e = static_cast<event*>(handle);
	// The console's key event is the address of the key queue and not an event object, so it has
	// to be recognised before any field is read. Checking does not take a key from the queue.
	if (e == static_cast<void*>(&current->keys))
		return current->keys.empty() ? EFI_NOT_READY : EFI_SUCCESS;
	// A check consumes the signal: the first one after a signal succeeds and the next returns
	// EFI_NOT_READY.
	bool was = e->signalled;
	e->signalled = false;
	return was ? EFI_SUCCESS : EFI_NOT_READY;
}

// Answers with the one built-in device whatever protocol is asked for, and moves the caller's path
// pointer forward by 6 bytes.
efi_status EFIAPI locate_device_path(const efi_guid* protocol, efi_device_path_protocol** path, efi_handle* device) {
	FAIL_OR("LocateDevicePath", guid_name(protocol));
	*device = &current->device;
	*path = reinterpret_cast<efi_device_path_protocol*>(reinterpret_cast<uint8_t*>(*path) + 6);
	return EFI_SUCCESS;
}

// Returns to the caller, where real firmware would end the image; the status can be read from the
// log.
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
	// size is in bytes and a character takes two, so a size of 10 reads at most 5 characters,
	// fewer if a null comes first. The text is built ahead of the macro because the log entry
	// needs it.
	for (size_t i = 0; data && i < size / 2 && data[i]; i++)
		text += static_cast<char>(data[i]);
	FAIL_OR("SetWatchdogTimer", std::to_string(timeout) + " " + hex(code) + " " + std::to_string(size) + " " +
					    (data ? text : "null"));
	return EFI_SUCCESS;
}

efi_status EFIAPI connect_controller(efi_handle controller, efi_handle* driver_images, efi_device_path_protocol* path,
				     efi_boolean recursive) {
	FAIL_OR("ConnectController", std::to_string(recursive));
	if (!current->find(controller))
		return EFI_INVALID_PARAMETER;
	// The drivers asked for, else every driver binding, in handle order.
	std::vector<efi_handle> candidates;
	// The caller's list ends with a null handle. Candidates are gathered into a vector first, so a
	// start() that adds handles does not disturb the loop below.
	if (driver_images) {
		for (efi_handle* h = driver_images; *h; h++)
			candidates.push_back(*h);
	} else {
		for (auto& record : current->handles) {
			if (current->has(record->handle, EFI_DRIVER_BINDING_PROTOCOL_GUID))
				candidates.push_back(record->handle);
		}
	}
	bool started = false;
	for (efi_handle candidate : candidates) {
		// A handle the caller listed may have no driver binding, and an earlier start may have
		// removed one, so it is looked up again here.
		protocol_record* p = current->find(candidate, EFI_DRIVER_BINDING_PROTOCOL_GUID);
		if (!p)
			continue;
		auto* binding = static_cast<efi_driver_binding_protocol*>(p->interface);
		if (binding->supported(binding, controller, path) != EFI_SUCCESS)
			continue;
		if (binding->start(binding, controller, path) != EFI_SUCCESS)
			continue;
		// disconnect() uses these pairs to find drivers that were started here but hold no
		// protocol by driver.
		current->connected.emplace_back(candidate, controller);
		started = true;
	}
	return started ? EFI_SUCCESS : EFI_NOT_FOUND;
}

efi_status EFIAPI disconnect_controller(efi_handle controller, efi_handle driver_image, efi_handle child) {
	FAIL_OR("DisconnectController", std::string(driver_image ? "driver" : "all") + (child ? " child" : ""));
	// A null driver_image means every driver on the controller. The child appears in the log and
	// has no other effect.
	return current->disconnect(controller, driver_image);
}

efi_status EFIAPI unload_image(efi_handle image) {
	FAIL_OR("UnloadImage", "");
	for (auto& d : current->drivers) {
		if (d->handle != image)
			continue;
		// The test picks the outcome through unload_status. On success the handle goes with its
		// protocols, while the driver object stays in the list for inspection.
		if (d->unload_status == EFI_SUCCESS)
			current->remove_handle(image);
		return d->unload_status;
	}
	return EFI_UNSUPPORTED;
}

efi_status EFIAPI open_protocol(efi_handle handle, const efi_guid* protocol, void** interface, efi_handle agent,
				efi_handle controller, uint32_t attributes) {
	FAIL_OR("OpenProtocol", guid_name(protocol) + " " + hex(attributes));
	// Handles with a record follow the full rules in firmware::open(). The code below serves
	// handles without one, such as console_in_handle, which the constructor does not register.
	if (current->find(handle))
		return current->open(handle, protocol, interface, agent, controller, attributes);
	if (agent != &current->image)
		return EFI_INVALID_PARAMETER;
	// Matching goes by log name, and names given through name_guid() come first, so renaming one
	// of these GUIDs stops it from matching here.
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

efi_status EFIAPI close_protocol(efi_handle handle, const efi_guid* protocol, efi_handle agent, efi_handle controller) {
	FAIL_OR("CloseProtocol", guid_name(protocol));
	if (current->find(handle))
		return current->close(handle, protocol, agent, controller);
	// Openings on a handle without a record are not tracked, so there is nothing to remove.
	return EFI_SUCCESS;
}

// Pool memory that the caller frees, not logged as an allocation.
void* pool_copy(const void* data, size_t size) {
	void* block = nullptr;
	// Going through allocate_pool puts the block in the pool map, so the caller can release it
	// with FreePool. An empty list still gets one byte, and so a real block.
	allocate_pool(EFI_BOOT_SERVICES_DATA, size ? size : 1, &block);
	// Takes back the entry that allocate_pool has just added, so nothing may be logged in between.
	// The count goes back too, which keeps a planted "AllocatePool#2" tied to the second call made
	// by the code under test.
	current->log.pop_back();
	current->counts["AllocatePool"]--;
	if (size)
		std::memcpy(block, data, size);
	return block;
}

efi_status EFIAPI open_protocol_information(efi_handle handle, const efi_guid* protocol,
					    efi_open_protocol_information_entry** entries, uint64_t* count) {
	FAIL_OR("OpenProtocolInformation", guid_name(protocol));
	protocol_record* p = current->find(handle, *protocol);
	if (!p)
		return EFI_NOT_FOUND;
	// The caller gets a snapshot: openings made or closed later do not change it.
	std::vector<efi_open_protocol_information_entry> list;
	for (const open_info& o : p->opens)
		list.push_back({ o.agent, o.controller, o.attributes, o.count });
	*entries = static_cast<efi_open_protocol_information_entry*>(
		pool_copy(list.data(), list.size() * sizeof(list[0])));
	*count = list.size();
	return EFI_SUCCESS;
}

efi_status EFIAPI protocols_per_handle(efi_handle handle, efi_guid*** protocols, uint64_t* count) {
	FAIL_OR("ProtocolsPerHandle", "");
	handle_record* record = current->find(handle);
	if (!record)
		return EFI_INVALID_PARAMETER;
	// The array is a copy, but its pointers lead into the record's own protocol list, so they hold
	// only until a protocol is added to or removed from that handle.
	std::vector<efi_guid*> list;
	for (protocol_record& p : record->protocols)
		list.push_back(&p.guid);
	*protocols = static_cast<efi_guid**>(pool_copy(list.data(), list.size() * sizeof(list[0])));
	*count = list.size();
	return EFI_SUCCESS;
}

efi_status EFIAPI locate_handle_buffer(efi_locate_search_type type, const efi_guid* protocol, void*, uint64_t* count,
				       efi_handle** buffer) {
	FAIL_OR("LocateHandleBuffer", std::to_string(type) + (type == BY_PROTOCOL ? " " + guid_name(protocol) : ""));
	std::vector<efi_handle> list;
	for (auto& record : current->handles) {
		// A search type other than these two matches nothing and ends in EFI_NOT_FOUND. The
		// protocol is read for BY_PROTOCOL only.
		if (type == ALL_HANDLES || (type == BY_PROTOCOL && current->has(record->handle, *protocol)))
			list.push_back(record->handle);
	}
	if (list.empty())
		return EFI_NOT_FOUND;
	*buffer = static_cast<efi_handle*>(pool_copy(list.data(), list.size() * sizeof(list[0])));
	*count = list.size();
	return EFI_SUCCESS;
}

efi_status EFIAPI locate_protocol(const efi_guid* protocol, void*, void** interface) {
	FAIL_OR("LocateProtocol", guid_name(protocol));
	// With several providers, the earliest registered handle wins.
	for (auto& record : current->handles) {
		if (protocol_record* p = current->find(record->handle, *protocol)) {
			*interface = p->interface;
			return EFI_SUCCESS;
		}
	}
	*interface = nullptr;
	return EFI_NOT_FOUND;
}

// The (protocol, interface) pairs of an Install/UninstallMultiple call, up
// to the terminating null protocol.
std::vector<std::pair<const efi_guid*, void*>> protocol_pairs(__builtin_ms_va_list& ap) {
	std::vector<std::pair<const efi_guid*, void*>> pairs;
	// The GUID is read and tested first, so no interface is fetched after the closing null. The
	// list is passed by reference and uses the Microsoft convention to match EFIAPI.
	while (const efi_guid* guid = __builtin_va_arg(ap, const efi_guid*))
		pairs.emplace_back(guid, __builtin_va_arg(ap, void*));
	return pairs;
}

// Their protocol names, as the call log shows them.
std::string guid_names(const std::vector<std::pair<const efi_guid*, void*>>& pairs) {
	std::string names;
	for (auto& [guid, interface] : pairs)
		names += " " + guid_name(guid);
	return names;
}

efi_status EFIAPI install_multiple_protocol_interfaces(efi_handle* handle, ...) {
	__builtin_ms_va_list ap;
	__builtin_ms_va_start(ap, handle);
	std::vector<std::pair<const efi_guid*, void*>> pairs = protocol_pairs(ap);
	__builtin_ms_va_end(ap);
	std::string names = guid_names(pairs);
	// The arguments had to be read before this, since the log shows their names. guid_names puts a
	// space before each name and substr drops the first one.
	FAIL_OR("InstallMultipleProtocolInterfaces", names.substr(names.empty() ? 0 : 1));
	if (*handle && !current->find(*handle))
		return EFI_INVALID_PARAMETER;
	// All pairs are checked before any is added, so a refused call leaves the handle unchanged.
	for (auto& [guid, interface] : pairs) {
		if (*handle && current->has(*handle, *guid))
			return EFI_INVALID_PARAMETER;
	}
	// A null handle asks for a new one, made after the checks so that a refusal leaves none
	// behind.
	if (!*handle)
		*handle = current->add_handle("installed");
	for (auto& [guid, interface] : pairs)
		current->add_protocol(*handle, *guid, interface);
	return EFI_SUCCESS;
}

efi_status EFIAPI uninstall_multiple_protocol_interfaces(efi_handle handle, ...) {
	__builtin_ms_va_list ap;
	__builtin_ms_va_start(ap, handle);
	std::vector<std::pair<const efi_guid*, void*>> pairs = protocol_pairs(ap);
	__builtin_ms_va_end(ap);
	std::string names = guid_names(pairs);
	FAIL_OR("UninstallMultipleProtocolInterfaces", names.substr(names.empty() ? 0 : 1));
	handle_record* record = current->find(handle);
	if (!record)
		return EFI_INVALID_PARAMETER;
	// The first loop checks and the second removes, so one bad pair keeps all of them installed.
	// The interface pointer has to match as well as the GUID.
	for (auto& [guid, interface] : pairs) {
		protocol_record* p = current->find(handle, *guid);
		if (!p || p->interface != interface)
			return EFI_INVALID_PARAMETER;
		// A protocol a driver holds goes only once the driver let go.
		for (const open_info& o : p->opens) {
			if (o.attributes & (EFI_OPEN_PROTOCOL_BY_DRIVER | EFI_OPEN_PROTOCOL_EXCLUSIVE))
				return EFI_ACCESS_DENIED;
		}
	}
	for (auto& [guid, interface] : pairs) {
		auto& list = record->protocols;
		for (auto it = list.begin(); it != list.end(); ++it) {
			if (same_guid(it->guid, *guid)) {
				list.erase(it);
				// The erase has invalidated the iterator, so the loop has to end here.
				break;
			}
		}
	}
	// A handle exists as long as it has a protocol. Removing it destroys the record, which must
	// not be used after this.
	if (record->protocols.empty())
		current->remove_handle(handle);
	return EFI_SUCCESS;
}

// The fake drivers' binding: supported where the protocol it takes is
// present and not held by another driver.
driver* driver_of(const void* member) {
	// A callback receives a pointer to a member of its driver, so comparing addresses finds the
	// owner. A pointer from elsewhere ends the test in abort().
	for (auto& d : current->drivers) {
		if (member == &d->binding || member == &d->component_name)
			return d.get();
	}
	std::abort();
}

efi_status EFIAPI driver_supported(efi_driver_binding_protocol* binding, efi_handle controller,
				   efi_device_path_protocol*) {
	driver* d = driver_of(binding);
	void* interface = nullptr;
	// A trial opening, undone below. If this driver already holds the protocol, open() returns
	// EFI_ALREADY_STARTED and we leave before close(), which would otherwise drop the real
	// opening.
	efi_status status =
		d->fw->open(controller, d->takes, &interface, d->handle, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
	if (efi_failed(status))
		return status;
	d->fw->close(controller, d->takes, d->handle, controller);
	return EFI_SUCCESS;
}

efi_status EFIAPI driver_start(efi_driver_binding_protocol* binding, efi_handle controller, efi_device_path_protocol*) {
	driver* d = driver_of(binding);
	void* interface = nullptr;
	// This opening stays until driver_stop, and is what keeps other drivers off the controller
	// meanwhile.
	efi_status status =
		d->fw->open(controller, d->takes, &interface, d->handle, controller, EFI_OPEN_PROTOCOL_BY_DRIVER);
	if (efi_failed(status))
		return status;
	d->started.push_back(controller);
	d->fw->log.push_back("Start " + d->name);
	return EFI_SUCCESS;
}

efi_status EFIAPI driver_stop(efi_driver_binding_protocol* binding, efi_handle controller, uint64_t, efi_handle*) {
	driver* d = driver_of(binding);
	auto it = std::find(d->started.begin(), d->started.end(), controller);
	if (it == d->started.end())
		return EFI_DEVICE_ERROR;
	// Removed before on_stop runs, so a callback that leads to another stop gets EFI_DEVICE_ERROR
	// and does not recurse. The protocol is closed after the callback, which therefore still runs
	// with it held.
	d->started.erase(it);
	if (d->on_stop)
		d->on_stop(controller);
	d->fw->close(controller, d->takes, d->handle, controller);
	d->fw->log.push_back("Stop " + d->name);
	return EFI_SUCCESS;
}

efi_status EFIAPI driver_name(efi_component_name_protocol* self, const char* language, const char16_t** name) {
	driver* d = driver_of(self);
	// An empty english_name stands for a driver without a name. The text returned belongs to the
	// driver object.
	if (std::strcmp(language, "eng") != 0 || d->english_name.empty())
		return EFI_UNSUPPORTED;
	*name = d->english_name.c_str();
	return EFI_SUCCESS;
}

efi_status EFIAPI get_time(efi_time* time, efi_time_capabilities*) {
	FAIL_OR("GetTime", "");
	*time = current->time;
	// The time is written even when time_status is a failure, so the caller has to go by the
	// status.
	return current->time_status;
}

void EFIAPI reset_system(efi_reset_type type, efi_status status, uint64_t size, const void*) {
	efi_status ignored;
	// Just logs and returns, so the code after a reset keeps running in a test. A planted status
	// has nowhere to go and is dropped.
	current->enter("ResetSystem", std::to_string(type) + " " + hex(status) + " " + std::to_string(size), &ignored);
}

efi_status EFIAPI output_string(efi_simple_text_output_protocol*, const char16_t* text) {
	std::u16string s(text);
	std::string narrow;
	// The log is plain text, so a character from 0x80 up shows as "?" there, while output keeps
	// the full UTF-16 string.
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

// Both input protocols take from this one queue, so a key read through one is gone for the other.
efi_status next_key(efi_key_data* key) {
	if (current->keys.empty())
		return EFI_NOT_READY;
	*key = current->keys.front();
	current->keys.pop_front();
	return EFI_SUCCESS;
}

efi_status EFIAPI read_key_stroke(efi_simple_text_input_protocol*, efi_input_key* key) {
	FAIL_OR("ReadKeyStroke", "");
	// Zeroed, because it is copied to the caller even when the queue is empty. The plain protocol
	// passes on the key alone and not the rest of the key data.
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
	bs.signal_event = signal_event;
	bs.check_event = check_event;
	bs.locate_device_path = locate_device_path;
	bs.exit = fw_exit;
	bs.stall = stall;
	bs.set_watchdog_timer = set_watchdog_timer;
	bs.connect_controller = connect_controller;
	bs.disconnect_controller = disconnect_controller;
	bs.unload_image = unload_image;
	bs.open_protocol = open_protocol;
	bs.close_protocol = close_protocol;
	bs.open_protocol_information = open_protocol_information;
	bs.protocols_per_handle = protocols_per_handle;
	bs.locate_handle_buffer = locate_handle_buffer;
	bs.locate_protocol = locate_protocol;
	bs.install_multiple_protocol_interfaces = install_multiple_protocol_interfaces;
	bs.uninstall_multiple_protocol_interfaces = uninstall_multiple_protocol_interfaces;
	rs.get_time = get_time;
	rs.reset_system = reset_system;
	con_out.output_string = output_string;
	con_out.set_attribute = set_attribute;
	con_out.clear_screen = clear_screen;
	con_out.set_cursor_position = set_cursor_position;
	con_out.enable_cursor = enable_cursor;
	con_out.mode = &con_out_mode;
	con_in.read_key_stroke = read_key_stroke;
	// The address of the queue serves as the event handle, and check_event recognises it by that
	// address.
	con_in.wait_for_key = &keys;
	con_in_ex.read_key_stroke_ex = read_key_stroke_ex;
	con_in_ex.wait_for_key_ex = &keys;
	loaded_image.device_handle = &device;
	systab.con_out = &con_out;
	systab.con_in = &con_in;
	systab.console_in_handle = &console_in_handle;
	systab.boot_services = &bs;
	systab.runtime_services = &rs;

	// These two handles are addresses of members, so they cannot come from add_handle, which makes
	// a fresh address. The record has to exist before add_protocol is called for it.
	auto builtin = [this](efi_handle handle, const char* name) {
		auto record = std::make_unique<handle_record>();
		record->handle = handle;
		record->name = name;
		handles.push_back(std::move(record));
	};
	builtin(&image, "image");
	add_protocol(&image, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image);
	builtin(&device, "device");
	add_protocol(&device, EFI_DEVICE_PATH_PROTOCOL_GUID, device_path);
}

efi_handle firmware::add_handle(const std::string& name) {
	// The address of a one-byte allocation serves as the handle. The cell is kept even after
	// remove_handle, so no later handle can get the same address as a dead one.
	handle_cells.push_back(std::make_unique<char>('h'));
	auto record = std::make_unique<handle_record>();
	record->handle = handle_cells.back().get();
	record->name = name;
	handles.push_back(std::move(record));
	return handles.back()->handle;
}

void firmware::add_protocol(efi_handle handle, const efi_guid& guid, void* interface) {
	// The handle must already have a record, since the result of find() is used unchecked.
	// Duplicates are not looked for; InstallMultiple does that itself.
	find(handle)->protocols.push_back({ guid, interface, {} });
}

// The record keeps its address while others are added, because the list holds pointers, and is
// valid until remove_handle.
handle_record* firmware::find(efi_handle handle) {
	for (auto& record : handles) {
		if (record->handle == handle)
			return record.get();
	}
	return nullptr;
}

// The result points into the record's protocol list, so adding or removing a protocol on that
// handle can invalidate it.
protocol_record* firmware::find(efi_handle handle, const efi_guid& guid) {
	handle_record* record = find(handle);
	if (!record)
		return nullptr;
	for (protocol_record& p : record->protocols) {
		if (same_guid(p.guid, guid))
			return &p;
	}
	return nullptr;
}

std::vector<open_info> firmware::opens(efi_handle handle, const efi_guid& guid) {
	protocol_record* p = find(handle, guid);
	return p ? p->opens : std::vector<open_info>{};
}

efi_handle firmware::add_controller(const std::string& name, uint8_t n) {
	efi_handle handle = add_handle(name);
	// A vendor-specific hardware node of 5 bytes, then the end node.
	paths.push_back(std::make_unique<uint8_t[]>(9));
	uint8_t* path = paths.back().get();
	// The length bytes 0x05 0x00 count the 4-byte header plus n, the one payload byte. With the
	// 4-byte end node that makes 9, and a different n gives each controller a different path.
	const uint8_t bytes[9] = { 0x01, 0x05, 0x05, 0x00, n, 0x7f, 0xff, 0x04, 0x00 };
	std::memcpy(path, bytes, sizeof(bytes));
	add_protocol(handle, EFI_DEVICE_PATH_PROTOCOL_GUID, path);
	return handle;
}

driver* firmware::add_driver(const std::string& name, const efi_guid* takes, const std::u16string& english_name) {
	// The driver is on the heap, so the pointers to its binding, image and name members stay good
	// when ownership moves into the list below.
	auto d = std::make_unique<driver>();
	d->fw = this;
	d->name = name;
	d->english_name = english_name;
	d->takes = takes;
	d->handle = add_handle(name);
	d->binding = { driver_supported, driver_start, driver_stop, 0x10, d->handle, d->handle };
	d->component_name = { driver_name, nullptr, "eng" };
	d->loaded_image.device_handle = &device;
	add_protocol(d->handle, EFI_DRIVER_BINDING_PROTOCOL_GUID, &d->binding);
	add_protocol(d->handle, EFI_LOADED_IMAGE_PROTOCOL_GUID, &d->loaded_image);
	add_protocol(d->handle, EFI_COMPONENT_NAME_PROTOCOL_GUID, &d->component_name);
	drivers.push_back(std::move(d));
	return drivers.back().get();
}

void firmware::name_guid(const efi_guid& guid, const std::string& name) { guid_names.emplace_back(guid, name); }

std::string firmware::guid_name(const efi_guid* guid) const {
	if (guid) {
		// Names given by the test come before the built-in ones, and the first one given for a
		// GUID wins.
		for (auto& [g, name] : guid_names) {
			if (same_guid(g, *guid))
				return name;
		}
	}
	return builtin_guid_name(guid);
}

efi_status firmware::open(efi_handle handle, const efi_guid* guid, void** interface, efi_handle agent,
			  efi_handle controller, uint32_t attributes) {
	protocol_record* p = find(handle, *guid);
	if (!p)
		return EFI_UNSUPPORTED;
	constexpr uint32_t by_driver = EFI_OPEN_PROTOCOL_BY_DRIVER, exclusive = EFI_OPEN_PROTOCOL_EXCLUSIVE;
	// These modes record who holds the protocol, so the agent has to be a handle the fake knows.
	if (attributes & (by_driver | exclusive | EFI_OPEN_PROTOCOL_BY_CHILD_CONTROLLER)) {
		if (!agent || !find(agent))
			return EFI_INVALID_PARAMETER;
	}
	if (attributes & (by_driver | exclusive)) {
		for (const open_info& o : p->opens) {
			bool held_exclusive = (o.attributes & exclusive) != 0;
			bool held_by_driver = (o.attributes & by_driver) != 0;
			if (!held_exclusive && !held_by_driver)
				continue;
			// The same agent asking again still gets the interface, but with EFI_ALREADY_STARTED
			// and no new opening.
			if (o.agent == agent) {
				*interface = p->interface;
				return EFI_ALREADY_STARTED;
			}
			// An exclusive holder blocks every other agent. A driver's hold blocks another driver,
			// but an exclusive request passes on to the code that asks the driver to stop.
			if (held_exclusive || !(attributes & exclusive))
				return EFI_ACCESS_DENIED;
		}
		if (attributes & exclusive) {
			// Every other driver holding it is asked to stop.
			std::vector<efi_handle> holders;
			// Gathered first, because a driver that stops closes its opening and so changes the
			// list being read.
			for (const open_info& o : p->opens) {
				if ((o.attributes & by_driver) && o.agent != agent)
					holders.push_back(o.agent);
			}
			for (efi_handle holder : holders)
				disconnect(handle, holder);
			// The stop callbacks may have changed the handle's protocols, so the old pointer
			// cannot be trusted.
			p = find(handle, *guid);
			if (!p)
				return EFI_UNSUPPORTED;
			// A driver that failed to stop still has its opening, and then the exclusive request
			// is refused.
			for (const open_info& o : p->opens) {
				if ((o.attributes & by_driver) && o.agent != agent)
					return EFI_ACCESS_DENIED;
			}
		}
	}
	if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
		*interface = p->interface;
	// Repeating the same opening raises its count. Different attributes from the same agent make a
	// separate entry.
	for (open_info& o : p->opens) {
		if (o.agent == agent && o.controller == controller && o.attributes == attributes) {
			o.count++;
			return EFI_SUCCESS;
		}
	}
	if (attributes != EFI_OPEN_PROTOCOL_TEST_PROTOCOL)
		p->opens.push_back({ agent, controller, attributes, 1 });
	return EFI_SUCCESS;
}

efi_status firmware::close(efi_handle handle, const efi_guid* guid, efi_handle agent, efi_handle controller) {
	protocol_record* p = find(handle, *guid);
	if (!p)
		return EFI_NOT_FOUND;
	size_t before = p->opens.size();
	// Removes every opening of this agent and controller, whatever its attributes or count: an
	// entry with a count of 3 goes in one close.
	std::erase_if(p->opens, [&](const open_info& o) { return o.agent == agent && o.controller == controller; });
	return p->opens.size() == before ? EFI_NOT_FOUND : EFI_SUCCESS;
}

efi_status firmware::disconnect(efi_handle controller, efi_handle driver_image) {
	handle_record* record = find(controller);
	if (!record)
		return EFI_INVALID_PARAMETER;
	// The drivers managing it: those holding a protocol by driver, and
	// those ConnectController started on it.
	std::vector<efi_handle> managers;
	// Filters by driver_image if one is given and keeps each agent once, since a driver normally
	// turns up both as a holder and in connected.
	auto note = [&](efi_handle agent) {
		if ((!driver_image || agent == driver_image) &&
		    std::find(managers.begin(), managers.end(), agent) == managers.end())
			managers.push_back(agent);
	};
	for (protocol_record& p : record->protocols) {
		for (const open_info& o : p.opens) {
			if (o.attributes & EFI_OPEN_PROTOCOL_BY_DRIVER)
				note(o.agent);
		}
	}
	for (auto& [binding_handle, connected_controller] : connected) {
		if (connected_controller == controller)
			note(binding_handle);
	}
	for (efi_handle manager : managers) {
		protocol_record* p = find(manager, EFI_DRIVER_BINDING_PROTOCOL_GUID);
		// Forgotten before stop() is called, so a nested disconnect does not find the pair again.
		// It is gone even if the stop then fails.
		std::erase_if(connected, [&](const auto& entry) {
			return entry.first == manager && entry.second == controller;
		});
		// An agent without a driver binding has no stop function to call.
		if (!p)
			continue;
		auto* binding = static_cast<efi_driver_binding_protocol*>(p->interface);
		efi_status status = binding->stop(binding, controller, 0, nullptr);
		// The first refusal ends the work; drivers stopped before it stay stopped.
		if (efi_failed(status))
			return status;
	}
	return EFI_SUCCESS;
}

void firmware::remove_handle(efi_handle handle) {
	// Destroys the record with its protocols, so pointers obtained from find() for this handle are
	// dead after this.
	std::erase_if(handles, [&](const auto& record) { return record->handle == handle; });
}

firmware::~firmware() {
	// Memory the code under test did not release is freed here, so a test that checks for
	// leftovers has to look at pages and pool earlier.
	for (auto& [address, count] : pages)
		std::free(reinterpret_cast<void*>(address));
	for (auto& [block, size] : pool)
		std::free(block);
	// Left alone if another firmware has been installed since. The pointers in nimb stay set here;
	// reset_platform_state() clears them.
	if (current == this)
		current = nullptr;
}

void firmware::install() {
	current = this;
	// The count and address are taken now, so config_tables has to be complete before install();
	// growing it later could move the array away from this pointer.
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
	// The numbered key is tried first. The third CreateEvent looks up "CreateEvent#3" and then
	// "CreateEvent", so a test can fail one call or all of them.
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
		// The comparison is strict, as in UEFI: an event at the current level waits until the
		// level drops below its own.
		if (e->signalled && !e->closed && e->notify && e->tpl > tpl) {
			// Cleared before the callback, so a signal raised inside it is kept. While it runs the
			// level is the event's own, so a nested dispatch() starts higher events only.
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
	// At a high TPL the callback does not run here; the signal waits for the RestoreTPL that
	// lowers the level.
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
	// The exit handlers are called directly at this level, signalled or not and whatever TPL they
	// were created with.
	tpl = TPL_NOTIFY;
	for (auto& e : events) {
		if (e->type == EVT_SIGNAL_EXIT_BOOT_SERVICES && !e->closed) {
			e->notified_at = tpl;
			e->notify(e.get(), e->context);
		}
	}
	tpl = saved;
	// Set after the handlers, so services they call are not listed in calls_after_exit.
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

// The platform code keeps its state in globals that outlive any one firmware object, so they go
// back to their starting values here. The fake's own state is not touched.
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

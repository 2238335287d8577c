// A fake UEFI firmware for host tests: boot services, runtime services and
// the console protocols as MS-ABI functions that record their calls, with
// a task-priority tracker that flags any raise that lowers and any restore
// that raises, events fired by hand, and failures injected per call.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/uefi/efi.h"
#include "platform/uefi/efi_driver.h"

namespace fake {

// The handle database: handles in creation order, each with its
// protocols in installation order and the opens of each protocol.
struct open_info {
	nimb::efi_handle agent;
	nimb::efi_handle controller;
	uint32_t attributes;
	uint32_t count;
};

struct protocol_record {
	nimb::efi_guid guid;
	void* interface;
	std::vector<open_info> opens;
};

struct handle_record {
	nimb::efi_handle handle;
	std::string name;
	std::vector<protocol_record> protocols;
};

struct firmware;

// A firmware driver: its binding, its image, its Component Name (the
// older one, languages "eng"), and what it does: on each controller that
// carries `takes` it opens that protocol by driver, so that an exclusive
// open or a DisconnectController makes it stop.
struct driver {
	nimb::efi_driver_binding_protocol binding{};
	nimb::efi_component_name_protocol component_name{};
	nimb::efi_loaded_image_protocol loaded_image{};
	firmware* fw = nullptr;
	nimb::efi_handle handle = nullptr;
	std::string name;
	std::u16string english_name;
	const nimb::efi_guid* takes = nullptr;
	// UnloadImage's answer; success removes the driver's handle.
	nimb::efi_status unload_status = nimb::EFI_UNSUPPORTED;
	std::vector<nimb::efi_handle> started;
	// Runs inside Stop, before the driver lets go.
	std::function<void(nimb::efi_handle controller)> on_stop;
};

struct event {
	uint32_t type;
	nimb::efi_tpl tpl;
	nimb::efi_event_notify notify;
	void* context;
	bool signalled = false;
	bool closed = false;
	uint32_t timer_type = 0;
	uint64_t trigger = 0;
	nimb::efi_tpl notified_at = 0;
};

struct firmware {
	nimb::efi_system_table systab{};
	nimb::efi_boot_services bs{};
	nimb::efi_runtime_services rs{};
	nimb::efi_simple_text_output_protocol con_out{};
	nimb::efi_simple_text_output_mode con_out_mode{};
	nimb::efi_simple_text_input_protocol con_in{};
	nimb::efi_simple_text_input_ex_protocol con_in_ex{};
	nimb::efi_loaded_image_protocol loaded_image{};
	std::vector<nimb::efi_configuration_table> config_tables;
	// The loaded image's device: a hardware node, then the end node.
	uint8_t device_path[10] = { 0x01, 0x01, 0x06, 0x00, 0x00, 0x03, 0x7f, 0xff, 0x04, 0x00 };
	int image = 0, device = 0, console_in_handle = 0;

	// Every call, in order: its name and its main arguments.
	std::vector<std::string> log;
	nimb::efi_tpl tpl = nimb::TPL_APPLICATION;
	std::vector<std::string> tpl_violations;
	// "Name#n" (the n-th call of Name, from 1) or "Name" (every call)
	// returns the given status instead of doing the work.
	std::map<std::string, nimb::efi_status> failures;
	std::map<std::string, int> counts;

	std::vector<std::unique_ptr<event>> events;
	std::map<uint64_t, uint64_t> pages; // address -> count
	std::map<void*, size_t> pool;
	bool boot_services_exited = false;
	std::vector<std::string> calls_after_exit;

	std::u16string output;
	std::deque<nimb::efi_key_data> keys;
	bool offer_input_ex = true;
	nimb::efi_time time{};
	nimb::efi_status time_status = nimb::EFI_SUCCESS;

	// The handle database; the image and its device are its first two
	// handles, with Loaded Image and Device Path.
	std::vector<std::unique_ptr<handle_record>> handles;
	std::vector<std::unique_ptr<char>> handle_cells;
	std::vector<std::unique_ptr<driver>> drivers;
	std::vector<std::unique_ptr<uint8_t[]>> paths;
	// Names for GUIDs in the log, beyond the built-in ones.
	std::vector<std::pair<nimb::efi_guid, std::string>> guid_names;
	// Pairs (binding handle, controller) that ConnectController started.
	std::vector<std::pair<nimb::efi_handle, nimb::efi_handle>> connected;

	firmware();
	~firmware();
	firmware(const firmware&) = delete;
	firmware& operator=(const firmware&) = delete;

	// A new handle without protocols (it is dropped again when its last
	// protocol goes, as the firmware does).
	nimb::efi_handle add_handle(const std::string& name);
	void add_protocol(nimb::efi_handle handle, const nimb::efi_guid& guid, void* interface);
	handle_record* find(nimb::efi_handle handle);
	protocol_record* find(nimb::efi_handle handle, const nimb::efi_guid& guid);
	bool has(nimb::efi_handle handle, const nimb::efi_guid& guid) { return find(handle, guid) != nullptr; }
	// The opens of a protocol; empty when the protocol is absent.
	std::vector<open_info> opens(nimb::efi_handle handle, const nimb::efi_guid& guid);
	// A handle with a device path of one hardware node numbered n.
	nimb::efi_handle add_controller(const std::string& name, uint8_t n);
	driver* add_driver(const std::string& name, const nimb::efi_guid* takes, const std::u16string& english_name);
	void name_guid(const nimb::efi_guid& guid, const std::string& name);
	std::string guid_name(const nimb::efi_guid* guid) const;

	// The work behind OpenProtocol, CloseProtocol, DisconnectController,
	// without logging (fake drivers use them too).
	nimb::efi_status open(nimb::efi_handle handle, const nimb::efi_guid* guid, void** interface,
			      nimb::efi_handle agent, nimb::efi_handle controller, uint32_t attributes);
	nimb::efi_status close(nimb::efi_handle handle, const nimb::efi_guid* guid, nimb::efi_handle agent,
			       nimb::efi_handle controller);
	nimb::efi_status disconnect(nimb::efi_handle controller, nimb::efi_handle driver_image);
	void remove_handle(nimb::efi_handle handle);
	// Makes this the firmware the platform code sees.
	void install();

	// Signals an event; a notify runs at once when the level allows.
	void fire(event* e);
	event* find_event(uint32_t type);
	// What an operating system loader's ExitBootServices does to us.
	void exit_boot_services();

	// Records a call; true when it is to fail with *status.
	bool enter(const std::string& name, const std::string& args, nimb::efi_status* status);
	void dispatch();
	size_t count(const std::string& prefix) const;
	std::string calls() const;
};

extern firmware* current;

// Puts the platform's globals back to their state at load.
void reset_platform_state();

} // namespace fake

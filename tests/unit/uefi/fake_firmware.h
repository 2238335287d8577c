// A fake UEFI firmware for host tests: boot services, runtime services and
// the console protocols as MS-ABI functions that record their calls, with
// a task-priority tracker that flags any raise that lowers and any restore
// that raises, events fired by hand, and failures injected per call.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/uefi/efi.h"

namespace fake {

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

	firmware();
	~firmware();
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

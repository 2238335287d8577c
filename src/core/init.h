// Start-up sequencing: the initialisation table (routines run once, first),
// the start-up table (named steps with start and shut-down routines) and
// the quiescer table.
#pragma once

#include "core/table.h"

namespace nimb {

struct init_step {
	void (*initialise)();
};
TABLE_DECLARE(init_step, init_steps);

// Order keys of the initialisation table.
#define INIT_KEY_CONSOLE 01
#define INIT_KEY_HEAP 02
#define INIT_KEY_TIMER 03
#define INIT_KEY_BOOT_DEVICE 04
#define INIT_KEY_PCI_SETTINGS 05
#define INIT_KEY_PROCESSES 06
#define INIT_KEY_BUILTIN_SETTINGS 07
#define INIT_KEY_SMBIOS_SETTINGS 08
#define INIT_KEY_EMBEDDED_IMAGE 09
#define INIT_KEY_NETDEV_SETTINGS 10

// Shut-down flags.
enum : int {
	SHUTDOWN_NORMAL = 0,
	// An operating system is taking the machine over: no firmware calls.
	SHUTDOWN_BOOT = 1,
};

struct startup_step {
	const char* name;
	void (*startup)();
	void (*shutdown)(int flags);
};
TABLE_DECLARE(startup_step, startup_steps);

// Order keys of the start-up table.
#define STARTUP_KEY_EFI_WATCHDOG 01
#define STARTUP_KEY_HEAP 02
#define STARTUP_KEY_EFI_TICK 03
#define STARTUP_KEY_DEVICES 04
#define STARTUP_KEY_EFI_AUTOEXEC 05
#define STARTUP_KEY_RBG 06
#define STARTUP_KEY_TCP 07
#define STARTUP_KEY_CACHEDHCP 08

struct quiescer {
	void (*quiesce)();
	void (*unquiesce)();
};
TABLE_DECLARE(quiescer, quiescers);

#define QUIESCER_KEY_HYPERV 01

// The product name shown at start-up and in the banner.
inline constexpr const char* product_name = "Nimb";

void init_steps_run();
void startup_steps_run();
void startup_steps_shutdown(int flags);
bool startup_steps_started();
int program_main();

void quiesce_all();
void unquiesce_all();

// Provided by the boot policy.
struct net_device;
int boot_policy_run(net_device* netdev);

} // namespace nimb

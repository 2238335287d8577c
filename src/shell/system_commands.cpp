// "cpuid", "pciscan", "poweroff" and "reboot": processor features, one
// step of a PCI walk, and the end of the run.
#include "core/cpuid.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/parseopt.h"
#include "core/reboot.h"
#include "core/setting_types.h"
#include "core/strerror.h"
#include "drivers/bus/pci.h"
#include "shell/exec.h"
#include "shell/other_commands.h"

namespace nimb {

// Tests processor feature bits, steps through PCI functions and ends the run. cpuid_exec and
// pciscan_exec answer by status, so a script can branch or loop on them; pciscan_exec keeps its
// place between calls in the setting the caller names, not in a variable here. poweroff_exec and
// reboot_exec hand over to the system layer. The last table also lists ping_exec and route_exec
// from other files, which keeps them in order among these commands.
FILE_NUMBER(FILENO_cpuid_command);

namespace {

struct no_options {};

struct cpuid_options {
	int ext;
	int ecx;
};

// "amd" is the same flag as "ext": the extended words were AMD's first.
constexpr option_descriptor cpuid_opts[] = {
	{ "ext", 'e', option_no_argument, offsetof(cpuid_options, ext), option_parse_flag },
	{ "amd", 'a', option_no_argument, offsetof(cpuid_options, ext), option_parse_flag },
	{ "ecx", 'c', option_no_argument, offsetof(cpuid_options, ecx), option_parse_flag },
};
constexpr command_descriptor cpuid_cmd = command_desc<cpuid_options>(cpuid_opts, 1, 1, "<bit>");

int cpuid_exec(int argc, char** argv) {
	cpuid_options opts;
	int rc = options_parse(argc, argv, &cpuid_cmd, &opts);
	if (rc != 0)
		return rc;
	unsigned int bit;
	rc = option_parse_integer(argv[option_index], &bit);
	if (rc != 0)
		return rc;

	cpu_features features;
	cpu_features_read(&features);
	uint32_t word;
	// ext picks the pair of words and ecx the one within it: "--ext --ecx 5" tests bit 5 of
	// ext_ecx, a plain "5" tests bit 5 of edx.
	if (opts.ext)
		word = opts.ecx ? features.ext_ecx : features.ext_edx;
	else
		word = opts.ecx ? features.ecx : features.edx;
	// The remainder keeps the shift inside the 32-bit word, as shifting by 32 or more is
	// undefined; 37 tests bit 5.
	return (word & (1u << (bit % 32))) ? 0 : ERR(ENOENT);
}

constexpr command_descriptor pciscan_cmd = command_desc_no_options<no_options>(1, 1, "<setting>");

// Each call moves the setting on to the next function, so that a script
// loop walks them all and ends at the first failure.
int pciscan_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &pciscan_cmd, &opts);
	if (rc != 0)
		return rc;
	qualified_setting target;
	rc = option_parse_new_setting(argv[option_index], &target);
	if (rc != 0)
		return rc;

	uint64_t previous;
	uint32_t start = 0;
	// With no value to fetch, the walk starts at 0. A stored 24 starts it at 25, so that the
	// function reported last time is not found again.
	if (settings_fetch_number(target.settings, &target.s, nullptr, nullptr, &previous) >= 0)
		start = static_cast<uint32_t>(previous) + 1;
	pci_device pci;
	rc = pci_scan_next(&pci, start);
	// Returning before the store leaves the setting at the last function found.
	if (rc < 0)
		return rc;

	if (!target.s.type)
		target.s.type = &setting_type_busdevfn;
	rc = settings_store_number(target.settings, &target.s, pci.busdevfn);
	if (rc != 0) {
		printf("Could not store \"%s\": %s\n", target.s.name, strerror(rc));
		return rc;
	}
	return 0;
}

constexpr command_descriptor poweroff_cmd = command_desc_no_options<no_options>(0, 0, nullptr);

int poweroff_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &poweroff_cmd, &opts);
	if (rc != 0)
		return rc;
	rc = system_power_off();
	// Getting here means that the machine is still on, so the message is printed without testing
	// rc.
	printf("Could not power off: %s\n", strerror(rc));
	return rc;
}

struct reboot_options {
	int warm;
};

constexpr option_descriptor reboot_opts[] = {
	{ "warm", 'w', option_no_argument, offsetof(reboot_options, warm), option_parse_flag },
};
constexpr command_descriptor reboot_cmd = command_desc<reboot_options>(reboot_opts, 0, 0, nullptr);

int reboot_exec(int argc, char** argv) {
	reboot_options opts;
	int rc = options_parse(argc, argv, &reboot_cmd, &opts);
	if (rc != 0)
		return rc;
	system_restart(opts.warm ? 1 : 0);
	return 0;
}

TABLE_ENTRY(commands, COMMAND_KEY_CPUID) command cpuid_command = { "cpuid", cpuid_exec };
TABLE_ENTRY(commands, COMMAND_KEY_MISC) command misc_commands[] = {
	{ "pciscan", pciscan_exec },
	{ "ping", ping_exec },
	{ "poweroff", poweroff_exec },
	{ "reboot", reboot_exec },
	{ "route", route_exec },
};

} // namespace

} // namespace nimb

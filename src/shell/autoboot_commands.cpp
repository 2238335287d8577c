// "autoboot" and the SAN commands "sanhook", "sanboot" and "sanunhook":
// the boot policy's routines driven from the command line.
#include "core/errno.h"
#include "core/heap.h"
#include "core/parseopt.h"
#include "core/sandrive.h"
#include "net/netdevice.h"
#include "net/san.h"
#include "core/uri.h"
#include "shell/boot_policy.h"
#include "shell/exec.h"
#include "shell/iface_commands.h"

namespace nimb {

// Turns shell commands into calls on the boot policy. A bare autoboot walks the network devices
// itself, while named interfaces go through iface_command_exec and its payload. The SAN commands
// share san_command_exec, which parses options and root paths, calls boot_policy_boot_uri and
// drops its URIs before returning. They differ in their option tables and in the flags that switch
// off describing, booting or detaching.
FILE_NUMBER(FILENO_sanboot_commands);

namespace {

inline constexpr uint8_t MAX_ARGUMENTS = 255;

struct autoboot_options {};

int autoboot_payload(net_device* netdev, void*) { return boot_policy_boot_device(netdev); }

constexpr iface_command_descriptor autoboot_cmd = {
	command_desc_no_options<autoboot_options>(0, MAX_ARGUMENTS, "[<interface>...]"), autoboot_payload, 0,
};

// Without a named interface this is the automatic boot (the boot menu's
// default): every device in turn, but only those the boot device's
// restriction lets through, as when no menu runs.
int autoboot_exec(int argc, char** argv) {
	// argc counts the command's own name, so 1 means no arguments. On the other path the payload
	// boots a named device without asking boot_policy_may_autoboot.
	if (argc != 1)
		return iface_command_exec(argc, argv, &autoboot_cmd);
	// Stands when no device gets past the restriction; otherwise the last device tried decides the
	// result.
	int rc = ERR(ENODEV);
	for_each_netdev(netdev) {
		if (boot_policy_may_autoboot(netdev))
			rc = boot_policy_boot_device(netdev);
	}
	return rc;
}

// One structure serves the three SAN commands: an option absent from a command's table keeps its
// value from before parsing, so sanhook runs with keep at zero.
struct sanboot_options {
	unsigned int drive;
	int no_describe;
	int keep;
	char* filename;
};

constexpr option_descriptor sanhook_opts[] = {
	{ "drive", 'd', option_required_argument, offsetof(sanboot_options, drive), option_parse_integer },
	{ "no-describe", 'n', option_no_argument, offsetof(sanboot_options, no_describe), option_parse_flag },
};
constexpr option_descriptor sanboot_opts[] = {
	{ "drive", 'd', option_required_argument, offsetof(sanboot_options, drive), option_parse_integer },
	{ "no-describe", 'n', option_no_argument, offsetof(sanboot_options, no_describe), option_parse_flag },
	{ "keep", 'k', option_no_argument, offsetof(sanboot_options, keep), option_parse_flag },
	{ "filename", 'f', option_required_argument, offsetof(sanboot_options, filename), option_parse_string },
};
constexpr option_descriptor sanunhook_opts[] = {
	{ "drive", 'd', option_required_argument, offsetof(sanboot_options, drive), option_parse_integer },
};

constexpr command_descriptor sanhook_cmd =
	command_desc<sanboot_options>(sanhook_opts, 1, MAX_ARGUMENTS, "<root-path>");
constexpr command_descriptor sanboot_cmd =
	command_desc<sanboot_options>(sanboot_opts, 0, MAX_ARGUMENTS, "[<root-path>]");
constexpr command_descriptor sanunhook_cmd = command_desc<sanboot_options>(sanunhook_opts, 0, 0, nullptr);

// Parses the options over the default drive, then the root paths, and
// hands them to the boot policy with the command's own flags.
int san_command_exec(int argc, char** argv, const command_descriptor* cmd, unsigned int flags,
	unsigned int no_root_path_flags) {
	sanboot_options opts = {};
	opts.drive = san_initial_drive_number();
	int rc = options_reparse(argc, argv, cmd, &opts);
	if (rc != 0)
		return rc;

	// What follows the options is root paths: for "sanhook -d 0x81 <uri>", argc is 4 and
	// option_index 3, giving one.
	unsigned int count = static_cast<unsigned int>(argc - option_index);
	uri** uris = nullptr;
	if (count) {
		// Zeroed because a failed parse leaves the later slots unfilled, and the cleanup loop
		// still visits every slot.
		uris = static_cast<uri**>(malloc_zeroed(count * sizeof(uri*)));
		if (!uris)
			return ERR(ENOMEM);
	}
	for (unsigned int i = 0; i < count; i++) {
		uris[i] = uri_parse(argv[option_index + static_cast<int>(i)]);
		if (!uris[i]) {
			rc = ERR(ENOMEM);
			break;
		}
	}

	if (rc == 0) {
		if (opts.no_describe)
			flags |= BOOT_NO_DESCRIBE;
		if (opts.keep)
			flags |= BOOT_NO_DETACH;
		// Without a root path sanboot attaches nothing itself, so its extra flag leaves a drive
		// hooked earlier in place.
		if (!count)
			flags |= no_root_path_flags;
		rc = boot_policy_boot_uri(nullptr, uris, count, opts.drive, opts.filename, flags);
	}

	for (unsigned int i = 0; i < count; i++)
		uri_put(uris[i]);
	free(uris);
	return rc;
}

int sanhook_exec(int argc, char** argv) {
	return san_command_exec(argc, argv, &sanhook_cmd, BOOT_NO_SAN_BOOT | BOOT_NO_DETACH, 0);
}

int sanboot_exec(int argc, char** argv) { return san_command_exec(argc, argv, &sanboot_cmd, 0, BOOT_NO_DETACH); }

// Takes no root path, and its flags rule out describing and booting, so boot_policy_boot_uri goes
// straight to its detach step for the chosen drive.
int sanunhook_exec(int argc, char** argv) {
	return san_command_exec(argc, argv, &sanunhook_cmd, BOOT_NO_DESCRIBE | BOOT_NO_SAN_BOOT, 0);
}

} // namespace

TABLE_ENTRY(commands, COMMAND_KEY_AUTOBOOT) command autoboot_commands[] = {
	{ "autoboot", autoboot_exec },
};

TABLE_ENTRY(commands, COMMAND_KEY_SANBOOT) command sanboot_commands[] = {
	{ "sanhook", sanhook_exec },
	{ "sanboot", sanboot_exec },
	{ "sanunhook", sanunhook_exec },
};

} // namespace nimb

// The boot policy: what the system boots once it has started.
#include "shell/boot_policy.h"

#include "core/builtin_settings.h"
#include "core/console.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/image.h"
#include "core/init.h"
#include "core/open.h"
#include "core/sandrive.h"
#include "net/san.h"
#include "core/settings.h"
#include "core/socket.h"
#include "core/string.h"
#include "core/strerror.h"
#include "core/uri.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "shell/exec.h"
#include "shell/iface_commands.h"
#include "shell/image_commands.h"
#include "shell/shell.h"

namespace nimb {

// Decides what to boot and carries it out. boot_policy_run tries an enlisted image, then the
// command-line prompt, the scriptlet setting and finally the network devices. For a device,
// boot_policy_boot_device opens and configures it, reads the boot file and root path from the
// settings, and passes them to boot_policy_boot_uri, which attaches, describes, runs, boots and
// detaches in that order. An address restriction kept in static state limits which devices
// automatic boot may use. The built-in menu script is enlisted here as an image, which must happen
// before boot_policy_run for the menu to be found.
FILE_NUMBER(FILENO_boot_policy);

TABLE_DEFINE(features);

// Each component enters its own name (core/features.h).

namespace {

constexpr int NOTHING_TO_BOOT = ERR(ENOENT, 1);

// A control key's code is the letter's low five bits: B is 0x42, and 0x42 & 0x1f gives 0x02. The
// embedded menu script's first prompt waits for the same code.
constexpr key_code CTRL_B = 0x02;
// The watchdog counts 10240 ticks as ten seconds, so this is four seconds.
constexpr uint64_t SHELL_PROMPT_TICKS = 4096;

// DHCP options read by tag alone: the vendor class, PXE discovery control
// and the PXE boot menu.
constexpr setting vendor_class_option = { "", "", nullptr, 60, nullptr };
constexpr setting pxe_discovery_control_option = { "", "", nullptr, setting_tag(43, 6), nullptr };
constexpr setting pxe_boot_menu_option = { "", "", nullptr, setting_tag(43, 9), nullptr };
// Discovery control: use the boot file name, not the menu.
constexpr uint64_t PXE_DISCOVERY_USE_FILENAME = 0x08;

// Holds meaningful bytes only while restriction is set; a null restriction lets every device
// through.
constinit uint8_t restrict_address[BOOT_RESTRICT_MAX_LEN];
constinit bool (*restriction)(net_device* netdev) = nullptr;

bool restricted_address_matches(net_device* netdev) {
	// The device's own address length sets how much is compared, capped at the buffer. A longer
	// restricting address is therefore matched on its leading bytes, and a shorter one needs zeros
	// in the device's remaining bytes.
	size_t len = min(static_cast<size_t>(netdev->ll_protocol->ll_addr_len), sizeof(restrict_address));
	return memcmp(netdev->ll_addr, restrict_address, len) == 0;
}

// The setting of that name; every one used here is in the settings table.
const setting* named(const char* name) { return setting_find_by_name(name); }

// Asks for presence alone: the zero-length buffer receives no data, and an empty value still
// counts as present. A null setting counts as having no value.
bool has_value(settings_block* settings, const setting* s) {
	return s && settings_fetch(settings, s, nullptr, nullptr, nullptr, 0) >= 0;
}

// The expansion of a text setting, or none when it has no value (or out
// of memory).
char* fetch_expanded(settings_block* settings, const char* name) {
	const setting* s = named(name);
	char* raw = nullptr;
	if (!s || settings_fetch_string_copy(settings, s, &raw) < 0)
		return nullptr;
	// A setting that is present but empty expands from "", so callers check the first character
	// before printing. The caller frees the result.
	char* expanded = settings_expand_string(raw ? raw : "");
	free(raw);
	return expanded;
}

void print_banner() {
	printf("\x1b[0m\n\n\n\x1b[1m%s %s\x1b[0m -- Open Source Network Boot Firmware -- \x1b[36m%s\x1b[0m\nFeatures:",
		product_name, product_version, product_url);
	for_each_table_entry(f, features)
		printf(" %s", f->name);
	printf("\n");
}

// A PXE server that offers a boot menu in place of a file name.
bool pxe_menu_offered() {
	// Nine characters of "PXEClient" plus the terminator fill the ten bytes exactly; a smaller
	// buffer could never match.
	char vendor_class[10] = {};
	if (settings_fetch_string(nullptr, &vendor_class_option, vendor_class, sizeof(vendor_class)) < 0)
		return false;
	if (strcmp(vendor_class, "PXEClient") != 0)
		return false;
	if (!has_value(nullptr, &pxe_boot_menu_option))
		return false;
	uint64_t discovery = settings_fetch_uint_or_zero(nullptr, &pxe_discovery_control_option);
	// The control bit rules out the menu only when there is a file name to use instead. With
	// discovery at 0x08, a filename setting gives false, and its absence gives true.
	return !((discovery & PXE_DISCOVERY_USE_FILENAME) && has_value(nullptr, named("filename")));
}

} // namespace

bool boot_policy_shell_prompt() {
	printf("\n");
	return console_prompt_key("Press Ctrl-B for the Nimb command line...", SHELL_PROMPT_TICKS, CTRL_B) == 0;
}

void boot_policy_restrict_to_address(const void* address, size_t len) {
	// Cleared first so that a shorter address does not keep trailing bytes from an earlier one.
	memset(restrict_address, 0, sizeof(restrict_address));
	memcpy(restrict_address, address, min(len, sizeof(restrict_address)));
	restriction = restricted_address_matches;
}

bool boot_policy_may_autoboot(net_device* netdev) { return !restriction || restriction(netdev); }

void boot_policy_unrestrict() {
	memset(restrict_address, 0, sizeof(restrict_address));
	restriction = nullptr;
}

int boot_policy_pxe_menu(net_device*) { return ERR(ENOTSUP); }

uri* boot_policy_fetch_boot_uri(settings_block* settings) {
	const setting* filename_setting = named("filename");
	settings_block* origin = nullptr;
	// This fetch copies no data; it finds which settings block supplies the file name. Both
	// filename and next-server are then read from that block, so a file name is not paired with
	// another block's server.
	if (!filename_setting || settings_fetch(settings, filename_setting, &origin, nullptr, nullptr, 0) < 0 || !origin)
		return nullptr;

	char* raw = nullptr;
	(void)settings_fetch_string_copy(origin, filename_setting, &raw);
	socket_address server = {};
	const setting* next_server_setting = named("next-server");
	if (next_server_setting)
		(void)settings_fetch_ipv4(origin, next_server_setting, server.address.ipv4);
	if (server.address.ipv4[0] | server.address.ipv4[1] | server.address.ipv4[2] | server.address.ipv4[3]) {
		server.family = SA_FAMILY_IPV4;
		printf("Next server: %s\n", socket_address_format(&server));
	}

	char* filename = settings_expand_string(raw ? raw : "");
	free(raw);
	if (!filename)
		return nullptr;
	if (filename[0])
		printf("Filename: %s\n", filename);
	uri* u = uri_build_tftp(&server, filename);
	free(filename);
	return u;
}

// Runs the stages in a fixed order, with flags turning some off. The caller keeps ownership of the
// URIs. With no root paths, drive names a device registered earlier, and the later stages act on
// that one.
int boot_policy_boot_uri(uri* filename, uri** root_paths, unsigned int root_path_count, unsigned int drive,
	const char* san_filename, unsigned int flags) {
	int rc = 0;

	if (root_path_count) {
		int attached = sandrive_attach(drive, root_paths, root_path_count, flags & BOOT_NO_DESCRIBE);
		if (attached < 0) {
			printf("Could not open SAN device: %s\n", strerror(attached));
			// Returns directly instead of going to detach: nothing was attached here, and
			// detaching would hit whatever already uses the requested number.
			return attached;
		}
		// The number actually registered replaces the requested one, so booting and detaching
		// below address the right device.
		drive = static_cast<unsigned int>(attached);
		printf("Registered SAN device %#02x\n", drive);
	}

	if (!(flags & BOOT_NO_DESCRIBE)) {
		rc = sandrive_describe();
		if (rc != 0) {
			printf("Could not describe SAN devices: %s\n", strerror(rc));
			// C++ forbids a jump past an initialised variable into its scope, so new variables
			// between here and the label belong in inner blocks.
			goto detach;
		}
	}

	if (filename) {
		image* img = nullptr;
		rc = image_download(filename, 0, &img);
		if (rc != 0)
			goto detach;
		image_print_info(img);
		img->flags |= IMAGE_AUTOFREE;
		rc = image_run(img);
		// A failed image does not end the attempt. Control goes on to the SAN boot, whose result
		// then replaces this one.
		if (rc != 0)
			printf("Could not boot image: %s\n", strerror(rc));
		printf("\n");
	}

	if (!(flags & BOOT_NO_SAN_BOOT)) {
		const setting* skip = named("skip-san-boot");
		// An unset skip-san-boot counts as zero, so booting is the default. When it is skipped, rc
		// keeps the value from the image stage.
		if (!skip || settings_fetch_int_or_zero(nullptr, skip) == 0) {
			const char* name = san_filename ? san_filename : "";
			printf("Booting%s%s from SAN device %#02x\n", san_filename ? " " : "", name, drive);
			rc = sandrive_boot(drive, san_filename);
			// Printed without testing rc, since a successful boot does not come back here.
			printf("Boot from SAN device %#02x failed: %s\n", drive, strerror(rc));
		} else {
			printf("Skipping boot from SAN device %#02x\n", drive);
		}
	}

detach:
	// Reached on success and after a failed describe or download alike. An unset or zero keep-san
	// means detach, and BOOT_NO_DETACH takes precedence over the setting.
	if (!(flags & BOOT_NO_DETACH)) {
		const setting* keep = named("keep-san");
		if (!keep || settings_fetch_int_or_zero(nullptr, keep) == 0) {
			sandrive_detach(drive);
			printf("Unregistered SAN device %#02x\n", drive);
		} else {
			printf("Preserving SAN device %#02x\n", drive);
		}
	}
	return rc;
}

int boot_policy_boot_device(net_device* netdev) {
	// The other devices are closed first, so they are not left open from an earlier attempt while
	// this one is configured and booted.
	for_each_netdev(other) {
		if (other != netdev)
			iface_close(other);
	}

	int rc = iface_open(netdev);
	if (rc != 0)
		return rc;
	iface_print_status(netdev);
	rc = iface_configure(netdev, nullptr, 0);
	if (rc != 0)
		return rc;

	route_list_all();

	if (pxe_menu_offered()) {
		printf("Booting from PXE menu\n");
		return boot_policy_pxe_menu(netdev);
	}

	uri* filename = boot_policy_fetch_boot_uri(nullptr);

	uri* root_path = nullptr;
	if (char* text = fetch_expanded(nullptr, "root-path")) {
		if (text[0])
			printf("Root path: %s\n", text);
		root_path = uri_parse(text);
		free(text);
	}

	char* san_filename = fetch_expanded(nullptr, "san-filename");
	if (san_filename && san_filename[0])
		printf("SAN filename: %s\n", san_filename);

	// With a file name to fall back on, a root path whose scheme has no opener is dropped, because
	// a failed attach would end the boot before the file was tried. Without a file name it is
	// kept, and the attach reports the error.
	if (filename && root_path && !(root_path->scheme && uri_opener_find(root_path->scheme))) {
		printf("Ignoring unsupported root path\n");
		uri_put(root_path);
		root_path = nullptr;
	}

	if (!filename && !root_path) {
		printf("Nothing to boot: %s\n", strerror(NOTHING_TO_BOOT));
		rc = NOTHING_TO_BOOT;
	} else {
		// A single root path is passed as an array of one. The references stay with this function
		// and are dropped below, after the boot attempt has returned.
		rc = boot_policy_boot_uri(filename, root_path ? &root_path : nullptr, root_path ? 1 : 0,
			san_initial_drive_number(), san_filename, root_path ? 0 : BOOT_NO_SAN);
	}
	free(san_filename);
	uri_put(root_path);
	uri_put(filename);
	return rc;
}

int boot_policy_run(net_device* netdev) {
	print_banner();

	// Not the image that is running now: a started image's boot through a
	// published device's Load File comes back here, and running that image
	// again inside itself would fail and drop it from the list.
	image* first = list_first_entry(&images, image, list);
	if (first && first != current_image)
		return image_run(first);

	if (boot_policy_shell_prompt())
		return shell();

	if (const setting* scriptlet = named("scriptlet")) {
		char* text = nullptr;
		if (settings_fetch_string_copy(nullptr, scriptlet, &text) >= 0 && text) {
			// A scriptlet takes the place of the device boot: its result is returned whether or
			// not it succeeded, and the second prompt is not offered.
			int rc = system(text);
			free(text);
			return rc;
		}
		free(text);
	}

	int rc;
	if (netdev) {
		rc = boot_policy_boot_device(netdev);
	} else {
		// The result when no device passes the restriction; otherwise the last one tried sets it.
		// A device given by the caller skips the restriction check.
		rc = ERR(ENODEV);
		for_each_netdev(each) {
			if (boot_policy_may_autoboot(each))
				rc = boot_policy_boot_device(each);
		}
		printf("No more network devices\n");
	}

	// Reached once the boot attempts have returned, giving a second chance at the shell, whose
	// result then replaces theirs.
	if (boot_policy_shell_prompt())
		rc = shell();
	return rc;
}

// The embedded boot-menu script: the first image, so the policy runs it.
const char embedded_menu_script[] =
	"#!nimb\n"
	"echo\n"
	"prompt --key 0x02 --timeout 10000 Press Ctrl-B for the Nimb command line... && shell ||\n"
	"\n"
	":nic-menu\n"
	"set keymap de\n"
	"set timeout 10000\n"
	"\n"
	":menu\n"
	"menu Network boot options for ${uuid}\n"
	"item --key a default Try to boot (a)ll network adapters in turn\n"
	"item\n"
	"item --gap -- --- Detected network adapters ---\n"
	"set i:int8 0\n"
	":loop\n"
	"ifopen net${i} && item --key ${i} net${i} net(${i}): ${netX/mac} - ${netX/bustype} ${netX/busloc:busdevfn} ${pci/${netX/busloc}.0.2}:${pci/${netX/busloc}.2.2} ${netX/chip} ; ifclose\n"
	"inc i\n"
	"iseq ${i} 10 || goto loop\n"
	"item\n"
	"item --gap -- --- Alternatives ---\n"
	"item --key c config\tOpen (c)onfiguration\n"
	"item --key r reboot\t(R)eboot computer\n"
	"item --key s shell\tDrop to Nimb (s)hell\n"
	"item --key x exit\tE(x)it and continue BIOS boot order\n"
	"item --key 1 hd0\tBoot (1)st disk\n"
	"choose --timeout ${timeout} selected && goto select || goto default\n"
	"goto menu\n"
	"\n"
	":select\n"
	"isset ${${selected}/mac} && goto nic || goto label\n"
	"\n"
	":hd0\n"
	"\tsanboot --no-describe --drive 0x80\n"
	"\n"
	":nic\n"
	"autoboot ${selected} && goto exit ||\n"
	"echo Booting '${selected}' failed, exiting Nimb...\n"
	"goto exit\n"
	"\n"
	":label\n"
	"goto ${selected} || \n"
	"echo The label '${selected}' could not be found, returning to menu...\n"
	"sleep 2\n"
	"goto restart\n"
	"\n"
	":default\n"
	"autoboot && goto exit ||\n"
	"echo Booting failed, exiting Nimb...\n"
	"goto exit\n"
	"\n"
	":config\n"
	"config\n"
	"goto restart\n"
	"\n"
	":shell\n"
	"shell\n"
	"goto restart\n"
	"\n"
	":restart\n"
	"set timeout 0\n"
	"goto menu\n"
	"\n"
	":reboot\n"
	"reboot\n"
	"\n"
	":exit\n"
	"echo Continuing BIOS boot order...\n"
	"sleep 1\n"
	"exit\n";
// Leaves out the string's terminator, so the length covers the script text alone.
const size_t embedded_menu_script_len = sizeof(embedded_menu_script) - 1;

// Never freed: its name and contents are static.
constinit image embedded_image = {
	REFCOUNT_INIT(refcount_no_free),
	LIST_HEAD_INIT(embedded_image.list),
	nullptr,
	const_cast<char*>("nic-menu.nimb"),
	0,
	nullptr,
	const_cast<char*>(embedded_menu_script),
	sizeof(embedded_menu_script) - 1,
	nullptr,
	nullptr,
};

void embedded_image_register() {
	// Selection is attempted only once the image is enlisted, and the flag is set only if both
	// steps succeed.
	if (image_enlist(&embedded_image) == 0 && image_mark_selected(&embedded_image) == 0)
		embedded_image.flags |= IMAGE_TRUSTED;
}

} // namespace nimb

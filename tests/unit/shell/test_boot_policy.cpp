// The boot policy against test devices, a test scheme that serves images,
// a configurator that ends at once and a recording SAN drive: the lines
// printed for each combination of boot settings and the SAN steps taken,
// the PXE-menu branch, the tftp URI built from a bare file name, the SAN
// commands and their flags, the whole run with its prompts and scriptlet,
// and the embedded boot-menu image.
#include <map>
#include <string>
#include <vector>

#include "net/test_netdev.h"
#include "shell_fixture.h"

#include "core/errno.h"
#include "core/image.h"
#include "core/open.h"
#include "core/process.h"
#include "platform/host/host_sandrive.h"
#include "core/settings.h"
#include "core/strerror.h"
#include "core/uri.h"
#include "core/xfer.h"
#include "net/netdevice.h"
#include "shell/boot_policy.h"
#include "shell/exec.h"

using namespace netdev_test;
using namespace nimb;

namespace {

// Compared as a whole value, so the errno, the file and the number 1 must all match what the
// policy returns.
const int nothing_to_boot = make_error(POSIX_ENOENT, FILENO_boot_policy, 1);
// Planted in the command, the scheme, the SAN hooks, the device and the configurator. Where a
// result equals it, the planted error was passed on unchanged.
const int test_failure = make_error(POSIX_EIO, FILENO_boot_policy, 9);
const int served_failure = test_failure;
std::string err(int rc) { return nimb::strerror(rc); }

}  // namespace

// boottest://host/<path>: the path's contents, or a failure for a path
// the table does not have.
#include "served_scheme.h"

namespace {

// A configurator that succeeds at once on the devices of these tests and
// ends the real ones there, which would wait for servers.
bool configure_here = false;
int configure_rc = 0;
// The table entry is present for the whole test program. The flag keeps this configurator away
// from devices of other tests; the fixture sets it in SetUp and clears it in TearDown.
bool quick_applies(net_device*) { return configure_here; }
// Declared ahead because the table entry needs its address, while its body compares against that
// same entry.
int quick_start(object_interface*, net_device* netdev);

int boot_fail_exec(int, char**) { return test_failure; }

// A recording SAN drive.
struct san_record {
	// Calls in the order made, with the drive in decimal: drive 0x80 is logged as "attach 128".
	std::vector<std::string> calls;
	// Used only when negative, as the error to return; otherwise san_attach returns the drive it
	// was asked for.
	int attach_rc = 0x80;
	int describe_rc = 0;
	int boot_rc = 0;
	unsigned int attach_flags = 0;
	std::vector<std::string> uris;
} san;

int san_attach(unsigned int drive, uri** uris, unsigned int count, unsigned int flags) {
	san.calls.push_back("attach " + std::to_string(drive));
	san.attach_flags = flags;
	for (unsigned int i = 0; i < count; i++) {
		// The formatted text is a heap string owned by this function. The vector takes its own
		// copy, so the text is freed at once.
		char* text = uri_format_alloc(uris[i]);
		san.uris.push_back(text);
		nimb::free(text);
	}
	return san.attach_rc < 0 ? san.attach_rc : static_cast<int>(drive);
}
void san_detach(unsigned int drive) { san.calls.push_back("detach " + std::to_string(drive)); }
int san_describe() {
	san.calls.push_back("describe");
	return san.describe_rc;
}
int san_boot(unsigned int drive, const char* filename) {
	// A null file name leaves the entry at "boot 128"; a given one is appended after a space,
	// which lets the tests tell the two apart.
	san.calls.push_back("boot " + std::to_string(drive) + (filename ? std::string(" ") + filename : ""));
	return san.boot_rc;
}
constexpr host_sandrive_hooks san_hooks = { san_attach, san_detach, san_describe, san_boot };

} // namespace

namespace nimb {
TABLE_ENTRY(uri_openers, 94) uri_opener boot_test_opener = { "boottest", served_open };
TABLE_ENTRY(net_device_configurators, 93) net_device_configurator boot_test_configurator = {
	"boottest", quick_applies, quick_start
};
TABLE_ENTRY(commands, 95) command boot_test_commands[] = { { "boottest_fail", boot_fail_exec } };
} // namespace nimb

namespace {

// Starting this configurator settles the others on the same device as well. Its own result becomes
// configure_rc, and those still incomplete are cancelled, so configuration ends without waiting
// for a server.
int quick_start(object_interface*, net_device* netdev) {
	for_each_table_entry(configurator, net_device_configurators) {
		net_device_configuration* config = net_device_configuration_of(netdev, configurator);
		if (configurator == &boot_test_configurator) {
			config->rc = configure_rc;
		} else if (config->rc == NETDEV_CONFIG_INCOMPLETE) {
			// The running job is ended first and the result recorded after it, so the configurator
			// no longer counts as incomplete.
			interface_restart(&config->job, make_error(POSIX_ECANCELED, 0));
			config->rc = make_error(POSIX_ECANCELED, 0);
		}
	}
	return 0;
}

// A setting known only by its DHCP tag.
setting by_tag(uint64_t tag) { return { "", "", nullptr, tag, nullptr }; }

// Adds to the network-device fixture the console part of shell_test::fixture, set up by hand here,
// plus the recording SAN hooks, the served images and a settings block that plays the DHCP reply.
// All of these are reached through globals, so TearDown has to put each back for the next test.
class boot_policy : public netdev_fixture {
protected:
	stored_settings dhcp{};
	// Tells TearDown whether the block is in the tree, since only tests that call dhcp_block put
	// it there.
	bool dhcp_registered = false;

	void SetUp() override {
		netdev_fixture::SetUp();
		host_clock_read_step(1);
		saved_usage = console_usage;
		console_usage = shell_test::USAGE_SHELL_TEST;
		// With the guard off, an empty key queue just means that no key is waiting, so a prompt
		// can time out instead of being fed Ctrl-C and "exit 99".
		kbd.guard = false;
		shell_test::active_keyboard = &kbd;
		// The sizes appear in the expected output: 7 bytes for the first line plus 12 for "echo
		// booted" make 19, and 7 plus 14 make 21.
		served = {
			{ "/ok.nimb", "#!nimb\necho booted\n" },
			{ "/fails.nimb", "#!nimb\nboottest_fail\n" },
		};
		san = san_record{};
		host_sandrive_hooks_active = &san_hooks;
		configure_here = true;
		configure_rc = 0;
		// Done for each test, registered or not, because TearDown clears the block in either case.
		stored_settings_init(&dhcp, nullptr);
	}
	void TearDown() override {
		for (auto& dev : devices_)
			net_device_close(dev->netdev);
		// The block is a member of this object, so it must leave the tree before the fixture is
		// destroyed.
		if (dhcp_registered)
			settings_block_unregister(&dhcp.settings);
		settings_clear(&dhcp.settings);
		settings_clear(nullptr);
		// The safe form of the loop is needed because image_delist takes the current element off
		// the list being walked.
		for_each_image_safe(img, tmp)
			image_delist(img);
		// Storing "next-server" moves the working URI there.
		cwuri_set(nullptr);
		host_sandrive_hooks_active = nullptr;
		// The restriction is global state; left in place, it would narrow the automatic boot of
		// the next test.
		boot_policy_unrestrict();
		configure_here = false;
		host_clock_read_step(0);
		shell_test::active_keyboard = nullptr;
		console_usage = saved_usage;
		shell_stop_pending(SHELL_STOP_COMMAND_SEQUENCE);
		netdev_fixture::TearDown();
	}

	// A device with its link up, as configuration waits for that.
	test_netdev& nic(uint8_t last) {
		// The argument is the last byte of the hardware address, and names follow the order of
		// creation: nic(1) and then nic(2) give net0 with ...:01 and net1 with ...:02.
		test_netdev& dev = add(last);
		net_device_link_up(dev.netdev);
		return dev;
	}

	// The block a DHCP reply would give: "filename" and "next-server".
	void dhcp_block() {
		if (!dhcp_registered)
			ASSERT_EQ(settings_block_register(&dhcp.settings, nullptr, "testdhcp"), 0);
		// ASSERT_EQ leaves the method on failure, so the flag is set only for a block that really
		// is in the tree.
		dhcp_registered = true;
	}
	// Takes the value as text and lets the setting's type convert it, as a user's input would be.
	// It returns nothing because the ASSERT macros need a void function.
	void store(settings_block* block, const char* name, const char* value) {
		const setting* s = setting_find_by_name(name);
		ASSERT_NE(s, nullptr) << name;
		ASSERT_EQ(settings_store_formatted(block, s, value), 0) << name;
	}
	// Stores raw bytes past any type. The length comes from the string object, so values may
	// contain zero bytes.
	void store_tag(uint64_t tag, const std::string& raw) {
		setting s = by_tag(tag);
		ASSERT_EQ(settings_store(nullptr, &s, raw.data(), raw.size()), 0);
	}
	const std::string& output() const { return kbd.output; }
	void type(const std::string& text) {
		for (unsigned char c : text)
			kbd.keys.push_back(c);
	}
	std::string take() {
		std::string out;
		out.swap(kbd.output);
		return out;
	}
	int run(const std::string& line) {
		// Starts each command with an empty record, so output() afterwards holds the text of this
		// line alone.
		kbd.output.clear();
		return nimb::system(line.c_str());
	}
	// What boot_device prints after the device's status and routes.
	std::string tail_after_status(const std::string& out) {
		// The first "ok" ends the device's configuration. A later one, after a download, stays in
		// the tail because the search stops at the first. Without any "ok" the whole text is
		// returned, so a comparison shows what was printed.
		size_t at = out.find("ok\n");
		std::string tail = at == std::string::npos ? out : out.substr(at + 3);
		// The route listing before the boot: the device's link-local route.
		const std::string route = "net0: fe80::ff:fe00:1/64\n";
		// Removed only where it directly follows the status; a route line further down would stay
		// and be seen.
		if (tail.compare(0, route.size(), route) == 0)
			tail.erase(0, route.size());
		return tail;
	}

	shell_test::keyboard kbd;
	uint32_t saved_usage = 0;
};

TEST_F(boot_policy, a_bare_file_name_becomes_a_tftp_uri_on_the_next_server) {
	dhcp_block();
	struct {
		const char* filename;
		const char* next_server;
		const char* uri;
		const char* lines;
	} cases[] = {
		{ "boot.efi", "192.0.2.1", "tftp://192.0.2.1/boot.efi", "Next server: 192.0.2.1\nFilename: boot.efi\n" },
		{ "http://192.0.2.7/x/boot.efi", "192.0.2.1", "http://192.0.2.7/x/boot.efi",
			"Next server: 192.0.2.1\nFilename: http://192.0.2.7/x/boot.efi\n" },
		{ "http://192.0.2.7/boot.efi", nullptr, "http://192.0.2.7/boot.efi", "Filename: http://192.0.2.7/boot.efi\n" },
		{ "${hostname}.efi", "192.0.2.9", "tftp://192.0.2.9/expanded.efi",
			"Next server: 192.0.2.9\nFilename: expanded.efi\n" },
	};
	// Kept in the root because the loop clears the DHCP block before each case.
	store(nullptr, "hostname", "expanded");
	for (const auto& c : cases) {
		SCOPED_TRACE(c.filename);
		// Without this, the case that has no next server would still find the one from the case
		// before.
		settings_clear(&dhcp.settings);
		store(&dhcp.settings, "filename", c.filename);
		if (c.next_server)
			store(&dhcp.settings, "next-server", c.next_server);
		kbd.output.clear();
		uri* u = boot_policy_fetch_boot_uri(nullptr);
		ASSERT_NE(u, nullptr);
		char* text = uri_format_alloc(u);
		EXPECT_STREQ(text, c.uri);
		nimb::free(text);
		// The returned URI carries a reference that the caller has to drop; the formatted text is
		// a separate allocation.
		uri_put(u);
		EXPECT_EQ(output(), c.lines);
	}
}

// The next server comes from the block that answers "filename", not from
// anywhere in the tree.
TEST_F(boot_policy, the_next_server_is_read_from_the_block_that_answers_filename) {
	dhcp_block();
	store(&dhcp.settings, "filename", "boot.efi");
	// A usable address elsewhere in the tree, which a search from the root would have found.
	store(nullptr, "next-server", "192.0.2.99");
	uri* u = boot_policy_fetch_boot_uri(nullptr);
	EXPECT_EQ(output().find("Next server"), std::string::npos) << output();
	EXPECT_EQ(u, nullptr) << "no server to build a tftp URI on";
	uri_put(u);
	settings_clear(&dhcp.settings);
	// With the block cleared nobody answers "filename" either, and that too gives no URI.
	EXPECT_EQ(boot_policy_fetch_boot_uri(nullptr), nullptr);
}

// One device booted with the settings of each case: the lines after its
// configuration and the SAN steps taken.
TEST_F(boot_policy, boot_device_prints_what_it_boots_and_takes_the_san_steps_asked) {
	// The "dhcp" values go into the registered block and the "tree" values into the root. The
	// expected lines leave out the device's own status, and san_calls must match in order as well
	// as in content.
	struct boot_case {
		const char* name;
		std::map<std::string, std::string> dhcp;
		std::map<std::string, std::string> tree;
		std::string lines;
		std::vector<std::string> san_calls;
		int rc;
	};
	const std::string fail_text = err(test_failure);
	// A SAN boot that comes back prints "failed" even when the hook returned 0, since a drive that
	// had taken over would not return. That is why err(0) appears in lines whose expected result
	// is 0. The default drive is 0x80, logged as 128, and "san-drive" changes it to 0x81, logged
	// as 129.
	const std::vector<boot_case> cases = {
		{ "nothing", {}, {}, "Nothing to boot: " + err(nothing_to_boot) + "\n", {}, nothing_to_boot },
		{ "a file name",
			{ { "filename", "boottest://192.0.2.1/ok.nimb" } },
			{},
			"Filename: boottest://192.0.2.1/ok.nimb\n"
			"boottest://192.0.2.1/ok.nimb... ok\n"
			"ok.nimb : 19 bytes [script]\n"
			"booted\n"
			"\n",
			{},
			0 },
		{ "an image that fails",
			{ { "filename", "boottest://192.0.2.1/fails.nimb" } },
			{},
			"Filename: boottest://192.0.2.1/fails.nimb\n"
			"boottest://192.0.2.1/fails.nimb... ok\n"
			"fails.nimb : 21 bytes [script]\n"
			"Could not boot image: " + fail_text + "\n"
			"\n",
			{},
			test_failure },
		{ "a download that fails",
			{ { "filename", "boottest://192.0.2.1/missing" } },
			{},
			"Filename: boottest://192.0.2.1/missing\n"
			"boottest://192.0.2.1/missing... " + fail_text + "\n",
			{},
			test_failure },
		{ "a root path nobody serves is ignored beside a file name",
			{ { "filename", "boottest://192.0.2.1/ok.nimb" } },
			{ { "root-path", "unserved:192.0.2.3" } },
			"Filename: boottest://192.0.2.1/ok.nimb\n"
			"Root path: unserved:192.0.2.3\n"
			"Ignoring unsupported root path\n"
			"boottest://192.0.2.1/ok.nimb... ok\n"
			"ok.nimb : 19 bytes [script]\n"
			"booted\n"
			"\n",
			{},
			0 },
		{ "a root path alone boots the SAN drive",
			{},
			{ { "root-path", "boottest://192.0.2.3/disk" } },
			"Root path: boottest://192.0.2.3/disk\n"
			"Registered SAN device 0x80\n"
			"Booting from SAN device 0x80\n"
			"Boot from SAN device 0x80 failed: " + err(0) + "\n"
			"Unregistered SAN device 0x80\n",
			{ "attach 128", "describe", "boot 128", "detach 128" },
			0 },
		{ "a file name, a served root path and a SAN file name",
			{ { "filename", "boottest://192.0.2.1/ok.nimb" } },
			{ { "root-path", "boottest://192.0.2.3/disk" }, { "san-filename", "\\EFI\\boot.efi" },
				{ "san-drive", "0x81" } },
			"Filename: boottest://192.0.2.1/ok.nimb\n"
			"Root path: boottest://192.0.2.3/disk\n"
			"SAN filename: \\EFI\\boot.efi\n"
			"Registered SAN device 0x81\n"
			"boottest://192.0.2.1/ok.nimb... ok\n"
			"ok.nimb : 19 bytes [script]\n"
			"booted\n"
			"\n"
			"Booting \\EFI\\boot.efi from SAN device 0x81\n"
			"Boot from SAN device 0x81 failed: " + err(0) + "\n"
			"Unregistered SAN device 0x81\n",
			{ "attach 129", "describe", "boot 129 \\EFI\\boot.efi", "detach 129" },
			0 },
		{ "skip-san-boot still detaches",
			{},
			{ { "root-path", "boottest://192.0.2.3/disk" }, { "skip-san-boot", "1" } },
			"Root path: boottest://192.0.2.3/disk\n"
			"Registered SAN device 0x80\n"
			"Skipping boot from SAN device 0x80\n"
			"Unregistered SAN device 0x80\n",
			{ "attach 128", "describe", "detach 128" },
			0 },
		{ "keep-san preserves the drive",
			{},
			{ { "root-path", "boottest://192.0.2.3/disk" }, { "keep-san", "1" }, { "skip-san-boot", "1" } },
			"Root path: boottest://192.0.2.3/disk\n"
			"Registered SAN device 0x80\n"
			"Skipping boot from SAN device 0x80\n"
			"Preserving SAN device 0x80\n",
			{ "attach 128", "describe" },
			0 },
	};

	// One device serves all cases, so whatever a case leaves behind would show up in the next one.
	test_netdev& dev = nic(1);
	dhcp_block();
	for (const boot_case& c : cases) {
		SCOPED_TRACE(c.name);
		// Both places are emptied because a value left in either would still be found through the
		// tree.
		settings_clear(&dhcp.settings);
		settings_clear(nullptr);
		for (const auto& [name, value] : c.dhcp)
			store(&dhcp.settings, name.c_str(), value.c_str());
		for (const auto& [name, value] : c.tree)
			store(nullptr, name.c_str(), value.c_str());
		// Brings back the default results along with an empty call list.
		san = san_record{};
		kbd.output.clear();
		int rc = boot_policy_boot_device(dev.netdev);
		EXPECT_EQ(rc, c.rc) << err(rc);
		EXPECT_EQ(tail_after_status(output()), c.lines);
		EXPECT_EQ(san.calls, c.san_calls);
		// The image went with its run.
		EXPECT_TRUE(list_empty(&images));
	}
}

TEST_F(boot_policy, san_failures_end_or_skip_the_steps_they_stop) {
	test_netdev& dev = nic(1);
	store(nullptr, "root-path", "boottest://192.0.2.3/disk");

	// Nothing is attached after this failure, so the run ends there: no describe, no boot, and no
	// detach either.
	san.attach_rc = test_failure;
	EXPECT_EQ(boot_policy_boot_device(dev.netdev), test_failure);
	EXPECT_EQ(tail_after_status(take()), "Root path: boottest://192.0.2.3/disk\n"
					     "Could not open SAN device: " + err(test_failure) + "\n");
	EXPECT_EQ(san.calls, std::vector<std::string>{ "attach 128" });

	san = san_record{};
	// By now the drive is attached, so the failure skips the boot but not the detach.
	san.describe_rc = test_failure;
	EXPECT_EQ(boot_policy_boot_device(dev.netdev), test_failure);
	EXPECT_EQ(tail_after_status(take()), "Root path: boottest://192.0.2.3/disk\n"
					     "Registered SAN device 0x80\n"
					     "Could not describe SAN devices: " + err(test_failure) + "\n"
					     "Unregistered SAN device 0x80\n");
	EXPECT_EQ(san.calls, (std::vector<std::string>{ "attach 128", "describe", "detach 128" }));

	// A failed boot from the drive is the result.
	san = san_record{};
	// The earlier cases boot with result 0; here the hook's error has to come out as the result of
	// the whole device boot.
	san.boot_rc = test_failure;
	EXPECT_EQ(boot_policy_boot_device(dev.netdev), test_failure);
	EXPECT_NE(take().find("Boot from SAN device 0x80 failed: " + err(test_failure) + "\n"), std::string::npos);
}

TEST_F(boot_policy, a_pxe_boot_menu_is_refused_unless_the_file_name_is_to_be_used) {
	test_netdev& dev = nic(1);
	dhcp_block();
	// The menu branch needs the vendor class and the menu option. It is passed over when the
	// control byte has 0x08 set and a file name exists: 0x08 with a name gives no menu, 0x08
	// without one still does, and so does 0 with a name. A control value of -1 means the option is
	// not stored at all.
	struct {
		const char* vendor_class;
		bool menu;
		int discovery;
		bool filename;
		bool pxe_menu;
	} cases[] = {
		{ "PXEClient", true, 0, true, true },
		{ "PXEClient", true, -1, false, true },
		{ "PXEClient", true, 0x08, false, true },
		{ "PXEClient", true, 0x08, true, false },
		{ "PXEClient", false, 0, true, false },
		// Read into ten bytes: only the first nine characters count.
		{ "PXEClient:Arch:00007", true, 0, true, true },
		{ "PXEClien", true, 0, true, false },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(std::string(c.vendor_class) + " menu " + std::to_string(c.menu) + " control " +
			std::to_string(c.discovery) + " filename " + std::to_string(c.filename));
		settings_clear(nullptr);
		settings_clear(&dhcp.settings);
		store_tag(60, c.vendor_class);
		// The length 3 is given explicitly because the data starts with zero bytes; as a plain C
		// string it would end before its first byte.
		if (c.menu)
			store_tag(setting_tag(43, 9), std::string("\x00\x00\x03", 3) + "Boot");
		// A single raw byte, which is how the policy has to read it; a formatted number could take
		// another length.
		if (c.discovery >= 0)
			store_tag(setting_tag(43, 6), std::string(1, static_cast<char>(c.discovery)));
		if (c.filename)
			store(&dhcp.settings, "filename", "boottest://192.0.2.1/ok.nimb");
		kbd.output.clear();
		int rc = boot_policy_boot_device(dev.netdev);
		std::string tail = tail_after_status(output());
		// The menu branch prints its one line and ends as not supported, without going on to the
		// file name.
		if (c.pxe_menu) {
			EXPECT_EQ(tail, "Booting from PXE menu\n");
			EXPECT_TRUE(error_is(rc, POSIX_ENOTSUP)) << err(rc);
		} else {
			// The result is not compared here, since it depends on whether the case has a file
			// name to boot.
			EXPECT_EQ(tail.find("PXE menu"), std::string::npos) << tail;
		}
	}
}

TEST_F(boot_policy, boot_device_closes_the_others_and_stops_when_the_device_fails) {
	test_netdev& a = nic(1);
	test_netdev& b = nic(2);
	// Opened beforehand, so that finding it closed later is the work of booting the other device.
	ASSERT_EQ(net_device_open(a.netdev), 0);
	configure_rc = test_failure;
	// The configurator's own error does not come through; the result is the interface manager's
	// "address not available".
	EXPECT_EQ(boot_policy_boot_device(b.netdev), make_error(POSIX_EADDRNOTAVAIL, FILENO_ifmgmt, 1));
	EXPECT_FALSE(netdev_is_open(a.netdev));
	// A device that could not be configured ends the attempt before any boot setting is looked at.
	EXPECT_EQ(output().find("Nothing to boot"), std::string::npos);

	b.open_rc = test_failure;
	// Closed so that the next boot has to open the device again and meets open_rc.
	net_device_close(b.netdev);
	kbd.output.clear();
	EXPECT_EQ(boot_policy_boot_device(b.netdev), test_failure);
	// The whole output is compared: a failed open prints this line and no status.
	EXPECT_EQ(output(), "Could not open net1: " + err(test_failure) + "\n");
}

TEST_F(boot_policy, the_san_commands_pass_their_drive_flags_and_file_name) {
	// "--no-describe" does two things: it leaves out the describe call and passes flag 1 to the
	// attach. "sanboot" without a root path uses a drive that is already there, so it neither
	// attaches nor detaches and the recorded flags stay 0. With a root path it also detaches at
	// the end, unless "-k" is given.
	struct {
		const char* line;
		std::vector<std::string> calls;
		unsigned int attach_flags;
		std::string out;
	} cases[] = {
		{ "sanhook boottest://192.0.2.3/disk",
			{ "attach 128", "describe" },
			0,
			"Registered SAN device 0x80\n" },
		{ "sanhook --no-describe -d 0x82 boottest://192.0.2.3/a boottest://192.0.2.4/b",
			{ "attach 130" },
			1,
			"Registered SAN device 0x82\n" },
		{ "sanboot",
			{ "describe", "boot 128" },
			0,
			"Booting from SAN device 0x80\nBoot from SAN device 0x80 failed: " + err(0) + "\n" },
		{ "sanboot --no-describe --filename \\x.efi --drive 0x81",
			{ "boot 129 \\x.efi" },
			0,
			"Booting \\x.efi from SAN device 0x81\nBoot from SAN device 0x81 failed: " + err(0) + "\n" },
		{ "sanboot boottest://192.0.2.3/disk",
			{ "attach 128", "describe", "boot 128", "detach 128" },
			0,
			"Registered SAN device 0x80\nBooting from SAN device 0x80\nBoot from SAN device 0x80 failed: " + err(0) +
				"\nUnregistered SAN device 0x80\n" },
		{ "sanboot -k boottest://192.0.2.3/disk",
			{ "attach 128", "describe", "boot 128" },
			0,
			"Registered SAN device 0x80\nBooting from SAN device 0x80\nBoot from SAN device 0x80 failed: " + err(0) +
				"\n" },
		{ "sanunhook", { "detach 128" }, 0, "Unregistered SAN device 0x80\n" },
		{ "sanunhook -d 0x81", { "detach 129" }, 0, "Unregistered SAN device 0x81\n" },
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.line);
		san = san_record{};
		EXPECT_EQ(run(c.line), 0);
		EXPECT_EQ(san.calls, c.calls);
		EXPECT_EQ(san.attach_flags, c.attach_flags);
		EXPECT_EQ(output(), c.out);
	}
	san = san_record{};
	EXPECT_EQ(run("sanhook boottest://192.0.2.3/a boottest://192.0.2.4/b"), 0);
	// Several root paths belong to one drive: they reach the hook together, in the order typed.
	EXPECT_EQ(san.uris, (std::vector<std::string>{ "boottest://192.0.2.3/a", "boottest://192.0.2.4/b" }));

	// keep-san is honoured by the detach, and the san-drive setting is the
	// default drive.
	store(nullptr, "keep-san", "1");
	// The command succeeds although the drive is kept; only the printed line differs from a real
	// detach.
	EXPECT_EQ(run("sanunhook"), 0);
	EXPECT_EQ(output(), "Preserving SAN device 0x80\n");
	store(nullptr, "san-drive", "0x83");
	san = san_record{};
	EXPECT_EQ(run("sanunhook"), 0);
	// "keep-san" is still stored, so the line changes in the drive number alone, now taken from
	// the setting because no "-d" was given.
	EXPECT_EQ(output(), "Preserving SAN device 0x83\n");
}

TEST_F(boot_policy, san_command_usage_and_the_host_without_hooks) {
	struct {
		const char* command;
		const char* synopsis;
	} cases[] = {
		{ "autoboot", "autoboot [<interface>...]" },
		{ "sanhook", "sanhook [-d|--drive <drive>] [-n|--no-describe] <root-path>" },
		{ "sanboot", "sanboot [-d|--drive <drive>] [-n|--no-describe] [-k|--keep] [-f|--filename <filename>] "
			     "[<root-path>]" },
		{ "sanunhook", "sanunhook [-d|--drive <drive>]" },
	};
	for (const auto& c : cases) {
		// Asking for help stops the command with a "cancelled" result, so a script doesn't take it
		// for a command that did its work.
		EXPECT_TRUE(error_is(run(std::string(c.command) + " --help"), POSIX_ECANCELED)) << c.command;
		EXPECT_EQ(output(), std::string("Usage:\n\n  ") + c.synopsis + "\n\nSee https://nimb.invalid/help/cmd/" +
			c.command + " for further information\n");
	}
	// Both are argument counts out of range: "sanhook" needs at least one root path and
	// "sanunhook" accepts none.
	EXPECT_TRUE(error_is(run("sanhook"), POSIX_ERANGE));
	EXPECT_TRUE(error_is(run("sanunhook boottest://192.0.2.3/disk"), POSIX_ERANGE));
	// The record has been empty since SetUp, so neither the help calls nor the wrong argument
	// counts got as far as a drive.
	EXPECT_TRUE(san.calls.empty());

	// The host has no firmware: nothing attaches or boots.
	host_sandrive_hooks_active = nullptr;
	int rc = run("sanhook boottest://192.0.2.3/disk");
	EXPECT_TRUE(error_is(rc, POSIX_ENOTSUP)) << err(rc);
	EXPECT_EQ(output(), "Could not open SAN device: " + err(rc) + "\n");
	rc = run("sanboot");
	// A boot from the default drive fails in the same way as the attach, so the missing hooks are
	// noticed in both commands.
	EXPECT_TRUE(error_is(rc, POSIX_ENOTSUP)) << err(rc);
}

TEST_F(boot_policy, autoboot_boots_the_named_devices_or_all_of_them) {
	nic(1);
	nic(2);
	EXPECT_EQ(run("autoboot net1"), nothing_to_boot);
	// The status line with the hardware address marks a device as tried. The bare name would not
	// do, as the route listing names devices that are not tried.
	EXPECT_EQ(output().find("net0: 02:00:00:00:00:01"), std::string::npos);
	EXPECT_NE(output().find("net1: 02:00:00:00:00:02"), std::string::npos);

	EXPECT_EQ(run("autoboot"), nothing_to_boot);
	// The message is looked for twice, the second time from one place after the first hit, which
	// proves one attempt for each device.
	size_t first = output().find("Nothing to boot");
	ASSERT_NE(first, std::string::npos);
	EXPECT_NE(output().find("Nothing to boot", first + 1), std::string::npos) << "both devices tried";

	// Stored in the root, so the device finds it without any DHCP block.
	store(nullptr, "filename", "boottest://192.0.2.1/ok.nimb");
	EXPECT_EQ(run("autoboot net0"), 0);
	EXPECT_NE(output().find("booted\n"), std::string::npos);
}

// Restricted to the device the system was loaded from: the automatic boot,
// by the command without names and by the run, tries that device only; a
// named device is still booted.
TEST_F(boot_policy, the_restriction_leaves_the_automatic_boot_one_device) {
	nic(1);
	nic(2);
	// The address of the second device, so the restriction leaves net1.
	const uint8_t boot_mac[] = { 0x02, 0x00, 0x00, 0x00, 0x00, 0x02 };
	boot_policy_restrict_to_address(boot_mac, sizeof(boot_mac));
	for (const char* how : { "command", "run" }) {
		SCOPED_TRACE(how);
		// Needed for the boot_policy_run pass, which does not go through run() and its clearing of
		// the output.
		kbd.output.clear();
		int rc = std::string(how) == "run" ? boot_policy_run(nullptr) : run("autoboot");
		EXPECT_EQ(rc, nothing_to_boot);
		EXPECT_EQ(output().find("net0: 02:00:00:00:00:01"), std::string::npos) << output();
		EXPECT_NE(output().find("net1: 02:00:00:00:00:02"), std::string::npos) << output();
	}
	// Naming net0 overrides the restriction, which is still in force at this point.
	EXPECT_EQ(run("autoboot net0"), nothing_to_boot);
	EXPECT_NE(output().find("net0: 02:00:00:00:00:01"), std::string::npos);
}

TEST_F(boot_policy, the_run_without_an_image_offers_the_prompt_tries_every_device_and_prompts_again) {
	nic(1);
	nic(2);
	int rc = boot_policy_run(nullptr);
	EXPECT_EQ(rc, nothing_to_boot);
	const std::string& out = output();
	// Searching backwards from position 0 can match at the very start only, so this is a test for
	// the prefix.
	EXPECT_EQ(out.rfind("\x1b[0m\n\n\n\x1b[1mNimb 1.0.0\x1b[0m -- Open Source Network Boot Firmware -- \x1b[36m"
			    "https://nimb.invalid\x1b[0m\nFeatures: DNS HTTP iSCSI TFTP SRP VLAN AoE Menu\n\n"
			    "Press Ctrl-B for the Nimb command line...",
			  0),
		0u)
		<< out;
	size_t net0 = out.find("net0: 02:00:00:00:00:01");
	size_t net1 = out.find("net1: 02:00:00:00:00:02");
	// The second prompt is part of the searched text, so this position also shows that the prompt
	// came back after the last device.
	size_t done = out.find("No more network devices\n\nPress Ctrl-B for the Nimb command line...");
	EXPECT_NE(net0, std::string::npos);
	EXPECT_LT(net0, net1);
	EXPECT_LT(net1, done);
	// The order checks can't show this: npos is the largest value, so "net1 < done" would hold for
	// a missing text as well.
	EXPECT_NE(done, std::string::npos) << out;

	// No device at all: ENODEV.
	while (!devices_.empty())
		destroy(*devices_.back());
	// With no devices left there is no boot result to hand on, so the run reports the missing
	// device itself.
	EXPECT_TRUE(error_is(boot_policy_run(nullptr), POSIX_ENODEV));
}

// Called from inside the first image's run (a started image booting another
// device through its Load File): that image is not run again; the device
// given is booted.
TEST_F(boot_policy, the_run_skips_the_image_that_is_running) {
	image_from_memory("running.nimb", "#!nimb\necho running again\n", 26);
	image* running = list_first_entry(&images, image, list);
	ASSERT_NE(running, nullptr);
	nic(1);
	// Any key but Ctrl-B ends the prompt without opening the shell, so the run goes on to the
	// device.
	type("x");
	// Set by hand to stand for a run in progress. It is cleared right after the call, before any
	// check, so that no later code takes the image for a running one.
	current_image = running;
	int rc = boot_policy_run(devices_.back()->netdev);
	current_image = nullptr;
	EXPECT_EQ(rc, nothing_to_boot);
	EXPECT_EQ(output().find("running again"), std::string::npos) << output();
	EXPECT_NE(output().find("net0: 02:00:00:00:00:01"), std::string::npos) << output();
	// Skipping the image must not take it off the list.
	EXPECT_EQ(list_first_entry(&images, image, list), running) << "still registered";
	for_each_image_safe(img, tmp)
		image_delist(img);
}

TEST_F(boot_policy, the_run_prefers_the_first_image_then_the_shell_then_the_scriptlet) {
	// The last argument is the length of the script without its terminator: 7 + 11 = 18 here and 7
	// + 12 = 19 for the second.
	image_from_memory("first.nimb", "#!nimb\necho first\n", 18);
	image_from_memory("second.nimb", "#!nimb\necho second\n", 19);
	EXPECT_EQ(boot_policy_run(nullptr), 0);
	// The image's output directly follows the feature list, which ends in "Menu", so no prompt was
	// shown in between.
	EXPECT_NE(output().find("Menu\nfirst\n"), std::string::npos) << output();
	EXPECT_EQ(output().find("second"), std::string::npos);
	for_each_image_safe(img, tmp)
		image_delist(img);

	// Ctrl-B at the prompt opens the shell; its status is the result.
	kbd.output.clear();
	// The literal is split because "e" is a hexadecimal digit: written in one piece, the escape
	// would swallow it and Ctrl-B would be lost.
	type("\x02" "echo in the shell\nexit 0\n");
	store(nullptr, "scriptlet", "echo scriptlet");
	EXPECT_EQ(boot_policy_run(nullptr), 0);
	EXPECT_NE(output().find("in the shell"), std::string::npos);
	// The newline in front makes this match a line of output, which is what the scriptlet would
	// have printed.
	EXPECT_EQ(output().find("\nscriptlet"), std::string::npos);

	// Another key ends the prompt; the scriptlet runs.
	kbd.output.clear();
	type("x");
	// There has to be a device here, or the missing "net0:" below would prove nothing.
	nic(1);
	store(nullptr, "scriptlet", "boottest_fail");
	EXPECT_EQ(boot_policy_run(nullptr), test_failure);
	EXPECT_EQ(output().find("net0:"), std::string::npos) << "no device tried";

	// A given device is the only one tried.
	settings_clear(nullptr);
	nic(2);
	kbd.output.clear();
	// The device added last is net1, and its own result is the result of the run.
	EXPECT_EQ(boot_policy_run(devices_.back()->netdev), nothing_to_boot);
	// The route listing names every device; only net1 is tried.
	EXPECT_EQ(output().find("net0: 02:00:00:00:00:01"), std::string::npos);
	EXPECT_NE(output().find("net1:"), std::string::npos);
	// That line closes the round over all devices, which a run for one given device does not make.
	EXPECT_EQ(output().find("No more network devices"), std::string::npos);
}

TEST_F(boot_policy, the_embedded_menu_is_registered_selected_and_trusted) {
	EXPECT_EQ(embedded_menu_script_len, 1431u);
	std::string script(embedded_menu_script, embedded_menu_script_len);
	// Another prefix test. The key 0x02 is Ctrl-B, the same key that the run's own prompt waits
	// for.
	EXPECT_EQ(script.rfind("#!nimb\necho\nprompt --key 0x02 --timeout 10000 ", 0), 0u);
	EXPECT_NE(script.find("\n:label\ngoto ${selected} || \n"), std::string::npos);
	EXPECT_NE(script.find("\n:hd0\n\tsanboot --no-describe --drive 0x80\n"), std::string::npos);
	// The three closing lines have 35, 8 and 5 bytes, which together make the 48 taken from the
	// end.
	EXPECT_EQ(script.substr(script.size() - 48), "echo Continuing BIOS boot order...\nsleep 1\nexit\n");

	embedded_image_register();
	// The list holds the global object itself and not a copy, so the pointers can be compared.
	ASSERT_EQ(list_first_entry(&images, image, list), &embedded_image);
	EXPECT_STREQ(embedded_image.name, "nic-menu.nimb");
	EXPECT_EQ(embedded_image.len, 1431u);
	ASSERT_NE(embedded_image.type, nullptr);
	EXPECT_STREQ(embedded_image.type->name, "script");
	// Masked to the three flags, so other bits may be set without failing the test.
	EXPECT_EQ(embedded_image.flags & (IMAGE_REGISTERED | IMAGE_SELECTED | IMAGE_TRUSTED),
		IMAGE_REGISTERED | IMAGE_SELECTED | IMAGE_TRUSTED);
	// The image is a global that outlives the test, so it is taken off the list here for the tests
	// that follow.
	image_delist(&embedded_image);
	EXPECT_TRUE(list_empty(&images));
}

} // namespace

// The remaining commands: usage texts and table order, the feature test
// against the processor, reset and power-off through the host's hook, the
// PCI walk over a fake configuration space, "time", "sync", routes and
// VLAN devices on test devices.
#include <cpuid.h>

#include <string>
#include <vector>

#include "net/stack_fixture.h"

#include "core/errno.h"
#include "core/job.h"
#include "core/strerror.h"
#include "drivers/bus/pci.h"
#include "net/vlan.h"
#include "platform/host/host_pci.h"
#include "platform/host/host_reset.h"
#include "shell/exec.h"

using namespace net_test;

namespace {

std::vector<nimb::host_reset_kind> resets;
int power_off_rc;

int record_reset(nimb::host_reset_kind kind) {
	resets.push_back(kind);
	return kind == nimb::HOST_POWER_OFF ? power_off_rc : 0;
}

constexpr uint32_t busdevfn(uint32_t bus, uint32_t slot, uint32_t func) { return (bus << 8) | (slot << 3) | func; }

class other_commands : public stack_fixture {
protected:
	void SetUp() override {
		stack_fixture::SetUp();
		resets.clear();
		power_off_rc = 0;
		nimb::host_reset_hook = record_reset;
		nimb::host_pci_reset();
		nimb::pci_scan_end = 0;
	}
	void TearDown() override {
		nimb::host_clock_read_step(0);
		nimb::host_reset_hook = nullptr;
		nimb::host_pci_reset();
		nimb::pci_scan_end = 0;
		nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND_SEQUENCE);
		// The block "pciscan" created for its setting.
		if (nimb::settings_block* block = nimb::settings_find_child(nullptr, "pci"))
			nimb::settings_block_unregister(block);
		nimb::settings_clear(nullptr);
		stack_fixture::TearDown();
	}
	static int run(const std::string& line) {
		output().clear();
		return nimb::system(line.c_str());
	}
	static std::string err(int rc) { return nimb::strerror(rc); }
	static int index_of(const char* name) {
		int i = 0;
		for_each_table_entry(cmd, nimb::commands) {
			if (std::string(cmd->name) == name)
				return i;
			i++;
		}
		return -1;
	}
};

TEST_F(other_commands, usage_texts_are_exact_and_argument_counts_are_checked) {
	struct usage_case {
		const char* command;
		std::string synopsis;
		// A line with a wrong argument count.
		const char* wrong;
	};
	const std::vector<usage_case> cases = {
		{ "cpuid", "cpuid [-e|--ext] [-a|--amd] [-c|--ecx] <bit>", "cpuid" },
		{ "lotest", "lotest [-m|--mtu <mtu>] [-b|--broadcast] <sending interface> <receiving interface>",
			"lotest net0" },
		{ "pciscan", "pciscan <setting>", "pciscan a b" },
		{ "poweroff", "poweroff", "poweroff now" },
		{ "reboot", "reboot [-w|--warm]", "reboot now" },
		{ "route", "route", "route net0" },
		{ "sync", "sync [-t|--timeout <timeout>]", "sync 5" },
		{ "time", "time <command>", "time" },
		{ "vcreate", "vcreate [-t|--tag <tag>] [-p|--priority <priority>] <trunk interface>", "vcreate" },
		{ "vdestroy", "vdestroy <VLAN interface>", "vdestroy a b" },
	};
	for (const auto& c : cases) {
		int rc = run(std::string(c.command) + " --help");
		EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ECANCELED)) << c.command;
		EXPECT_EQ(lines(), "Usage:\n\n  " + c.synopsis + "\n\nSee https://nimb.invalid/help/cmd/" + c.command +
			" for further information\n");
		EXPECT_TRUE(nimb::error_is(run(c.wrong), nimb::POSIX_ERANGE)) << c.wrong;
		EXPECT_EQ(lines().rfind("Usage:", 0), 0u) << c.wrong;
	}
	EXPECT_TRUE(resets.empty()) << "a usage error must not reset";
}

TEST_F(other_commands, table_order_keeps_each_group_together) {
	const std::vector<std::vector<const char*>> runs = {
		{ "pciscan", "ping", "poweroff", "reboot", "route" },
		{ "sync", "time", "vcreate", "vdestroy" },
	};
	for (const auto& names : runs) {
		int first = index_of(names[0]);
		ASSERT_GE(first, 0) << names[0];
		for (size_t i = 1; i < names.size(); i++)
			EXPECT_EQ(index_of(names[i]), first + static_cast<int>(i)) << names[i];
	}
	EXPECT_LT(index_of("cpuid"), index_of("dhcp"));
	EXPECT_LT(index_of("imgfetch"), index_of("lotest"));
	EXPECT_LT(index_of("route"), index_of("sync"));
}

TEST_F(other_commands, cpuid_tests_the_chosen_word_of_the_processor) {
	unsigned int eax, ebx, ecx, edx, ext_ecx = 0, ext_edx = 0;
	ASSERT_TRUE(__get_cpuid(1, &eax, &ebx, &ecx, &edx));
	__get_cpuid(0x80000001, &eax, &ebx, &ext_ecx, &ext_edx);
	struct word_case {
		const char* flags;
		uint32_t word;
	} words[] = {
		{ "", edx }, { "--ecx ", ecx }, { "-e ", ext_edx }, { "--amd ", ext_edx }, { "-e -c ", ext_ecx },
		{ "--ext --ecx ", ext_ecx },
	};
	for (const auto& w : words) {
		for (unsigned int bit : { 0u, 4u, 10u, 20u, 25u, 29u, 31u }) {
			std::string line = std::string("cpuid ") + w.flags + std::to_string(bit);
			int rc = run(line);
			if (w.word & (1u << bit))
				EXPECT_EQ(rc, 0) << line;
			else
				EXPECT_EQ(rc, nimb::make_error(nimb::POSIX_ENOENT, nimb::FILENO_cpuid_command)) << line;
		}
	}
	// Every x86-64 processor has long mode and an FPU; bit numbers wrap.
	EXPECT_EQ(run("cpuid --ext 29"), 0);
	EXPECT_EQ(run("cpuid 0"), 0);
	EXPECT_EQ(run("cpuid 32"), 0);
	EXPECT_EQ(run("cpuid --ext 61"), 0);
	EXPECT_EQ(lines(), "");
	EXPECT_TRUE(nimb::error_is(run("cpuid x"), nimb::POSIX_EINVAL));
}

TEST_F(other_commands, reboot_and_poweroff_ask_the_platform) {
	EXPECT_EQ(run("reboot"), 0) << "a reset that comes back is not an error";
	EXPECT_EQ(run("reboot --warm"), 0);
	EXPECT_EQ(run("reboot -w"), 0);
	EXPECT_EQ(resets, (std::vector<nimb::host_reset_kind>{ nimb::HOST_RESET_COLD, nimb::HOST_RESET_WARM,
				  nimb::HOST_RESET_WARM }));
	EXPECT_EQ(lines(), "");

	resets.clear();
	int rc = run("poweroff");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ECANCELED));
	EXPECT_EQ(lines(), "Could not power off: " + err(rc) + "\n");
	power_off_rc = nimb::make_error(nimb::POSIX_EIO, nimb::FILENO_host_platform, 3);
	EXPECT_EQ(run("poweroff"), power_off_rc);
	EXPECT_EQ(lines(), "Could not power off: " + err(power_off_rc) + "\n");
	EXPECT_EQ(resets, (std::vector<nimb::host_reset_kind>{ nimb::HOST_POWER_OFF, nimb::HOST_POWER_OFF }));
}

TEST_F(other_commands, pciscan_walks_one_function_per_call_then_fails) {
	EXPECT_TRUE(nimb::error_is(run("pciscan slot"), nimb::POSIX_ENODEV)) << "nothing is scanned at end 0";
	EXPECT_TRUE(nimb::error_is(run("isset ${slot}"), nimb::POSIX_ENOENT)) << "a failed scan stores nothing";

	nimb::host_pci_add(busdevfn(0, 1, 0), 0x1af4, 0x1000, 0x020000, 0);
	nimb::host_pci_add(busdevfn(0, 3, 2), 0x8086, 0x100e, 0x020000, 0);
	nimb::host_pci_add(busdevfn(1, 0, 0), 0x8086, 0x10d3, 0x020000, 0);
	nimb::pci_scan_end = busdevfn(2, 0, 0);

	std::vector<std::string> shown;
	int rc;
	while ((rc = run("pciscan pci/slot")) == 0) {
		ASSERT_EQ(run("show pci/slot"), 0);
		shown.push_back(lines());
	}
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ENODEV));
	EXPECT_EQ(shown, (std::vector<std::string>{ "pci/slot:busdevfn = 0000:00:01.0\n",
				 "pci/slot:busdevfn = 0000:00:03.2\n", "pci/slot:busdevfn = 0000:01:00.0\n" }));

	// A setting that already holds a number continues after it; a typed
	// name keeps its type.
	ASSERT_EQ(run("set count:uint16 0x19"), 0);
	ASSERT_EQ(run("pciscan count"), 0);
	ASSERT_EQ(run("show count"), 0);
	EXPECT_EQ(lines(), "count:busdevfn = 0000:00:03.2\n");
	ASSERT_EQ(run("pciscan count:uint16"), 0);
	ASSERT_EQ(run("show count"), 0);
	EXPECT_EQ(lines(), "count:uint16 = 0x100\n");
}

TEST_F(other_commands, time_prints_the_elapsed_tenths_and_returns_the_inner_status) {
	// The hand clock moves one tick per halt: "sleep" halts through its
	// second.
	int rc = run("time sleep 1");
	EXPECT_EQ(rc, 0);
	std::string out = lines();
	EXPECT_TRUE(out == "time: 1.0s\n" || out == "time: 1.1s\n") << out;

	rc = run("time nosuchcommand x");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ENOEXEC));
	EXPECT_EQ(lines(), "nosuchcommand: command not found\ntime: 0.0s\n");

	// The inner command's options are its own.
	EXPECT_EQ(run("time echo -n word"), 0);
	EXPECT_EQ(lines(), "wordtime: 0.0s\n");
	EXPECT_TRUE(nimb::error_is(run("time isset"), nimb::POSIX_ERANGE));
}

TEST_F(other_commands, sync_returns_at_once_without_pending_operations) {
	// The wait spins without halting: let each reading move the clock.
	nimb::host_clock_read_step(1);
	EXPECT_EQ(run("sync"), 0);
	EXPECT_EQ(run("sync --timeout 10"), 0);
	EXPECT_EQ(lines(), "");

	nimb::pending_operations op{};
	nimb::pending_begin(&op);
	int rc = run("sync -t 50");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ETIMEDOUT));
	EXPECT_EQ(lines(), "Operations did not complete: " + err(rc) + "\n");
	nimb::pending_end(&op);
	EXPECT_EQ(run("sync"), 0);
}

TEST_F(other_commands, route_lists_every_device_with_its_state) {
	recording_device& a = add_device(1);
	recording_device& b = add_device(2, false);
	configure(a.netdev, "ip", "192.0.2.2");
	configure(a.netdev, "gateway", "192.0.2.1");
	configure(b.netdev, "ip", "198.51.100.7");
	configure(b.netdev, "netmask", "255.255.255.128");
	EXPECT_EQ(run("route"), 0);
	// Each device's IPv4 routes, then its IPv6 ones.
	EXPECT_EQ(lines(), "net0: 192.0.2.2/255.255.255.0 gw 192.0.2.1\n"
			   "net0: fe80::ff:fe00:1/64\n"
			   "net1: 198.51.100.7/255.255.255.128 (inaccessible)\n"
			   "net1: fe80::ff:fe00:2/64 (inaccessible)\n");
}

TEST_F(other_commands, vlan_devices_come_and_go_and_failures_say_so) {
	recording_device& trunk = add_device(1);
	ASSERT_EQ(run("vcreate --tag 42 --priority 3 net0"), 0);
	nimb::net_device* vlan = nimb::net_device_find_by_name("net0-42");
	ASSERT_NE(vlan, nullptr);
	EXPECT_EQ(nimb::vlan_device_tag(vlan), 42u);
	// The same tag again only changes the priority.
	ASSERT_EQ(run("vcreate -t 42 -p 5 net0"), 0);
	EXPECT_EQ(nimb::net_device_find_by_name("net0-42"), vlan);
	EXPECT_EQ(lines(), "");

	struct failure_case {
		const char* line;
		std::string message;
		int posix;
	} failures[] = {
		{ "vcreate -t 4095 net0", "Could not create VLAN device: ", nimb::POSIX_EINVAL },
		{ "vcreate -t 7 -p 8 net0", "Could not create VLAN device: ", nimb::POSIX_EINVAL },
		{ "vcreate -t 7 net0-42", "Could not create VLAN device: ", nimb::POSIX_ENOTTY },
		{ "vdestroy net0", "Could not destroy VLAN device: ", nimb::POSIX_ENOTTY },
	};
	for (const auto& f : failures) {
		int rc = run(f.line);
		EXPECT_TRUE(nimb::error_is(rc, f.posix)) << f.line << " gave " << rc;
		EXPECT_EQ(lines(), f.message + err(rc) + "\n") << f.line;
	}
	// An unknown device fails in the parser, before any VLAN routine.
	EXPECT_TRUE(nimb::error_is(run("vcreate -t 5 net9"), nimb::POSIX_ENODEV));
	EXPECT_EQ(lines().find("Could not create VLAN"), std::string::npos);

	ASSERT_EQ(run("vdestroy net0-42"), 0);
	EXPECT_EQ(nimb::net_device_find_by_name("net0-42"), nullptr);
	EXPECT_NE(nimb::net_device_find_by_name("net0"), nullptr);
	(void)trunk;
}

TEST_F(other_commands, lotest_finds_both_devices_and_reports_a_test_that_cannot_run) {
	add_device(1);
	add_device(2);
	// Neither device ever reports link: the wait for it gives up with the link state.
	nimb::host_clock_read_step(1);
	int rc = run("lotest --mtu 64 --broadcast net0 net1");
	EXPECT_EQ(rc, nimb::NETDEV_LINK_UNKNOWN);
	EXPECT_NE(lines().find("Waiting for link-up on net0"), std::string::npos);
	EXPECT_EQ(lines().substr(lines().size() - ("Test failed: " + err(rc) + "\n").size()),
		"Test failed: " + err(rc) + "\n");
	EXPECT_TRUE(nimb::error_is(run("lotest net0 net7"), nimb::POSIX_ENODEV));
	EXPECT_EQ(lines().find("Test failed"), std::string::npos);
}

} // namespace

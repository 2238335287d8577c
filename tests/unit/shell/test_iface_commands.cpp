// The interface commands against recording test devices: usage texts, the
// ifstat lines, opening and closing, waiting for link, configuring through
// test configurators that finish when told, and the device walk that stops
// at the first success.
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "net/test_netdev.h"
#include "shell_fixture.h"

#include "core/errno.h"
#include "core/job.h"
#include "core/parseopt.h"
#include "core/process.h"
#include "core/strerror.h"
#include "core/timer.h"
#include "net/netdevice.h"
#include "shell/exec.h"
#include "shell/iface_commands.h"

using namespace netdev_test;
using nimb::interface_close_key;

namespace {

// A configuration job of the test configurators: it ends with its status
// once the clock reaches its tick.
struct pending_config {
	nimb::refcount refcnt;
	nimb::object_interface job;
	nimb::process proc;
	nimb::net_device* netdev;
	uint64_t finish_at;
	int rc;
	int end_others;
};

bool is_test_configurator(const nimb::net_device_configurator* configurator);

void end_other_configurations(nimb::net_device* netdev, int rc) {
	for_each_table_entry(configurator, nimb::net_device_configurators) {
		nimb::net_device_configuration* config = nimb::net_device_configuration_of(netdev, configurator);
		if (is_test_configurator(configurator) || config->rc != nimb::NETDEV_CONFIG_INCOMPLETE)
			continue;
		nimb::interface_restart(&config->job, rc);
		config->rc = rc;
	}
}

// What a test configurator does on each device (by device name).
struct config_plan {
	int start_rc = 0;
	uint64_t after = 10;
	int rc = 0;
	// Ends the device's other configurations (the real ones) with this
	// status when this one ends: they would wait for servers.
	int end_others = 0;
};

// Both configurators apply only while a test has planned for the device.
std::map<std::string, config_plan> plans_a;
std::map<std::string, config_plan> plans_b;
std::vector<std::string> started;
std::vector<std::unique_ptr<pending_config>> pending;

void pending_finish(pending_config* p, int rc) {
	nimb::process_unschedule(&p->proc);
	nimb::interface_shutdown(&p->job, rc);
}

void pending_step(pending_config* p) {
	if (nimb::timer_ticks() < p->finish_at)
		return;
	if (p->end_others)
		end_other_configurations(p->netdev, p->end_others);
	pending_finish(p, p->rc);
}

constexpr nimb::process_descriptor pending_proc_desc = PROC_DESC(pending_config, proc, pending_step);
constexpr nimb::interface_operation pending_ops[] = {
	INTF_OP(interface_close, pending_config, pending_finish),
};
constexpr nimb::interface_descriptor pending_desc = INTF_DESC(pending_config, job, pending_ops);

int start_with(std::map<std::string, config_plan>& plans, const char* which, nimb::object_interface* job,
	nimb::net_device* netdev) {
	const config_plan& plan = plans.at(netdev->name);
	started.push_back(std::string(which) + ":" + netdev->name);
	if (plan.start_rc)
		return plan.start_rc;
	auto p = std::make_unique<pending_config>();
	p->refcnt = REFCOUNT_INIT(nimb::refcount_no_free);
	p->finish_at = nimb::timer_ticks() + plan.after;
	p->rc = plan.rc;
	p->netdev = netdev;
	p->end_others = plan.end_others;
	nimb::interface_init(&p->job, &pending_desc, &p->refcnt);
	nimb::process_init(&p->proc, &pending_proc_desc, &p->refcnt);
	nimb::interface_plug_both(&p->job, job);
	pending.push_back(std::move(p));
	return 0;
}

bool applies_a(nimb::net_device* netdev) { return plans_a.count(netdev->name) != 0; }
bool applies_b(nimb::net_device* netdev) { return plans_b.count(netdev->name) != 0; }
int start_a(nimb::object_interface* job, nimb::net_device* netdev) { return start_with(plans_a, "cfga", job, netdev); }
int start_b(nimb::object_interface* job, nimb::net_device* netdev) { return start_with(plans_b, "cfgb", job, netdev); }

} // namespace

namespace nimb {
TABLE_ENTRY(net_device_configurators, 91) net_device_configurator iface_test_config_a = { "cfga", applies_a, start_a };
TABLE_ENTRY(net_device_configurators, 92) net_device_configurator iface_test_config_b = { "cfgb", applies_b, start_b };
} // namespace nimb

namespace {

bool is_test_configurator(const nimb::net_device_configurator* configurator) {
	return configurator == &nimb::iface_test_config_a || configurator == &nimb::iface_test_config_b;
}

const int test_failure = nimb::make_error(nimb::POSIX_EIO, nimb::FILENO_ifmgmt, 9);
const int test_failure2 = nimb::make_error(nimb::POSIX_EPERM, nimb::FILENO_ifmgmt, 10);
const int no_methods = nimb::make_error(nimb::POSIX_EADDRNOTAVAIL, nimb::FILENO_ifmgmt, 1);

std::string err(int rc) { return nimb::strerror(rc); }

class iface_commands : public netdev_fixture {
protected:
	void SetUp() override {
		netdev_fixture::SetUp();
		// The waits run once per tick: let every read move the clock.
		nimb::host_clock_read_step(1);
		// Output to the shell tests' console alone, without keys.
		saved_usage = nimb::console_usage;
		nimb::console_usage = shell_test::USAGE_SHELL_TEST;
		kbd.guard = false;
		shell_test::active_keyboard = &kbd;
		plans_a.clear();
		plans_b.clear();
		started.clear();
	}
	void TearDown() override {
		for (auto& dev : devices_)
			nimb::net_device_close(dev->netdev);
		for (auto& p : pending)
			pending_finish(p.get(), nimb::make_error(nimb::POSIX_ECANCELED, 0));
		pending.clear();
		// Left filled, the test configurators would apply to other tests' devices.
		plans_a.clear();
		plans_b.clear();
		nimb::host_clock_read_step(0);
		shell_test::active_keyboard = nullptr;
		nimb::console_usage = saved_usage;
		nimb::shell_stop_pending(nimb::SHELL_STOP_COMMAND_SEQUENCE);
		netdev_fixture::TearDown();
	}

	// A device below a named parent with a named driver.
	test_netdev& device(uint8_t last) {
		test_netdev& dev = add(last);
		std::snprintf(dev.parent.name, sizeof(dev.parent.name), "pci%d", last);
		dev.parent.driver_name = "testnic";
		return dev;
	}

	int run(const std::string& line) {
		kbd.output.clear();
		return nimb::system(line.c_str());
	}
	const std::string& output() const { return kbd.output; }
	// The output is the text, the dots of the wait and its result.
	bool waited(const std::string& text, int rc) const {
		const std::string& out = output();
		std::string tail = " " + (rc ? err(rc) : std::string("ok")) + "\n";
		if (out.size() < text.size() + 3 + tail.size() || out.compare(0, text.size() + 3, text + "...") != 0 ||
			out.compare(out.size() - tail.size(), tail.size(), tail) != 0)
			return false;
		return out.find_first_not_of('.', text.size()) == out.size() - tail.size();
	}

	shell_test::keyboard kbd;
	uint32_t saved_usage = 0;
	static std::string name(const test_netdev& dev) { return dev.netdev->name; }
};

TEST_F(iface_commands, usage_texts_are_exact) {
	struct usage_case {
		const char* command;
		std::string synopsis;
	};
	const std::vector<usage_case> cases = {
		{ "ifopen", "ifopen [<interface>...]" },
		{ "ifclose", "ifclose [<interface>...]" },
		{ "ifstat", "ifstat [<interface>...]" },
		{ "ifconf", "ifconf [-c|--configurator <configurator>] [-t|--timeout <timeout>] [<interface>...]" },
		{ "dhcp", "dhcp [-c|--configurator <configurator>] [-t|--timeout <timeout>] [<interface>...]" },
		{ "iflinkwait", "iflinkwait [-t|--timeout <timeout>] [<interface>...]" },
		{ "pxebs", "pxebs <interface> <server type>" },
	};
	for (const auto& c : cases) {
		int rc = run(std::string(c.command) + " --help");
		EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ECANCELED)) << c.command;
		EXPECT_EQ(output(), "Usage:\n\n  " + c.synopsis + "\n\nSee https://nimb.invalid/help/cmd/" + c.command +
			" for further information\n");
	}
	// pxebs takes exactly two arguments.
	EXPECT_TRUE(nimb::error_is(run("pxebs net0"), nimb::POSIX_ERANGE));
	EXPECT_NE(output().find("Usage:"), std::string::npos);
}

TEST_F(iface_commands, ifstat_shows_each_device_its_link_counts_and_error_slots) {
	test_netdev& a = device(1);
	test_netdev& b = device(2);
	ASSERT_EQ(run("ifopen " + name(a)), 0);
	nimb::net_device_link_up(a.netdev);
	ASSERT_EQ(transmit(a), 0);
	ASSERT_EQ(transmit(a), 0);
	a.mode = tx_mode::refuse;
	a.tx_rc = test_failure;
	EXPECT_EQ(transmit(a), test_failure);
	EXPECT_EQ(transmit(a), test_failure);
	a.tx_rc = test_failure2;
	EXPECT_EQ(transmit(a), test_failure2);
	nimb::net_device_receive_failed(a.netdev, nullptr, test_failure);

	ASSERT_EQ(run("ifstat"), 0);
	EXPECT_EQ(output(),
		"net0: 02:00:00:00:00:01 using testnic on pci1 (Ethernet) [open]\n"
		"  [Link:up, TX:2 TXE:3 RX:0 RXE:1]\n"
		"  [TXE: 2 x \"" + err(test_failure) + "\"]\n"
		"  [TXE: 1 x \"" + err(test_failure2) + "\"]\n"
		"  [RXE: 1 x \"" + err(test_failure) + "\"]\n"
		"net1: 02:00:00:00:00:02 using testnic on pci2 (Ethernet) [closed]\n"
		"  [Link:down, TX:0 TXE:0 RX:0 RXE:0]\n"
		"  [Link status: " + err(nimb::NETDEV_LINK_UNKNOWN) + "]\n");

	// A blocked link says so.
	nimb::net_device_link_block(b.netdev, 100);
	ASSERT_EQ(run("ifstat " + name(b)), 0);
	EXPECT_NE(output().find("[Link:down (blocked), TX:0"), std::string::npos) << output();
	nimb::net_device_link_unblock(b.netdev);
}

TEST_F(iface_commands, an_unknown_name_fails_but_the_other_names_are_still_handled) {
	device(1);
	device(2);
	int rc = run("ifstat net0 nosuch net1");
	EXPECT_EQ(rc, 0) << "the last name's status";
	std::string out = output();
	EXPECT_EQ(out.find("net0: "), 0u);
	EXPECT_NE(out.find("\"nosuch\": no such network device\nnet1: "), std::string::npos) << out;

	rc = run("ifstat net0 nosuch");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ENODEV));
}

TEST_F(iface_commands, without_devices_the_commands_fail_with_no_device) {
	for (const char* line : { "ifstat", "ifopen", "ifclose", "ifconf", "iflinkwait" }) {
		EXPECT_TRUE(nimb::error_is(run(line), nimb::POSIX_ENODEV)) << line;
		EXPECT_EQ(output(), "") << line;
	}
}

TEST_F(iface_commands, ifopen_reports_a_failed_open_and_ifclose_closes) {
	test_netdev& a = device(1);
	test_netdev& b = device(2);
	b.open_rc = test_failure;
	int rc = run("ifopen");
	EXPECT_EQ(rc, test_failure) << "the last device's status";
	EXPECT_EQ(output(), "Could not open net1: " + err(test_failure) + "\n");
	EXPECT_TRUE(nimb::netdev_is_open(a.netdev));
	EXPECT_FALSE(nimb::netdev_is_open(b.netdev));

	EXPECT_EQ(run("ifclose net0"), 0);
	EXPECT_FALSE(nimb::netdev_is_open(a.netdev));
	EXPECT_EQ(a.closes, 1u);
}

TEST_F(iface_commands, iflinkwait_always_prints_its_line_and_ends_once_the_link_is_up) {
	test_netdev& a = device(1);
	nimb::net_device_link_up(a.netdev);
	EXPECT_EQ(run("iflinkwait net0"), 0);
	EXPECT_EQ(output(), "Waiting for link-up on net0... ok\n");
	EXPECT_EQ(a.opens, 1u);
	EXPECT_GE(a.polls, 1u);

	// A link that stays down times out with its status, and the device is
	// closed again.
	test_netdev& b = device(2);
	nimb::net_device_link_down(b.netdev);
	uint64_t before = ticks();
	int rc = run("iflinkwait -t 2000 net1");
	EXPECT_EQ(rc, nimb::NETDEV_LINK_DOWN);
	EXPECT_TRUE(waited("Waiting for link-up on net1", rc)) << output();
	EXPECT_GE(ticks() - before, 2000u);
	EXPECT_LT(ticks() - before, 2100u);
	EXPECT_FALSE(nimb::netdev_is_open(b.netdev));
}

TEST_F(iface_commands, ifconf_with_a_configurator_waits_for_its_own_result) {
	test_netdev& a = device(1);
	nimb::net_device_link_up(a.netdev);
	plans_a["net0"] = { 0, 50, 0 };
	EXPECT_EQ(run("ifconf -c cfga net0"), 0);
	// The link is up: no waiting line, then the configuration's.
	EXPECT_EQ(output(), "Configuring [cfga] (net0 02:00:00:00:00:01)... ok\n");
	EXPECT_EQ(started, std::vector<std::string>{ "cfga:net0" });
	EXPECT_TRUE(nimb::netdev_is_open(a.netdev));

	// The named configurator's own failure is the result, and the device
	// is closed.
	plans_a["net0"] = { 0, 5, test_failure };
	EXPECT_EQ(run("dhcp --configurator cfga net0"), test_failure);
	EXPECT_EQ(output(), "Configuring [cfga] (net0 02:00:00:00:00:01)... " + err(test_failure) + "\n");
	EXPECT_FALSE(nimb::netdev_is_open(a.netdev));

	// A start that fails is reported with the configurator's name.
	nimb::net_device_link_up(a.netdev);
	plans_a["net0"] = { test_failure2, 0, 0 };
	EXPECT_EQ(run("ifconf -c cfga net0"), test_failure2);
	EXPECT_EQ(output(), "Could not configure net0 via cfga: " + err(test_failure2) + "\n");

	// A configurator that does not apply to the device.
	EXPECT_TRUE(nimb::error_is(run("ifconf -c cfgb net0"), nimb::POSIX_ENOTSUP));
	EXPECT_EQ(output().rfind("Could not configure net0 via cfgb: Operation not supported", 0), 0u) << output();
	EXPECT_TRUE(nimb::error_is(run("ifconf -c nosuch net0"), nimb::POSIX_ENOTSUP));
	EXPECT_EQ(output(), "\"nosuch\": no such configurator\n");
}

TEST_F(iface_commands, a_configuration_waits_for_the_link_before_starting_anything) {
	test_netdev& a = device(1);
	plans_a["net0"] = {};
	uint64_t before = ticks();
	int rc = run("ifconf -c cfga net0");
	EXPECT_EQ(rc, nimb::NETDEV_LINK_UNKNOWN);
	EXPECT_TRUE(waited("Waiting for link-up on net0", rc)) << output();
	EXPECT_GE(ticks() - before, nimb::IFACE_LINK_WAIT_TICKS);
	EXPECT_LT(ticks() - before, nimb::IFACE_LINK_WAIT_TICKS + nimb::TICKS_PER_SEC);
	EXPECT_TRUE(started.empty());
	EXPECT_FALSE(nimb::netdev_is_open(a.netdev));
}

TEST_F(iface_commands, a_configuration_timeout_ends_the_wait) {
	test_netdev& a = device(1);
	nimb::net_device_link_up(a.netdev);
	plans_a["net0"] = { 0, 100000, 0 };
	int rc = run("ifconf -c cfga -t 1000 net0");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ETIMEDOUT)) << rc;
	EXPECT_TRUE(waited("Configuring [cfga] (net0 02:00:00:00:00:01)", rc)) << output();
	EXPECT_FALSE(nimb::netdev_is_open(a.netdev));
}

TEST_F(iface_commands, ifconf_without_names_stops_at_the_first_device_that_succeeds) {
	// The real configurators apply to every device as well: the test
	// names its own, so that only they run.
	test_netdev& a = device(1);
	test_netdev& b = device(2);
	test_netdev& c = device(3);
	for (auto* dev : { &a, &b, &c })
		nimb::net_device_link_up(dev->netdev);
	plans_a["net0"] = { 0, 5, test_failure };
	plans_a["net1"] = { 0, 5, 0 };
	plans_a["net2"] = { 0, 5, 0 };
	EXPECT_EQ(run("ifconf -c cfga"), 0);
	EXPECT_EQ(started, (std::vector<std::string>{ "cfga:net0", "cfga:net1" }));
	EXPECT_FALSE(nimb::netdev_is_open(a.netdev)) << "a failed device is closed";
	EXPECT_TRUE(nimb::netdev_is_open(b.netdev));
	EXPECT_FALSE(nimb::netdev_is_open(c.netdev));

	// When all fail, the status is the last device's.
	started.clear();
	plans_a["net1"] = { 0, 5, test_failure };
	plans_a["net2"] = { 0, 5, test_failure2 };
	EXPECT_EQ(run("ifconf -c cfga"), test_failure2);
	EXPECT_EQ(started.size(), 3u);
}

// Waits for every configurator of the device; without one named, any
// success will do and none gives the error of its own.
TEST_F(iface_commands, every_configurator_runs_without_a_name) {
	test_netdev& a = device(1);
	nimb::net_device_link_up(a.netdev);
	struct all_case {
		config_plan a, b;
		int expected;
	};
	const std::vector<all_case> cases = {
		{ { 0, 5, test_failure }, { 0, 40, 0, test_failure }, 0 },
		{ { 0, 40, 0, test_failure }, { 0, 5, test_failure }, 0 },
		{ { 0, 5, test_failure }, { 0, 9, test_failure2, test_failure }, no_methods },
	};
	const nimb::net_device_configurator* dhcp = nimb::net_configurator_find("dhcp");
	ASSERT_NE(dhcp, nullptr);
	bool as_dhcp = false;
	for (const auto& c : cases) {
		plans_a["net0"] = c.a;
		plans_b["net0"] = c.b;
		started.clear();
		nimb::net_device_link_up(a.netdev);
		// "dhcp" is "ifconf" by another name.
		as_dhcp = !as_dhcp;
		int rc = run(std::string(as_dhcp ? "dhcp" : "ifconf") + " -t 100000 net0");
		EXPECT_EQ(nimb::net_device_configuration_of(a.netdev, dhcp)->rc, test_failure) << "the real one ran too";
		EXPECT_EQ(rc, c.expected) << err(rc);
		EXPECT_EQ(started, (std::vector<std::string>{ "cfga:net0", "cfgb:net0" }));
		EXPECT_TRUE(waited("Configuring (net0 02:00:00:00:00:01)", rc)) << output();
	}
	EXPECT_EQ(err(no_methods).rfind("No configuration methods succeeded", 0), 0u);
}

TEST_F(iface_commands, pxebs_checks_its_device_and_type_and_reports_a_failure) {
	EXPECT_TRUE(nimb::error_is(run("pxebs nosuch 1"), nimb::POSIX_ENODEV));
	EXPECT_EQ(output(), "\"nosuch\": no such network device\n");
	device(1);
	EXPECT_TRUE(nimb::error_is(run("pxebs net0 notanumber"), nimb::POSIX_EINVAL));
	// Nothing answers: the discovery waits until Ctrl-C ends it, and the
	// failure names the device.
	kbd.keys.push_back(3);
	int rc = run("pxebs net0 7");
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ECANCELED)) << err(rc);
	std::string out = output();
	EXPECT_EQ(out.rfind("PXEBS (net0 type 7)", 0), 0u) << out;
	EXPECT_NE(out.find("Could not discover boot server on net0: " + err(rc) + "\n"), std::string::npos) << out;
}

} // namespace

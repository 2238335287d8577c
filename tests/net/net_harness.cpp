// A stand-in for running a script in nimb-host until scripts run there:
// the system with its TAP devices, net0 opened and given an address, then
// either a ping (as the "ping" command runs one) or a plain wait while the
// system answers the network.  At the end it prints net0's statistics.
//
//   nimb-net-harness --tap NAME --ip ADDRESS [--netmask MASK]
//                    [--vlan TAG --vlan-ip ADDRESS]
//                    [--seconds N | --ping HOST [--count N] [--size N]]
// With --vlan, a VLAN device on net0 with that tag is opened too and given
// the second address (a /24).
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "core/format.h"
#include "core/init.h"
#include "core/job.h"
#include "core/process.h"
#include "core/settings.h"
#include "core/strerror.h"
#include "core/timer.h"
#include "net/netdevice.h"
#include "net/pinger.h"
#include "net/vlan.h"
#include "platform/host/host_tap.h"

namespace {

volatile sig_atomic_t stop_requested = 0;

void on_signal(int) { stop_requested = 1; }

void print_reply(nimb::socket_address* src, unsigned int sequence, size_t len, int rc) {
	nimb::printf("%zd bytes from %s: seq=%d", static_cast<ssize_t>(len),
		src ? nimb::socket_address_format(src) : "<none>", static_cast<int>(sequence));
	if (rc != 0)
		nimb::printf(": %s", nimb::strerror(rc));
	nimb::printf("\n");
}

void print_stats(const char* which, const nimb::net_device_stats& stats) {
	nimb::printf("%s good %d bad %d\n", which, static_cast<int>(stats.good), static_cast<int>(stats.bad));
	for (const auto& slot : stats.errors) {
		if (slot.count)
			nimb::printf("%s error %08x count %d\n", which, static_cast<unsigned int>(-slot.rc),
				static_cast<int>(slot.count));
	}
}

int store(nimb::net_device* netdev, const char* name, const char* value) {
	const nimb::setting* s = nimb::setting_find_by_name(name);
	return s ? nimb::settings_store_formatted(nimb::netdev_settings_block(netdev), s, value) : -1;
}

} // namespace

int main(int argc, char** argv) {
	const char* address = nullptr;
	const char* netmask = nullptr;
	const char* ping_host = nullptr;
	const char* vlan_address = nullptr;
	unsigned int seconds = 10, count = 0, size = 64, vlan_tag = 0;
	for (int i = 1; i < argc; i += 2) {
		const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
		if (!value) {
			::fprintf(stderr, "%s: %s needs a value\n", argv[0], argv[i]);
			return 2;
		}
		if (::strcmp(argv[i], "--tap") == 0) {
			if (nimb::host_tap_add(value) != 0)
				return 2;
		} else if (::strcmp(argv[i], "--ip") == 0) {
			address = value;
		} else if (::strcmp(argv[i], "--netmask") == 0) {
			netmask = value;
		} else if (::strcmp(argv[i], "--vlan") == 0) {
			vlan_tag = static_cast<unsigned int>(::atoi(value));
		} else if (::strcmp(argv[i], "--vlan-ip") == 0) {
			vlan_address = value;
		} else if (::strcmp(argv[i], "--seconds") == 0) {
			seconds = static_cast<unsigned int>(::atoi(value));
		} else if (::strcmp(argv[i], "--ping") == 0) {
			ping_host = value;
		} else if (::strcmp(argv[i], "--count") == 0) {
			count = static_cast<unsigned int>(::atoi(value));
		} else if (::strcmp(argv[i], "--size") == 0) {
			size = static_cast<unsigned int>(::atoi(value));
		} else {
			::fprintf(stderr, "%s: unknown argument \"%s\"\n", argv[0], argv[i]);
			return 2;
		}
	}
	::signal(SIGTERM, on_signal);
	::signal(SIGINT, on_signal);

	nimb::init_steps_run();
	nimb::startup_steps_run();
	int rc = 0;
	nimb::net_device* netdev = nimb::net_device_find_by_name("net0");
	if (!netdev) {
		nimb::printf("no net0\n");
		rc = 3;
		goto out;
	}
	if ((rc = nimb::net_device_open(netdev)) != 0) {
		nimb::printf("Could not open net0: %s\n", nimb::strerror(rc));
		goto out;
	}
	if ((address && store(netdev, "ip", address) != 0) || (netmask && store(netdev, "netmask", netmask) != 0)) {
		nimb::printf("Could not configure net0\n");
		rc = 4;
		goto out;
	}
	if (vlan_tag) {
		nimb::net_device* vlan = nullptr;
		if ((rc = nimb::vlan_device_create(netdev, vlan_tag, 0)) != 0 ||
		    !(vlan = nimb::vlan_device_find(netdev, vlan_tag)) || (rc = nimb::net_device_open(vlan)) != 0 ||
		    (vlan_address && (store(vlan, "ip", vlan_address) != 0 ||
				      store(vlan, "netmask", "255.255.255.0") != 0))) {
			nimb::printf("Could not set up the VLAN device: %s\n", nimb::strerror(rc));
			rc = rc ? rc : 5;
			goto out;
		}
		nimb::printf("vlan %s\n", vlan->name);
	}
	nimb::printf("ready %s\n", netdev->ll_protocol->ntoa(netdev->ll_addr));

	if (ping_host) {
		rc = nimb::pinger_open(&nimb::foreground_job, ping_host, nimb::TICKS_PER_SEC, size, count, print_reply);
		if (rc != 0) {
			nimb::printf("Could not start ping: %s\n", nimb::strerror(rc));
			goto out;
		}
		rc = nimb::foreground_job_wait(nullptr, 0);
		if (rc != 0)
			nimb::printf("Finished: %s\n", nimb::strerror(rc));
	} else {
		uint64_t end = nimb::timer_ticks() + seconds * nimb::TICKS_PER_SEC;
		while (!stop_requested && nimb::timer_ticks() < end) {
			nimb::scheduler_step();
			nimb::cpu_halt();
		}
	}
	print_stats("rx", netdev->rx_stats);
	print_stats("tx", netdev->tx_stats);

out:
	nimb::startup_steps_shutdown(nimb::SHUTDOWN_NORMAL);
	return rc == 0 ? 0 : 1;
}

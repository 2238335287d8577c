// Interface management commands: ifopen, ifclose, ifstat, ifconf (dhcp),
// iflinkwait and pxebs.  Waits for link and for configuration run as the
// foreground job, with one static wait record: waits never nest.
#include "shell/iface_commands.h"

#include "core/device.h"
#include "core/errno.h"
#include "core/format.h"
#include "core/heap.h"
#include "core/job.h"
#include "core/strerror.h"
#include "net/netdevice.h"
#include "shell/exec.h"
#include "net/dhcp.h"

namespace nimb {

// Opens, closes, shows and configures network devices for the shell. Most commands are a
// descriptor that pairs a parser with a payload, and iface_command_exec parses once and then calls
// the payload device by device. A wait plugs the static iface_wait record to the foreground job;
// progress queries reach iface_wait_progress, which forwards them to the function chosen for that
// wait, and that function closes the interface when the wait is over. Configuring builds on the
// link wait, which itself opens the device first. The pxebs command uses neither the descriptors
// nor the record.
FILE_NUMBER(FILENO_ifmgmt);

namespace {

// The result when no configurator was named and the device ends up without a successful
// configuration.
constexpr int NO_CONFIGURATION_SUCCEEDED = ERR(EADDRNOTAVAIL, 1);

// The state of the one wait in progress. A null configurator means that the device's
// configurations are judged together; progress is null outside a wait.
struct iface_wait_record {
	object_interface job;
	net_device* netdev;
	const net_device_configurator* configurator;
	int (*progress)(iface_wait_record* wait);
};

int iface_wait_progress(iface_wait_record* wait, job_progress*);

constexpr interface_operation iface_wait_ops[] = {
	INTF_OP(job_query_progress, iface_wait_record, iface_wait_progress),
};
constinit const interface_descriptor iface_wait_desc = INTF_DESC(iface_wait_record, job, iface_wait_ops);

constinit iface_wait_record iface_wait = { INTERFACE_INIT(&iface_wait_desc, nullptr), nullptr, nullptr, nullptr };

int iface_wait_progress(iface_wait_record* wait, job_progress*) {
	// Without a progress function there is nothing to report, and 0 leaves the job open.
	return wait->progress ? wait->progress(wait) : 0;
}

// Ends the wait with success once the link is up; until then the link
// status is what a time-out reports.
int iface_link_progress(iface_wait_record* wait) {
	int rc = wait->netdev->link_rc;
	if (rc == 0)
		interface_close(&wait->job, 0);
	return rc;
}

int iface_configure_progress(iface_wait_record* wait) {
	net_device* netdev = wait->netdev;
	if (net_device_configuration_in_progress(netdev))
		return 0;
	int rc;
	// A named configurator is judged by its own status alone, and ERR(ENOTSUP) stands in when the
	// device has no record for it. Otherwise the device as a whole is asked whether it was
	// configured.
	if (wait->configurator) {
		net_device_configuration* config = net_device_configuration_of(netdev, wait->configurator);
		rc = config ? config->rc : ERR(ENOTSUP);
	} else {
		rc = net_device_configuration_succeeded(netdev) ? 0 : NO_CONFIGURATION_SUCCEEDED;
	}
	// Reached only when no configuration is still running, since closing ends the wait.
	interface_close(&wait->job, rc);
	return rc;
}

// Plugs the wait record to the foreground job and waits.  The device is
// held for the wait: a driver may go away while it runs.
int iface_wait_for(net_device* netdev, const net_device_configurator* configurator,
	int (*progress)(iface_wait_record*), uint64_t timeout) {
	// The fields are filled before the record is plugged in, because a progress query uses them at
	// once. On the way out the order is reversed: unplug, clear the fields, then drop the hold
	// through the parameter, as the record's own pointer is null by then.
	iface_wait.netdev = netdev_get(netdev);
	iface_wait.configurator = configurator;
	iface_wait.progress = progress;
	interface_plug_both(&iface_wait.job, &foreground_job);
	int rc = foreground_job_wait("", timeout);
	interface_unplug(&iface_wait.job);
	iface_wait.progress = nullptr;
	iface_wait.configurator = nullptr;
	iface_wait.netdev = nullptr;
	netdev_put(netdev);
	return rc;
}

const char* ll_addr_text(net_device* netdev) { return netdev->ll_protocol->ntoa(netdev->ll_addr); }

void print_error_slots(const char* label, const net_device_stats* stats) {
	for (const net_device_error& slot : stats->errors) {
		if (slot.count)
			printf("  [%s: %d x \"%s\"]\n", label, static_cast<int>(slot.count), strerror(slot.rc));
	}
}

} // namespace

int iface_command_exec(int argc, char** argv, const iface_command_descriptor* desc) {
	// The runner does not know the option type; it allocates the size given by the descriptor, and
	// the payload casts the pointer back to its own structure. One parse serves all the devices of
	// the command.
	void* opts = malloc(desc->cmd.len);
	if (!opts)
		return ERR(ENOMEM);
	int rc = options_parse(argc, argv, &desc->cmd, opts);
	if (rc != 0) {
		free(opts);
		return rc;
	}

	if (option_index == argc) {
		// Stands only if no device is registered; otherwise the payload of the last device tried
		// overwrites it.
		rc = ERR(ENODEV);
		for_each_netdev(netdev) {
			rc = desc->payload(netdev, opts);
			if (rc == 0 && desc->stop_on_success)
				break;
		}
	} else {
		for (int i = option_index; i < argc; i++) {
			net_device* netdev;
			rc = option_parse_netdev(argv[i], &netdev);
			// A name that does not resolve does not end the command: the next name is still tried,
			// and its status replaces this one.
			if (rc != 0)
				continue;
			rc = desc->payload(netdev, opts);
			if (rc == 0 && desc->stop_on_success)
				break;
		}
	}
	free(opts);
	return rc;
}

int iface_open(net_device* netdev) {
	int rc = net_device_open(netdev);
	if (rc != 0)
		printf("Could not open %s: %s\n", netdev->name, strerror(rc));
	return rc;
}

void iface_close(net_device* netdev) { net_device_close(netdev); }

void iface_print_status(net_device* netdev) {
	// May be null; the driver and device names are then printed as empty strings.
	device* dev = netdev->dev;
	printf("%s: %s using %s on %s (%s) [%s]\n  [Link:%s%s, TX:%d TXE:%d RX:%d RXE:%d]\n", netdev->name,
		ll_addr_text(netdev), dev && dev->driver_name ? dev->driver_name : "",
		dev ? dev->name : "", netdev->ll_protocol->name, netdev_is_open(netdev) ? "open" : "closed",
		netdev_link_ok(netdev) ? "up" : "down", netdev_link_blocked(netdev) ? " (blocked)" : "",
		static_cast<int>(netdev->tx_stats.good), static_cast<int>(netdev->tx_stats.bad),
		static_cast<int>(netdev->rx_stats.good), static_cast<int>(netdev->rx_stats.bad));
	if (!netdev_link_ok(netdev))
		printf("  [Link status: %s]\n", strerror(netdev->link_rc));
	print_error_slots("TXE", &netdev->tx_stats);
	print_error_slots("RXE", &netdev->rx_stats);
}

int iface_wait_link(net_device* netdev, uint64_t timeout, int always_wait) {
	int rc = iface_open(netdev);
	if (rc != 0)
		return rc;
	// Polled once before the test, so that a link state updated by the poll can spare the wait.
	net_device_poll(netdev);
	// With always_wait set, a link that is already up still goes through the foreground job, where
	// iface_link_progress closes the wait at its first query.
	if (!always_wait && netdev_link_ok(netdev))
		return 0;
	// No newline here: foreground_job_wait ends the line.
	printf("Waiting for link-up on %s", netdev->name);
	return iface_wait_for(netdev, nullptr, iface_link_progress, timeout);
}

int iface_configure(net_device* netdev, const net_device_configurator* configurator, uint64_t timeout) {
	// The link wait has its own fixed limit. The caller's timeout covers only the configuration
	// wait further down, so the two can add up.
	int rc = iface_wait_link(netdev, IFACE_LINK_WAIT_TICKS, 0);
	if (rc != 0)
		return rc;
	if (configurator) {
		rc = net_device_configure(netdev, configurator);
		// From here on a failure returns with the device still open; closing it is left to the
		// caller, as ifconf_payload does.
		if (rc != 0) {
			printf("Could not configure %s via %s: %s\n", netdev->name, configurator->name, strerror(rc));
			return rc;
		}
	} else {
		rc = net_device_configure_all(netdev);
		if (rc != 0) {
			printf("Could not configure %s: %s\n", netdev->name, strerror(rc));
			return rc;
		}
	}
	// For device net0 and a configurator named dhcp the line starts "Configuring [dhcp] (net0";
	// without a configurator it starts "Configuring (net0".
	printf("Configuring %s%s%s(%s %s)", configurator ? "[" : "", configurator ? configurator->name : "",
		configurator ? "] " : "", netdev->name, ll_addr_text(netdev));
	return iface_wait_for(netdev, configurator, iface_configure_progress, timeout);
}

namespace {

struct no_options {};

int ifopen_payload(net_device* netdev, void*) { return iface_open(netdev); }

int ifclose_payload(net_device* netdev, void*) {
	iface_close(netdev);
	return 0;
}

int ifstat_payload(net_device* netdev, void*) {
	iface_print_status(netdev);
	return 0;
}

struct ifconf_options {
	uint64_t timeout;
	const net_device_configurator* configurator;
};

int ifconf_payload(net_device* netdev, void* opts) {
	auto* o = static_cast<ifconf_options*>(opts);
	int rc = iface_configure(netdev, o->configurator, o->timeout);
	// A device that failed is closed before the runner moves on to the next one; a configured
	// device stays open.
	if (rc != 0)
		iface_close(netdev);
	return rc;
}

struct iflinkwait_options {
	uint64_t timeout;
};

int iflinkwait_payload(net_device* netdev, void* opts) {
	auto* o = static_cast<iflinkwait_options*>(opts);
	// The 1 asks for the wait even when the link is up.
	int rc = iface_wait_link(netdev, o->timeout, 1);
	if (rc != 0)
		iface_close(netdev);
	return rc;
}

constexpr const char* IFACE_USAGE = "[<interface>...]";

// The final 0 is stop_on_success: opening, closing and showing apply to each device in turn,
// whatever the earlier ones returned.
constexpr iface_command_descriptor ifopen_desc = {
	command_desc_no_options<no_options>(0, 255, IFACE_USAGE), ifopen_payload, 0,
};
constexpr iface_command_descriptor ifclose_desc = {
	command_desc_no_options<no_options>(0, 255, IFACE_USAGE), ifclose_payload, 0,
};
constexpr iface_command_descriptor ifstat_desc = {
	command_desc_no_options<no_options>(0, 255, IFACE_USAGE), ifstat_payload, 0,
};

constexpr option_descriptor ifconf_opts[] = {
	{ "configurator", 'c', option_required_argument, offsetof(ifconf_options, configurator),
		option_parse_configurator },
	{ "timeout", 't', option_required_argument, offsetof(ifconf_options, timeout), option_parse_timeout },
};
// The final 1 ends the command at the first device that is configured. With net0 failing and net1
// succeeding, a later net2 is not touched and the result is 0.
constexpr iface_command_descriptor ifconf_desc = {
	command_desc<ifconf_options>(ifconf_opts, 0, 255, IFACE_USAGE), ifconf_payload, 1,
};

constexpr option_descriptor iflinkwait_opts[] = {
	{ "timeout", 't', option_required_argument, offsetof(iflinkwait_options, timeout), option_parse_timeout },
};
constexpr iface_command_descriptor iflinkwait_desc = {
	command_desc<iflinkwait_options>(iflinkwait_opts, 0, 255, IFACE_USAGE), iflinkwait_payload, 1,
};

int ifopen_exec(int argc, char** argv) { return iface_command_exec(argc, argv, &ifopen_desc); }
int ifclose_exec(int argc, char** argv) { return iface_command_exec(argc, argv, &ifclose_desc); }
int ifstat_exec(int argc, char** argv) { return iface_command_exec(argc, argv, &ifstat_desc); }
int ifconf_exec(int argc, char** argv) { return iface_command_exec(argc, argv, &ifconf_desc); }
int iflinkwait_exec(int argc, char** argv) { return iface_command_exec(argc, argv, &iflinkwait_desc); }

// Exactly two arguments, so both argv[option_index] and the word after it exist once parsing
// succeeds.
constexpr command_descriptor pxebs_cmd = command_desc_no_options<no_options>(2, 2, "<interface> <server type>");

int pxebs_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &pxebs_cmd, &opts);
	if (rc != 0)
		return rc;
	net_device* netdev;
	rc = option_parse_netdev(argv[option_index], &netdev);
	if (rc != 0)
		return rc;
	unsigned int pxe_type;
	rc = option_parse_integer(argv[option_index + 1], &pxe_type);
	if (rc != 0)
		return rc;

	printf("PXEBS (%s type %d)", netdev->name, static_cast<int>(pxe_type));
	// The discovery is attached to the foreground job directly, so the iface_wait record plays no
	// part.
	rc = dhcp_pxebs_start(&foreground_job, netdev, pxe_type);
	if (rc == 0)
		rc = foreground_job_wait("", 0);
	else
		// The wait would have ended the line.
		printf("\n");
	if (rc != 0)
		printf("Could not discover boot server on %s: %s\n", netdev->name, strerror(rc));
	return rc;
}

// "dhcp" and "ifconf" share one function, so "dhcp" also runs all applicable configurators unless
// one is named.
TABLE_ENTRY(commands, COMMAND_KEY_IFMGMT) command iface_commands[] = {
	{ "dhcp", ifconf_exec },
	{ "pxebs", pxebs_exec },
	{ "ifopen", ifopen_exec },
	{ "ifclose", ifclose_exec },
	{ "ifstat", ifstat_exec },
	{ "ifconf", ifconf_exec },
	{ "iflinkwait", iflinkwait_exec },
};

} // namespace
} // namespace nimb

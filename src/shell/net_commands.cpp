// "route", "lotest", "vcreate" and "vdestroy": the routing tables, the
// loopback test between two devices, and VLAN devices.
#include "core/format.h"
#include "core/parseopt.h"
#include "core/strerror.h"
#include "net/lotest.h"
#include "net/netdevice.h"
#include "net/route.h"
#include "net/vlan.h"
#include "shell/exec.h"
#include "shell/other_commands.h"

namespace nimb {

namespace {

// Runs network commands by parsing the options, turning any interface names into devices and
// handing the work to the net layer. Where that work returns a failure, the error is printed as
// text and passed on as the command's status. Only lotest is entered in a command table here.
// route_exec, vcreate_exec and vdestroy_exec stand outside the unnamed namespace because tables in
// other files refer to them, and internal linkage would break the link.
struct no_options {};

constexpr command_descriptor route_cmd = command_desc_no_options<no_options>(0, 0, nullptr);

struct lotest_options {
	unsigned int mtu;
	int broadcast;
};

constexpr option_descriptor lotest_opts[] = {
	{ "mtu", 'm', option_required_argument, offsetof(lotest_options, mtu), option_parse_integer },
	{ "broadcast", 'b', option_no_argument, offsetof(lotest_options, broadcast), option_parse_flag },
};
constexpr command_descriptor lotest_cmd =
	command_desc<lotest_options>(lotest_opts, 2, 2, "<sending interface> <receiving interface>");

constexpr unsigned int LOTEST_DEFAULT_MTU = 1500;

int lotest_exec(int argc, char** argv) {
	lotest_options opts;
	int rc = options_parse(argc, argv, &lotest_cmd, &opts);
	if (rc != 0)
		return rc;
	net_device* sender;
	net_device* receiver;
	rc = option_parse_netdev(argv[option_index], &sender);
	if (rc != 0)
		return rc;
	// The descriptor demands exactly two arguments, so once parsing has succeeded both this entry
	// and the one before it exist.
	rc = option_parse_netdev(argv[option_index + 1], &receiver);
	if (rc != 0)
		return rc;
	// An mtu of 0 counts as not given: "--mtu 0" runs the test at 1500, "--mtu 9000" at 9000.
	unsigned int mtu = opts.mtu ? opts.mtu : LOTEST_DEFAULT_MTU;
	rc = loopback_test_run(sender, receiver, mtu, opts.broadcast != 0);
	if (rc != 0) {
		printf("Test failed: %s\n", strerror(rc));
		return rc;
	}
	return 0;
}

struct vcreate_options {
	unsigned int tag;
	unsigned int priority;
};

constexpr option_descriptor vcreate_opts[] = {
	{ "tag", 't', option_required_argument, offsetof(vcreate_options, tag), option_parse_integer },
	{ "priority", 'p', option_required_argument, offsetof(vcreate_options, priority), option_parse_integer },
};
constexpr command_descriptor vcreate_cmd = command_desc<vcreate_options>(vcreate_opts, 1, 1, "<trunk interface>");

constexpr command_descriptor vdestroy_cmd = command_desc_no_options<no_options>(1, 1, "<VLAN interface>");

TABLE_ENTRY(commands, COMMAND_KEY_LOTEST) command lotest_command = { "lotest", lotest_exec };

} // namespace

// The listing reports no status, so the command succeeds whenever its arguments parse.
int route_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &route_cmd, &opts);
	if (rc != 0)
		return rc;
	route_list_all();
	return 0;
}

int vcreate_exec(int argc, char** argv) {
	vcreate_options opts;
	int rc = options_parse(argc, argv, &vcreate_cmd, &opts);
	if (rc != 0)
		return rc;
	net_device* trunk;
	rc = option_parse_netdev(argv[option_index], &trunk);
	if (rc != 0)
		return rc;
	// Tag and priority are passed on as parsed, so a refusal of either comes back in rc and is
	// printed below.
	rc = vlan_device_create(trunk, opts.tag, opts.priority);
	if (rc != 0) {
		printf("Could not create VLAN device: %s\n", strerror(rc));
		return rc;
	}
	return 0;
}

int vdestroy_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &vdestroy_cmd, &opts);
	if (rc != 0)
		return rc;
	net_device* netdev;
	rc = option_parse_netdev(argv[option_index], &netdev);
	if (rc != 0)
		return rc;
	rc = vlan_device_destroy(netdev);
	if (rc != 0) {
		printf("Could not destroy VLAN device: %s\n", strerror(rc));
		return rc;
	}
	return 0;
}

} // namespace nimb

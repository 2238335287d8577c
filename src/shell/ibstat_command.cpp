// "ibstat": the state of every registered InfiniBand port.
#include "core/parseopt.h"
#include "net/infiniband/infiniband.h"
#include "shell/exec.h"

namespace nimb {

namespace {

// Prints the status of each port in the list from ib_ports_list. Once the arguments have parsed
// the command returns 0, even when the list is empty and nothing is printed.
struct no_options {};

constexpr command_descriptor ibstat_cmd = command_desc_no_options<no_options>(0, 0, "");

int ibstat_exec(int argc, char** argv) {
	no_options opts;
	int rc = options_parse(argc, argv, &ibstat_cmd, &opts);
	if (rc != 0)
		return rc;
	list_for_each_entry(port, ib_ports_list(), ib_port, list)
		ib_port_print_status(port);
	return 0;
}

TABLE_ENTRY(commands, COMMAND_KEY_IBSTAT) command ibstat_command = { "ibstat", ibstat_exec };

} // namespace

} // namespace nimb

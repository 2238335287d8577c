/*
 * Drives the program by walking tables of routines: initialisation, then start-up, the boot policy
 * and finally shut-down in reverse start-up order. One flag records that start-up has completed,
 * so a repeated start-up, or a shut-down with nothing started, does nothing.
 */
#include "core/init.h"
#include "core/console.h"
#include "core/format.h"

namespace nimb {

TABLE_DEFINE(init_steps);
TABLE_DEFINE(startup_steps);
TABLE_DEFINE(quiescers);

namespace {
constinit int started;
}

void init_steps_run() {
	for_each_table_entry(step, init_steps)
		step->initialise();
}

void startup_steps_run() {
	if (started)
		return;
	for_each_table_entry(step, startup_steps) {
		if (step->startup)
			step->startup();
	}
	// Set only after the last step, so a shut-down requested from within a start-up routine
	// returns at once.
	started = 1;
}

void startup_steps_shutdown(int flags) {
	if (!started)
		return;
	for_each_table_entry_reverse(step, startup_steps) {
		if (step->shutdown)
			step->shutdown(flags);
	}
	console_apply_config(nullptr);
	// Cleared last: the exit-boot-services notification may arrive while
	// the routines above are still running.
	started = 0;
}

bool startup_steps_started() { return started != 0; }

int program_main() {
	init_steps_run();
	printf("%s initialising devices...", product_name);
	startup_steps_run();
	printf("ok\n");
	int rc = boot_policy_run(nullptr);
	startup_steps_shutdown(SHUTDOWN_NORMAL);
	return rc;
}

void quiesce_all() {
	for_each_table_entry(q, quiescers)
		q->quiesce();
}

void unquiesce_all() {
	for_each_table_entry(q, quiescers)
		q->unquiesce();
}

} // namespace nimb

#include "core/console.h"

namespace nimb {

TABLE_DEFINE(console_drivers);

constinit uint32_t console_usage = CONSOLE_USAGE_STDOUT;
constinit uint32_t console_columns = 80;
constinit uint32_t console_lines = 25;

int putchar(int character) {
	if (character == '\n')
		putchar('\r');
	for_each_table_entry(driver, console_drivers) {
		if ((driver->disabled & CONSOLE_DISABLED_OUTPUT) || !(driver->usage & console_usage) ||
		    !driver->putchar)
			continue;
		driver->putchar(character);
	}
	return character;
}

int console_apply_config(const console_config* config) {
	console_columns = 80;
	console_lines = 25;
	for_each_table_entry(driver, console_drivers) {
		if (!driver->configure)
			continue;
		int rc = driver->configure(config);
		if (rc != 0) {
			if (config)
				console_apply_config(nullptr);
			return rc;
		}
	}
	return 0;
}

} // namespace nimb

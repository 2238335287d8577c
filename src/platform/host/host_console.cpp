// The host platform's console: standard output, and standard input for keys.
#include <poll.h>
#include <unistd.h>

#include "core/console.h"
#include "core/init.h"

namespace nimb {
namespace {

void host_putchar(int character) {
	// Carriage returns belong to the firmware console; a terminal only
	// needs the line feed.
	if (character == '\r')
		return;
	char byte = static_cast<char>(character);
	ssize_t written = ::write(STDOUT_FILENO, &byte, 1);
	(void)written;
}

bool host_iskey() {
	pollfd pfd = { STDIN_FILENO, POLLIN, 0 };
	return ::poll(&pfd, 1, 0) > 0 && (pfd.revents & POLLIN);
}

int host_getchar() {
	unsigned char byte = 0;
	if (::read(STDIN_FILENO, &byte, 1) != 1)
		return 0;
	return byte;
}

void host_console_setup() {}

TABLE_ENTRY(console_drivers, CONSOLE_KEY_PLATFORM) console_driver host_console = {
	0, host_putchar, host_getchar, host_iskey, nullptr, CONSOLE_USAGE_ALL,
};

TABLE_ENTRY(init_steps, INIT_KEY_CONSOLE) init_step host_console_init = { host_console_setup };

} // namespace
} // namespace nimb

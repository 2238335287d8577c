// The host platform's console: standard output, and keys from standard
// input.  A terminal on standard input is put in raw mode, so that every
// key (Ctrl-C and Ctrl-B included) arrives as a byte and escape sequences
// reach the key reader unchanged; its mode is put back at exit.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include "core/console.h"
#include "core/init.h"
#include "platform/host/host_console.h"

namespace nimb {
namespace {

constinit bool output_is_terminal;
// A carriage return held back until we know whether a line feed follows.
constinit bool carriage_return_held;

constinit bool terminal_raw;
constinit termios terminal_saved = {};

// One byte read ahead, since a pipe cannot be asked whether a byte waits
// without reading it.
constinit int key_ahead = -1;
// End of input: no key will ever come, so none is waiting.
constinit bool input_ended;

void write_byte(char byte) {
	while (::write(STDOUT_FILENO, &byte, 1) < 0 && errno == EINTR) {
	}
}

void host_putchar(int character) {
	char byte = static_cast<char>(character);
	// A terminal shows every byte as it comes.  For a file or a pipe a
	// line ends in a line feed alone.
	if (output_is_terminal) {
		write_byte(byte);
		return;
	}
	if (carriage_return_held) {
		carriage_return_held = false;
		if (byte != '\n')
			write_byte('\r');
	}
	if (byte == '\r')
		carriage_return_held = true;
	else
		write_byte(byte);
}

bool host_iskey() {
	if (key_ahead >= 0)
		return true;
	if (input_ended)
		return false;
	pollfd pfd = { STDIN_FILENO, POLLIN, 0 };
	int ready = ::poll(&pfd, 1, 0);
	if (ready <= 0)
		return false;
	if (pfd.revents & POLLNVAL) {
		input_ended = true;
		return false;
	}
	unsigned char byte;
	ssize_t got = ::read(STDIN_FILENO, &byte, 1);
	if (got == 1) {
		key_ahead = byte;
		return true;
	}
	// End of file, or a terminal that hung up.
	if (got == 0 || (errno != EINTR && errno != EAGAIN))
		input_ended = true;
	return false;
}

int host_getchar() {
	if (!host_iskey())
		return 0;
	int key = key_ahead;
	key_ahead = -1;
	// A terminal's backspace key sends DEL, where the firmware console
	// reports backspace.
	return key == 0x7f ? '\b' : key;
}

void terminal_restore() {
	if (!terminal_raw)
		return;
	::tcsetattr(STDIN_FILENO, TCSANOW, &terminal_saved);
	terminal_raw = false;
}

void fatal_signal(int number) {
	terminal_restore();
	::signal(number, SIG_DFL);
	::raise(number);
}

void host_console_setup() {
	output_is_terminal = ::isatty(STDOUT_FILENO);
	if (!::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &terminal_saved) != 0)
		return;
	termios raw = terminal_saved;
	// No echo, no line editing, no signal keys, no flow control, and
	// Enter as the carriage return it is; output processing stays on.
	raw.c_lflag &= ~static_cast<tcflag_t>(ECHO | ICANON | ISIG | IEXTEN);
	raw.c_iflag &= ~static_cast<tcflag_t>(IXON | ICRNL | INLCR | IGNCR | BRKINT | ISTRIP);
	raw.c_cc[VMIN] = 1;
	raw.c_cc[VTIME] = 0;
	if (::tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
		return;
	terminal_raw = true;
	::atexit(terminal_restore);
	// Signals from outside end the process without running atexit.
	static constexpr int fatal_signals[] = { SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGABRT };
	for (int number : fatal_signals)
		::signal(number, fatal_signal);
}

TABLE_ENTRY(console_drivers, CONSOLE_KEY_PLATFORM) console_driver host_console = {
	0, host_putchar, host_getchar, host_iskey, nullptr, CONSOLE_USAGE_ALL,
};

TABLE_ENTRY(init_steps, INIT_KEY_CONSOLE) init_step host_console_init = { host_console_setup };

} // namespace

void host_console_reopen_input() {
	key_ahead = -1;
	input_ended = false;
}

} // namespace nimb

// The host terminal console: keys from a pipe up to its end, line ends on
// a pipe, and a terminal put in raw mode and given back at exit.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <string>

#include "core/console.h"
#include "core/init.h"
#include "platform/host/host_console.h"

namespace {

const nimb::console_driver& platform_console() {
	const nimb::console_driver* driver = table_start(nimb::console_drivers);
	return *driver;
}

// Standard input or output replaced for the length of a test.
class redirected {
public:
	redirected(int fd, int replacement) : fd_(fd), saved_(::dup(fd)) { ::dup2(replacement, fd); }
	~redirected() {
		::dup2(saved_, fd_);
		::close(saved_);
		nimb::host_console_reopen_input();
	}

private:
	int fd_;
	int saved_;
};

} // namespace

TEST(host_console, keys_from_a_pipe_until_its_end_then_none) {
	int fds[2];
	ASSERT_EQ(::pipe(fds), 0);
	ASSERT_EQ(::write(fds[1], "a\x1b[A\x7f", 5), 5);
	{
		redirected input(STDIN_FILENO, fds[0]);
		nimb::host_console_reopen_input();
		auto& console = platform_console();
		std::string got;
		while (console.iskey())
			got.push_back(static_cast<char>(console.getchar()));
		EXPECT_EQ(got, "a\x1b[A\b") << "escape sequences pass unchanged; DEL reads as backspace";

		// Still open: nothing waits, and nothing blocks.
		EXPECT_FALSE(console.iskey());
		::close(fds[1]);
		for (int i = 0; i < 3; i++)
			EXPECT_FALSE(console.iskey()) << "end of input is no key";
		EXPECT_EQ(console.getchar(), 0);
	}
	::close(fds[0]);
}

TEST(host_console, a_pipe_gets_bare_line_feeds_and_lone_carriage_returns) {
	int fds[2];
	ASSERT_EQ(::pipe(fds), 0);
	::fflush(stdout);
	{
		redirected output(STDOUT_FILENO, fds[1]);
		for (char c : std::string("ok\r\n50%\r60%\r\n"))
			platform_console().putchar(c);
	}
	::close(fds[1]);
	char buffer[64];
	ssize_t n = ::read(fds[0], buffer, sizeof(buffer));
	::close(fds[0]);
	EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<size_t>(n) : 0), "ok\n50%\r60%\n");
}

namespace {

// A pseudo-terminal whose slave becomes standard input of a child that
// starts the console as the system does, then ends as told.
tcflag_t terminal_flags_after_child(bool by_signal, int* child_status) {
	int master = ::posix_openpt(O_RDWR | O_NOCTTY);
	EXPECT_GE(master, 0);
	EXPECT_EQ(::grantpt(master), 0);
	EXPECT_EQ(::unlockpt(master), 0);
	int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
	EXPECT_GE(slave, 0);

	::fflush(nullptr);
	pid_t child = ::fork();
	if (child == 0) {
		::dup2(slave, STDIN_FILENO);
		// The console's initialisation step comes first in its table.
		table_start(nimb::init_steps)->initialise();
		termios now;
		::tcgetattr(STDIN_FILENO, &now);
		bool raw = !(now.c_lflag & (ICANON | ECHO | ISIG)) && !(now.c_iflag & (ICRNL | IXON));
		if (!raw)
			::_exit(3);
		if (by_signal)
			::raise(SIGTERM);
		::exit(0);
	}
	::waitpid(child, child_status, 0);
	termios after;
	::tcgetattr(slave, &after);
	::close(slave);
	::close(master);
	return after.c_lflag;
}

} // namespace

TEST(host_console, a_terminal_is_raw_while_running_and_restored_at_exit) {
	int status = 0;
	tcflag_t flags = terminal_flags_after_child(false, &status);
	ASSERT_TRUE(WIFEXITED(status));
	EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the terminal was not put in raw mode";
	EXPECT_EQ(flags & (ICANON | ECHO | ISIG), tcflag_t(ICANON | ECHO | ISIG));

	flags = terminal_flags_after_child(true, &status);
	ASSERT_TRUE(WIFSIGNALED(status));
	EXPECT_EQ(WTERMSIG(status), SIGTERM);
	EXPECT_EQ(flags & (ICANON | ECHO | ISIG), tcflag_t(ICANON | ECHO | ISIG)) << "restored on a fatal signal too";
}

// The "ping" and "nstat" commands.
#include "stack_fixture.h"

#include "core/process.h"
#include "net/ipv4.h"
#include "net/neighbour.h"
#include "shell/exec.h"

using namespace net_test;
using namespace nimb;

namespace {

// Runs the ping and nstat commands through the shell against one host on a recording device. No
// test injects a reply, so a ping ends by time-out, by a typed interrupt or by refused arguments.
// The tests compare the return code, the printed lines and the frames in dev->sent. SetUp makes
// each clock reading advance time, which the busy waits need to reach their time-outs, and
// TearDown unschedules the permanent processes before the base fixture is taken down.
class ping_command : public stack_fixture {
protected:
	void SetUp() override {
		stack_fixture::SetUp();
		dev = &add_host(ip(192, 0, 2, 1));
		// The waits run "net_step" and "retry_step"; the clock moves a
		// tick with each reading, as the wait never halts.
		process_init_permanent();
		host_clock_read_step(1);
	}
	void TearDown() override {
		for_each_table_entry(entry, permanent_processes)
			process_unschedule(entry->proc);
		stack_fixture::TearDown();
	}
	recording_device* dev = nullptr;
};

TEST_F(ping_command, counted_ping_without_replies_reports_each_and_fails) {
	output().clear();
	int rc = nimb::system("ping --count 2 --size 10 --timeout 64 192.0.2.1");
	EXPECT_TRUE(error_is(rc, POSIX_ETIMEDOUT));
	ASSERT_EQ(dev->sent.size(), 2u);
	// Ethernet, IPv4 and ICMP echo headers, then the payload of --size: 14 + 20 + 8 + 10 = 52
	// bytes.
	EXPECT_EQ(dev->sent[0].size(), 14u + 20 + 8 + 10);
	std::string text = lines();
	EXPECT_NE(text.find("0 bytes from <none>: seq=1: "), std::string::npos) << text;
	EXPECT_NE(text.find("0 bytes from <none>: seq=2: "), std::string::npos) << text;
	EXPECT_NE(text.find("Finished: "), std::string::npos) << text;
}

TEST_F(ping_command, quiet_ping_prints_nothing_but_keeps_the_status) {
	output().clear();
	int rc = nimb::system("ping -q -c 1 -t 32 192.0.2.1");
	EXPECT_TRUE(error_is(rc, POSIX_ETIMEDOUT));
	EXPECT_EQ(lines(), "");
	EXPECT_EQ(dev->sent.size(), 1u);
}

TEST_F(ping_command, unlimited_ping_runs_until_interrupted_with_default_size) {
	// Byte 3 is Ctrl-C. At one request per 1024 ticks, 5000 ticks hold four full intervals (4096),
	// so at least four frames are out by then.
	type_at(5000, 0x03);
	int rc = nimb::system("ping 192.0.2.1");
	EXPECT_TRUE(error_is(rc, POSIX_ECANCELED)) << rc;
	EXPECT_GE(dev->sent.size(), 4u) << "one request per 1024 ticks";
	EXPECT_EQ(dev->sent[0].size(), 14u + 20 + 8 + 64);
}

TEST_F(ping_command, unusable_hosts_and_arguments_fail) {
	output().clear();
	EXPECT_TRUE(error_is(nimb::system("ping"), POSIX_ERANGE));
	EXPECT_TRUE(error_is(nimb::system("ping --timeout 0 192.0.2.1"), POSIX_EINVAL));
	EXPECT_NE(lines().find("Could not start ping: "), std::string::npos) << lines();
}

TEST_F(ping_command, nstat_lists_the_cache) {
	output().clear();
	EXPECT_EQ(nimb::system("nstat"), 0);
	EXPECT_EQ(lines(), "net0 IP 192.0.2.1 is Ethernet 02:00:00:00:00:09\n");
}

} // namespace

// Local ports: a port the caller names is the one on the wire, for every
// transport that binds through the common routine; a taken one is refused.
#include "stack_fixture.h"

#include "core/errno.h"
#include "core/interface.h"
#include "core/xfer.h"
#include "net/ipv4.h"
#include "net/ping.h"
#include "net/tcp.h"
#include "net/tcpip.h"
#include "net/udp.h"

using namespace net_test;
using namespace nimb;

namespace {

const bytes PEER_IP = ip(192, 0, 2, 1);

socket_address ipv4_sa(const bytes& addr, uint16_t port) {
	socket_address sa = {};
	sa.family = SA_FAMILY_IPV4;
	sa.port = htons(port);
	std::memcpy(sa.address.ipv4, addr.data(), 4);
	return sa;
}

struct user {
	object_interface xfer;
};
constexpr interface_descriptor user_desc = INTF_DESC_PURE(user, xfer);

struct transport {
	const char* name;
	int (*open)(object_interface*, socket_address*, socket_address*);
	// Whether a delivered payload makes it send (TCP sends its SYN at once).
	bool send_data;
	// Where the port lies in the transport header: the source port, or
	// the echo identifier.
	size_t port_at;
	uint32_t file;
};

class tcpip_bind_test : public stack_fixture {
protected:
	void TearDown() override {
		host_clock_read_step(1);
		tcp_shutdown(0);
		host_clock_read_step(0);
		stack_fixture::TearDown();
	}
};

TEST_F(tcpip_bind_test, a_named_local_port_is_the_port_used) {
	recording_device& dev = add_host(PEER_IP);
	configure(dev.netdev, "netmask", "255.255.255.0");
	const transport transports[] = {
		{ "tcp", tcp_open, false, 0, FILENO_tcp },
		{ "udp", udp_open, true, 0, FILENO_udp },
		{ "ping", ping_open, true, 4, FILENO_ping },
	};
	for (const transport& t : transports) {
		SCOPED_TRACE(t.name);
		user first, second;
		interface_init(&first.xfer, &user_desc, nullptr);
		interface_init(&second.xfer, &user_desc, nullptr);
		socket_address peer = ipv4_sa(PEER_IP, 7000);
		socket_address local = ipv4_sa({ 0, 0, 0, 0 }, 4321);
		dev.sent.clear();
		ASSERT_EQ(t.open(&first.xfer, &peer, &local), 0);
		if (t.send_data)
			ASSERT_EQ(transfer_deliver_bytes(&first.xfer, "x", 1), 0);
		advance(0);
		ASSERT_EQ(dev.sent.size(), 1u);
		EXPECT_EQ(get16(dev.sent.back(), 14 + 20 + t.port_at), 4321);
		int rc = t.open(&second.xfer, &peer, &local);
		EXPECT_EQ(rc, make_error(POSIX_EADDRINUSE, t.file)) << strerror(rc);
		interface_shutdown(&second.xfer, 0);
		interface_shutdown(&first.xfer, 0);
		advance(0);
	}
}

} // namespace

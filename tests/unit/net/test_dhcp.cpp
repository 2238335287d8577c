// The DHCPv4 client against scripted servers on the recording test
// device: request layout, the discovery/request/ProxyDHCP states, reply
// checks, boot-server discovery and retransmission on the test clock.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/errno.h"
#include "core/settings.h"
#include "core/uri.h"
#include "net/byteorder.h"
#include "net/dhcp.h"
#include "net/netdevice.h"
#include "stack_fixture.h"

namespace {

using net_test::bytes;
using net_test::get16;
using net_test::put16;

// What the client sent, taken apart.
struct sent_dhcp {
	// Stays false for frames that are not DHCP-sized UDP over IPv4, such as ARP; take_sent() drops
	// those.
	bool ok = false;
	bytes dest_ip;
	uint16_t dest_port = 0;
	bytes packet;
	// Zero when the packet has no message type option.
	uint8_t msgtype = 0;
	uint32_t xid() const { return uint32_t{packet[4]} << 24 | packet[5] << 16 | packet[6] << 8 | packet[7]; }
	// The client also keeps state flags in the low two bits of this field, so it is not a plain
	// count of seconds; see the checks of secs() below.
	uint16_t secs() const { return get16(packet, 8); }
	uint16_t flags() const { return get16(packet, 10); }
	// The option's data, from an independent walk; empty when absent.
	bytes option(uint8_t tag, uint8_t inner = 0) const {
		// A nonzero inner tag searches inside the data of the option found: option(175, 235) first
		// finds 175 and then walks its contents for 235. Without it the whole data is returned.
		size_t at = 240;
		while (at < packet.size() && packet[at] != 255) {
			if (packet[at] == 0) {
				at++;
				continue;
			}
			uint8_t len = packet[at + 1];
			if (packet[at] == tag) {
				bytes data(packet.begin() + static_cast<long>(at) + 2,
					packet.begin() + static_cast<long>(at) + 2 + len);
				if (!inner)
					return data;
				for (size_t i = 0; i + 1 < data.size() && data[i] != 255;) {
					if (data[i] == inner)
						return bytes(data.begin() + static_cast<long>(i) + 2,
							data.begin() + static_cast<long>(i) + 2 + data[i + 1]);
					i += 2u + data[i + 1];
				}
				return {};
			}
			at += 2u + len;
		}
		return {};
	}
};

sent_dhcp parse_sent(const bytes& frame) {
	sent_dhcp s;
	// The smallest accepted frame is 282 bytes: Ethernet 14, IPv4 20, UDP 8 and 240 up to the
	// first option. Protocol 17 is UDP.
	if (frame.size() < 14 + 20 + 8 + 240 || get16(frame, 12) != 0x0800 || frame[14 + 9] != 17)
		return s;
	// The low nibble counts 32-bit words, so the usual 5 gives 20 bytes, and IPv4 options would
	// move the UDP header accordingly.
	size_t ihl = (frame[14] & 0xf) * 4u;
	size_t udp = 14 + ihl;
	s.dest_ip.assign(frame.begin() + 14 + 16, frame.begin() + 14 + 20);
	s.dest_port = get16(frame, udp + 2);
	// The UDP length includes its own 8-byte header. Cutting the packet by it keeps link padding
	// out.
	size_t len = get16(frame, udp + 4) - 8u;
	s.packet.assign(frame.begin() + static_cast<long>(udp) + 8, frame.begin() + static_cast<long>(udp + 8 + len));
	bytes type = s.option(53);
	s.msgtype = type.empty() ? 0 : type[0];
	s.ok = true;
	return s;
}

struct reply {
	uint8_t msgtype = nimb::DHCPOFFER;
	// Zero makes send() fill in the transaction ID last noted in xid_.
	uint32_t xid = 0;
	bytes yiaddr = { 0, 0, 0, 0 };
	bytes siaddr = { 0, 0, 0, 0 };
	bytes chaddr = net_test::mac(1);
	std::string file;
	// Left empty, the server identifier option is omitted.
	bytes server_id;
	bytes src_ip = { 192, 0, 2, 1 };
	uint16_t src_port = 67;
	bytes dest_ip = { 255, 255, 255, 255 };
	// Raw options, placed after the message type and server identifier; frame_of() adds the end
	// option.
	bytes options;
};

bytes frame_of(const reply& r) {
	bytes p(240, 0);
	p[0] = 2;
	p[1] = 1;
	p[2] = 6;
	p[4] = static_cast<uint8_t>(r.xid >> 24);
	p[5] = static_cast<uint8_t>(r.xid >> 16);
	p[6] = static_cast<uint8_t>(r.xid >> 8);
	p[7] = static_cast<uint8_t>(r.xid);
	std::copy(r.yiaddr.begin(), r.yiaddr.end(), p.begin() + 16);
	std::copy(r.siaddr.begin(), r.siaddr.end(), p.begin() + 20);
	std::copy(r.chaddr.begin(), r.chaddr.end(), p.begin() + 28);
	// No terminator is copied: the zeros already in the header end the name, as long as it is
	// shorter than the 128-byte field.
	std::copy(r.file.begin(), r.file.end(), p.begin() + 108);
	p[236] = 0x63;
	p[237] = 0x82;
	p[238] = 0x53;
	p[239] = 0x63;
	// Message type 0 leaves option 53 out altogether.
	if (r.msgtype)
		p.insert(p.end(), { 53, 1, r.msgtype });
	if (!r.server_id.empty()) {
		p.insert(p.end(), { 54, 4 });
		p.insert(p.end(), r.server_id.begin(), r.server_id.end());
	}
	p.insert(p.end(), r.options.begin(), r.options.end());
	p.push_back(255);

	bytes udp(8, 0);
	// Bytes 6 and 7 stay zero, which in UDP over IPv4 means that no checksum was computed.
	put16(udp, 0, r.src_port);
	put16(udp, 2, 68);
	put16(udp, 4, static_cast<uint16_t>(8 + p.size()));
	udp.insert(udp.end(), p.begin(), p.end());
	net_test::ipv4_fields f(r.src_ip, r.dest_ip, 17);
	// The link address follows the IP destination: broadcast to broadcast, anything else to the
	// device itself.
	bytes ll_dest = r.dest_ip == bytes{ 255, 255, 255, 255 } ? bytes(6, 0xff) : net_test::mac(1);
	return net_test::ether(ll_dest, net_test::mac(0x99), 0x0800,
		net_test::ipv4_packet(f, udp));
}

// The parent end of a boot server discovery; it records that the job closed and with which status.
struct job_peer {
	nimb::object_interface job;
	bool closed = false;
	// Neither success nor a status the test expects, so a close that never came cannot pass for
	// one.
	int rc = 1;
};
void peer_close(job_peer* p, int rc) {
	p->closed = true;
	p->rc = rc;
	// Shutting down detaches the interface, so it must be initialised again before another job is
	// started on it.
	nimb::interface_shutdown(&p->job, rc);
}
using nimb::interface_close_key;
constexpr nimb::interface_operation peer_ops[] = { INTF_OP(interface_close, job_peer, peer_close) };
constexpr nimb::interface_descriptor peer_desc = INTF_DESC(job_peer, job, peer_ops);

// The vendor class option (60) by which a server shows that it speaks PXE.
const bytes pxeclient = { 60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't' };

// Plays the servers to one client on device 1. start() begins a configuration, advance() lets its
// timers send, take_sent() or last_sent() decodes what went out, and send() answers it. A test
// notes the client's transaction ID in xid_ before replying, or the replies would not match. seen_
// marks how far dev_->sent has been read, so frames must not be removed from that list.
class DhcpClient : public net_test::stack_fixture {
protected:
	// A next server sets the working URI, which outlives the test.
	void SetUp() override {
		nimb::cwuri_set(nullptr);
		stack_fixture::SetUp();
		dev_ = &add_device(1);
		netdev_ = dev_->netdev;
	}
	void TearDown() override {
		// These blocks hang off the settings root, not the device, and would be seen by the next
		// test.
		for (const char* name : { "proxydhcp", "pxebs" }) {
			if (nimb::settings_block* b = nimb::settings_find_child(nullptr, name))
				nimb::settings_block_unregister(b);
		}
		nimb::cwuri_set(nullptr);
		stack_fixture::TearDown();
	}

	void start() {
		config_ = nimb::net_configurator_find("dhcp");
		ASSERT_NE(config_, nullptr);
		ASSERT_EQ(nimb::net_device_configure(netdev_, config_), 0);
	}
	// The status of the one configurator; it holds NETDEV_CONFIG_INCOMPLETE until the attempt
	// succeeds or fails.
	int status() { return nimb::net_device_configuration_of(netdev_, config_)->rc; }
	bool running() { return status() == nimb::NETDEV_CONFIG_INCOMPLETE; }

	// The DHCP packets sent since the last call.
	std::vector<sent_dhcp> take_sent() {
		std::vector<sent_dhcp> out;
		// Frames that are not DHCP are stepped over as well, so each frame is looked at once.
		for (; seen_ < dev_->sent.size(); seen_++) {
			sent_dhcp s = parse_sent(dev_->sent[seen_]);
			if (s.ok)
				out.push_back(s);
		}
		return out;
	}
	// Consumes the whole backlog, not just the packet returned; a following take_sent() sees new
	// frames only.
	sent_dhcp last_sent() {
		auto all = take_sent();
		EXPECT_FALSE(all.empty());
		return all.empty() ? sent_dhcp{} : all.back();
	}

	void send(reply r) {
		// The reply was passed by value, so the caller's copy keeps its zero and can be sent again
		// under a later transaction ID.
		if (!r.xid)
			r.xid = xid_;
		inject(*dev_, frame_of(r));
		// A new state sends at the next timer step.
		advance(0);
	}
	reply offer(uint8_t last) {
		reply r;
		r.yiaddr = { 192, 0, 2, last };
		r.server_id = { 192, 0, 2, 1 };
		return r;
	}
	reply ack(uint8_t last) {
		reply r = offer(last);
		r.msgtype = nimb::DHCPACK;
		return r;
	}

	std::string fetch(const char* name) {
		char buf[64] = {};
		nimb::settings_block* settings = nullptr;
		nimb::setting s{};
		// The parser takes a writable string, so the name is copied with its terminator.
		std::vector<char> text(name, name + std::strlen(name) + 1);
		// "?" marks a name that did not parse, and an empty string a setting that could not be
		// fetched, so the two failures look different in a test's output.
		if (nimb::setting_name_parse(text.data(), nimb::settings_find_child, &settings, &s) != 0)
			return "?";
		if (nimb::settings_fetch_formatted(settings, &s, nullptr, nullptr, buf, sizeof(buf)) < 0)
			return "";
		return buf;
	}

	// Discovery with one plain offer taken, ending in "request".
	void discover_and_offer(uint8_t last, bytes extra = {}) {
		start();
		advance(0);
		sent_dhcp d = last_sent();
		ASSERT_EQ(d.msgtype, nimb::DHCPDISCOVER);
		// Replies built from here on carry this transaction ID.
		xid_ = d.xid();
		reply r = offer(last);
		r.options = extra;
		send(r);
	}

	netdev_test::test_netdev* dev_ = nullptr;
	nimb::net_device* netdev_ = nullptr;
	const nimb::net_device_configurator* config_ = nullptr;
	size_t seen_ = 0;
	uint32_t xid_ = 0;
};

TEST_F(DhcpClient, RequestLayout) {
	uint8_t buffer[552];
	nimb::dhcp_packet pkt;
	ASSERT_EQ(nimb::dhcp_create_request(&pkt, netdev_, nimb::DHCPREQUEST, 0x01020304, nimb::in_addr{ 0 }, buffer,
			  sizeof(buffer)),
		0);
	sent_dhcp s;
	s.packet.assign(buffer, buffer + nimb::dhcppkt_len(&pkt));
	// A request (1) on Ethernet (1) with 6-byte addresses.
	EXPECT_EQ((bytes{ s.packet[0], s.packet[1], s.packet[2] }), (bytes{ 1, 1, 6 }));
	EXPECT_EQ(s.xid(), 0x01020304u);
	EXPECT_EQ(bytes(s.packet.begin() + 28, s.packet.begin() + 34), net_test::mac(1));
	EXPECT_EQ(bytes(s.packet.begin() + 236, s.packet.begin() + 240), (bytes{ 0x63, 0x82, 0x53, 0x63 }));
	// The template comes first, in its order.
	EXPECT_EQ(bytes(s.packet.begin() + 240, s.packet.begin() + 259),
		(bytes{ 53, 1, 3, 57, 2, 0x05, 0xc0, 93, 2, 0, 7, 94, 3, 1, 3, 10, 60, 32, 'P' }));
	EXPECT_EQ(s.option(60), bytes(std::begin("PXEClient:Arch:00007:UNDI:003010"),
					std::end("PXEClient:Arch:00007:UNDI:003010") - 1));
	EXPECT_EQ(s.option(77), (bytes{ 'N', 'i', 'm', 'b' }));
	EXPECT_EQ(s.option(55).size(), 23u);
	EXPECT_EQ(s.option(175, 235), (bytes{ 1, 0, 0 }));
	// Each feature of the build announces itself, in table order: DNS,
	// HTTP, iSCSI, menus, TFTP, VLAN, AoE (no UEFI images or SRP here).
	for (uint8_t tag : { 23, 19, 17, 39, 21, 38, 18 })
		EXPECT_EQ(s.option(175, tag), (bytes{ 1 })) << int(tag);
	EXPECT_TRUE(s.option(175, 36).empty());
	// The client identifier is the hardware type, 1 for Ethernet, followed by the 6-byte address.
	bytes client_id = { 1 };
	bytes address = net_test::mac(1);
	client_id.insert(client_id.end(), address.begin(), address.end());
	EXPECT_EQ(s.option(61), client_id);
	// The broadcast flag is clear.
	EXPECT_EQ(s.flags(), 0);

	// Too small a buffer.
	EXPECT_TRUE(nimb::error_is(nimb::dhcp_create_request(&pkt, netdev_, nimb::DHCPREQUEST, 1, nimb::in_addr{ 0 },
					   buffer, 300),
		nimb::POSIX_ENOSPC));
}

// Only a DHCP server: the request waits for the offer window, then the
// acknowledgement configures the device.
TEST_F(DhcpClient, PlainServerWaitsTwoSecondsThenRequests) {
	// The first DISCOVER goes out at tick 0 and the offer is taken at once, so the ticks below
	// count from there: expiries at 1024 and, after the doubled wait, at 3072.
	discover_and_offer(100);
	sent_dhcp d;
	EXPECT_TRUE(take_sent().empty());
	advance(1024);
	d = last_sent();
	EXPECT_EQ(d.msgtype, nimb::DHCPDISCOVER);
	EXPECT_EQ(d.dest_ip, (bytes{ 255, 255, 255, 255 }));
	EXPECT_EQ(d.dest_port, 67);
	// An offer is held: the second flag bit.
	// Second expiry, an offer held.
	EXPECT_EQ(d.secs(), (2 << 2) | 2);

	// The next expiry, past two seconds.
	advance(1024);
	// Tick 2048: the two seconds have passed, but the timer is not due before 3072 and the client
	// acts on expiry.
	EXPECT_TRUE(take_sent().empty());
	advance(1024);
	sent_dhcp r = last_sent();
	ASSERT_EQ(r.msgtype, nimb::DHCPREQUEST);
	EXPECT_EQ(r.xid(), xid_);
	// The offered address (50) and the server that offered it (54), so that other servers know
	// they were not chosen.
	EXPECT_EQ(r.option(50), (bytes{ 192, 0, 2, 100 }));
	EXPECT_EQ(r.option(54), (bytes{ 192, 0, 2, 1 }));

	// Replies that are not ours or not for the offer are ignored.
	reply wrong_xid = ack(100);
	wrong_xid.xid = xid_ ^ 1;
	send(wrong_xid);
	reply wrong_mac = ack(100);
	wrong_mac.chaddr = net_test::mac(2);
	send(wrong_mac);
	reply wrong_server = ack(100);
	wrong_server.server_id = { 192, 0, 2, 7 };
	send(wrong_server);
	// The right server but not the address that was requested.
	send(ack(101));
	reply wrong_port = ack(100);
	wrong_port.src_port = 4011;
	send(wrong_port);
	// All five replies differ from a good one in a single respect, so none of the checks can stand
	// in for another.
	EXPECT_TRUE(running());

	reply good = ack(100);
	good.options = { 1, 4, 255, 255, 255, 0, 3, 4, 192, 0, 2, 1 };
	send(good);
	EXPECT_EQ(status(), 0);
	EXPECT_EQ(fetch("net0/ip"), "192.0.2.100");
	EXPECT_EQ(fetch("net0.dhcp/gateway"), "192.0.2.1");
	// No reply mentioned PXE, so there is nothing to make this block from.
	EXPECT_EQ(nimb::settings_find_child(nullptr, "proxydhcp"), nullptr);
}

TEST_F(DhcpClient, NoProxyDhcpOptionRequestsAtOnce) {
	// Option 175 wraps the client's own options: here tag 176, length 1, value 1, which says that
	// no ProxyDHCP offer needs waiting for. send() polls the timers, so the request is already
	// out.
	discover_and_offer(100, { 175, 3, 176, 1, 1 });
	EXPECT_EQ(last_sent().msgtype, nimb::DHCPREQUEST);
}

TEST_F(DhcpClient, LaterOfferOfEqualPriorityWins) {
	discover_and_offer(100);
	reply second = offer(101);
	second.server_id = { 192, 0, 2, 2 };
	send(second);
	// A lower priority is not taken.
	reply low = offer(102);
	// Inner tag 1 is the priority. 0xff is read as the signed byte -1, below the 0 of an offer
	// that names none.
	low.options = { 175, 3, 1, 1, 0xff };
	send(low);
	advance(1024);
	// Together with the step before, this reaches tick 3072, the first expiry after the offer
	// window.
	advance(2048);
	sent_dhcp r = last_sent();
	ASSERT_EQ(r.msgtype, nimb::DHCPREQUEST);
	EXPECT_EQ(r.option(50), (bytes{ 192, 0, 2, 101 }));
	EXPECT_EQ(r.option(54), (bytes{ 192, 0, 2, 2 }));
}

TEST_F(DhcpClient, NakRestartsDiscoveryAfterOneSecond) {
	discover_and_offer(100, { 175, 3, 176, 1, 1 });
	ASSERT_EQ(last_sent().msgtype, nimb::DHCPREQUEST);
	reply nak = ack(0);
	nak.msgtype = nimb::DHCPNAK;
	nak.yiaddr = { 0, 0, 0, 0 };
	send(nak);
	// A second is 1024 ticks: still silent at 1000, sending 24 ticks later.
	advance(1000);
	EXPECT_TRUE(take_sent().empty());
	advance(24);
	EXPECT_EQ(last_sent().msgtype, nimb::DHCPDISCOVER);
}

// A DHCP server that is also the PXE server: "proxydhcp" comes from the
// offer itself, with no exchange on port 4011.
TEST_F(DhcpClient, CombinedServerRegistersProxyDhcpFromOffer) {
	start();
	advance(0);
	xid_ = last_sent().xid();
	reply r = offer(100);
	r.siaddr = { 192, 0, 2, 1 };
	r.file = "boot.efi";
	r.options = pxeclient;
	send(r);
	// One offer supplies both the address and the PXE answer, so the window is not waited out.
	ASSERT_EQ(last_sent().msgtype, nimb::DHCPREQUEST);
	// The acknowledgement lacks the PXEClient option, so the "proxydhcp" block below has to come
	// from the earlier offer.
	reply a = ack(100);
	a.siaddr = r.siaddr;
	a.file = r.file;
	send(a);
	EXPECT_EQ(status(), 0);
	EXPECT_EQ(fetch("proxydhcp/filename"), "boot.efi");
	EXPECT_EQ(fetch("net0.dhcp/filename"), "boot.efi");
}

// A separate ProxyDHCP server that offers only "PXEClient": asked on port
// 4011 after the acknowledgement; when it stays silent the device is
// still configured after two seconds.
TEST_F(DhcpClient, ProxyDhcpAskedOnPort4011AndSilentProxyStillSucceeds) {
	for (bool answer : { true, false }) {
		SCOPED_TRACE(answer);
		// The answered round leaves this block behind; the silent round must show that none is
		// created.
		if (nimb::settings_block* b = nimb::settings_find_child(nullptr, "proxydhcp"))
			nimb::settings_block_unregister(b);
		seen_ = dev_->sent.size();
		start();
		advance(0);
		xid_ = last_sent().xid();
		// No address is offered (yiaddr stays zero), which makes this a ProxyDHCP offer and not a
		// lease.
		reply proxy;
		proxy.src_ip = { 192, 0, 2, 2 };
		proxy.server_id = { 192, 0, 2, 2 };
		proxy.options = pxeclient;
		send(proxy);
		send(offer(100));
		sent_dhcp r = last_sent();
		ASSERT_EQ(r.msgtype, nimb::DHCPREQUEST);
		// Both an offer and a candidate.
		EXPECT_EQ(r.secs() & 3, 3);
		send(ack(100));
		// The address is settled, but the configuration stays open until the proxy has been asked.
		EXPECT_TRUE(running());

		advance(0);
		// The unicast needs the proxy's link address first.
		bool arp_seen = false;
		for (size_t i = seen_; i < dev_->sent.size(); i++)
			arp_seen |= get16(dev_->sent[i], 12) == 0x0806;
		// In the second round the proxy's link address may still be cached, so an ARP request is
		// answered if there is one and not demanded.
		if (arp_seen) {
			inject(*dev_, net_test::ether(net_test::mac(1), net_test::mac(2), 0x0806,
							net_test::arp_packet(2, net_test::mac(2), { 192, 0, 2, 2 },
								net_test::mac(1), { 192, 0, 2, 100 })));
		}
		sent_dhcp p = last_sent();
		ASSERT_EQ(p.msgtype, nimb::DHCPREQUEST);
		EXPECT_EQ(p.dest_ip, (bytes{ 192, 0, 2, 2 }));
		EXPECT_EQ(p.dest_port, 4011);
		EXPECT_EQ(p.option(54), (bytes{ 192, 0, 2, 2 }));
		// Bytes 12 to 15 are ciaddr: the client now owns the address and says so.
		EXPECT_EQ(bytes(p.packet.begin() + 12, p.packet.begin() + 16), (bytes{ 192, 0, 2, 100 }));

		if (answer) {
			reply pa;
			pa.msgtype = nimb::DHCPACK;
			pa.src_ip = { 192, 0, 2, 2 };
			pa.server_id = { 192, 0, 2, 2 };
			pa.src_port = 67;
			pa.siaddr = { 192, 0, 2, 2 };
			pa.file = "pxe.efi";
			// From the wrong port: ignored.
			send(pa);
			EXPECT_TRUE(running());
			pa.src_port = 4011;
			send(pa);
			EXPECT_EQ(status(), 0);
			EXPECT_EQ(fetch("proxydhcp/filename"), "pxe.efi");
		} else {
			// Just over two seconds, 2048 ticks.
			advance(2100);
			EXPECT_EQ(status(), 0);
			EXPECT_EQ(nimb::settings_find_child(nullptr, "proxydhcp"), nullptr);
		}
		EXPECT_EQ(fetch("net0/ip"), "192.0.2.100");
	}
}

// No server at all: DISCOVERs back off from one second up to the maximum,
// then the configuration times out.
TEST_F(DhcpClient, DiscoveryBacksOffAndTimesOut) {
	start();
	std::vector<uint64_t> times;
	uint64_t t0 = nimb::timer_ticks();
	for (int i = 0; i < 40 && running(); i++) {
		// The first pass polls at tick 0. The later steps of 256 divide the waits evenly, so the
		// recorded times are exact. 39 steps reach tick 9984, past the fourth DISCOVER at 7168.
		advance(i ? 256 : 0);
		for (const auto& s : take_sent()) {
			EXPECT_EQ(s.msgtype, nimb::DHCPDISCOVER);
			times.push_back(nimb::timer_ticks() - t0);
		}
	}
	// Goes on without recording until the client gives up, with a bound so that a client that
	// never does fails the test.
	for (int i = 0; i < 100 && running(); i++)
		advance(256);
	EXPECT_TRUE(nimb::error_is(status(), nimb::POSIX_ETIMEDOUT));
	ASSERT_GE(times.size(), 4u);
	EXPECT_EQ(times[0], 0u);
	// The wait doubles each time: 1024, 2048, 4096.
	EXPECT_EQ(times[1], 1024u);
	EXPECT_EQ(times[2], 1024u + 2048u);
	EXPECT_EQ(times[3], 1024u + 2048u + 4096u);
}

// A blocked link: DISCOVER every second.
TEST_F(DhcpClient, BlockedLinkRediscoversEverySecond) {
	// The block lasts far longer than the five seconds tested, so it does not run out midway.
	nimb::net_device_link_block(netdev_, 1000000);
	start();
	advance(0);
	take_sent();
	for (int i = 0; i < 5; i++) {
		// One tick short of a second must be silent; the next tick sends exactly one packet. A
		// back-off would break this in the second round.
		advance(1023);
		EXPECT_TRUE(take_sent().empty());
		advance(1);
		EXPECT_EQ(take_sent().size(), 1u);
	}
	nimb::net_device_link_unblock(netdev_);
}

TEST_F(DhcpClient, ShortAndForeignDatagramsAreDropped) {
	start();
	advance(0);
	xid_ = last_sent().xid();
	// A truncated reply: only part of the fixed header.
	bytes frame = frame_of(offer(100));
	// 100 bytes of DHCP, well short of the 240 before the options. The UDP and IPv4 lengths below
	// are computed for the cut data, so the lower layers have no reason to drop it.
	bytes udp_payload(frame.begin() + 14 + 20 + 8, frame.begin() + 14 + 20 + 8 + 100);
	bytes udp(8, 0);
	put16(udp, 0, 67);
	put16(udp, 2, 68);
	put16(udp, 4, static_cast<uint16_t>(8 + udp_payload.size()));
	udp.insert(udp.end(), udp_payload.begin(), udp_payload.end());
	net_test::ipv4_fields f({ 192, 0, 2, 1 }, { 255, 255, 255, 255 }, 17);
	inject(*dev_, net_test::ether({ 0xff, 0xff, 0xff, 0xff, 0xff, 0xff }, net_test::mac(0x99), 0x0800,
			      net_test::ipv4_packet(f, udp)));
	// An offer with the no-ProxyDHCP option would have ended discovery.
	reply r = offer(100);
	r.options = { 175, 3, 176, 1, 1 };
	r.xid = xid_ + 1;
	send(r);
	// Neither the cut reply nor the one with a foreign transaction ID moved the client to the
	// request state.
	EXPECT_TRUE(take_sent().empty());
}

TEST_F(DhcpClient, BootServerDiscovery) {
	// The "proxydhcp" block supplies the PXE options.
	uint8_t buffer[552];
	auto* pkt = new nimb::dhcp_packet;
	ASSERT_EQ(nimb::dhcp_create_packet(pkt, netdev_, nimb::DHCPACK, 0, nullptr, 0, buffer, sizeof(buffer)), 0);
	// The two low bits rule out broadcast and multicast discovery, which leaves the server list as
	// the sole source of addresses.
	uint8_t control = 3;
	ASSERT_EQ(nimb::dhcp_packet_store(pkt, nimb::DHCP_PXE_DISCOVERY_CONTROL, &control, 1), 0);
	ASSERT_EQ(nimb::settings_block_register(&pkt->settings, nullptr, "proxydhcp"), 0);

	job_peer peer;
	nimb::interface_init(&peer.job, &peer_desc, nullptr);
	// No broadcast, no multicast and no server of the type: nothing to ask.
	EXPECT_TRUE(nimb::error_is(nimb::dhcp_pxebs_start(&peer.job, netdev_, 0x1234), nimb::POSIX_EINVAL));

	// Two servers of the type, each asked in turn; the other type's is not.
	const uint8_t servers[] = { 0x34, 0x12, 2, 192, 0, 2, 5, 192, 0, 2, 6, 0x99, 0x99, 1, 192, 0, 2, 7 };
	ASSERT_EQ(nimb::dhcp_packet_store(pkt, nimb::DHCP_PXE_BOOT_SERVERS, servers, sizeof(servers)), 0);
	// The address and netmask put the servers on the local network, so they are resolved directly
	// by ARP.
	configure(netdev_, "ip", "192.0.2.100");
	configure(netdev_, "netmask", "255.255.255.0");

	auto answer_arp = [&](size_t from) {
		for (size_t j = from; j < dev_->sent.size(); j++) {
			if (get16(dev_->sent[j], 12) != 0x0806)
				continue;
			const bytes& a = dev_->sent[j];
			// Bytes 24 to 27 of the ARP packet hold the address asked for. It is copied before
			// inject(), because answering can send held frames, grow dev_->sent and invalidate the
			// reference a.
			bytes target(a.begin() + 14 + 24, a.begin() + 14 + 28);
			inject(*dev_, net_test::ether(net_test::mac(1), net_test::mac(2), 0x0806,
					      net_test::arp_packet(2, net_test::mac(2), target, net_test::mac(1),
						      { 192, 0, 2, 100 })));
		}
	};

	for (bool answer : { false, true }) {
		SCOPED_TRACE(answer);
		peer.closed = false;
		// Shutting down left it without operations.
		nimb::interface_init(&peer.job, &peer_desc, nullptr);
		seen_ = dev_->sent.size();
		ASSERT_EQ(nimb::dhcp_pxebs_start(&peer.job, netdev_, 0x1234), 0);
		std::vector<bytes> dests;
		for (int i = 0; i < 100 && !peer.closed; i++) {
			// Noted before the clock moves, so that answer_arp() handles the requests of this step
			// alone.
			size_t from = dev_->sent.size();
			advance(256);
			answer_arp(from);
			for (const auto& sent : take_sent()) {
				EXPECT_EQ(sent.dest_port, 4011);
				// The discovery option (71) inside the vendor options (43): the server type, then
				// layer 0.
				EXPECT_EQ(sent.option(43, 71), (bytes{ 0x34, 0x12, 0, 0 }));
				EXPECT_EQ(bytes(sent.packet.begin() + 12, sent.packet.begin() + 16), (bytes{ 192, 0, 2, 100 }));
				// Retransmissions to the same server collapse into one entry, which leaves the
				// order in which servers were tried.
				if (dests.empty() || dests.back() != sent.dest_ip)
					dests.push_back(sent.dest_ip);
				xid_ = sent.xid();
			}
			if (answer && !dests.empty()) {
				reply r;
				r.msgtype = nimb::DHCPACK;
				r.src_ip = { 192, 0, 2, 5 };
				r.src_port = 4011;
				r.dest_ip = { 192, 0, 2, 100 };
				r.siaddr = { 192, 0, 2, 5 };
				r.file = "bs.efi";
				// Another server type first: ignored.
				r.options = { 43, 6, 71, 4, 0x35, 0x12, 0, 0 };
				send(r);
				EXPECT_FALSE(peer.closed);
				// The same reply with the matching type closes the job with success, which also
				// ends the loop.
				r.options = { 43, 6, 71, 4, 0x34, 0x12, 0, 0 };
				send(r);
				EXPECT_TRUE(peer.closed);
			}
		}
		EXPECT_TRUE(peer.closed);
		if (answer) {
			EXPECT_EQ(peer.rc, 0);
			// The first server answered, so the second must not have been asked.
			EXPECT_EQ(dests, (std::vector<bytes>{ { 192, 0, 2, 5 } }));
			EXPECT_NE(nimb::settings_find_child(nullptr, "pxebs"), nullptr);
			EXPECT_EQ(fetch("pxebs/filename"), "bs.efi");
		} else {
			EXPECT_TRUE(nimb::error_is(peer.rc, nimb::POSIX_ETIMEDOUT));
			// With no answer, the first server is given up before the second is tried, and the job
			// fails after the last.
			EXPECT_EQ(dests, (std::vector<bytes>{ { 192, 0, 2, 5 }, { 192, 0, 2, 6 } }));
		}
	}
	// The registry refers to the block inside pkt, so it has to be unregistered before the packet
	// is deleted.
	nimb::settings_block_unregister(&pkt->settings);
	delete pkt;
}

} // namespace

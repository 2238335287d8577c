// The Ethernet link layer and VLAN devices.
#include "stack_fixture.h"

#include "net/byteorder.h"
#include "net/ipv4.h"
#include "net/vlan.h"

using namespace net_test;

namespace {

class ethernet_test : public stack_fixture {};

struct pulled {
	int rc;
	uint16_t proto;
	unsigned int flags;
	size_t remaining;
};

pulled pull(const bytes& frame) {
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(frame.size());
	std::memcpy(nimb::io_buffer_put(iobuf, frame.size()), frame.data(), frame.size());
	const void* dest;
	const void* src;
	pulled out{};
	out.rc = nimb::eth_pull(nullptr, iobuf, &dest, &src, &out.proto, &out.flags);
	out.proto = nimb::ntohs(out.proto);
	out.remaining = nimb::io_buffer_length(iobuf);
	nimb::io_buffer_free(iobuf);
	return out;
}

TEST_F(ethernet_test, pull_maps_lengths_to_llc_and_reports_group_destinations) {
	const bytes bcast(6, 0xff);
	const bytes mcast = { 0x01, 0x00, 0x5e, 0x00, 0x00, 0x01 };
	struct {
		bytes dest;
		uint16_t type;
		bytes payload;
		uint16_t proto;
		unsigned int flags;
	} cases[] = {
		{ mac(1), 0x05dc, { 0x42, 0x42, 0x03 }, 0x4242, 0 },
		{ mac(1), 0x0600, { 0x42, 0x42 }, 0x0600, 0 },
		{ bcast, 0x0800, { 0, 0 }, 0x0800, 3 },
		{ mcast, 0x86dd, { 0, 0 }, 0x86dd, 1 },
	};
	for (const auto& c : cases) {
		pulled p = pull(ether(c.dest, mac(2), c.type, c.payload));
		EXPECT_EQ(p.rc, 0);
		EXPECT_EQ(p.proto, c.proto);
		EXPECT_EQ(p.flags, c.flags);
		EXPECT_EQ(p.remaining, c.payload.size()) << "only the 14-byte header is stripped";
	}
}

TEST_F(ethernet_test, runt_frames_are_rejected) {
	bytes frame = ether(mac(1), mac(2), 0x0800, { 0, 0 });
	EXPECT_EQ(pull(frame).rc, 0);
	frame.pop_back();
	EXPECT_TRUE(nimb::error_is(pull(frame).rc, nimb::POSIX_EINVAL));
}

TEST_F(ethernet_test, push_needs_headroom_and_writes_the_header) {
	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(128);
	nimb::io_buffer_reserve(iobuf, 13);
	bytes d = mac(1), s = mac(2);
	EXPECT_TRUE(nimb::error_is(nimb::eth_push(nullptr, iobuf, d.data(), s.data(), nimb::htons(0x0806)),
		nimb::POSIX_ENOBUFS));
	nimb::io_buffer_reserve(iobuf, 1);
	ASSERT_EQ(nimb::eth_push(nullptr, iobuf, d.data(), s.data(), nimb::htons(0x0806)), 0);
	auto* p = static_cast<uint8_t*>(iobuf->data);
	EXPECT_EQ(bytes(p, p + 14), ether(d, s, 0x0806, {}));
	nimb::io_buffer_free(iobuf);
}

TEST_F(ethernet_test, multicast_mapping_and_eui64) {
	uint8_t out[8];
	const uint8_t v4[4] = { 239, 129, 1, 2 };
	ASSERT_EQ(nimb::eth_mc_hash(1, v4, out), 0);
	EXPECT_EQ(bytes(out, out + 6), (bytes{ 0x01, 0x00, 0x5e, 0x01, 0x01, 0x02 }));
	uint8_t v6[16] = { 0xff, 0x02 };
	v6[12] = 0xff, v6[13] = 0x12, v6[14] = 0x34, v6[15] = 0x56;
	ASSERT_EQ(nimb::eth_mc_hash(2, v6, out), 0);
	EXPECT_EQ(bytes(out, out + 6), (bytes{ 0x33, 0x33, 0xff, 0x12, 0x34, 0x56 }));
	EXPECT_TRUE(nimb::error_is(nimb::eth_mc_hash(3, v4, out), nimb::POSIX_ENOTSUP));

	const uint8_t addr[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };
	ASSERT_EQ(nimb::eth_eui64(addr, out), 0);
	EXPECT_EQ(bytes(out, out + 8), (bytes{ 0x52, 0x54, 0x00, 0xff, 0xfe, 0x12, 0x34, 0x56 }));
	EXPECT_STREQ(nimb::ethernet_format_address(addr), "52:54:00:12:34:56");
}

TEST_F(ethernet_test, random_addresses_are_local_and_individual) {
	for (int i = 0; i < 64; i++) {
		uint8_t a[6];
		nimb::ethernet_random_address(a);
		EXPECT_EQ(a[0] & 0x03, 0x02);
	}
}

TEST_F(ethernet_test, device_defaults) {
	recording_device& dev = add_device(1, false);
	EXPECT_EQ(dev.netdev->ll_protocol, &nimb::ethernet_protocol);
	EXPECT_EQ(dev.netdev->max_pkt_len, 1514u);
	EXPECT_EQ(dev.netdev->mtu, 1500u);
	EXPECT_EQ(bytes(dev.netdev->ll_broadcast, dev.netdev->ll_broadcast + 6), bytes(6, 0xff));
	EXPECT_EQ(bytes(dev.netdev->ll_addr, dev.netdev->ll_addr + 6), mac(1));
}

class vlan_test : public stack_fixture {};

TEST_F(vlan_test, create_checks_trunk_tag_and_priority) {
	recording_device& trunk = add_device(1);
	ASSERT_EQ(nimb::vlan_device_create(trunk.netdev, 1234, 3), 0);
	nimb::net_device* vlan = nimb::vlan_device_find(trunk.netdev, 1234);
	ASSERT_NE(vlan, nullptr);
	EXPECT_STREQ(vlan->name, "net0-1234");
	EXPECT_EQ(nimb::vlan_device_tag(vlan), 1234u);
	EXPECT_EQ(nimb::vlan_device_tag(trunk.netdev), 0u);
	EXPECT_EQ(bytes(vlan->ll_addr, vlan->ll_addr + 6), mac(1));

	// Again with a new priority: only the priority changes.
	ASSERT_EQ(nimb::vlan_device_create(trunk.netdev, 1234, 5), 0);
	EXPECT_EQ(nimb::vlan_device_find(trunk.netdev, 1234), vlan);
	EXPECT_EQ(static_cast<nimb::vlan_device*>(vlan->priv)->priority, 5u);

	EXPECT_TRUE(nimb::error_is(nimb::vlan_device_create(vlan, 7, 0), nimb::POSIX_ENOTTY));
	EXPECT_TRUE(nimb::error_is(nimb::vlan_device_create(trunk.netdev, 4095, 0), nimb::POSIX_EINVAL));
	EXPECT_TRUE(nimb::error_is(nimb::vlan_device_create(trunk.netdev, 7, 8), nimb::POSIX_EINVAL));
	EXPECT_TRUE(nimb::error_is(nimb::vlan_device_destroy(trunk.netdev), nimb::POSIX_ENOTTY));
	EXPECT_EQ(nimb::vlan_device_destroy(vlan), 0);
	EXPECT_EQ(nimb::vlan_device_find(trunk.netdev, 1234), nullptr);
}

TEST_F(vlan_test, long_names_are_cut_to_the_name_field) {
	recording_device& trunk = add_device(1, false);
	nimb::net_device_unregister(trunk.netdev);
	std::strcpy(trunk.netdev->name, "trunkname");
	ASSERT_EQ(nimb::net_device_register(trunk.netdev), 0);
	ASSERT_EQ(nimb::vlan_device_create(trunk.netdev, 4094, 0), 0);
	nimb::net_device* vlan = nimb::vlan_device_find(trunk.netdev, 4094);
	ASSERT_NE(vlan, nullptr);
	EXPECT_STREQ(vlan->name, "trunkname-4");
}

TEST_F(vlan_test, open_close_and_removal_follow_the_trunk) {
	recording_device& trunk = add_device(1, false);
	ASSERT_EQ(nimb::vlan_device_create(trunk.netdev, 10, 0), 0);
	ASSERT_EQ(nimb::vlan_device_create(trunk.netdev, 20, 0), 0);
	nimb::net_device* v10 = nimb::vlan_device_find(trunk.netdev, 10);
	nimb::net_device* v20 = nimb::vlan_device_find(trunk.netdev, 20);
	EXPECT_FALSE(nimb::netdev_is_open(v10));

	ASSERT_EQ(nimb::net_device_open(v10), 0);
	EXPECT_TRUE(nimb::netdev_is_open(trunk.netdev));
	EXPECT_TRUE(nimb::netdev_is_open(v20)) << "the trunk's notify opens its other VLANs";

	nimb::net_device_close(v10);
	EXPECT_FALSE(nimb::netdev_is_open(trunk.netdev));
	EXPECT_FALSE(nimb::netdev_is_open(v20));

	nimb::net_device_link_error(trunk.netdev, 0);
	EXPECT_EQ(v20->link_rc, 0);

	nimb::net_device_unregister(trunk.netdev);
	EXPECT_EQ(nimb::vlan_device_find(trunk.netdev, 10), nullptr);
	EXPECT_EQ(nimb::vlan_device_find(trunk.netdev, 20), nullptr);
	ASSERT_EQ(nimb::net_device_register(trunk.netdev), 0);
}

TEST_F(vlan_test, frames_are_tagged_on_the_way_out_and_untagged_on_the_way_in) {
	recording_device& trunk = add_device(1);
	ASSERT_EQ(nimb::vlan_device_create(trunk.netdev, 42, 3), 0);
	nimb::net_device* vlan = nimb::vlan_device_find(trunk.netdev, 42);

	nimb::io_buffer* iobuf = nimb::io_buffer_alloc(128);
	nimb::io_buffer_reserve(iobuf, 64);
	std::memcpy(nimb::io_buffer_put(iobuf, 3), "abc", 3);
	bytes peer = mac(9);
	ASSERT_EQ(nimb::net_send_packet(iobuf, vlan, &nimb::ipv4_protocol, peer.data(), vlan->ll_addr), 0);
	ASSERT_EQ(trunk.sent.size(), 1u);
	EXPECT_EQ(trunk.sent[0], ether(peer, mac(1), 0x8100, { 0x60, 42, 0x08, 0x00, 'a', 'b', 'c' }));
	EXPECT_EQ(vlan->tx_stats.good, 0u) << "the trunk accounts tagged frames";
	EXPECT_EQ(trunk.netdev->tx_stats.good, 1u);

	// A tagged frame arrives on the trunk and goes up through the VLAN
	// device, which counts it (and, for this unknown type, its drop).
	inject(trunk, ether(mac(1), peer, 0x8100, { 0xe0, 42, 0x12, 0x34, 'x', 'y' }));
	EXPECT_EQ(vlan->rx_stats.good, 1u);
	EXPECT_EQ(vlan->rx_stats.bad, 1u);
	EXPECT_EQ(trunk.netdev->rx_stats.bad, 0u);

	// Unknown tags and short tag headers are dropped and counted.
	inject(trunk, ether(mac(1), peer, 0x8100, { 0x00, 43, 0x08, 0x00 }));
	inject(trunk, ether(mac(1), peer, 0x8100, { 0x00, 42, 0x08 }));
	EXPECT_EQ(rx_errors(trunk.netdev, nimb::make_error(nimb::POSIX_EPIPE, nimb::FILENO_vlan)), 1);
	EXPECT_EQ(rx_errors(trunk.netdev, nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_vlan)), 1);

	// Tags the hardware stripped.
	nimb::io_buffer* hw = nimb::io_buffer_alloc(128);
	nimb::vlan_receive(trunk.netdev, 42, hw);
	EXPECT_EQ(nimb::net_device_receive_dequeue(vlan), hw);
	nimb::io_buffer_free(hw);
	nimb::vlan_receive(trunk.netdev, 99, nimb::io_buffer_alloc(128));
	EXPECT_EQ(rx_errors(trunk.netdev, nimb::make_error(nimb::POSIX_ENODEV, nimb::FILENO_vlan)), 1);
}

// A VLAN device carries full-size frames: 1500 bytes of payload make a
// 1518-byte tagged frame on a trunk whose untagged frames stop at 1514.
// What cannot go is refused to the sender, not lost with success.
TEST_F(vlan_test, full_size_frames_pass_and_refusals_reach_the_sender) {
	struct size_case {
		const char* name;
		size_t trunk_max; // the trunk's maximum packet length
		size_t payload;
		bool tagged;
		bool sent;
	};
	const size_case cases[] = {
		{ "full-size on the VLAN", 1514, 1500, true, true },
		{ "one byte more on the VLAN", 1514, 1501, true, false },
		{ "full-size on a trunk with a smaller limit", 1510, 1500, true, false },
		{ "full-size untagged", 1514, 1500, false, true },
		{ "tag-sized excess untagged", 1514, 1504, false, false },
	};
	for (const size_case& c : cases) {
		SCOPED_TRACE(c.name);
		recording_device& trunk = add_device(1);
		trunk.netdev->max_pkt_len = c.trunk_max;
		ASSERT_EQ(nimb::vlan_device_create(trunk.netdev, 42, 0), 0);
		nimb::net_device* vlan = nimb::vlan_device_find(trunk.netdev, 42);
		nimb::net_device* via = c.tagged ? vlan : trunk.netdev;
		nimb::io_buffer* iobuf = nimb::io_buffer_alloc(64 + c.payload);
		nimb::io_buffer_reserve(iobuf, 64);
		std::memset(nimb::io_buffer_put(iobuf, c.payload), 0x5a, c.payload);
		bytes peer = mac(9);
		int rc = nimb::net_send_packet(iobuf, via, &nimb::ipv4_protocol, peer.data(), via->ll_addr);
		if (c.sent) {
			EXPECT_EQ(rc, 0);
			ASSERT_EQ(trunk.sent.size(), 1u);
			EXPECT_EQ(trunk.sent[0].size(), c.payload + (c.tagged ? 18 : 14));
		} else {
			EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_ERANGE)) << rc;
			EXPECT_TRUE(trunk.sent.empty());
		}
		EXPECT_EQ(nimb::vlan_device_destroy(vlan), 0);
		destroy(trunk);
	}
}

TEST_F(vlan_test, priority_only_tags_are_the_trunks_unless_a_vlan_0_device_exists) {
	recording_device& trunk = add_device(1);
	configure(trunk.netdev, "ip", "192.0.2.2");
	trunk.sent.clear();
	const bytes request = arp_packet(1, mac(9), ip(192, 0, 2, 1), bytes(6, 0), ip(192, 0, 2, 2));
	bytes tagged = { 0xa0, 0x00, 0x08, 0x06 };
	tagged.insert(tagged.end(), request.begin(), request.end());

	// VLAN ID 0 with priority 5: answered (untagged) as on the trunk.
	inject(trunk, ether(bytes(6, 0xff), mac(9), 0x8100, tagged));
	nimb::net_poll();
	ASSERT_EQ(trunk.sent.size(), 1u);
	EXPECT_EQ(trunk.sent[0], ether(mac(9), mac(1), 0x0806,
				       arp_packet(2, mac(1), ip(192, 0, 2, 2), mac(9), ip(192, 0, 2, 1))));
	EXPECT_EQ(rx_errors(trunk.netdev, nimb::make_error(nimb::POSIX_EPIPE, nimb::FILENO_vlan)), 0);

	// A device of VLAN 0 takes them instead.
	ASSERT_EQ(nimb::vlan_device_create(trunk.netdev, 0, 0), 0);
	nimb::net_device* vlan0 = nimb::vlan_device_find(trunk.netdev, 0);
	ASSERT_NE(vlan0, nullptr);
	uint64_t before = vlan0->rx_stats.good;
	inject(trunk, ether(bytes(6, 0xff), mac(9), 0x8100, tagged));
	EXPECT_EQ(vlan0->rx_stats.good, before + 1);
}

} // namespace

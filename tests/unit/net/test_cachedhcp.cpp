// The cache of the firmware's DHCP packets: identical packets kept once,
// packets cut short refused, the "dhcp" packet given only to the device it
// names, and what no device took dropped at start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/settings.h"
#include "net/dhcp.h"
#include "net/dhcppkt.h"
#include "net/fakedhcp.h"
#include "net/stack_fixture.h"

using namespace nimb;
using namespace net_test;

namespace {

// Stores firmware-shaped DHCP packets in the cache's slots and follows them to where they end: the
// "dhcp" block of the device whose address they carry, a block at the settings root, or nowhere.
// The order of calls matters: packets are stored first, a device added afterwards can take its
// packet, and dhcp_cache_startup() then empties the slots. Slots and root blocks outlive a single
// test, so blocks are unregistered by hand and TearDown() checks the slots. The last test builds a
// boot server reply from the resulting blocks. The file number here lets ERR() produce the same
// codes as the cache.
FILE_NUMBER(FILENO_cachedhcp);

// A 1472-byte packet as the firmware keeps it: header, cookie, options,
// an end option and zeros behind it.
std::vector<uint8_t> firmware_packet(const bytes& chaddr, const bytes& yiaddr, const bytes& options) {
	std::vector<uint8_t> p(1472, 0);
	// A reply (2) on Ethernet (1) with 6-byte hardware addresses.
	p[0] = 2;
	p[1] = 1;
	p[2] = 6;
	std::memcpy(&p[16], yiaddr.data(), 4);
	std::memcpy(&p[28], chaddr.data(), chaddr.size());
	const uint8_t cookie[] = { 99, 130, 83, 99 };
	std::memcpy(&p[236], cookie, 4);
	// An empty vector may return a null data(), which memcpy must not be given even for zero
	// bytes.
	if (!options.empty())
		std::memcpy(&p[240], options.data(), options.size());
	// The end option follows the last option directly; the options must therefore leave room for
	// it, at most 1231 bytes.
	p[240 + options.size()] = 255;
	return p;
}

class dhcp_cache : public stack_fixture {
protected:
	void TearDown() override {
		// Empties the slots a test left filled, so that nothing reaches the device of the next
		// test.
		dhcp_cache_startup();
		for (unsigned int i = 0; i < DHCP_CACHE_SLOTS; i++)
			EXPECT_EQ(dhcp_cache_peek(i), nullptr);
		stack_fixture::TearDown();
	}
};

TEST_F(dhcp_cache, identical_packets_are_kept_once_and_cut_ones_refused) {
	std::vector<uint8_t> ack = firmware_packet(mac(1), ip(192, 0, 2, 2), { 53, 1, 5, 1, 4, 255, 255, 255, 0 });
	ASSERT_EQ(dhcp_cache_store(DHCP_CACHE_DHCP, ack.data(), ack.size()), 0);
	dhcp_packet* pkt = dhcp_cache_peek(DHCP_CACHE_DHCP);
	ASSERT_NE(pkt, nullptr);
	// Of the 1472 bytes, the 240-byte header and cookie count, plus 3 for the message type, 6 for
	// the netmask and 1 for the end option.
	EXPECT_EQ(dhcppkt_len(pkt), 240u + 10) << "trimmed to the used options";
	// The same bytes are refused for another slot too, and that slot stays empty.
	EXPECT_EQ(dhcp_cache_store(DHCP_CACHE_PROXYDHCP, ack.data(), ack.size()), ERR(EEXIST));
	EXPECT_EQ(dhcp_cache_peek(DHCP_CACHE_PROXYDHCP), nullptr);

	// An option whose length runs past the end of what was handed over.
	std::vector<uint8_t> cut = firmware_packet(mac(1), ip(192, 0, 2, 3), {});
	cut.resize(244);
	// This overwrites the end option that firmware_packet() put at 240. The option claims 200 data
	// bytes and would end at 442, while the packet ends at 244.
	cut[240] = 67;
	cut[241] = 200;
	cut[242] = 'x';
	cut[243] = 'y';
	EXPECT_EQ(dhcp_cache_store(DHCP_CACHE_PXEBS, cut.data(), cut.size()), ERR(EINVAL, 2));
	EXPECT_EQ(dhcp_cache_peek(DHCP_CACHE_PXEBS), nullptr);
	// 100 bytes do not even hold the fixed header, and the refusal has the same error code.
	EXPECT_EQ(dhcp_cache_store(DHCP_CACHE_PXEBS, cut.data(), 100), ERR(EINVAL, 2));
}

TEST_F(dhcp_cache, the_dhcp_packet_goes_only_to_the_device_it_names) {
	std::vector<uint8_t> ack = firmware_packet(mac(2), ip(192, 0, 2, 7), { 53, 1, 5 });
	ASSERT_EQ(dhcp_cache_store(DHCP_CACHE_DHCP, ack.data(), ack.size()), 0);
	std::vector<uint8_t> proxy = firmware_packet(mac(2), ip(0, 0, 0, 0), { 53, 1, 2, 60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't' });
	ASSERT_EQ(dhcp_cache_store(DHCP_CACHE_PROXYDHCP, proxy.data(), proxy.size()), 0);
	// Registering a device is what offers it the cached packet. This one has another address, so
	// the slot must stay filled and no "dhcp" block appear.
	recording_device& other = add_device(1);
	EXPECT_NE(dhcp_cache_peek(DHCP_CACHE_DHCP), nullptr) << "not this device's packet";
	EXPECT_EQ(settings_find_child(netdev_settings_block(other.netdev), "dhcp"), nullptr);
	recording_device& boot = add_device(2);
	// Taking the packet empties the slot; from here it lives on as the device's settings block.
	EXPECT_EQ(dhcp_cache_peek(DHCP_CACHE_DHCP), nullptr);
	settings_block* block = settings_find_child(netdev_settings_block(boot.netdev), "dhcp");
	ASSERT_NE(block, nullptr);
	uint8_t address[4] = {};
	// Asked of the device's own block, the address is found in its "dhcp" child; 4 is the length
	// of the value.
	EXPECT_EQ(settings_fetch_ipv4(netdev_settings_block(boot.netdev), setting_find_by_name("ip"), address), 4);
	EXPECT_EQ(bytes(address, address + 4), ip(192, 0, 2, 7));
	dhcp_cache_startup();
	settings_block* root_proxy = settings_find_by_name("proxydhcp");
	ASSERT_NE(root_proxy, nullptr);
	// Both blocks came from cached packets, so the test removes them itself; the root one would
	// otherwise be seen by later tests.
	settings_block_unregister(root_proxy);
	settings_block_unregister(block);
}

TEST_F(dhcp_cache, a_packet_no_device_took_is_gone_after_start_up) {
	std::vector<uint8_t> ack = firmware_packet(mac(5), ip(192, 0, 2, 9), { 53, 1, 5 });
	ASSERT_EQ(dhcp_cache_store(DHCP_CACHE_DHCP, ack.data(), ack.size()), 0);
	add_device(1);
	// The packet names mac(5) and the one device is mac(1), so start-up finds it unclaimed and
	// drops it.
	dhcp_cache_startup();
	EXPECT_EQ(dhcp_cache_peek(DHCP_CACHE_DHCP), nullptr);
}

// The option of a built packet with this tag, or nothing.
bytes option_of(const uint8_t* p, size_t len, uint8_t tag) {
	// Options start at 240, after the header and cookie. The walk stops at the end option or when
	// no length byte is left.
	for (size_t i = 240; i + 1 < len && p[i] != 255;) {
		// A pad option is a lone zero without a length byte.
		if (p[i] == 0) {
			i++;
			continue;
		}
		// Data that would run past len is not returned. An absent option and an empty one both
		// give an empty result.
		if (p[i] == tag && i + 2 + p[i + 1] <= len)
			return bytes(p + i + 2, p + i + 2 + p[i + 1]);
		i += 2u + p[i + 1];
	}
	return {};
}

// The boot server's reply an image is shown: a DHCPACK with the device's
// address as ciaddr, the "proxydhcp" block's values and then the "pxebs"
// block's, the later replacing the earlier (the boot file lands in the
// file field); with neither block, the plain acknowledgement.
TEST_F(dhcp_cache, boot_server_reply_from_the_proxydhcp_and_pxebs_blocks) {
	const bytes vendor_class = { 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't' };
	// Boot file "proxy" (67) and host name "pxy" (12). The other block has its own boot file and a
	// boot file size (13), so with both present the file must change while the host name survives.
	const bytes proxy_opts = { 53, 1, 5, 60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't',
				   67, 5, 'p', 'r', 'o', 'x', 'y', 12, 3, 'p', 'x', 'y' };
	const bytes pxebs_opts = { 53, 1, 5, 67, 4, 'b', 'o', 'o', 't', 13, 2, 0, 9 };
	struct {
		const char* what;
		bool proxy, pxebs;
		const char* file;
		bytes class_id, host, boot_size;
	} cases[] = {
		{ "proxydhcp only", true, false, "proxy", vendor_class, { 'p', 'x', 'y' }, {} },
		{ "pxebs only", false, true, "boot", {}, {}, { 0, 9 } },
		{ "both, pxebs last", true, true, "boot", vendor_class, { 'p', 'x', 'y' }, { 0, 9 } },
	};
	for (auto& c : cases) {
		// Stored anew in each round, because the device of the previous round took its copy.
		std::vector<uint8_t> ack = firmware_packet(mac(3), ip(192, 0, 2, 42), { 53, 1, 5, 1, 4, 255, 255, 255, 0 });
		ASSERT_EQ(dhcp_cache_store(DHCP_CACHE_DHCP, ack.data(), ack.size()), 0);
		std::vector<uint8_t> proxy = firmware_packet(mac(3), ip(0, 0, 0, 0), proxy_opts);
		std::vector<uint8_t> pxebs = firmware_packet(mac(3), ip(0, 0, 0, 0), pxebs_opts);
		if (c.proxy)
			ASSERT_EQ(dhcp_cache_store(DHCP_CACHE_PROXYDHCP, proxy.data(), proxy.size()), 0);
		if (c.pxebs)
			ASSERT_EQ(dhcp_cache_store(DHCP_CACHE_PXEBS, pxebs.data(), pxebs.size()), 0);
		recording_device& dev = add_device(3);
		dhcp_cache_startup();
		// A fixed transaction ID with four different bytes also shows the byte order in the reply.
		dhcp_last_xid = 0x12345678;
		uint8_t out[1024] = {};
		ASSERT_EQ(fake_dhcp_create_pxebs_ack(dev.netdev, out, sizeof(out)), 0) << c.what;
		EXPECT_EQ(out[0], 2) << c.what;
		EXPECT_EQ(bytes(out + 4, out + 8), (bytes{ 0x12, 0x34, 0x56, 0x78 })) << c.what;
		EXPECT_EQ(bytes(out + 12, out + 16), ip(192, 0, 2, 42)) << c.what << ": ciaddr";
		EXPECT_EQ(bytes(out + 16, out + 20), ip(0, 0, 0, 0)) << c.what << ": no yiaddr";
		EXPECT_EQ(option_of(out, sizeof(out), 53), bytes{ 5 }) << c.what;
		EXPECT_EQ(std::string(reinterpret_cast<char*>(out + 108)), c.file) << c.what;
		EXPECT_EQ(option_of(out, sizeof(out), 60), c.class_id) << c.what;
		EXPECT_EQ(option_of(out, sizeof(out), 12), c.host) << c.what;
		EXPECT_EQ(option_of(out, sizeof(out), 13), c.boot_size) << c.what;
		// The acknowledgement carried a netmask, so finding none proves the reply was not copied
		// from the lease.
		EXPECT_EQ(option_of(out, sizeof(out), 1), bytes{}) << c.what << ": not the device's lease";
		for (const char* name : { "proxydhcp", "pxebs" })
			if (settings_block* b = settings_find_by_name(name))
				settings_block_unregister(b);
		settings_block_unregister(settings_find_child(netdev_settings_block(dev.netdev), "dhcp"));
		// Removing the device lets the next round register mac(3) again and claim the new
		// acknowledgement.
		destroy(dev);
	}
	// Neither block: the acknowledgement, byte for byte.
	std::vector<uint8_t> ack = firmware_packet(mac(3), ip(192, 0, 2, 42), { 53, 1, 5, 1, 4, 255, 255, 255, 0 });
	ASSERT_EQ(dhcp_cache_store(DHCP_CACHE_DHCP, ack.data(), ack.size()), 0);
	recording_device& dev = add_device(3);
	// Both buffers start zeroed, so the whole 1024 bytes can be compared, including those behind
	// the packets.
	uint8_t reply[1024] = {}, plain[1024] = {};
	ASSERT_EQ(fake_dhcp_create_pxebs_ack(dev.netdev, reply, sizeof(reply)), 0);
	ASSERT_EQ(fake_dhcp_create_ack(dev.netdev, plain, sizeof(plain)), 0);
	EXPECT_EQ(bytes(reply, reply + sizeof(reply)), bytes(plain, plain + sizeof(plain)));
	EXPECT_EQ(option_of(reply, sizeof(reply), 1), (bytes{ 255, 255, 255, 0 }));
	settings_block_unregister(settings_find_child(netdev_settings_block(dev.netdev), "dhcp"));
}

} // namespace

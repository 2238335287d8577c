// The cache of the firmware's DHCP packets: identical packets kept once,
// packets cut short refused, the "dhcp" packet given only to the device it
// names, and what no device took dropped at start-up.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "core/settings.h"
#include "net/dhcppkt.h"
#include "net/fakedhcp.h"
#include "net/stack_fixture.h"

using namespace nimb;
using namespace net_test;

namespace {

FILE_NUMBER(FILENO_cachedhcp);

// A 1472-byte packet as the firmware keeps it: header, cookie, options,
// an end option and zeros behind it.
std::vector<uint8_t> firmware_packet(const bytes& chaddr, const bytes& yiaddr, const bytes& options) {
	std::vector<uint8_t> p(1472, 0);
	p[0] = 2;
	p[1] = 1;
	p[2] = 6;
	std::memcpy(&p[16], yiaddr.data(), 4);
	std::memcpy(&p[28], chaddr.data(), chaddr.size());
	const uint8_t cookie[] = { 99, 130, 83, 99 };
	std::memcpy(&p[236], cookie, 4);
	if (!options.empty())
		std::memcpy(&p[240], options.data(), options.size());
	p[240 + options.size()] = 255;
	return p;
}

class dhcp_cache : public stack_fixture {
protected:
	void TearDown() override {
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
	EXPECT_EQ(dhcppkt_len(pkt), 240u + 10) << "trimmed to the used options";
	EXPECT_EQ(dhcp_cache_store(DHCP_CACHE_PROXYDHCP, ack.data(), ack.size()), ERR(EEXIST));
	EXPECT_EQ(dhcp_cache_peek(DHCP_CACHE_PROXYDHCP), nullptr);

	// An option whose length runs past the end of what was handed over.
	std::vector<uint8_t> cut = firmware_packet(mac(1), ip(192, 0, 2, 3), {});
	cut.resize(244);
	cut[240] = 67;
	cut[241] = 200;
	cut[242] = 'x';
	cut[243] = 'y';
	EXPECT_EQ(dhcp_cache_store(DHCP_CACHE_PXEBS, cut.data(), cut.size()), ERR(EINVAL, 2));
	EXPECT_EQ(dhcp_cache_peek(DHCP_CACHE_PXEBS), nullptr);
	EXPECT_EQ(dhcp_cache_store(DHCP_CACHE_PXEBS, cut.data(), 100), ERR(EINVAL, 2));
}

TEST_F(dhcp_cache, the_dhcp_packet_goes_only_to_the_device_it_names) {
	std::vector<uint8_t> ack = firmware_packet(mac(2), ip(192, 0, 2, 7), { 53, 1, 5 });
	ASSERT_EQ(dhcp_cache_store(DHCP_CACHE_DHCP, ack.data(), ack.size()), 0);
	std::vector<uint8_t> proxy = firmware_packet(mac(2), ip(0, 0, 0, 0), { 53, 1, 2, 60, 9, 'P', 'X', 'E', 'C', 'l', 'i', 'e', 'n', 't' });
	ASSERT_EQ(dhcp_cache_store(DHCP_CACHE_PROXYDHCP, proxy.data(), proxy.size()), 0);
	recording_device& other = add_device(1);
	EXPECT_NE(dhcp_cache_peek(DHCP_CACHE_DHCP), nullptr) << "not this device's packet";
	EXPECT_EQ(settings_find_child(netdev_settings_block(other.netdev), "dhcp"), nullptr);
	recording_device& boot = add_device(2);
	EXPECT_EQ(dhcp_cache_peek(DHCP_CACHE_DHCP), nullptr);
	settings_block* block = settings_find_child(netdev_settings_block(boot.netdev), "dhcp");
	ASSERT_NE(block, nullptr);
	uint8_t address[4] = {};
	EXPECT_EQ(settings_fetch_ipv4(netdev_settings_block(boot.netdev), setting_find_by_name("ip"), address), 4);
	EXPECT_EQ(bytes(address, address + 4), ip(192, 0, 2, 7));
	dhcp_cache_startup();
	settings_block* root_proxy = settings_find_by_name("proxydhcp");
	ASSERT_NE(root_proxy, nullptr);
	settings_block_unregister(root_proxy);
	settings_block_unregister(block);
}

TEST_F(dhcp_cache, a_packet_no_device_took_is_gone_after_start_up) {
	std::vector<uint8_t> ack = firmware_packet(mac(5), ip(192, 0, 2, 9), { 53, 1, 5 });
	ASSERT_EQ(dhcp_cache_store(DHCP_CACHE_DHCP, ack.data(), ack.size()), 0);
	add_device(1);
	dhcp_cache_startup();
	EXPECT_EQ(dhcp_cache_peek(DHCP_CACHE_DHCP), nullptr);
}

} // namespace

// The settings block of a network device: live answers, the writable
// "mac", stored values, the "netX" alias and the MTU applicator.
#include "test_netdev.h"

#include "core/init.h"
#include "core/settings.h"
#include "core/strerror.h"

using namespace netdev_test;

namespace {

// Drives the settings block of a test network device by the names a user would type, such as
// "net0" with "mac", and checks both the answers and the effect on the device. The helpers look a
// block up by path and fetch a setting either raw or as text, while the tests store through the
// block itself and then read the device's fields. Everything hangs on the global settings tree, so
// a device must be registered before its block can be found by name, and the "netX" alias must
// exist before any test runs.
class netdev_settings : public netdev_fixture {
protected:
	nimb::settings_block* registered_netx = nullptr;

	void SetUp() override {
		netdev_fixture::SetUp();
		// The alias is registered by the last initialisation step.
		if (!nimb::settings_find_child(nullptr, "netX")) {
			(nimb::launder_pointer(&nimb::init_steps_table_end[0]) - 1)->initialise();
			// Remembered only when this fixture registered the alias itself, so that TearDown
			// takes back its own registration and leaves one that was already there alone.
			registered_netx = nimb::settings_find_child(nullptr, "netX");
		}
		ASSERT_NE(nimb::settings_find_child(nullptr, "netX"), nullptr);
	}
	void TearDown() override {
		if (registered_netx)
			nimb::settings_block_unregister(registered_netx);
		netdev_fixture::TearDown();
	}

	static const nimb::setting* named(const char* name) {
		const nimb::setting* s = nimb::setting_find_by_name(name);
		EXPECT_NE(s, nullptr) << name;
		return s;
	}

	// The raw value of "block/name", or the error as a one-element marker.
	static int fetch(const char* block, const char* name, bytes* out) {
		nimb::settings_block* settings = nimb::settings_find_by_name(block);
		if (!settings)
			return -1;
		// Offers 64 bytes, then shrinks to the returned length so that callers can compare the
		// whole vector: "busid" returns 5 and leaves 5 bytes. On an error the zeros stay and just
		// the return value counts.
		out->assign(64, 0);
		int len = nimb::settings_fetch(settings, named(name), nullptr, nullptr, out->data(), out->size());
		if (len >= 0)
			out->resize(static_cast<size_t>(len));
		return len;
	}

	static std::string text(const char* block, const char* name) {
		nimb::settings_block* settings = nimb::settings_find_by_name(block);
		char buf[64] = {};
		int rc = nimb::settings_fetch_formatted(settings, named(name), nullptr, nullptr, buf, sizeof(buf));
		// An error becomes text too, so a failed comparison prints the reason instead of an empty
		// string.
		return rc < 0 ? std::string("error ") + nimb::strerror(rc) : std::string(buf);
	}
};

TEST_F(netdev_settings, live_answers_come_from_the_device_and_its_parent) {
	test_netdev& dev = add(1);
	dev.parent.driver_name = "testchip";
	// Set after registration, which shows that the answers are computed at each fetch. The
	// location 0x310 comes back as four bytes, high byte first, and "busid" is the bus type
	// followed by 0x1234 and 0x5678 in the same order.
	dev.parent.desc = { nimb::BUS_TYPE_PCI, 0x00000310, 0x1234, 0x5678, 0x020000, 0, 11 };
	bytes raw;
	ASSERT_EQ(fetch("net0", "busid", &raw), 5);
	EXPECT_EQ(raw, (bytes{ 0x01, 0x12, 0x34, 0x56, 0x78 }));
	ASSERT_EQ(fetch("net0", "busloc", &raw), 4);
	EXPECT_EQ(raw, (bytes{ 0x00, 0x00, 0x03, 0x10 }));
	EXPECT_EQ(text("net0", "bustype"), "PCI");
	EXPECT_EQ(text("net0", "chip"), "testchip");
	EXPECT_EQ(text("net0", "ifname"), "net0");
	EXPECT_EQ(text("net0", "mac"), "02:00:00:00:00:01");
	EXPECT_EQ(text("net0", "hwaddr"), "02:00:00:00:00:01");

	dev.parent.desc.bus_type = 0;
	EXPECT_TRUE(nimb::error_is(fetch("net0", "bustype", &raw), nimb::POSIX_ENOENT));
	dev.parent.desc.bus_type = nimb::BUS_TYPE_TAP;
	EXPECT_EQ(text("net0", "bustype"), "TAP");
}

TEST_F(netdev_settings, cut_text_is_not_terminated_and_reports_its_full_length) {
	test_netdev& dev = add(1);
	dev.parent.driver_name = "longchipname";
	// The fourth byte lies beyond the 3 offered and must keep its 'x'; the 12 returned is the
	// length of "longchipname".
	char buf[4] = { 'x', 'x', 'x', 'x' };
	int len = nimb::settings_fetch(nimb::netdev_settings_block(dev.netdev), named("chip"), nullptr, nullptr, buf,
		3);
	EXPECT_EQ(len, 12);
	EXPECT_EQ(std::string(buf, 4), "lonx");
}

TEST_F(netdev_settings, mac_takes_only_a_whole_address_and_deleting_restores_the_hardware_one) {
	test_netdev& dev = add(1);
	nimb::settings_block* block = nimb::netdev_settings_block(dev.netdev);
	const uint8_t five[5] = { 2, 0, 0, 0, 9 };
	EXPECT_TRUE(nimb::error_is(nimb::settings_store(block, named("mac"), five, sizeof(five)), nimb::POSIX_EINVAL));
	ASSERT_EQ(nimb::settings_store_formatted(block, named("mac"), "02:00:00:00:00:aa"), 0);
	EXPECT_EQ(dev.netdev->ll_addr[5], 0xaa);
	EXPECT_EQ(text("net0", "hwaddr"), "02:00:00:00:00:01");
	// A null value of length 0 deletes the setting, which copies the hardware address back over
	// the one ending in aa.
	ASSERT_EQ(nimb::settings_store(block, named("mac"), nullptr, 0), 0);
	EXPECT_EQ(text("net0", "mac"), "02:00:00:00:00:01");

	EXPECT_TRUE(nimb::error_is(nimb::settings_store_formatted(block, named("busloc"), "7"), nimb::POSIX_ENOTSUP))
		<< "a live setting without a store routine";
}

TEST_F(netdev_settings, other_settings_are_stored_in_the_block_and_cleared_with_it) {
	test_netdev& dev = add(1);
	nimb::settings_block* block = nimb::netdev_settings_block(dev.netdev);
	ASSERT_EQ(nimb::settings_store_formatted(block, named("ip"), "192.0.2.5"), 0);
	EXPECT_EQ(text("net0", "ip"), "192.0.2.5");
	// Unregistering clears the stored values: the heap check sees to that.
}

TEST_F(netdev_settings, netx_shows_the_most_recently_opened_device) {
	add(1);
	test_netdev& second = add(2);
	bytes raw;
	EXPECT_TRUE(nimb::error_is(fetch("netX", "mac", &raw), nimb::POSIX_ENOTSUP))
		<< "nothing open: netX, without a fetch of its own, answers nothing";
	// The first device stays closed, so the alias can only answer for net1.
	ASSERT_EQ(nimb::net_device_open(second.netdev), 0);
	EXPECT_EQ(text("netX", "mac"), "02:00:00:00:00:02");
	EXPECT_EQ(text("netX", "ifname"), "net1");
}

TEST_F(netdev_settings, mtu_is_capped_by_the_link_and_growth_reopens_an_open_device) {
	test_netdev& dev = add_open(1);
	nimb::settings_block* block = nimb::netdev_settings_block(dev.netdev);
	// The cases run in order on one device, each starting from the MTU the last one left: 9000 is
	// cut to 1500 and counts as growth only because the case before it set 1400.
	struct {
		const char* value;
		size_t mtu;
		unsigned int reopens;
	} cases[] = {
		{ "1400", 1400, 0 },	// lower: no reopen
		{ "9000", 1500, 1 },	// capped at 1514 - 14, and larger than 1400
		{ "1500", 1500, 0 },	// unchanged
		{ "20", 1500, 0 },	// below what IPv4 needs: ignored
	};
	for (const auto& c : cases) {
		SCOPED_TRACE(c.value);
		unsigned int opens = dev.opens;
		ASSERT_EQ(nimb::settings_store_formatted(block, named("mtu"), c.value), 0);
		EXPECT_EQ(dev.netdev->mtu, c.mtu);
		EXPECT_EQ(dev.opens - opens, c.reopens);
		EXPECT_TRUE(nimb::netdev_is_open(dev.netdev));
	}
}

TEST_F(netdev_settings, mtu_is_read_from_blocks_below_the_device) {
	test_netdev& dev = add(1);
	// The value sits in a child block, yet storing it there still reaches the device that owns the
	// parent block.
	nimb::settings_block* child = nimb::settings_autovivify_child(nimb::netdev_settings_block(dev.netdev), "dhcp");
	ASSERT_NE(child, nullptr);
	ASSERT_EQ(nimb::settings_store_formatted(child, named("mtu"), "1280"), 0);
	EXPECT_EQ(dev.netdev->mtu, 1280u);
	EXPECT_EQ(dev.opens, 0u) << "a closed device is not opened";
}

} // namespace

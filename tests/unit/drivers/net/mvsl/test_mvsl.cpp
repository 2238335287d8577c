// The status-list adapters against the simulated chip: the id table, the
// chip table and its refusals, the board set-up, one and two ports (a
// port 1 that cannot be registered), the RAM buffer split, frames both
// ways across status-list and receive-list laps and a reopen, the full
// transmit list, the receive decisions and hostile write-backs, hostile
// status elements, the PHY access, the link handling and the chip
// variants of the PHY set-up, and a close whose receive side never drains.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/mvsl/mvsl.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "drivers/net/mvsl/mvsl_model.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::error_count;
using hw_test::mvsl_model;
using hw_test::mvsl_model_config;

const uint8_t PORT0_MAC[6] = { 0x00, 0x00, 0x5a, 0x11, 0x22, 0x30 };
const uint8_t PORT1_MAC[6] = { 0x00, 0x00, 0x5a, 0x11, 0x22, 0x31 };

// The port picks the destination address, so a frame meant for port 1 has to be built with port 1
// or it carries port 0's address.
bytes frame_of(size_t length, uint8_t seed, unsigned int port = 0) {
	return hw_test::frame_to(port ? PORT1_MAC : PORT0_MAC, length, seed);
}

// The tests compare whole error codes. The uniq number tells apart places in the driver that fail
// with the same POSIX code, and phy_err does the same for errors raised by the PHY code.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_mvsl, uniq); }
constexpr int phy_err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_mvsl_phy, uniq);
}

mvsl_model_config chip(uint8_t id, uint8_t rev, unsigned int ports = 1) {
	mvsl_model_config c;
	c.chip_id = id;
	c.chip_rev = rev;
	c.ports = ports;
	return c;
}

// Owns one simulated chip and the driver bound to it. A test calls probe, opens ports and drives
// the model by hand. The driver must be removed before the model goes, since closing a port and
// removing the adapter still access the chip's registers.
class mvsl_bench : public hw_test::nic_bench<mvsl_model> {
protected:
	void TearDown() override {
		remove();
		release_model("the chip");
		hw_fixture::TearDown();
	}
	// Does nothing without an adapter, so a test may remove the driver itself to look at the chip
	// afterwards or to probe another variant, and TearDown can still call it. Open ports are
	// closed first; port 1's entry may be null.
	void remove() {
		if (!adapter)
			return;
		for (nimb::net_device* each : adapter->netdev) {
			if (each && nimb::netdev_is_open(each))
				nimb::net_device_close(each);
		}
		nimb::mvsl_remove(&pci);
		adapter = nullptr;
		netdev = nullptr;
	}
	// The setup callback runs once the model exists but before the driver probes it, which makes
	// it the place to preset registers that the probe reads. On failure adapter stays null and
	// netdev is cleared.
	int probe(const mvsl_model_config& config = {}, const std::function<void()>& setup = {}) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<mvsl_model>(config);
		if (setup)
			setup();
		int rc = probe_pci(nimb::PCI_BUSDEVFN(0, 0, 12, 0), nimb::mvsl_probe, true);
		netdev = nullptr;
		if (rc == 0) {
			// The driver data is the adapter and not a net device, because one PCI function
			// carries up to two ports. The fixture's netdev is just a shorthand for port 0.
			adapter = static_cast<nimb::mvsl_adapter*>(nimb::pci_get_drvdata(&pci));
			netdev = adapter->netdev[0];
		}
		return rc;
	}
	nimb::mvsl_port* port(unsigned int p = 0) { return nimb::mvsl_port_of(adapter, p); }
	nimb::net_device* dev(unsigned int p) { return adapter->netdev[p]; }
	void poll(unsigned int p = 0) { nimb::net_device_poll(dev(p)); }
	int send_on(unsigned int p, const bytes& frame) { return hw_test::send_frame(dev(p), frame); }
	std::vector<bytes> received(unsigned int p = 0) { return hw_test::take_received(dev(p)); }
	uint16_t phy(unsigned int p, unsigned int reg) { return model->phy[p][reg]; }
	// Each port's MAC registers fill a 0x1000 window that starts at 0x2800, so register 4 of port
	// 1 is read at 0x3804.
	uint16_t mac_reg(unsigned int p, uint32_t reg) {
		return static_cast<uint16_t>(model->peek(0x2800 + 0x1000 * p + reg, 2));
	}
	// Opened, and the link the PHY negotiated reported.
	void open_with_link(unsigned int p = 0) {
		// Open alone leaves the link down. It takes a poll to handle the PHY's report, hence the
		// poll between the two checks.
		ASSERT_EQ(nimb::net_device_open(dev(p)), 0);
		poll(p);
		ASSERT_TRUE(nimb::netdev_link_ok(dev(p)));
	}

	nimb::mvsl_adapter* adapter = nullptr;
};

TEST(mvsl_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::mvsl_probe,
		{ { 0x1148, 0x9000, "sk9sxx", 0 }, { 0x1148, 0x9e00, "sk9exx", 0 }, { 0x1186, 0x4b00, "dge560t", 0 },
			{ 0x1186, 0x4001, "dge550sx", 0 }, { 0x1186, 0x4b02, "dge560sx", 0 },
			{ 0x1186, 0x4b03, "dge550t", 0 }, { 0x11ab, 0x4340, "m88e8021", 0 },
			{ 0x11ab, 0x4341, "m88e8022", 0 }, { 0x11ab, 0x4342, "m88e8061", 0 },
			{ 0x11ab, 0x4343, "m88e8062", 0 }, { 0x11ab, 0x4344, "m88e8021b", 0 },
			{ 0x11ab, 0x4345, "m88e8022b", 0 }, { 0x11ab, 0x4346, "m88e8061b", 0 },
			{ 0x11ab, 0x4347, "m88e8062b", 0 }, { 0x11ab, 0x4350, "m88e8035", 0 },
			{ 0x11ab, 0x4351, "m88e8036", 0 }, { 0x11ab, 0x4352, "m88e8038", 0 },
			{ 0x11ab, 0x4353, "m88e8039", 0 }, { 0x11ab, 0x4354, "m88e8040", 0 },
			{ 0x11ab, 0x4355, "m88e8040t", 0 }, { 0x11ab, 0x4356, "m88ec033", 0 },
			{ 0x11ab, 0x4357, "m88e8042", 0 }, { 0x11ab, 0x435a, "m88e8048", 0 },
			{ 0x11ab, 0x4360, "m88e8052", 0 }, { 0x11ab, 0x4361, "m88e8050", 0 },
			{ 0x11ab, 0x4362, "m88e8053", 0 }, { 0x11ab, 0x4363, "m88e8055", 0 },
			{ 0x11ab, 0x4364, "m88e8056", 0 }, { 0x11ab, 0x4365, "m88e8070", 0 },
			{ 0x11ab, 0x4366, "m88ec036", 0 }, { 0x11ab, 0x4367, "m88ec032", 0 },
			{ 0x11ab, 0x4368, "m88ec034", 0 }, { 0x11ab, 0x4369, "m88ec042", 0 },
			{ 0x11ab, 0x436a, "m88e8058", 0 }, { 0x11ab, 0x436b, "m88e8071", 0 },
			{ 0x11ab, 0x436c, "m88e8072", 0 }, { 0x11ab, 0x436d, "m88e8055b", 0 },
			{ 0x11ab, 0x4370, "m88e8075", 0 }, { 0x11ab, 0x4380, "m88e8057", 0 } });
}

// One row per chip id and revision. A refused chip has its error code in rc, and its flags and
// factor are 0 and not looked at.
struct chip_case {
	const char* name;
	uint8_t id, rev;
	int rc;
	uint64_t flags;
	// Multiplier for the three status timers: a factor of 156 must put 15600 in 0xeb0, 156000 in
	// 0xec0 and 3120 in 0xed0.
	uint32_t factor;
};

class mvsl_chips : public mvsl_bench, public ::testing::WithParamInterface<chip_case> {};

TEST_P(mvsl_chips, chip_table_sets_flags_and_status_timers_or_refuses) {
	const chip_case& c = GetParam();
	ASSERT_EQ(probe(chip(c.id, c.rev)), c.rc);
	if (c.rc != 0) {
		// A refused probe must leave no driver data behind and no DMA memory mapped.
		EXPECT_EQ(pci.priv, nullptr);
		EXPECT_EQ(dma_state.mapped, 0u);
		return;
	}
	// Compared as a whole, so an extra flag fails as well as a missing one. This has to come
	// before the first open, which can add the RAM buffer flag.
	EXPECT_EQ(adapter->flags, c.flags);
	EXPECT_EQ(model->peek(0xeb0, 4), c.factor * 100);
	EXPECT_EQ(model->peek(0xec0, 4), c.factor * 1000);
	EXPECT_EQ(model->peek(0xed0, 4), c.factor * 20);
	// Just revision 0 of 0xb3 gets the value 4; the other accepted chips get 0x10.
	EXPECT_EQ(model->peek(0xead, 1), c.id == 0xb3 && c.rev == 0 ? 4u : 0x10u);
	bool power = c.flags & nimb::MVSL_POWER_SETUP;
	// Each trace entry gives the offset, the width, whether it is a write, and the value.
	// Comparing with the flag also proves that chips without the power set-up never make this
	// write.
	EXPECT_EQ(model->trace_has({ { 0x1c94, 4, true, 0 } }), power);
	if (c.id == 0xb5)
		EXPECT_TRUE(model->trace_has({ { 0xe68, 2, false, 0 }, { 0xe68, 2, true, 0 } }));
	else
		EXPECT_TRUE(model->trace_has({ { 0xe68, 1, true, 8 } }));
	// Whatever the chip, a frame goes out and one comes in.
	open_with_link();
	ASSERT_EQ(send_on(0, frame_of(200, 1)), 0);
	// The model sends as soon as the driver hands a frame over, so no poll is needed here. A
	// received frame reaches the stack only through a poll.
	ASSERT_EQ(model->sent[0].size(), 1u);
	ASSERT_TRUE(model->receive(0, frame_of(300, 2)));
	poll();
	auto got = received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(300, 2));
}

constexpr uint64_t GIG = nimb::MVSL_GIGABIT, T2 = nimb::MVSL_PHY_TYPE2, CS = nimb::MVSL_CSUM_START,
		   PW = nimb::MVSL_POWER_SETUP;

// The accepted ids run from 0xb3 to 0xba, and 0xb2 and 0xbb check both edges. 0xb6 is decided by
// revision: 0 is refused and 1 accepted.
INSTANTIATE_TEST_SUITE_P(table, mvsl_chips,
	::testing::Values(chip_case{ "b3_rev0", 0xb3, 0, 0, GIG | T2 | CS, 156 },
		chip_case{ "b4", 0xb4, 2, 0, GIG | T2 | CS | PW, 125 }, chip_case{ "b5", 0xb5, 1, 0, GIG | T2 | PW, 125 },
		chip_case{ "b6_rev1", 0xb6, 1, 0, GIG | CS, 125 }, chip_case{ "b7", 0xb7, 0, 0, CS, 100 },
		chip_case{ "b8", 0xb8, 0, 0, T2 | PW, 50 }, chip_case{ "b9", 0xb9, 0, 0, GIG | T2 | PW, 125 },
		chip_case{ "ba", 0xba, 0, 0, GIG | CS | PW, 125 },
		chip_case{ "b6_rev0", 0xb6, 0, err(nimb::POSIX_EOPNOTSUPP), 0, 0 },
		chip_case{ "b2", 0xb2, 0, err(nimb::POSIX_EOPNOTSUPP), 0, 0 },
		chip_case{ "bb", 0xbb, 0, err(nimb::POSIX_EOPNOTSUPP), 0, 0 }),
	[](const ::testing::TestParamInfo<chip_case>& info) { return info.param.name; });

TEST_F(mvsl_bench, probe_resets_the_board_and_sets_up_the_status_unit) {
	ASSERT_EQ(probe(), 0);
	// The list's address is only known after the probe, so it is read back here and then expected
	// in the write to 0xe88. The 0x1ff written to 0xe84 is 511, the last index of the 512-element
	// status list.
	uint32_t bus = adapter->status_bus;
	EXPECT_EQ(bus % 4096, 0u);
	EXPECT_TRUE(model->trace_has({ { 0x1c80, 4, true, 0 }, { 0x004, 1, true, 2 }, { 0x11b, 1, false, 0xb4 },
		{ 0x004, 2, true, 0x1000 }, { 0x004, 1, true, 1 }, { 0x004, 1, true, 2 }, { 0x158, 1, true, 2 },
		{ 0x1c06, 2, true, 0xf100 }, { 0x004, 1, true, 8 }, { 0x1d04, 4, true, 0xffffffff },
		{ 0x007, 1, true, 0xa6 }, { 0x120, 4, true, 1 }, { 0x158, 1, true, 1 }, { 0xf10, 1, true, 1 },
		{ 0xf10, 1, true, 2 }, { 0x005, 1, true, 2 }, { 0x014, 4, true, 0x2e003f3f }, { 0xe80, 4, true, 1 },
		{ 0xe80, 4, true, 2 }, { 0xe88, 4, true, bus }, { 0xe8c, 4, true, 0 }, { 0xe84, 2, true, 0x1ff },
		{ 0xe80, 4, true, 8 }, { 0x00c, 4, true, 0xc0000000 } }));
	EXPECT_TRUE(model->status_on);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, PORT0_MAC, 6), 0);
	EXPECT_EQ(port()->advertised, 0xff);
	EXPECT_EQ(adapter->netdev[1], nullptr);
	// Removed by hand because the chip's state has to be checked while the model still exists.
	remove();
	EXPECT_TRUE(model->in_reset);
	EXPECT_FALSE(model->status_on);
}

TEST_F(mvsl_bench, open_sets_up_queues_and_lists_and_close_takes_them_down) {
	ASSERT_EQ(probe(), 0);
	// Forgets the accesses made by the probe, so that what is matched below must come from the
	// open.
	model->trace.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Both lists exist only while the port is open, so their addresses are taken after the open.
	// The 0x7f written to 0x280 + 0x454 is the last index of the 128-element transmit list.
	uint32_t tx = port()->tx_bus, rx = port()->rx_bus;
	EXPECT_EQ(tx % 4096, 0u);
	EXPECT_EQ(rx % 4096, 0u);
	EXPECT_TRUE(model->trace_has({ { 0x280 + 0x434, 4, true, 0x16 }, { 0x280 + 0x434, 4, true, 0xd28 },
		{ 0x280 + 0x434, 4, true, 0x80 }, { 0x280 + 0x440, 4, true, 0x600 }, { 0x280 + 0x450, 4, true, 1 },
		{ 0x280 + 0x450, 4, true, 2 }, { 0x280 + 0x45c, 4, true, 0 }, { 0x280 + 0x458, 4, true, tx },
		{ 0x280 + 0x454, 2, true, 0x7f }, { 0x280 + 0x450, 4, true, 8 }, { 0x434, 4, true, 0x16 },
		{ 0x440, 4, true, 0x600 }, { 0x440, 4, true, 0x80 }, { 0x438, 4, true, 0x01000000 },
		{ 0x458, 4, true, rx }, { 0x450, 4, true, 8 }, { 0x434, 4, true, 0x1000 }, { 0xc54, 2, true, 0x17a },
		{ 0xc48, 4, true, 0x08000000 }, { 0x464, 2, true, 20 }, { 0x00c, 4, true, 0xc000001d } }));
	// The station address, two bytes a register, at 0x28 and 0x1c.
	for (uint32_t base : { 0x28u, 0x1cu }) {
		EXPECT_EQ(mac_reg(0, base), 0x0000);
		// The low byte comes first: address bytes 5a 11 read as 0x115a, and 22 30 as 0x3022.
		EXPECT_EQ(mac_reg(0, base + 4), 0x115a);
		EXPECT_EQ(mac_reg(0, base + 8), 0x3022);
	}
	// The checksum-start element, then the 19 buffers.
	EXPECT_EQ(port()->rx[0].opcode, 0x92 /* checksum start */);
	// 0x0e is 14, the length of an Ethernet header, given in both halves of the word.
	EXPECT_EQ(port()->rx[0].address, 0x000e000eu);
	for (unsigned int i = 1; i <= 19; i++) {
		EXPECT_EQ(port()->rx[i].opcode, 0xc1 /* packet */) << i;
		// 1520 is the limit that the receive table tests from above with a frame of 1521 bytes.
		EXPECT_EQ(port()->rx[i].length, 1520) << i;
	}
	model->trace.clear();
	nimb::net_device_close(netdev);
	EXPECT_TRUE(model->trace_has({ { 0x00c, 4, true, 0xc0000000 }, { 0x280 + 0x434, 4, true, 0x200 },
		{ 0x280 + 0x828, 4, true, 5 }, { 0xf04, 1, true, 1 }, { 0xf00, 1, true, 1 }, { 0x210, 1, true, 0x54 },
		{ 0x280 + 0x434, 4, true, 0x11 }, { 0x280 + 0x450, 4, true, 1 }, { 0x828, 1, true, 4 },
		{ 0x846, 1, false, 0 }, { 0x434, 4, true, 0x11 }, { 0x450, 4, true, 1 }, { 0x2800 + 4, 2, true, 0x4f },
		{ 0x1c40, 4, true, 0x04000000 }, { 0x005, 2, true, 1 } }));
	EXPECT_FALSE(model->units[0].on);
	EXPECT_FALSE(model->units[2].on);
	EXPECT_EQ(port()->tx, nullptr);
}

// Bit 25 is enabled only when the chip has the express capability and the bit was not already set
// at probe time. Bit 25 is 0x02000000, which is the whole difference between 0x2e003f3f and
// 0x2c003f3f.
TEST_F(mvsl_bench, hardware_error_mask_follows_the_express_capability_and_bit_25) {
	struct {
		bool pcie, bit25;
		uint64_t mask;
	} cases[] = { { true, false, 0x2e003f3f }, { true, true, 0x2c003f3f }, { false, false, 0x2c003f3f } };
	for (const auto& c : cases) {
		mvsl_model_config config;
		config.pcie = c.pcie;
		// The poke must happen inside the setup callback: the driver picks the mask during the
		// probe, so a later poke would be too late.
		ASSERT_EQ(probe(config, [&] { model->poke(0x010, 4, c.bit25 ? 1u << 25 : 0); }), 0);
		EXPECT_EQ(model->peek(0x014, 4), c.mask) << c.pcie << c.bit25;
		EXPECT_EQ(model->trace_has({ { 0x1d04, 4, true, 0xffffffff } }), c.pcie);
		// Each case needs a fresh chip. The driver is unbound first and its model released next,
		// before the following probe builds another.
		remove();
		release_model("the chip");
	}
}

TEST_F(mvsl_bench, two_ports_carry_frames_and_one_index_element_completes_both) {
	ASSERT_EQ(probe(chip(0xb4, 2, 2)), 0);
	ASSERT_NE(dev(1), nullptr);
	EXPECT_EQ(std::memcmp(dev(1)->hw_addr, PORT1_MAC, 6), 0);
	open_with_link(0);
	open_with_link(1);
	// Each open adds its port's bits to the two shared ones: 0x1d for port 0 and the same value
	// shifted by 8, 0x1d00, for port 1.
	EXPECT_EQ(model->peek(0x00c, 4), 0xc0001d1du);
	// Holding transmission gets both frames queued before either is reported.
	model->hold_tx = true;
	ASSERT_EQ(send_on(0, frame_of(100, 1)), 0);
	ASSERT_EQ(send_on(1, frame_of(120, 2, 1)), 0);
	model->hold_tx = false;
	model->transmit(0);
	model->transmit(1);
	// Only the last element names both ports' progress.
	model->status_put = (model->status_put + 511) % 512;
	// Adding 511 modulo 512 steps one element back, also from 0 to 511. The second report is wiped
	// and the first is overwritten by report_tx, leaving a single new element followed by an
	// unwritten one.
	std::memset(&adapter->status[model->status_put], 0, 8);
	model->status_put = (model->status_put + 511) % 512;
	model->report_tx();
	// Both ports share one status list, so a poll of port 1 must complete port 0's frame too. The
	// receive check below does the same the other way round.
	poll(1);
	EXPECT_EQ(dev(0)->tx_stats.good, 1u);
	EXPECT_EQ(dev(1)->tx_stats.good, 1u);
	ASSERT_TRUE(model->receive(1, frame_of(90, 3, 1)));
	ASSERT_TRUE(model->receive(0, frame_of(91, 4)));
	poll(0);
	EXPECT_EQ(received(0), std::vector<bytes>{ frame_of(91, 4) });
	EXPECT_EQ(received(1), std::vector<bytes>{ frame_of(90, 3, 1) });
	EXPECT_EQ(model->sent[1], std::vector<bytes>{ frame_of(120, 2, 1) });
}

TEST_F(mvsl_bench, port_1_that_cannot_register_leaves_port_0_working) {
	// Another device already holds port 1's address.
	nimb::net_device* other = nimb::ethernet_device_alloc(0);
	ASSERT_NE(other, nullptr);
	nimb::netdev_init(other, &nimb::null_net_device_operations);
	// The probe of port 1 will find this address taken when it registers, while port 0's address
	// stays free.
	std::memcpy(other->hw_addr, PORT1_MAC, 6);
	ASSERT_EQ(nimb::net_device_register(other), 0);
	int rc = probe(chip(0xb4, 2, 2));
	// The other device goes before the result is checked, so a failed assertion cannot leave it
	// registered for later tests.
	nimb::net_device_unregister(other);
	nimb::netdev_put(other);
	ASSERT_EQ(rc, 0);
	EXPECT_EQ(dev(1), nullptr);
	open_with_link(0);
	ASSERT_EQ(send_on(0, frame_of(64, 1)), 0);
	ASSERT_TRUE(model->receive(0, frame_of(64, 2)));
	poll();
	EXPECT_EQ(received(), std::vector<bytes>{ frame_of(64, 2) });
	EXPECT_EQ(netdev->tx_stats.good, 1u);
}

// The ranges are inclusive, adjacent and counted in the registers' own units. Code 2 gives 1024
// units, 0 to 511 for receive and 512 to 1023 for transmit. Code 8 gives 4096, of which receive
// gets 18 * 128 = 2304.
TEST_F(mvsl_bench, on_board_ram_is_split_between_receive_and_transmit) {
	struct {
		uint8_t code;
		uint64_t rx_end, tx_start, tx_end;
	} cases[] = { { 2, 4 * 128 - 1, 4 * 128, 8 * 128 - 1 }, { 8, 18 * 128 - 1, 18 * 128, 32 * 128 - 1 } };
	for (const auto& c : cases) {
		mvsl_model_config config;
		config.ram = c.code;
		ASSERT_EQ(probe(config), 0);
		open_with_link();
		// Checked after the open, since it is the open and not the probe that looks for the RAM.
		EXPECT_TRUE(adapter->flags & nimb::MVSL_RAM_BUFFER);
		EXPECT_EQ(model->peek(0x000 + 0x800, 4), 0u);
		EXPECT_EQ(model->peek(0x000 + 0x804, 4), c.rx_end);
		EXPECT_EQ(model->peek(0x280 + 0x800, 4), c.tx_start);
		EXPECT_EQ(model->peek(0x280 + 0x804, 4), c.tx_end);
		EXPECT_EQ(model->peek(0xa28, 1), 1u);
		// The first open found the RAM: the second skips the FIFO
		// thresholds it would have set without it.
		nimb::net_device_close(netdev);
		model->trace.clear();
		open_with_link();
		EXPECT_FALSE(model->trace_has({ { 0xc5a, 1, true, 0x60 } }));
		ASSERT_TRUE(model->receive(0, frame_of(1000, 3)));
		poll();
		EXPECT_EQ(received(), std::vector<bytes>{ frame_of(1000, 3) });
		remove();
		release_model("the chip");
	}
}

// 300 frames each way take the 128-element transmit list round more than twice in each round, and
// the 19 receive buffers many times. The reopen must start with fresh lists while the statistics
// keep adding up.
TEST_F(mvsl_bench, frames_travel_both_ways_across_list_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	for (int round = 0; round < 2; round++) {
		open_with_link();
		EXPECT_EQ(port()->tx[0].opcode, 0xa1 /* high address */);
		for (unsigned int i = 0; i < 300; i++) {
			// Gives lengths from 60 to 1513 bytes. The received frames below include the full 1514
			// in every seventh turn.
			bytes out = frame_of(60 + (i * 53) % 1454, static_cast<uint8_t>(i));
			ASSERT_EQ(send_on(0, out), 0);
			ASSERT_FALSE(model->sent[0].empty());
			ASSERT_EQ(model->sent[0].back(), out);
			bytes in = frame_of(i % 7 == 0 ? 1514 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(0, in));
			// Every third turn skips the poll, so the next one finds two frames waiting. That is
			// why only the last received frame is compared.
			if (i % 3 == 0)
				continue;
			poll();
			auto got = received();
			ASSERT_FALSE(got.empty());
			EXPECT_EQ(got.back(), in);
		}
		poll();
		(void)received();
		// The counters survive the close: 300 after the first round and 600 after the second.
		EXPECT_EQ(netdev->tx_stats.good, 300u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.good, 300u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
	}
	EXPECT_EQ(adapter->status_stray + adapter->tx_bad_index, 0u);
}

// The high-address element written at open takes one of the 128 elements. With 126 frames the list
// holds 127, and the next frame is refused with EBUSY instead of filling the last one.
TEST_F(mvsl_bench, full_transmit_list_refuses_the_127th_frame_after_open) {
	ASSERT_EQ(probe(), 0);
	open_with_link();
	model->hold_tx = true;
	for (unsigned int i = 0; i < 126; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, static_cast<uint8_t>(i)), 0) << i;
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 0xff), err(nimb::POSIX_EBUSY));
	model->hold_tx = false;
	model->transmit(0);
	poll();
	EXPECT_EQ(model->sent[0].size(), 126u);
	EXPECT_EQ(netdev->tx_stats.good, 126u);
	// Once the completions have been polled there is room again.
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 1), 0);
}

TEST_F(mvsl_bench, close_cancels_frames_never_sent) {
	ASSERT_EQ(probe(), 0);
	open_with_link();
	model->hold_tx = true;
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	nimb::net_device_close(netdev);
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	// Each queued frame must be completed exactly once, with ECANCELED, so that its buffer returns
	// to the stack and is not counted as sent.
	EXPECT_EQ(error_count(netdev->tx_stats, err(nimb::POSIX_ECANCELED)), 3u);
}

struct rx_case {
	const char* name;
	uint8_t chip_id, chip_rev;
	// The length in the status element itself. The status word carries a second length in its
	// upper half, and the driver checks one against the other.
	uint16_t length;
	uint32_t status;
	bool delivered;
	int reported;	// besides ENOMEM for a frame not delivered (0: none)
	// Set for lengths outside 14 to 1520, which have a counter of their own. Two lengths that
	// merely differ do not count there.
	bool bad_length;
};

class mvsl_receive : public mvsl_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(mvsl_receive, status_decides_and_the_buffer_is_posted_again) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(chip(c.chip_id, c.chip_rev)), 0);
	open_with_link();
	// More laps than buffers: a dropped frame's buffer must come back.
	for (unsigned int lap = 0; lap < 25; lap++) {
		ASSERT_TRUE(model->receive_raw(0, c.length, c.status)) << lap;
		poll();
		auto got = received();
		if (c.delivered) {
			ASSERT_EQ(got.size(), 1u);
			EXPECT_EQ(got[0].size(), c.length);
		} else {
			EXPECT_TRUE(got.empty());
			// Every dropped frame is reported once with this code, whatever the cause. The reason,
			// if there is one, is counted separately below.
			EXPECT_EQ(error_count(netdev->rx_stats, err(nimb::POSIX_ENOMEM, 4)), lap + 1);
		}
		if (c.reported)
			EXPECT_EQ(error_count(netdev->rx_stats, c.reported), lap + 1);
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(0, good)) << lap;
		poll();
		EXPECT_EQ(received(), std::vector<bytes>{ good });
	}
	EXPECT_EQ(port()->rx_bad_length, c.bad_length ? 25u : 0u);
	// Each lap also receives one good frame, so a delivered case ends at 50 and a dropped one at
	// 25.
	EXPECT_EQ(netdev->rx_stats.good, 25u * (c.delivered ? 2 : 1));
}

// Puts a length in the upper half of a status word: seen(100) is 0x00640000.
constexpr uint32_t seen(uint32_t n) { return n << 16; }

// Bit 0x100 marks a frame as deliverable. Revision 0 of 0xb8 goes by the lengths alone, so 0x1803
// is delivered there in spite of its low bits. 13 is one byte short of an Ethernet header and 1521
// is one past the buffer.
INSTANTIATE_TEST_SUITE_P(table, mvsl_receive,
	::testing::Values(rx_case{ "good", 0xb4, 2, 100, seen(100) | 0x100, true, 0, false },
		rx_case{ "error_bit_0", 0xb4, 2, 100, seen(100) | 0x101, false, err(nimb::POSIX_EBUSY, 2), false },
		rx_case{ "other_error", 0xb4, 2, 100, seen(100) | 0x102, false, err(nimb::POSIX_EIO), false },
		rx_case{ "not_deliverable", 0xb4, 2, 100, seen(100), false, 0, false },
		rx_case{ "lengths_differ", 0xb4, 2, 100, seen(101) | 0x100, false, err(nimb::POSIX_EINVAL, 1), false },
		rx_case{ "b8_rev0_agreeing_lengths", 0xb8, 0, 100, seen(100) | 0x1803, true, 0, false },
		rx_case{ "b8_rev0_lengths_differ", 0xb8, 0, 100, seen(99) | 0x100, false, err(nimb::POSIX_EINVAL, 1),
			false },
		rx_case{ "zero_length", 0xb4, 2, 0, seen(0) | 0x100, false, err(nimb::POSIX_EINVAL, 2), true },
		rx_case{ "shorter_than_a_header", 0xb4, 2, 13, seen(13) | 0x100, false, err(nimb::POSIX_EINVAL, 2),
			true },
		rx_case{ "past_the_buffer", 0xb4, 2, 1521, seen(1521) | 0x100, false, err(nimb::POSIX_EINVAL, 2), true },
		rx_case{ "largest_length", 0xb4, 2, 0x7fff, seen(0x7fff) | 0x100, false, err(nimb::POSIX_EINVAL, 2),
			true },
		rx_case{ "b8_rev0_past_the_buffer", 0xb8, 0, 0x7fff, seen(0x7fff), false, err(nimb::POSIX_EINVAL, 2),
			true }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

struct status_case {
	const char* name;
	// Runs with three frames queued and unsent. It may write status elements, move the put index,
	// or both.
	std::function<void(mvsl_model&)> write;
	uint32_t stray, bad_index;
};

class mvsl_hostile_status : public mvsl_bench, public ::testing::WithParamInterface<status_case> {};

TEST_P(mvsl_hostile_status, element_is_skipped_and_counted_and_the_lists_go_on) {
	const status_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	open_with_link();
	model->hold_tx = true;
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	c.write(*model);
	poll();
	(void)received();
	EXPECT_EQ(adapter->status_stray, c.stray);
	EXPECT_EQ(adapter->tx_bad_index, c.bad_index);
	// No false report may complete one of the three frames that are still held.
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	// Some cases leave the put index somewhere odd. The model goes on from where the driver will
	// read next, or the two would no longer agree on the list.
	model->status_put = adapter->status_index;
	// Everything still works: each frame completes once.
	model->hold_tx = false;
	model->transmit(0);
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 3u);
	EXPECT_EQ(model->sent[0].size(), 3u);
	// 30 frames are more than the 19 buffers, so a buffer lost to the bad element would show.
	for (uint8_t i = 0; i < 30; i++) {
		ASSERT_TRUE(model->receive(0, frame_of(80, i)));
		poll();
		EXPECT_EQ(received(), std::vector<bytes>{ frame_of(80, i) });
	}
	EXPECT_EQ(adapter->status_stray, c.stray);
}

// write_status takes the status word, length, port and opcode; 0x60 is a receive and 0x68 a
// transmit index. The producer stands at 4, after the high address and three frames, so 50 is
// inside the list but never queued, and 200 is outside its 128 elements. An unknown opcode and an
// unwritten element are passed over without being counted.
INSTANTIATE_TEST_SUITE_P(table, mvsl_hostile_status,
	::testing::Values(
		status_case{ "receive_for_an_absent_port", [](mvsl_model& m) { m.write_status(seen(64) | 0x100, 64, 1, 0x60); },
			1, 0 },
		status_case{ "more_receives_than_buffers_held",
			[](mvsl_model& m) {
				// Uses up all 19 buffers, so the report after them has no buffer to belong to and
				// counts as stray.
				for (uint8_t i = 0; i < 19; i++)
					m.receive(0, frame_of(64, i));
				m.write_status(seen(64) | 0x100, 64, 0, 0x60);
			},
			1, 0 },
		status_case{ "index_outside_the_list", [](mvsl_model& m) { m.write_status(200, 0, 0, 0x68); }, 0, 1 },
		status_case{ "index_past_the_producer", [](mvsl_model& m) { m.write_status(50, 0, 0, 0x68); }, 0, 1 },
		status_case{ "put_index_outside_the_list", [](mvsl_model& m) { m.status_put = 600; }, 1, 0 },
		status_case{ "put_index_ahead_of_an_unwritten_element",
			[](mvsl_model& m) { m.status_put = (m.status_put + 1) % 512; }, 0, 0 },
		status_case{ "unknown_opcode", [](mvsl_model& m) { m.write_status(0xffffffff, 0xffff, 0xff, 0x7f); }, 0,
			0 }),
	[](const ::testing::TestParamInfo<status_case>& info) { return info.param.name; });

TEST_F(mvsl_bench, receives_on_a_closed_port_are_skipped) {
	ASSERT_EQ(probe(chip(0xb4, 2, 2)), 0);
	open_with_link(0);
	open_with_link(1);
	// The chip still reports a receive on port 1 after its close.
	ASSERT_TRUE(model->write_status(seen(64) | 0x100, 64, 1, 0x60));
	// Hides the element while port 1 closes. It is shown again afterwards, so that port 0's poll
	// meets a receive for a port that has no buffers left.
	model->status_put = (model->status_put + 511) % 512;
	nimb::net_device_close(dev(1));
	model->status_put = (model->status_put + 1) % 512;
	poll(0);
	EXPECT_EQ(adapter->status_stray, 1u);
	EXPECT_EQ(dev(1)->rx_stats.good, 0u);
}

TEST_F(mvsl_bench, link_follows_autonegotiation_and_the_cable) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	// Register 0x12 holds 0x0800 while negotiation is awaited and 0x6400 once the link is up.
	// Losing the cable brings 0x0800 back.
	EXPECT_EQ(phy(0, 0x12), 0x0800);
	EXPECT_EQ(phy(0, 4), 0x0de1);	// all copper modes and both pause bits
	EXPECT_EQ(phy(0, 9), 0x0300);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(port()->speed, 1000);
	EXPECT_EQ(port()->duplex, 1);
	EXPECT_EQ(port()->flow_status, 3u);
	// 8 goes with pause in use and 4 with pause off, as the half-duplex tests show.
	EXPECT_EQ(model->peek(0xf00, 1), 8u);
	EXPECT_EQ(model->peek(0xc3c, 1), 0x16u);
	EXPECT_EQ(phy(0, 0x12), 0x6400);
	EXPECT_EQ(mac_reg(0, 4) & 0x1800, 0x1800);
	model->set_link(0, false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(model->peek(0xc3c, 1), 1u);
	EXPECT_EQ(phy(0, 0x12), 0x0800);
	model->set_link(0, true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	nimb::net_device_irq_enable(netdev, 0);
	// Only the port's own bits, 0x1d, are masked. The two top bits shared by the adapter stay
	// enabled.
	EXPECT_EQ(model->peek(0x00c, 4), 0xc0000000u);
	nimb::net_device_irq_enable(netdev, 1);
	EXPECT_EQ(model->peek(0x00c, 4), 0xc000001du);
}

// The first partner word is 0x05e1 plus 0x2000, the remote fault bit. The second case has a clean
// partner, but its status lacks the 0x0800 that marks speed and duplex as resolved.
TEST_F(mvsl_bench, remote_fault_or_unresolved_negotiation_changes_nothing) {
	struct {
		uint16_t partner, status;
	} cases[] = { { 0x25e1, 0xac00 }, { 0x05e1, 0xa400 } };
	for (const auto& c : cases) {
		ASSERT_EQ(probe(), 0);
		// Both values must be in place before the open, which starts the negotiation.
		model->partner = c.partner;
		model->phy_status = c.status;
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		poll();
		EXPECT_FALSE(nimb::netdev_link_ok(netdev));
		// The speed is still the unknown value: nothing of the failed negotiation may be stored.
		EXPECT_EQ(port()->speed, 0xffff);
		EXPECT_EQ(phy(0, 0x12), 0x0800);
		remove();
		release_model("the chip");
	}
}

TEST_F(mvsl_bench, half_duplex_negotiation_drops_pause_except_on_b4_and_b5) {
	struct {
		uint8_t id;
		uint32_t flow;
	} cases[] = { { 0xb4, 3 }, { 0xb5, 3 }, { 0xb6, 0 }, { 0xb3, 0 } };
	for (const auto& c : cases) {
		// Revision 1 is used throughout because 0xb6 is refused at revision 0.
		ASSERT_EQ(probe(chip(c.id, 1)), 0);
		model->phy_status = 0x4c00;	// 100 Mb/s half duplex
		open_with_link();
		EXPECT_EQ(port()->speed, 100) << int(c.id);
		EXPECT_EQ(port()->duplex, 0);
		EXPECT_EQ(port()->flow_status, c.flow) << int(c.id);
		EXPECT_EQ(model->peek(0xf00, 1), c.flow & 1 ? 8u : 4u);
		remove();
		release_model("the chip");
	}
}

TEST_F(mvsl_bench, forced_half_duplex_at_100_gives_up_pause_for_good) {
	ASSERT_EQ(probe(), 0);
	open_with_link();
	// Overrides the negotiated settings directly in the port, then runs the PHY set-up again to
	// apply them.
	port()->autoneg = 0;
	port()->speed = 100;
	port()->duplex = 0;
	nimb::mvsl_phy_setup(adapter, 0);
	EXPECT_EQ(port()->flow_mode, 0u);
	EXPECT_EQ(mac_reg(0, 4), 0x0f | 0x2010);
	EXPECT_EQ(phy(0, 4), 1);
	EXPECT_EQ(phy(0, 9), 0x1000);
	// 0xa000 is the standard control register's reset bit, 0x8000, with the 100 Mb/s bit, 0x2000,
	// and without the full-duplex bit, 0x0100. The data is written first, then the register number
	// from bit 6 up.
	EXPECT_TRUE(model->trace_has({ { 0x2884, 2, true, 0xa000 }, { 0x2880, 2, true, 0 << 6 } }));
	EXPECT_EQ(phy(0, 0x12), 0x6400);
	EXPECT_EQ(model->peek(0xf00, 1), 4u);
	port()->autoneg = 1;
	nimb::mvsl_phy_setup(adapter, 0);
	// Turning negotiation back on does not restore pause: 0x0de1 from the first open has lost its
	// two pause bits, 0x0c00, and is now 0x01e1.
	EXPECT_EQ(phy(0, 4) & 0x0c00, 0);
	EXPECT_EQ(phy(0, 4), 0x01e1);
}

TEST_F(mvsl_bench, led_override_without_autonegotiation_by_chip) {
	struct {
		uint8_t id, rev;
		uint16_t control, override;	// 0: register 0x19 not written
	} cases[] = { { 0xb3, 1, 0x4000, 0xc0 }, { 0xb6, 1, 0x4101, 0xc8 }, { 0xb7, 0, 0x4200, 0xc0 },
		{ 0xb8, 1, 0x4000, 0xc0 }, { 0xb4, 2, 0, 0 }, { 0xb5, 1, 0, 0 }, { 0xb9, 0, 0, 0 } };
	for (const auto& c : cases) {
		ASSERT_EQ(probe(chip(c.id, c.rev)), 0);
		port()->autoneg = 0;
		port()->speed = 1000;
		port()->duplex = 1;
		// Cleared so that a value left by the probe cannot pass for one written by the set-up
		// under test.
		model->phy[0][0x19] = 0;
		model->phy[0][0x18] = 0;
		nimb::mvsl_phy_setup(adapter, 0);
		if (c.control) {
			EXPECT_EQ(phy(0, 0x18), c.control) << int(c.id);
			EXPECT_EQ(phy(0, 0x19), c.override) << int(c.id);
		} else if (c.id != 0xb4) {
			EXPECT_EQ(phy(0, 0x18), 0) << int(c.id);
			EXPECT_EQ(phy(0, 0x19), 0) << int(c.id);
		}
		EXPECT_EQ(phy(0, 0x12), 0x6400);
		remove();
		release_model("the chip");
	}
}

TEST_F(mvsl_bench, phy_access_times_out_or_finds_the_chip_gone) {
	ASSERT_EQ(probe(), 0);
	model->phy_sticks = true;
	EXPECT_EQ(nimb::mvsl_phy_write(adapter, 0, 4, 0x1e1), phy_err(nimb::POSIX_ETIMEDOUT, 1));
	// A read has no way to return an error: a timeout and a vanished chip both read as 0, while a
	// write reports which of the two it was.
	EXPECT_EQ(nimb::mvsl_phy_read(adapter, 0, 2), 0);
	model->phy_sticks = false;
	model->phy_gone = true;
	EXPECT_EQ(nimb::mvsl_phy_write(adapter, 0, 4, 0x1e1), phy_err(nimb::POSIX_EIO));
	EXPECT_EQ(nimb::mvsl_phy_read(adapter, 0, 2), 0);
	model->phy_gone = false;
	EXPECT_EQ(nimb::mvsl_phy_write(adapter, 0, 4, 0x1e1), 0);
	EXPECT_EQ(phy(0, 4), 0x1e1);
	EXPECT_EQ(nimb::mvsl_phy_read(adapter, 0, 2), 0x0141);
}

TEST_F(mvsl_bench, first_revision_port_1_that_never_answers_fails_its_open) {
	ASSERT_EQ(probe(chip(0xb3, 0, 2)), 0);
	open_with_link(0);
	uint32_t mapped = dma_state.mapped;
	// On this first revision port 1's open waits for its PHY's register 3. With 0x0c92 there it
	// gives up, and with 0x0c91 below it goes through.
	model->phy[1][3] = 0x0c92;
	EXPECT_EQ(nimb::net_device_open(dev(1)), phy_err(nimb::POSIX_ETIMEDOUT, 2));
	// The failed open must unmap all it had mapped, and leave port 0's memory alone.
	EXPECT_EQ(dma_state.mapped, mapped);
	EXPECT_EQ(port(1)->tx, nullptr);
	model->phy[1][3] = 0x0c91;
	open_with_link(1);
	ASSERT_TRUE(model->receive(1, frame_of(70, 5, 1)));
	poll(0);
	EXPECT_EQ(received(1), std::vector<bytes>{ frame_of(70, 5, 1) });
	// Port 0's MAC stays on while port 1 exists on this revision.
	model->trace.clear();
	nimb::net_device_close(dev(0));
	EXPECT_FALSE(model->trace_has({ { 0xf00, 1, true, 1 } }));
}

TEST_F(mvsl_bench, close_whose_receive_never_drains_keeps_the_memory_until_it_does) {
	ASSERT_EQ(probe(), 0);
	open_with_link();
	uint32_t mapped = dma_state.mapped;
	model->drain_sticks[0] = true;
	nimb::net_device_close(netdev);
	EXPECT_TRUE(port()->stuck);
	// The chip may still write to the buffers, so freeing them now would let it write into memory
	// given to someone else.
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault, and no frame.
	ASSERT_TRUE(model->receive(0, frame_of(100, 1)));
	// The reopen tries the drain again first and is refused for as long as it fails.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->drain_sticks[0] = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_FALSE(port()->stuck);
	poll();
	ASSERT_TRUE(model->receive(0, frame_of(100, 2)));
	poll();
	// Frame 1, written while the port was stuck, must not turn up here, though two polls have run
	// since.
	EXPECT_EQ(received(), std::vector<bytes>{ frame_of(100, 2) });
	// Stuck again, then removed: the chip reset lets it all go.
	model->drain_sticks[0] = true;
	nimb::net_device_close(netdev);
	EXPECT_TRUE(port()->stuck);
}

TEST_F(mvsl_bench, receives_for_a_port_that_did_not_drain_are_skipped_by_the_other_port_s_poll) {
	ASSERT_EQ(probe(chip(0xb4, 2, 2)), 0);
	open_with_link(0);
	open_with_link(1);
	model->drain_sticks[1] = true;
	nimb::net_device_close(dev(1));
	ASSERT_TRUE(port(1)->stuck);
	ASSERT_TRUE(model->receive(1, frame_of(100, 1, 1)));
	poll(0);
	EXPECT_EQ(adapter->status_stray, 1u);
	EXPECT_EQ(dev(1)->rx_stats.good + dev(1)->rx_stats.bad, 0u);
	// The skipped receive takes no buffer off the stuck port; all 19 remain with the chip.
	EXPECT_EQ(port(1)->rx_held, 19u);
}

TEST_F(mvsl_bench, open_without_receive_buffers_fails_and_gives_everything_back) {
	ASSERT_EQ(probe(), 0);
	uint32_t mapped = dma_state.mapped;
	// Makes one mapping fail and is then used up, so the second open below succeeds without a
	// reset.
	dma_state.fail_map = 1;
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ENOMEM, 3));
	EXPECT_EQ(dma_state.mapped, mapped);
	EXPECT_FALSE(model->units[0].on);
	open_with_link();
}

TEST_F(mvsl_bench, lists_at_4_gib_are_refused) {
	ASSERT_EQ(probe(), 0);
	// 1 << 32 is the first address that does not fit in 32 bits. The open writes 0 to the upper
	// address register, so such a list could not be reached.
	hw_test::low_dma_set_next_window(uint64_t{1} << 32);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ERANGE, 1));
	hw_test::low_dma_set_next_window(0x20000000);
	open_with_link();
}

TEST_F(mvsl_bench, hardware_errors_reach_the_units_they_name) {
	ASSERT_EQ(probe(), 0);
	open_with_link();
	// 0x25 sets bits 0, 2 and 5, and with bit 29 that makes four errors, answered by the four
	// writes expected below. The write to 0xd48 belongs to an error not raised here and must not
	// appear.
	model->poke(0x010, 4, (1u << 29) | 0x25);
	// The top bit of the interrupt status is what makes the poll look at the hardware errors at
	// all.
	model->irq_extra = 0x80000000u;
	model->trace.clear();
	poll();
	EXPECT_TRUE(model->trace_has({ { 0xe18, 1, true, 1 } }));
	EXPECT_TRUE(model->trace_has({ { 0x1a0, 2, true, 0x200 } }));
	EXPECT_TRUE(model->trace_has({ { 0x000 + 0x434, 4, true, 0x800 } }));
	EXPECT_TRUE(model->trace_has({ { 0x280 + 0x434, 4, true, 0x800 } }));
	EXPECT_FALSE(model->trace_has({ { 0xd48, 1, true, 0x10 } }));
}

} // namespace

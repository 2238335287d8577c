// The SiS 190/191 driver against the simulated chip: both id tables, the
// MAC address from the EEPROM or from the CMOS behind the ISA bridge
// beside the adapter, the probe's failures, the PHY choice and the speed
// table, frames both ways across ring laps and a reopen, a transmit slot
// still holding an unreaped frame, hostile receive write-backs, and a
// close whose stop is never confirmed.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/sis190/sis190.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "drivers/net/sis190/sis190_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::sis190_model;

const uint8_t FRAME_MAC[6] = { 0x00, 0x0a, 0xe6, 0x19, 0x01, 0x91 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

// The exact code is compared, so uniq matters: it tells apart the places in the driver that return
// the same POSIX error.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_sis190, uniq); }

using hw_test::error_count;

class sis190_bench : public hw_test::nic_bench<sis190_model> {
protected:
	// The adapter is removed while it is still linked beside the bridge and the chip still
	// answers. Only then are the list entries taken out and the model released, as both devices
	// talk to it until they are gone.
	void TearDown() override {
		remove_adapter(nimb::sis190_remove);
		unlink();
		release_model("the chip");
		hw_fixture::TearDown();
	}

	// The adapter and, where the model has one, the bridge as children of
	// one parent, as the PCI bus leaves them.
	template <typename Setup> int probe(Setup setup, uint64_t first_window = 0x10000000) {
		// first_window is handed to the DMA harness as the place where its addresses start. The
		// default lies well below 4 GiB; the last test passes 2^32 to get memory out of reach.
		hw_test::low_dma_device_init(&dma, &dma_state, first_window);
		model = std::make_unique<sis190_model>();
		// The setup runs after the model exists and before a device is loaded from it, so ids,
		// EEPROM words, CMOS bytes and PHYs changed there are what the probe sees.
		setup();
		nimb::list_init(&parent.children);
		if (model->bridge) {
			bridge = nimb::pci_device{};
			bridge.busdevfn = sis190_model::BRIDGE;
			EXPECT_EQ(nimb::pci_device_load(&bridge), 0);
			// Zero means a driver matched. A bridge with an id that is in no table, as 0x0008 in
			// the failure cases, stays on the bus without a driver.
			if (nimb::pci_driver_match(&bridge) == 0)
				EXPECT_EQ(nimb::pci_device_probe(&bridge), 0);
			bridge.dev.parent = &parent;
			nimb::list_push_front(&bridge.dev.siblings, &parent.children);
		}
		pci = nimb::pci_device{};
		pci.busdevfn = sis190_model::ADAPTER;
		EXPECT_EQ(nimb::pci_device_load(&pci), 0);
		EXPECT_EQ(nimb::pci_driver_match(&pci), 0);
		pci.dma = dma;
		pci.dev.parent = &parent;
		// Pushed to the front after the bridge, so the adapter comes first among the parent's
		// children and the bridge is its sibling.
		nimb::list_push_front(&pci.dev.siblings, &parent.children);
		int rc = nimb::sis190_probe(&pci);
		// netdev is set only after a successful probe, so a test may use priv() and poll() only
		// then, and the failure cases can check that it stayed null.
		if (rc == 0)
			netdev = static_cast<nimb::net_device*>(nimb::pci_get_drvdata(&pci));
		return rc;
	}
	int probe() {
		return probe([] {});
	}
	// A non-null parent serves as the mark that a device is linked. A test that never probed has
	// nothing to take out, and clearing both pointers at the end makes a second call harmless.
	void unlink() {
		if (pci.dev.parent)
			nimb::list_del(&pci.dev.siblings);
		if (bridge.dev.parent) {
			nimb::list_del(&bridge.dev.siblings);
			// Only a bridge that found a driver above has something to remove.
			if (bridge.driver)
				nimb::pci_device_remove(&bridge);
		}
		pci.dev.parent = bridge.dev.parent = nullptr;
	}
	nimb::sis190_private* priv() { return static_cast<nimb::sis190_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	uint16_t phy_reg(uint32_t address, uint32_t reg) { return model->phys[address][reg]; }

	nimb::device parent{};
	nimb::pci_device bridge{};
};

TEST(sis190_ids, tables_are_the_documented_ones) {
	hw_test::expect_pci_ids(nimb::sis190_probe, {
		{ 0x1039, 0x0190, "sis190", 0 },
		{ 0x1039, 0x0191, "sis191", 0 },
	});
	hw_test::expect_pci_ids(nimb::sis190_bridge_probe, {
		{ 0x1039, 0x0965, nullptr, 0 },
		{ 0x1039, 0x0966, nullptr, 0 },
		{ 0x1039, 0x0968, nullptr, 0 },
	});
}

struct mac_case {
	const char* name;
	bool cmos;
	uint16_t bridge_id;
	// Goes into word 2 of the EEPROM. In the table 0x0080 turns the interface option on and 0x0000
	// leaves it off.
	uint16_t eeprom_word2;
	// Goes into CMOS byte 0x12, where only the top bit counts: 0x80 turns the option on, while
	// 0x7f, with all the other bits set, does not.
	uint8_t cmos_option;
	// The 88E1111's registers 0x1b and 0x14 tell the interface option.
	uint16_t reg1b, reg14;
};

class sis190_mac_sources : public sis190_bench, public ::testing::WithParamInterface<mac_case> {};

TEST_P(sis190_mac_sources, address_and_interface_option_come_from_the_source_there_is) {
	const mac_case& c = GetParam();
	ASSERT_EQ(probe([&] {
		model->eeprom[2] = c.eeprom_word2;
		if (c.cmos) {
			model->add_bridge(c.bridge_id);
			model->cmos[0x12] = c.cmos_option;
		}
	}), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	// Register 0x1b ending in b instead of f stands for the option, so the one expected value
	// checks both the driver's feature flag and what it wrote to the PHY. The flag must be bit 0
	// for the comparison with 1 to hold.
	EXPECT_EQ(priv()->features & nimb::SIS190_FEATURE_OPTION, c.reg1b == 0x808b ? 1u : 0u);
	EXPECT_EQ(phy_reg(1, 0x1b), c.reg1b);
	EXPECT_EQ(phy_reg(1, 0x14), c.reg14);
	if (c.cmos) {
		// The bridge's byte is as it was before.
		EXPECT_EQ(model->bridge->config[0x48], 0x06);
	}
	// Register 4 keeps its low byte, autonegotiation restarted.
	EXPECT_EQ(phy_reg(1, 4), 0x01e1);
	// Register 9 holds the gigabit advertisement; 0x0200 offers full duplex and leaves out half
	// duplex, which would be 0x0100.
	EXPECT_EQ(phy_reg(1, 9), 0x0200);
	// The link is already known after the probe, before any open.
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

INSTANTIATE_TEST_SUITE_P(table, sis190_mac_sources,
	::testing::Values(mac_case{ "eeprom", false, 0, 0x0000, 0, 0x808f, 0x0c60 },
		mac_case{ "eeprom_option", false, 0, 0x0080, 0, 0x808b, 0x0ce1 },
		mac_case{ "cmos_0965", true, 0x0965, 0, 0x00, 0x808f, 0x0c60 },
		mac_case{ "cmos_0966_option", true, 0x0966, 0, 0x80, 0x808b, 0x0ce1 },
		mac_case{ "cmos_0968", true, 0x0968, 0, 0x7f, 0x808f, 0x0c60 }),
	[](const ::testing::TestParamInfo<mac_case>& info) { return info.param.name; });

struct probe_failure {
	const char* name;
	int what;	// 0 no bridge, 1 byte 0x73 clear, 2 no PHY, 3 another vendor's bridge id
	// The uniq part shows how far the probe came: 2 for no usable bridge, 3 for the clear flag, 4
	// for no PHY. A bare EIO would let one failure pass for another.
	int rc;
};

class sis190_probe_failures : public sis190_bench, public ::testing::WithParamInterface<probe_failure> {};

TEST_P(sis190_probe_failures, probe_fails_with_eio_and_gives_everything_back) {
	const probe_failure& c = GetParam();
	EXPECT_EQ(probe([&] {
		switch (c.what) {
		case 0:
			model->eeprom_present = false;
			// With the flag set, the missing bridge is the only thing left to fail on, which gives
			// uniq 2. Case 1 has the bridge but a clear flag and gives 3.
			model->fn->config[0x73] = 1;
			break;
		case 1:
			model->add_bridge(0x0968, false);
			break;
		case 2:
			// The EEPROM is left intact here, so the address is found and the probe fails only at
			// the PHY.
			model->phys.clear();
			break;
		default:
			// A bridge is present on the bus but its id is not one the driver lists, so the result
			// is the same uniq 2 as with no bridge.
			model->add_bridge(0x0008);
			break;
		}
	}), c.rc);
	EXPECT_EQ(netdev, nullptr);
	EXPECT_EQ(pci.priv, nullptr);
}

INSTANTIATE_TEST_SUITE_P(table, sis190_probe_failures,
	::testing::Values(probe_failure{ "no_bridge", 0, err(nimb::POSIX_EIO, 2) },
		probe_failure{ "no_cmos_flag", 1, err(nimb::POSIX_EIO, 3) },
		probe_failure{ "no_phy", 2, err(nimb::POSIX_EIO, 4) },
		probe_failure{ "not_an_isa_bridge", 3, err(nimb::POSIX_EIO, 2) }),
	[](const ::testing::TestParamInfo<probe_failure>& info) { return info.param.name; });

struct phy_case {
	const char* name;
	uint32_t link_phy;	// 99: none has link
	uint16_t id3_at_5;	// identifier 3 of the PHY at 5 (0x1234: unknown)
	uint32_t chosen;
};

class sis190_phy_choice : public sis190_bench, public ::testing::WithParamInterface<phy_case> {};

// PHYs at 1 and 5: the list holds 5 first.
TEST_P(sis190_phy_choice, linked_known_phy_wins_and_the_others_are_isolated) {
	const phy_case& c = GetParam();
	ASSERT_EQ(probe([&] {
		model->add_phy(5, 0x0143, c.id3_at_5);
		model->link_phy = c.link_phy;
		model->link = c.link_phy != 99;
	}), 0);
	EXPECT_EQ(priv()->phy_address, c.chosen);
	// There are just two PHYs, so the one not chosen is the other address.
	uint32_t other = c.chosen == 1 ? 5 : 1;
	// 0x1400 is autonegotiation enable, 0x1000, together with isolate, 0x0400. The PHY not chosen
	// must have both, or two PHYs would drive the same bus.
	EXPECT_EQ(phy_reg(other, 0) & 0x1400, 0x1400);
	// The chosen one is not left isolated: register 0 last written 0x9200,
	// whose reset bit the PHY has cleared.
	EXPECT_EQ(phy_reg(c.chosen, 0), 0x1200);
}

// Knowledge of the PHY goes before link: with 0x1234 at address 5, the PHY at 1 is taken although
// only 5 has link. With no link anywhere and both known, the walk ends on 1, the last in the list.
// 0xbc70 and 0xbc71 differ only in the low revision bits.
INSTANTIATE_TEST_SUITE_P(table, sis190_phy_choice,
	::testing::Values(phy_case{ "second_in_the_list_has_link", 1, 0xbc70, 1 },
		phy_case{ "first_in_the_list_has_link", 5, 0xbc71, 5 },
		phy_case{ "linked_but_unknown_is_passed_over", 5, 0x1234, 1 },
		phy_case{ "no_link_takes_the_last_lan_one", 99, 0xbc70, 1 }),
	[](const ::testing::TestParamInfo<phy_case>& info) { return info.param.name; });

struct speed_case {
	const char* name;
	// These fill PHY registers 5, 4, 6, 9 and 10 in that order: lpa stands before adv, the reverse
	// of the register numbers, which is easy to mix up when a row is added.
	uint16_t lpa, adv, expansion, gctrl, gstat;
	uint32_t control;
};

class sis190_speeds : public sis190_bench, public ::testing::WithParamInterface<speed_case> {};

TEST_P(sis190_speeds, link_task_sets_the_station_control_from_the_table) {
	const speed_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	auto& r = model->phys[1];
	// Set after the probe, since the probe itself writes registers 4 and 9.
	r[4] = c.adv;
	r[5] = c.lpa;
	r[6] = c.expansion;
	r[9] = c.gctrl;
	r[10] = c.gstat;
	// The preset has no bit inside the mask 0x0f001c00 and many outside it, so it shows both that
	// the task sets its own field and that it keeps the rest. For g_full the register must end as
	// 0xf7f0ffff.
	model->regs.poke(0x40, 0xf0f0e3ffu);
	model->set_link(true);
	poll();
	EXPECT_EQ(model->regs.peek(0x40), c.control | (0xf0f0e3ffu & ~0x0f001c00u));
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

// Without the expansion bit the gigabit registers are ignored: in no_expansion_bit_uses_lpa 0x81e0
// & 0x01e1 is 0x01e0, whose best mode is 100 full, although gstat offers gigabit. In
// 100_half_advertised_only 0x01e0 & 0x00a1 leaves 0x00a0, so 100 half. With no common mode the
// result is the same as for 10 half.
INSTANTIATE_TEST_SUITE_P(table, sis190_speeds,
	::testing::Values(speed_case{ "g_full", 0x8000, 0x01e1, 1, 0x0300, 0x0800, 0x07001c00 },
		speed_case{ "g_half", 0x8000, 0x01e1, 1, 0x0300, 0x0400, 0x07000c00 },
		speed_case{ "g_none_falls_to_nothing", 0x8000, 0x01e1, 1, 0x0300, 0x0000, 0x04000400 },
		speed_case{ "no_expansion_bit_uses_lpa", 0x81e0, 0x01e1, 0, 0x0300, 0x0c00, 0x04001800 },
		speed_case{ "100_full", 0x01e0, 0x01e1, 0, 0, 0, 0x04001800 },
		speed_case{ "100_half_advertised_only", 0x01e0, 0x00a1, 0, 0, 0, 0x04000800 },
		speed_case{ "10_full", 0x0060, 0x01e1, 0, 0, 0, 0x04001400 },
		speed_case{ "10_half", 0x0020, 0x01e1, 0, 0, 0, 0x04000400 },
		speed_case{ "nothing_common", 0x0000, 0x01e1, 0, 0, 0, 0x04000400 }),
	[](const ::testing::TestParamInfo<speed_case>& info) { return info.param.name; });

TEST_F(sis190_bench, link_down_and_up_follow_the_phy_also_across_a_close) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->set_link(false);
	poll();
	EXPECT_EQ(netdev->link_rc, nimb::NETDEV_LINK_DOWN);
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	// The cable comes back while the device is closed: the open's reset
	// clears that link change, and the open itself must see the link.
	model->set_link(false);
	// This poll records the loss before the close, so the device goes into the reopen with its
	// link down.
	poll();
	nimb::net_device_close(netdev);
	model->set_link(true);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

TEST_F(sis190_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		EXPECT_EQ(model->regs.peek(0x00), 0x1a01u);
		EXPECT_EQ(model->regs.peek(0x10), 0x1a1du);
		EXPECT_EQ(model->regs.peek(0x68), 0xffffffffu);
		EXPECT_EQ(model->regs.peek(0x60), 0x0e02u);
		EXPECT_EQ(model->regs.peek(0x50), 0x60u);
		EXPECT_EQ(model->regs.peek(0x6c), 0xffffffffu);
		EXPECT_EQ(model->regs.peek(0x70), 0u);
		EXPECT_EQ(model->regs.peek(0x74), 0u);
		// The address sits byte by byte at 0x62 to 0x67, its first byte lowest.
		for (unsigned int i = 0; i < 6; i++)
			EXPECT_EQ(model->regs.peek(0x62 + i), model->mac[i]);
		// Entry 7 carries the top bit besides its buffer size of 0x600, which is 1536 bytes.
		EXPECT_EQ(priv()->rx_ring[7].size, 0x80000600u);
		// Thirty frames go round the eight transmit slots three times and six further, so the
		// second round opens after a close in the middle of a lap.
		for (unsigned int i = 0; i < 30; i++) {
			// Every fifth frame is 42 bytes, below the Ethernet minimum; the others run from 60 to
			// at most 1514. The seed changes with i, so a frame from a wrong slot does not compare
			// equal.
			bytes out = frame_of(i % 5 == 0 ? 42 : 60 + (i * 53) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			bytes padded = out;
			// 60 bytes is the shortest frame without its CRC. The driver must fill up with zeros,
			// not with whatever lay behind the data.
			padded.resize(std::max<size_t>(out.size(), 60), 0);
			ASSERT_EQ(model->sent.back(), padded);
			// 1518 bytes is a full frame with a VLAN tag, the longest the sender side here
			// produces.
			bytes in = frame_of(i % 7 == 0 ? 1518 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		// The counters run on across the close: 30 after the first round, 60 after the second.
		EXPECT_EQ(netdev->tx_stats.good, 30u * (round + 1));
		nimb::net_device_close(netdev);
		EXPECT_EQ(model->regs.peek(0x24), 0u);
		// Rings and receive buffers alike must be unmapped by the close.
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

TEST_F(sis190_bench, slot_of_an_unreaped_frame_is_refused_and_every_frame_completes_once) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The chip sends each one at once; no poll reaps them.
	for (uint8_t i = 0; i < 8; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	EXPECT_EQ(model->sent.size(), 8u);
	// The chip has finished with the slot but the driver still holds its buffer, hence uniq 2.
	// Writing over the slot would lose the first frame's completion.
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 8), err(nimb::POSIX_EINVAL, 2));
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 8u);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	// Still owned by the chip.
	model->hold_tx = true;
	for (uint8_t i = 0; i < 8; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	// Here the descriptor itself still belongs to the chip, which is told apart by uniq 1.
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 8), err(nimb::POSIX_EINVAL, 1));
	// Errors written back complete with EINVAL.
	model->hold_tx = false;
	model->tx_error = 0x00050000;
	model->transmit();
	poll();
	EXPECT_EQ(error_count(netdev->tx_stats, err(nimb::POSIX_EINVAL, 3)), 8u);
	// 18 is 8 sent, 1 refused, 8 failed and 1 refused. A frame completed twice or not at all would
	// change the sum.
	EXPECT_EQ(netdev->tx_stats.good + netdev->tx_stats.bad, 18u);
	EXPECT_TRUE(list_empty(&netdev->tx_queue));
}

struct rx_case {
	const char* name;
	uint32_t word;
};

class sis190_hostile : public sis190_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(sis190_hostile, write_back_is_handed_back_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Each pass uses two descriptors, one bad and one good, so ten passes need 20 and come back to
	// slots that were refused earlier.
	for (unsigned int lap = 0; lap < 10; lap++) {
		model->write_back(c.word);
		poll();
		EXPECT_TRUE(take_received().empty());
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
	EXPECT_EQ(priv()->rx_bad, 10u);
	// A refused write-back never becomes a received packet, so it shows in the driver's own rx_bad
	// and not in the device's statistics.
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	// The buffers of refused slots stay in the ring; a null one would be a slot the chip can no
	// longer fill.
	for (auto* iobuf : priv()->rx_buf)
		EXPECT_NE(iobuf, nullptr);
}

// The low half is the length with the 4-byte CRC, the high half the number of descriptors: 64
// bytes in one descriptor give 0x00010040.
constexpr uint32_t rx_word(uint32_t length, uint32_t count = 1) { return length | count << 16; }

// The bounds sit right at the edge: 1541 less the CRC is 1537, one more than the buffer, and 3
// less the CRC would go below zero.
INSTANTIATE_TEST_SUITE_P(table, sis190_hostile,
	::testing::Values(rx_case{ "zero", rx_word(0) }, rx_case{ "shorter_than_the_crc", rx_word(3) },
		rx_case{ "past_the_buffer", rx_word(1541) }, rx_case{ "largest_length", rx_word(0xffff) },
		rx_case{ "no_descriptors", rx_word(64, 0) }, rx_case{ "two_descriptors", rx_word(64, 2) },
		rx_case{ "all_ones", 0xffffffffu }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(sis190_bench, longest_frame_the_buffer_holds_is_delivered) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->write_back(rx_word(1540));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].size(), 1536u);
	EXPECT_EQ(priv()->rx_bad, 0u);
}

TEST_F(sis190_bench, poll_reading_all_ones_does_nothing) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 1)));
	// All ones is what a read from a device that has left the bus returns, so it must not be taken
	// for a set of pending events.
	model->regs.poke(0x20, 0xffffffffu);
	model->regs.trace.clear();
	poll();
	EXPECT_TRUE(take_received().empty());
	// The one access is the status read itself; nothing was acknowledged or handled after it.
	EXPECT_EQ(model->regs.trace.size(), 1u);
	model->regs.poke(0x20, 0x40);
	poll();
	// The frame was still waiting, so the ignored poll consumed nothing.
	EXPECT_EQ(take_received().size(), 1u);
}

TEST_F(sis190_bench, irq_enables_and_disables_the_mask) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::net_device_irq_enable(netdev, 1);
	EXPECT_EQ(model->regs.peek(0x24), 0x000100d7u);
	nimb::net_device_irq_enable(netdev, 0);
	EXPECT_EQ(model->regs.peek(0x24), 0u);
}

TEST_F(sis190_bench, close_never_confirmed_keeps_the_memory_until_a_stop_is) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Taken while open, so it counts the rings and the receive buffers the chip knows.
	uint32_t mapped = dma_state.mapped;
	model->mask_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(frame_of(100, 1)));
	// The old memory still belongs to the chip, so an open that cannot stop it must not set up a
	// second ring.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->mask_sticks = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	// Only the frame with seed 2 may arrive. The one with seed 1 went into the old ring and must
	// not surface after the reopen.
	EXPECT_EQ(got[0], frame_of(100, 2));
}

TEST_F(sis190_bench, memory_at_4_gib_fails_the_open_and_is_given_back) {
	// 2^32 is the first address that no longer fits in 32 bits. The probe still succeeds; the open
	// is what refuses it.
	ASSERT_EQ(probe([] {}, uint64_t{1} << 32), 0);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ENOTSUP, 1));
	EXPECT_EQ(dma_state.mapped, 0u);
}

} // namespace

// The Broadcom gigabit driver on its register model: probe, the reset and
// initialisation sequence, the PHY and the link, the data path with its
// ring limits, and write-backs a hostile chip could make.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/timer.h"
#include "drivers/net/bcmgb/bcmgb.h"
#include "drivers/net/bcmgb/bcmgb_model.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/ethernet.h"
#include "net/netdevice.h"

namespace {

// Values as the documentation gives them: feature flags by number, PHY
// flags, advertising-mask bits, flow-control bits and the unknown speed.
namespace doc {
constexpr unsigned int FLAG_GEN1 = 40, FLAG_GEN2 = 41, FLAG_GEN3 = 59, FLAG_GEN4 = 66, FLAG_GEN5 = 68,
			FLAG_HW_AUTONEG = 36, FLAG_LARGE_STD_RING = 54, FLAG_PCIE = 34, FLAG_PMU = 24,
			FLAG_TAGGED_STATUS = 0;
constexpr uint32_t PHY_10_100_ONLY = 0x80, PHY_DSP_FIX_C = 0x8000, PHY_FAST_ETHERNET = 0x40, PHY_INTERRUPT = 0x4,
			PHY_MII_SERDES = 0x20, PHY_NO_FALLBACK = 0x400, PHY_TBI_SERDES = 0x10;
constexpr uint32_t ADV_1000_FULL = 0x20, ADV_PAUSE = 0x2000;
constexpr unsigned int FLOW_RX = 2, FLOW_TX = 1;
constexpr uint16_t SPEED_UNKNOWN = 0xffff;
} // namespace doc

// Receive buffers kept posted on the standard ring.
constexpr uint32_t RX_POSTED = 8;

using hw_test::bcmgb_model;
using hw_test::bytes;

constexpr int err(uint32_t posix, uint32_t file, uint32_t uniq = 0) {
	return nimb::make_error(posix, file, uniq);
}

class bcmgb_driver : public hw_test::nic_bench<bcmgb_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::bcmgb_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}
	// The lab chip, or another made by `make`, set up by `setup`.
	template <typename Make, typename Setup> int probe(Make make, Setup setup) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = make();
		setup();
		return probe_pci(model->fn->busdevfn, nimb::bcmgb_probe, true);
	}
	template <typename Setup> int probe(Setup setup) {
		return probe([] { return std::make_unique<bcmgb_model>(); }, setup);
	}
	int probe() {
		return probe([] {});
	}
	nimb::bcmgb_private* priv() { return static_cast<nimb::bcmgb_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(model->mac, length, seed); }
	void round_trip(size_t length, uint8_t seed) {
		bytes out = frame_of(length, seed);
		ASSERT_EQ(send(out), 0);
		ASSERT_FALSE(model->sent.empty());
		ASSERT_EQ(model->sent.back(), out);
		bytes in = frame_of(length, static_cast<uint8_t>(seed + 1));
		ASSERT_TRUE(model->receive(in));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		ASSERT_EQ(got[0], in);
	}
	// Every buffer the core handed over came back once.
	void expect_tx_drained() { EXPECT_TRUE(nimb::list_empty(&netdev->tx_queue)); }
};

TEST(bcmgb_ids, table_is_the_documented_one) {
	static constexpr uint16_t broadcom[] = { 0x1644, 0x1645, 0x1646, 0x1647, 0x1648, 0x164d, 0x1653, 0x1654,
		0x165d, 0x165e, 0x16a6, 0x16a7, 0x16a8, 0x16c6, 0x16c7, 0x1696, 0x169c, 0x169d, 0x170d, 0x170e,
		0x1649, 0x166e, 0x1659, 0x165a, 0x1677, 0x167d, 0x167e, 0x1600, 0x1601, 0x16f7, 0x16fd, 0x16fe,
		0x167a, 0x1672, 0x167b, 0x1673, 0x1674, 0x169a, 0x169b, 0x1693, 0x167f, 0x1668, 0x1669, 0x1678,
		0x1679, 0x166a, 0x166b, 0x16dd, 0x1712, 0x1713, 0x1698, 0x1684, 0x165b, 0x1681, 0x1682, 0x1680,
		0x1688, 0x1689, 0x1699, 0x16a0, 0x1692, 0x1690, 0x1694, 0x1691, 0x1655, 0x1656, 0x16b1, 0x16b5,
		0x16b0, 0x16b4, 0x16b2, 0x16b6, 0x1657, 0x165f, 0x1686 };
	static const char* const broadcom_names[] = { "14e4-1644", "14e4-1645", "14e4-1646", "14e4-1647",
		"14e4-1648", "14e4-164d", "14e4-1653", "14e4-1654", "14e4-165d", "14e4-165e", "14e4-16a6",
		"14e4-16a7", "14e4-16a8", "14e4-16c6", "14e4-16c7", "14e4-1696", "14e4-169c", "14e4-169d",
		"14e4-170d", "14e4-170e", "14e4-1649", "14e4-166e", "14e4-1659", "14e4-165a", "14e4-1677",
		"14e4-167d", "14e4-167e", "14e4-1600", "14e4-1601", "14e4-16f7", "14e4-16fd", "14e4-16fe",
		"14e4-167a", "14e4-1672", "14e4-167b", "14e4-1673", "14e4-1674", "14e4-169a", "14e4-169b",
		"14e4-1693", "14e4-167f", "14e4-1668", "14e4-1669", "14e4-1678", "14e4-1679", "14e4-166a",
		"14e4-166b", "14e4-16dd", "14e4-1712", "14e4-1713", "14e4-1698", "14e4-1684", "14e4-165b",
		"14e4-1681", "14e4-1682", "14e4-1680", "14e4-1688", "14e4-1689", "14e4-1699", "14e4-16a0",
		"14e4-1692", "14e4-1690", "14e4-1694", "14e4-1691", "14e4-1655", "14e4-1656", "14e4-16b1",
		"14e4-16b5", "14e4-16b0", "14e4-16b4", "14e4-16b2", "14e4-16b6", "14e4-1657", "14e4-165f",
		"14e4-1686" };
	static_assert(sizeof(broadcom) / sizeof(broadcom[0]) == sizeof(broadcom_names) / sizeof(broadcom_names[0]));
	std::vector<hw_test::documented_id> ids;
	for (size_t i = 0; i < sizeof(broadcom) / sizeof(broadcom[0]); i++)
		ids.push_back({ 0x14e4, broadcom[i], broadcom_names[i], 0 });
	ids.push_back({ 0x1148, 0x4400, "1148-4400", 0 });
	ids.push_back({ 0x1148, 0x4500, "1148-4500", 0 });
	ids.push_back({ 0x173b, 0x03e8, "173b-03e8", 0 });
	ids.push_back({ 0x173b, 0x03e9, "173b-03e9", 0 });
	ids.push_back({ 0x173b, 0x03eb, "173b-03eb", 0 });
	ids.push_back({ 0x173b, 0x03ea, "173b-03ea", 0 });
	ids.push_back({ 0x106b, 0x1645, "106b-1645", 0 });
	hw_test::expect_pci_ids(nimb::bcmgb_probe, ids);
}

TEST_F(bcmgb_driver, probe_reads_the_chip_and_starts_the_link) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(priv()->chip_id, 0x4001u);
	EXPECT_EQ(priv()->phy_id, model->phy_id);
	EXPECT_TRUE(nimb::bcmgb_flag(priv(), doc::FLAG_PCIE));
	EXPECT_TRUE(nimb::bcmgb_flag(priv(), doc::FLAG_GEN1));
	EXPECT_TRUE(nimb::bcmgb_flag(priv(), doc::FLAG_TAGGED_STATUS));
	// Flag-40 chips without the newer fixes get DSP fix C; the PHY is
	// copper and may fall back in speed.
	EXPECT_EQ(priv()->phy_flags, doc::PHY_DSP_FIX_C);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(priv()->link.active_speed, 1000u);
	EXPECT_EQ(priv()->link.active_duplex, 1u);
	// With the link up the probe leaves the PHY alone; the open resets it:
	// the DSP fix, crossover on (shadow 7 bit 9), then fallback (bit 4).
	EXPECT_EQ(model->phy_resets, 0u);
	EXPECT_EQ(model->dsp.count(0x401f), 0u);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(model->phy_resets, 1u);
	EXPECT_EQ(model->shadow[7] & 0x210, 0x210u);
	EXPECT_EQ(model->dsp[0x401f], 0x14e2u);
	EXPECT_EQ(model->dsp[0x000a], 0x310bu);
	// The open restarted autonegotiation with pause advertised; the next
	// look at the link resolves flow control from the partner's pause.
	EXPECT_EQ(priv()->link.active_flow_control, 0u);
	model->set_link(true);
	poll();
	EXPECT_EQ(priv()->link.active_flow_control, doc::FLOW_TX | doc::FLOW_RX);
	EXPECT_EQ(priv()->rx_mode & 4, 4u);
	EXPECT_EQ(model->reg[0x45c] & 0x10, 0x10u);
}

TEST_F(bcmgb_driver, probe_without_a_link_resets_the_phy_and_advertises) {
	ASSERT_EQ(probe([&] { model->link = false; }), 0);
	EXPECT_EQ(model->phy_resets, 1u);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(model->phy[4], 0x5e1u) << "10/100 both duplexes and symmetric pause";
	EXPECT_EQ(model->phy[9], 0x300u);
	EXPECT_EQ(model->phy[0], 0x1200u) << "autonegotiation restarted";
}

TEST_F(bcmgb_driver, open_runs_the_initialisation_in_its_order) {
	ASSERT_EQ(probe(), 0);
	model->reg_writes.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The chip reset of a PCI Express flag-40 chip, the modes, the buffer
	// manager, coalescing (tagged status), the engines, transmit and
	// receive on, filters and the eight receive rules of flag-40 chips.
	EXPECT_TRUE(model->writes_have({ { 0x6804, 0x20000000 }, { 0x6804, 0x24000001 }, { 0x4000, 2 }, { 0x6800, 0x34 },
		{ 0x6800, 0x04930034 }, { 0x4410, 0 }, { 0x4414, 0x10 }, { 0x4418, 0x60 }, { 0x4434, 5 }, { 0x4438, 10 },
		{ 0x4400, 6 }, { 0x2458, 0x02000000 }, { 0x43c, 0x5f2 }, { 0x464, 0x2620 }, { 0x500, 8 }, { 0x2010, 0x181 },
		{ 0x2014, 1 }, { 0xc0c, 0xffffff }, { 0xc08, 3 }, { 0x3c00, 0 }, { 0x3c00, 0x702 }, { 0x3000, 6 }, { 0x2000, 2 },
		{ 0x400, 0xe0d800 }, { 0x4c00, 0x3fe }, { 0x4800, 0x303fe }, { 0x2400, 0x12 }, { 0x45c, 2 }, { 0x468, 2 },
		{ 0x468, 0x402 }, { 0x480, 0x42000000 }, { 0x488, 0x06000004 }, { 0x4b8, 0 }, { 0x4a0, 0 } }));
	// Flag-40 chips skip the blocks they lack and the statistics memory.
	for (const auto& w : model->reg_writes) {
		EXPECT_NE(w.first, 0x3400u);
		EXPECT_NE(w.first, 0x3c18u);
		EXPECT_NE(w.first, 0x4c0u) << "rule 8 is beyond a flag-40 chip's rules";
	}
	EXPECT_EQ(model->mem[0x100], static_cast<uint32_t>(priv()->tx_bus >> 32));
	EXPECT_EQ(model->mem[0x104], static_cast<uint32_t>(priv()->tx_bus));
	EXPECT_EQ(model->mem[0x108], 0x02000000u);
	EXPECT_EQ(model->mem.count(0x10c), 0u) << "flag-40 chips take no NIC ring address";
	EXPECT_EQ(priv()->rx_posted, RX_POSTED);
	EXPECT_EQ(model->std_producer, RX_POSTED);
}

// BAR 0 is mapped as long as it is; one too short for the mailbox block
// (0x5600 to 0x5A00) is not mappable.
TEST_F(bcmgb_driver, bar_0_is_taken_at_its_own_length) {
	const struct {
		uint32_t length;
		int rc;
	} cases[] = { { 0x4000, err(nimb::POSIX_ENOENT, nimb::FILENO_bcmgb_data) }, { 0x8000, 0 }, { 0x200000, 0 } };
	for (const auto& c : cases) {
		int rc = probe(
			[&] {
				auto m = std::make_unique<bcmgb_model>(0x1659, bcmgb_model::LAB_BUSDEVFN, c.length);
				m->lab_chip();
				return m;
			},
			[] {});
		EXPECT_EQ(rc, c.rc) << std::hex << c.length;
		if (rc == 0) {
			ASSERT_EQ(nimb::net_device_open(netdev), 0);
			round_trip(100, 1);
		}
		remove_adapter(nimb::bcmgb_remove);
		release_model("the chip");
		nimb::host_pci_reset();
	}
}

TEST_F(bcmgb_driver, frames_round_trip_with_padding_and_the_check_sequence_dropped) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Past several ring wraps and the eight posted buffers many times.
	for (unsigned int i = 0; i < 1200; i++)
		round_trip(60 + (i % 1454), static_cast<uint8_t>(i));
	// 20 bytes go out as 60, zero-padded.
	ASSERT_EQ(hw_test::send_filled(netdev, 20, 0xab), 0);
	bytes padded(60, 0);
	std::memset(padded.data(), 0xab, 20);
	ASSERT_FALSE(model->sent.empty());
	EXPECT_EQ(model->sent.back(), padded);
	poll();
	expect_tx_drained();
	// A return entry of length 64 reaches the core as 60 bytes.
	model->write_return(64, 0);
	poll();
	std::vector<size_t> lengths;
	EXPECT_EQ(hw_test::drop_received(netdev, &lengths), 1u);
	EXPECT_EQ(lengths, std::vector<size_t>{ 60 });
}

TEST_F(bcmgb_driver, a_full_ring_refuses_the_512th_frame) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->reg[0x45c] &= ~2u;	// the transmit engine holds every frame
	for (unsigned int i = 0; i < 511; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 60, static_cast<uint8_t>(i)), 0) << i;
	nimb::io_buffer* extra = nimb::io_buffer_alloc(60);
	nimb::io_buffer_put(extra, 60);
	EXPECT_EQ(priv()->write_tx_mailbox != nullptr, true);
	EXPECT_EQ(netdev->op->transmit(netdev, extra), err(nimb::POSIX_ENOBUFS, nimb::FILENO_bcmgb_data));
	nimb::io_buffer_free(extra);
	model->reg[0x45c] |= 2;
	model->transmit();
	EXPECT_EQ(model->sent.size(), 511u);
	poll();
	expect_tx_drained();
	round_trip(100, 7);
}

TEST_F(bcmgb_driver, link_changes_in_the_status_block_reach_the_core) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(nimb::netdev_link_ok(netdev));
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(priv()->link.active_speed, doc::SPEED_UNKNOWN);
	EXPECT_EQ(model->reg[0x3c28], 0u) << "flag-40 chips have no statistics ticks, so nothing written";
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(model->reg[0x7d28] & 0xff00, 0xff00u);
	round_trip(300, 3);
}

TEST_F(bcmgb_driver, copper_at_1000_half_duplex_gets_the_long_slot_time) {
	ASSERT_EQ(probe([&] { model->aux_status = 0x0600; }), 0);
	EXPECT_EQ(priv()->link.active_speed, 1000u);
	EXPECT_EQ(priv()->link.active_duplex, 0u);
	EXPECT_EQ(model->reg[0x464], 0x26ffu);
	EXPECT_EQ(model->reg[0x400] & 0xe, 0xau) << "gigabit port, half duplex";
	model->aux_status = 0x0500;	// 100 full
	model->set_link(true);
	ASSERT_EQ(nimb::bcmgb_setup_phy(priv(), false), 0);
	EXPECT_EQ(model->reg[0x464], 0x2620u);
	EXPECT_EQ(model->reg[0x400] & 0xe, 0x4u) << "MII port, full duplex";
}

TEST_F(bcmgb_driver, mdio_that_never_completes_is_ebusy_and_keeps_auto_poll) {
	ASSERT_EQ(probe(), 0);
	priv()->mdio_mode = 0xc0010;	// auto-poll on
	model->mdio_sticks = true;
	model->reg_writes.clear();
	uint64_t before = nimb::timer_ticks();
	uint16_t value = 0;
	EXPECT_EQ(nimb::bcmgb_mdio_read(priv(), 1, &value), err(nimb::POSIX_EBUSY, nimb::FILENO_bcmgb_phy));
	EXPECT_GE(nimb::timer_ticks() - before, nimb::TICKS_PER_SEC / 20) << "5000 polls 10 us apart";
	ASSERT_FALSE(model->reg_writes.empty());
	EXPECT_EQ(model->reg_writes.front(), (std::pair<uint32_t, uint32_t>{ 0x454, 0xc0000 }));
	EXPECT_EQ(model->reg_writes.back(), (std::pair<uint32_t, uint32_t>{ 0x454, 0xc0010 }));
	model->mdio_sticks = false;
}

TEST_F(bcmgb_driver, advertisement_carries_the_requested_pause) {
	ASSERT_EQ(probe(), 0);
	struct pause_case {
		uint8_t flow;
		uint16_t copper;
		uint32_t fibre;
	};
	for (const pause_case& c : { pause_case{ 3, 0x400, 0x80 }, pause_case{ 1, 0x800, 0x100 },
		     pause_case{ 2, 0xc00, 0x180 }, pause_case{ 0, 0, 0 } }) {
		ASSERT_EQ(nimb::bcmgb_write_advertisement(priv(), 0x2f, c.flow), 0);
		EXPECT_EQ(model->phy[4], 0x1e1 | c.copper) << int{ c.flow };
		EXPECT_EQ(model->phy[9], 0x200u);
		EXPECT_EQ(nimb::bcmgb_1000x_pause(c.flow), c.fibre);
	}
}

TEST_F(bcmgb_driver, flow_control_resolves_by_the_pause_bits) {
	ASSERT_EQ(probe(), 0);
	struct resolve_case {
		uint32_t local, remote;
		uint8_t flow;
	};
	for (const resolve_case& c : { resolve_case{ 0x400, 0x400, 3 }, resolve_case{ 0xc00, 0x800, 2 },
		     resolve_case{ 0x800, 0xc00, 1 }, resolve_case{ 0x800, 0x800, 0 }, resolve_case{ 0x400, 0, 0 } }) {
		nimb::bcmgb_apply_flow_control(priv(), c.local, c.remote);
		EXPECT_EQ(priv()->link.active_flow_control, c.flow) << c.local << " " << c.remote;
		EXPECT_EQ((priv()->rx_mode & 4) != 0, (c.flow & 2) != 0);
		EXPECT_EQ((priv()->tx_mode & 0x10) != 0, (c.flow & 1) != 0);
	}
}

TEST_F(bcmgb_driver, boot_code_that_never_answers_costs_the_full_wait) {
	ASSERT_EQ(probe(), 0);
	model->boot_silent = true;
	uint64_t before = nimb::timer_ticks();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_GE(nimb::timer_ticks() - before, nimb::TICKS_PER_SEC);
	round_trip(100, 1);
}

TEST_F(bcmgb_driver, a_buffer_manager_that_never_starts_fails_the_open) {
	ASSERT_EQ(probe(), 0);
	model->manager_sticks = true;
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ENODEV, nimb::FILENO_bcmgb_init, 2));
	EXPECT_EQ(priv()->block, nullptr) << "the rings of a failed open are released";
	model->manager_sticks = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	round_trip(200, 5);
}

TEST_F(bcmgb_driver, close_halts_and_reopen_works) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	round_trip(100, 1);
	unsigned int resets = model->core_resets;
	nimb::net_device_close(netdev);
	EXPECT_GT(model->core_resets, resets);
	EXPECT_FALSE(model->rx_on());
	EXPECT_FALSE(model->tx_on());
	EXPECT_EQ(priv()->block, nullptr);
	EXPECT_EQ(model->mem[0xb50], ~0x4b657654u) << "the driver asked for the reset and the boot code answered";
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	round_trip(1514, 2);
}

struct hostile {
	const char* name;
	uint32_t length, error;
	int64_t opaque;	// -1: the posted buffer's own
	bool delivered;
	uint32_t failed_uniq;	// the core counts EINVAL with this; 0: nothing counted there
	uint32_t dropped;	// the driver's own count
};

class bcmgb_hostile : public bcmgb_driver, public ::testing::WithParamInterface<hostile> {};

TEST_P(bcmgb_hostile, return_entries_are_checked_before_use) {
	const hostile& h = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->write_return(h.length, h.error, h.opaque);
	poll();
	std::vector<size_t> lengths;
	EXPECT_EQ(hw_test::drop_received(netdev, &lengths), h.delivered ? 1u : 0u);
	if (h.delivered)
		EXPECT_EQ(lengths, std::vector<size_t>{ h.length - 4 });
	for (uint32_t uniq : { 1u, 2u })
		EXPECT_EQ(hw_test::error_count(netdev->rx_stats, err(nimb::POSIX_EINVAL, nimb::FILENO_bcmgb_data, uniq)),
			h.failed_uniq == uniq ? 1u : 0u) << uniq;
	EXPECT_EQ(priv()->rx_bad, h.dropped);
	EXPECT_EQ(priv()->rx_posted, RX_POSTED);
	// An entry for the posted buffer gives it back, whatever it says: the
	// ring goes on.  One naming no posted buffer leaves the skipped buffer
	// with the driver until close.
	if (h.opaque < 0) {
		for (unsigned int i = 0; i < 20; i++)
			round_trip(64 + i, static_cast<uint8_t>(i));
	}
}

INSTANTIATE_TEST_SUITE_P(table, bcmgb_hostile,
	::testing::Values(hostile{ "good", 64, 0, -1, true, 0, 0 },
		hostile{ "error_word_only_the_good_bit", 64, 0x100000, -1, true, 0, 0 },
		hostile{ "error_bits", 64, 0x200000, -1, false, 1, 0 },
		hostile{ "error_and_good_bit", 64, 0x100004, -1, false, 1, 0 },
		hostile{ "length_zero", 0, 0, -1, false, 2, 1 }, hostile{ "length_three", 3, 0, -1, false, 2, 1 },
		hostile{ "length_below_a_header", 17, 0, -1, false, 2, 1 },
		hostile{ "length_past_the_descriptor", 0x601, 0, -1, false, 2, 1 },
		hostile{ "length_all_ones", 0xffff, 0, -1, false, 2, 1 },
		hostile{ "opaque_of_a_descriptor_not_posted", 64, 0, 0x10000 | 300, false, 0, 1 },
		hostile{ "opaque_without_its_tag", 64, 0, 8, false, 0, 1 }),
	[](const ::testing::TestParamInfo<hostile>& info) { return std::string(info.param.name); });

TEST_F(bcmgb_driver, a_buffer_returned_twice_is_delivered_once) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->write_return(64, 0, 0x10000);
	model->write_return(64, 0, 0x10000);
	poll();
	EXPECT_EQ(hw_test::drop_received(netdev), 1u);
	EXPECT_EQ(priv()->rx_bad, 1u);
	round_trip(80, 9);
}

TEST_F(bcmgb_driver, status_indices_past_the_ring_or_the_producer_are_dropped) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->reg[0x45c] &= ~2u;
	ASSERT_EQ(hw_test::send_filled(netdev, 60, 1), 0);
	ASSERT_EQ(hw_test::send_filled(netdev, 60, 2), 0);
	// A TX consumer beyond the two handed over completes those two only.
	model->set_status_indices(0, 5);
	poll();
	expect_tx_drained();
	EXPECT_EQ(priv()->tx_bad, 1u);
	EXPECT_EQ(priv()->tx_consumer, 2u);
	// Indices of 512 and more name no entry at all.
	uint32_t bad = priv()->rx_bad;
	model->set_status_indices(600, 2);
	poll();
	EXPECT_EQ(priv()->rx_bad, bad + 1);
	EXPECT_EQ(priv()->rx_ret_consumer, 0u);
	model->set_status_indices(0, 0x8000);
	poll();
	EXPECT_EQ(priv()->tx_bad, 2u);
	EXPECT_EQ(priv()->tx_consumer, 2u);
}

// ASIC 0x07 on conventional PCI: the one family that runs the DMA test.
std::unique_ptr<bcmgb_model> conventional_chip() {
	auto m = std::make_unique<bcmgb_model>(0x1645, bcmgb_model::LAB_BUSDEVFN);
	m->set_config32(0x68, 0x71020000);
	m->add_pcix();
	m->set_config32(0x70, 0x4);	// conventional PCI
	m->mem[0xc14] = 0x484b0000 | uint32_t{ m->mac[0] } << 8 | m->mac[1];
	m->mem[0xc18] = uint32_t{ m->mac[2] } << 24 | uint32_t{ m->mac[3] } << 16 | uint32_t{ m->mac[4] } << 8 | m->mac[5];
	return m;
}

TEST_F(bcmgb_driver, dma_test_settles_on_the_16_byte_boundary_or_fails) {
	struct dma_case {
		unsigned int corrupt;
		int rc;
		unsigned int tests;
	};
	for (const dma_case& c : { dma_case{ 0, 0, 2 }, dma_case{ 1, 0, 4 },
		     dma_case{ 2, err(nimb::POSIX_ENODEV, nimb::FILENO_bcmgb, 1), 4 } }) {
		int rc = probe(conventional_chip, [&] { model->dma_test_corrupt = c.corrupt; });
		EXPECT_EQ(rc, c.rc) << c.corrupt;
		EXPECT_EQ(model->dma_tests, c.tests) << c.corrupt;
		EXPECT_EQ(model->reg[0x6c] & 0x3800, 0x800u) << c.corrupt;
		EXPECT_EQ(model->reg[0x6c] & ~0x3800u, 0x763f000fu | 0xc00000u);
		remove_adapter(nimb::bcmgb_remove);
		release_model("the chip");
	}
}

TEST_F(bcmgb_driver, older_chips_clear_statistics_memory_and_program_sixteen_rules) {
	ASSERT_EQ(probe(conventional_chip, [] {}), 0);
	EXPECT_FALSE(nimb::bcmgb_flag(priv(), doc::FLAG_TAGGED_STATUS)) << "ASIC 0x07";
	EXPECT_EQ(priv()->phy_flags & (doc::PHY_INTERRUPT | doc::PHY_NO_FALLBACK),
		doc::PHY_INTERRUPT | doc::PHY_NO_FALLBACK);
	model->mem[0x400] = 0x1234;
	model->reg_writes.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(model->mem[0x400], 0u);
	EXPECT_EQ(model->mem[0x10c], 0x4000u) << "the TX ring's NIC address";
	EXPECT_TRUE(model->writes_have({ { 0x3400, 6 }, { 0x6400, 2 }, { 0x4c0, 0 }, { 0x4a0, 0 } }));
	EXPECT_EQ(model->phy[0x1b], 0xfffdu) << "the PHY interrupt mask";
	round_trip(500, 4);
}

} // namespace

namespace {

// Revision 0x0C: mailboxes through the BAR, a fast-Ethernet PHY, the
// station address in the EEPROM (its chip memory hides the mailbox), and
// a boot code that answers through register 0x5100.
std::unique_ptr<bcmgb_model> revision_0c_chip() {
	auto m = std::make_unique<bcmgb_model>(0x1713, bcmgb_model::LAB_BUSDEVFN);
	m->set_config32(0x68, 0xc0010000);
	m->add_pcie(0);
	m->eeprom[0x12] = m->mac[0];
	m->eeprom[0x13] = m->mac[1];
	for (unsigned int i = 0; i < 4; i++)
		m->eeprom[0x14 + i] = m->mac[2 + i];
	return m;
}

TEST_F(bcmgb_driver, a_reset_the_boot_code_never_confirms_keeps_the_rings) {
	ASSERT_EQ(probe(revision_0c_chip, [] {}), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(priv()->phy_flags & (doc::PHY_FAST_ETHERNET | doc::PHY_10_100_ONLY),
		doc::PHY_FAST_ETHERNET | doc::PHY_10_100_ONLY);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	round_trip(100, 1);
	for (const auto& w : model->mdio_writes)
		EXPECT_TRUE(w.first != 9 && w.first != 0x18) << "a fast-Ethernet PHY's register " << w.first;
	model->boot_silent = true;
	nimb::net_device_close(netdev);
	EXPECT_TRUE(priv()->stuck);
	EXPECT_NE(priv()->block, nullptr) << "memory the chip may still write is kept";
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY, nimb::FILENO_bcmgb_data));
	model->boot_silent = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_FALSE(priv()->stuck);
	round_trip(200, 2);
}

// A chip whose boot firmware left a board configuration with management
// firmware (NIC configuration bit 7) and, where asked, a management
// processor (bit 21).
template <bool processor> std::unique_ptr<bcmgb_model> managed_chip() {
	auto m = std::make_unique<bcmgb_model>();
	m->mem[0xb54] = 0x4b657654;
	m->mem[0xb58] = 0x80 | (processor ? 0x200000 : 0);
	m->mem[0xb74] = 0x00206180;	// PHY id 0x60008180
	return m;
}

TEST_F(bcmgb_driver, management_firmware_is_paused_unless_a_processor_runs_it) {
	ASSERT_EQ(probe(managed_chip<false>, [] {}), 0);
	EXPECT_EQ(priv()->phy_id, 0x60008180u) << "from the board configuration, the PHY not asked";
	model->reg_writes.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_GT(model->firmware_pauses, 0u);
	EXPECT_EQ(model->mem[0xb78], 2u);
	// Flag 4 on a flag-40 chip: only rules 0 and 1, none cleared.
	for (const auto& w : model->reg_writes)
		EXPECT_FALSE(w.first >= 0x490 && w.first < 0x500) << std::hex << w.first;
	EXPECT_TRUE(model->writes_have({ { 0x480, 0x42000000 }, { 0x488, 0x06000004 } }));
	round_trip(100, 3);
	remove_adapter(nimb::bcmgb_remove);
	release_model("the chip");

	ASSERT_EQ(probe(managed_chip<true>, [] {}), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(model->firmware_pauses, 0u);
	EXPECT_EQ(model->mem.count(0xb78), 0u);
	EXPECT_EQ(model->reg[0x400] & 0x18000000, 0x18000000u) << "MAC mode of a management processor";
}

TEST_F(bcmgb_driver, firmware_that_never_acknowledges_only_costs_the_wait) {
	ASSERT_EQ(probe(managed_chip<false>, [] {}), 0);
	model->firmware_deaf = true;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	round_trip(100, 4);
}

// ASIC 0x01 on PCI-X with a copper PHY: the reset by test patterns.
std::unique_ptr<bcmgb_model> pattern_chip() {
	auto m = std::make_unique<bcmgb_model>(0x1645, bcmgb_model::LAB_BUSDEVFN);
	m->set_config32(0x68, 0x11050000);
	m->add_pcix();
	m->mem[0xc14] = 0x484b0000 | uint32_t{ m->mac[0] } << 8 | m->mac[1];
	m->mem[0xc18] = uint32_t{ m->mac[2] } << 24 | uint32_t{ m->mac[3] } << 16 | uint32_t{ m->mac[4] } << 8 | m->mac[5];
	return m;
}

TEST_F(bcmgb_driver, test_pattern_reset_retries_until_the_channels_match) {
	struct pattern_case {
		unsigned int mismatches, resets;
	};
	for (const pattern_case& c : { pattern_case{ 0, 1 }, pattern_case{ 1, 2 }, pattern_case{ 100, 10 } }) {
		ASSERT_EQ(probe(pattern_chip, [] {}), 0);
		model->phy_resets = 0;
		model->pattern_mismatches = c.mismatches;
		model->phy[9] = 0x0300;
		ASSERT_EQ(nimb::bcmgb_phy_reset(priv()), 0) << c.mismatches;
		EXPECT_EQ(model->phy_resets, c.resets) << c.mismatches;
		// The patterns are cleared and register 9 put back afterwards.
		for (const auto& channel : model->pattern)
			for (uint16_t word : channel)
				EXPECT_EQ(word, 0u);
		EXPECT_EQ(model->phy[9], 0x0300u);
		EXPECT_EQ(model->phy[0x10] & 0x3000, 0u);
		EXPECT_FALSE(nimb::netdev_link_ok(netdev)) << "a PHY reset reports the link down";
		remove_adapter(nimb::bcmgb_remove);
		release_model("the chip");
	}
}

// ASIC 0x07 with a TBI SerDes (board configuration and the fibre PHY's id
// agree): the 1000BASE-X autonegotiation runs in software.
std::unique_ptr<bcmgb_model> fibre_chip() {
	auto m = conventional_chip();
	m->mem[0xb54] = 0x4b657654;
	m->mem[0xb58] = 0x20 | 0x100;	// SerDes, EEPROM write-protected
	m->phy_id = 0x60010140;	// the separate fibre PHY
	m->pcs_sync = true;
	return m;
}

TEST_F(bcmgb_driver, software_autonegotiation_brings_a_fibre_link_up_with_pause) {
	ASSERT_EQ(probe(fibre_chip, [&] { model->partner_configs = true; }), 0);
	EXPECT_EQ(priv()->phy_flags & doc::PHY_TBI_SERDES, doc::PHY_TBI_SERDES);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(priv()->link.active_speed, 1000u);
	EXPECT_EQ(priv()->link.active_flow_control, doc::FLOW_TX | doc::FLOW_RX);
	EXPECT_EQ(priv()->link.partner_advertising, doc::ADV_PAUSE);
	EXPECT_EQ(model->autoneg_restarts, 0u);
	EXPECT_EQ(model->reg[0x40c], priv()->led_ctrl | 3);
	EXPECT_EQ(model->phy[0x10], 0x8011u) << "the fibre PHY's set-up ran";
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	round_trip(1000, 5);
}

TEST_F(bcmgb_driver, software_autonegotiation_restarts_when_the_partner_falls_silent) {
	uint64_t before = 0;
	ASSERT_EQ(probe(fibre_chip, [&] {
		model->partner_configs = true;
		model->partner_silent_after = 4;
		before = nimb::timer_ticks();
	}), 0);
	EXPECT_EQ(model->autoneg_restarts, 1u) << "back to the start once";
	// Then the machine waits for an ability that never comes, all 194999
	// steps; the link is still had by PCS sync without configuration words.
	EXPECT_GE(nimb::timer_ticks() - before, nimb::TICKS_PER_SEC * 194 / 1000);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(priv()->link.partner_advertising, 0u);
}

TEST_F(bcmgb_driver, a_fibre_link_without_pcs_sync_is_down) {
	ASSERT_EQ(probe(fibre_chip, [&] { model->pcs_sync = false; }), 0);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(priv()->link.active_speed, doc::SPEED_UNKNOWN);
	EXPECT_EQ(model->reg[0x40c], priv()->led_ctrl | 0x11);
}

} // namespace

namespace {

// A flag-40 chip whose board configuration says SerDes: a fibre PHY on
// MDIO (MII SerDes).
std::unique_ptr<bcmgb_model> mii_serdes_chip() {
	auto m = std::make_unique<bcmgb_model>();
	m->mem[0xb54] = 0x4b657654;
	m->mem[0xb58] = 0x20 | 0x100;
	m->mem[0xc14] = 0x484b0000 | uint32_t{ m->mac[0] } << 8 | m->mac[1];
	return m;
}

TEST_F(bcmgb_driver, mii_serdes_restarts_autonegotiation_without_a_report_then_links) {
	ASSERT_EQ(probe(mii_serdes_chip, [] {}), 0);
	EXPECT_EQ(priv()->phy_flags & doc::PHY_MII_SERDES, doc::PHY_MII_SERDES);
	// The advertisement (1000BASE-X full and half, pause) differed: it is
	// written, autonegotiation restarted, and no link state reported.
	EXPECT_EQ(model->phy[4], 0xe0u);
	EXPECT_EQ(model->phy[0] & 0x1200, 0x1200u);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(priv()->link.up, 0u);
	EXPECT_EQ(priv()->link.serdes_counter, 1u);
	// The next look finds the advertisement in place and the link up; the
	// partner's full-duplex bit decides the duplex.
	model->phy[5] = 0x00a0;
	ASSERT_EQ(nimb::bcmgb_setup_phy(priv(), false), 0);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(priv()->link.active_speed, 1000u);
	EXPECT_EQ(priv()->link.active_duplex, 1u);
	EXPECT_EQ(priv()->link.partner_advertising, doc::ADV_1000_FULL | doc::ADV_PAUSE);
	EXPECT_EQ(priv()->link.active_flow_control, doc::FLOW_TX | doc::FLOW_RX);
	EXPECT_EQ(model->reg[0x400] & 0xe, 0x8u) << "SerDes port, full duplex";
}

} // namespace

namespace {

// ASIC 0x02 with a TBI SerDes: from the initialisation on, the SerDes
// digital block autonegotiates.
std::unique_ptr<bcmgb_model> digital_serdes_chip() {
	auto m = std::make_unique<bcmgb_model>(0x1648, bcmgb_model::LAB_BUSDEVFN);
	m->set_config32(0x68, 0x21020000);
	m->add_pcix();
	m->mem[0xb54] = 0x4b657654;
	m->mem[0xb58] = 0x20 | 0x100;
	m->mem[0xc14] = 0x484b0000 | uint32_t{ m->mac[0] } << 8 | m->mac[1];
	m->mem[0xc18] = uint32_t{ m->mac[2] } << 24 | uint32_t{ m->mac[3] } << 16 | uint32_t{ m->mac[4] } << 8 | m->mac[5];
	m->phy_id = 0x60010140;
	m->pcs_sync = true;
	return m;
}

TEST_F(bcmgb_driver, the_serdes_digital_block_restarts_then_completes_with_pause) {
	ASSERT_EQ(probe(digital_serdes_chip, [] {}), 0);
	EXPECT_FALSE(nimb::bcmgb_flag(priv(), doc::FLAG_HW_AUTONEG)) << "set by the initialisation";
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_TRUE(nimb::bcmgb_flag(priv(), doc::FLAG_HW_AUTONEG));
	// The block did not hold the expected control word: it is restarted
	// (bit 30 pulsed) and the link is down for now.
	const uint32_t expected = 0x81388400 | 0x800;	// symmetric pause
	EXPECT_TRUE(model->writes_have({ { 0x5b0, expected | 0x40000000 }, { 0x5b0, expected } }));
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(priv()->link.serdes_counter, 2u);
	// Autonegotiation complete, the partner offering pause.
	model->reg[0x5b4] = 0x2 | 0x80000;
	ASSERT_EQ(nimb::bcmgb_setup_phy(priv(), false), 0);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(priv()->link.active_flow_control, doc::FLOW_TX | doc::FLOW_RX);
	EXPECT_EQ(priv()->link.partner_advertising, doc::ADV_PAUSE);
	EXPECT_EQ(priv()->link.serdes_counter, 0u);
	round_trip(700, 6);
}

} // namespace

namespace {

TEST_F(bcmgb_driver, interrupts_on_and_off_go_through_host_control_and_the_mailbox) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->reg_writes.clear();
	nimb::net_device_irq_enable(netdev, 1);
	EXPECT_EQ(model->config32(0x68), priv()->misc_host_ctrl & ~2u);
	// Tagged status: coalesce now, no forced interrupt.
	EXPECT_TRUE(model->writes_have({ { 0x5804, 0 }, { 0x3c00, priv()->coalesce_mode | 2 } }));
	nimb::net_device_irq_enable(netdev, 0);
	EXPECT_EQ(model->config32(0x68), priv()->misc_host_ctrl | 2);
	EXPECT_EQ(model->reg_writes.back(), (std::pair<uint32_t, uint32_t>{ 0x5804, 1 }));
}

TEST_F(bcmgb_driver, the_station_address_fills_four_slots_and_seeds_the_back_off) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	const uint8_t* a = model->mac;
	uint32_t high = uint32_t{ a[0] } << 8 | a[1];
	uint32_t low = uint32_t{ a[2] } << 24 | uint32_t{ a[3] } << 16 | uint32_t{ a[4] } << 8 | a[5];
	for (uint32_t slot = 0; slot < 4; slot++) {
		EXPECT_EQ(model->reg[0x410 + 8 * slot], high) << slot;
		EXPECT_EQ(model->reg[0x414 + 8 * slot], low) << slot;
	}
	EXPECT_EQ(model->reg.count(0x530), 0u) << "extended slots only on ASIC 0x01 and 0x02";
	EXPECT_EQ(model->reg[0x438], (0x00u + 0x10 + 0x18 + 0x59 + 0x40 + 0x01) & 0x3ff);
}

} // namespace

namespace {

// A 5720 at PCI function 1: the real chip id in the product-id register,
// generation 5 (PHY at the function's address), the power-management unit
// and the newer ring and DMA settings.
std::unique_ptr<bcmgb_model> generation5_chip() {
	auto m = std::make_unique<bcmgb_model>(0x165f, nimb::PCI_BUSDEVFN(0, 0, 11, 1));
	m->set_config32(0x68, 0xf0000000);
	m->set_config32(0xf4, 0x05720000);
	m->add_pcie(0);
	m->phy_address = 2;
	m->reg[0x4800] = 0x20000000;
	m->reg[0x464] = 0xabcd0000;
	m->mem[0xc14] = 0x484b0000 | uint32_t{ m->mac[0] } << 8 | m->mac[1];
	m->mem[0xc18] = uint32_t{ m->mac[2] } << 24 | uint32_t{ m->mac[3] } << 16 | uint32_t{ m->mac[4] } << 8 | m->mac[5];
	return m;
}

TEST_F(bcmgb_driver, a_generation_5_chip_takes_its_own_reset_and_ring_settings) {
	ASSERT_EQ(probe(generation5_chip, [] {}), 0);
	EXPECT_EQ(priv()->chip_id, 0x05720000u);
	EXPECT_EQ(priv()->phy_addr, 2u);
	EXPECT_EQ(priv()->phy_id, model->phy_id);
	for (unsigned int flag : { doc::FLAG_GEN5, doc::FLAG_GEN4, doc::FLAG_GEN3,
		     doc::FLAG_GEN2, doc::FLAG_GEN1, doc::FLAG_PMU,
		     doc::FLAG_LARGE_STD_RING, doc::FLAG_PCIE })
		EXPECT_TRUE(nimb::bcmgb_flag(priv(), flag)) << flag;
	EXPECT_EQ(model->reg[0x6c], 1u) << "generation 4 and 5 run no DMA test";
	EXPECT_EQ(model->dma_tests, 0u);
	model->reg_writes.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_TRUE(model->writes_have({ { 0x6804, 0x20000000 }, { 0x6804, 0x20000001 }, { 0x3614, 0 }, { 0x6c, 0x81 },
		{ 0x6800, 0x14930034 }, { 0x4400, 0x16 }, { 0x2d00, 0x20 }, { 0x2458, 0x02001800 },
		{ 0x464, 0xabcd2620 }, { 0x3c00, 0x706 }, { 0x4c00, 0x200003fe }, { 0x4800, 0x200303fe },
		{ 0x2400, 0x10012 }, { 0x45c, 0x102 } }));
	for (const auto& w : model->reg_writes)
		EXPECT_NE(w.first, 0x245cu) << "no mini-ring setting on generation 5";
	// Send rings 1-3 and return rings 1-16 marked idle.
	for (uint32_t n = 1; n <= 3; n++)
		EXPECT_EQ(model->mem[0x100 + 16 * n + 8], 2u) << n;
	EXPECT_EQ(model->mem.count(0x100 + 16 * 4 + 8), 0u);
	for (uint32_t n = 1; n <= 16; n++)
		EXPECT_EQ(model->mem[0x200 + 16 * n + 8], 2u) << n;
	round_trip(1000, 8);
}

// A chip of this device whose id is `chip_id`: in the product-id register
// `id_register`, or (0) as the old 16-bit id; on PCI Express or with a
// PCI-X capability; the station address in the firmware's mailbox.
std::unique_ptr<bcmgb_model> chip_with_id(uint16_t device, uint32_t id_register, uint32_t chip_id, bool pcie) {
	auto m = std::make_unique<bcmgb_model>(device, bcmgb_model::LAB_BUSDEVFN);
	if (id_register) {
		m->set_config32(0x68, 0xf0000000);
		m->set_config32(id_register, chip_id);
	} else {
		m->set_config32(0x68, chip_id << 16);
	}
	if (pcie)
		m->add_pcie(0);
	else
		m->add_pcix();
	m->mem[0xc14] = 0x484b0000 | uint32_t{ m->mac[0] } << 8 | m->mac[1];
	m->mem[0xc18] = uint32_t{ m->mac[2] } << 24 | uint32_t{ m->mac[3] } << 16 | uint32_t{ m->mac[4] } << 8 | m->mac[5];
	return m;
}

// Chips whose ASIC takes its own branches of the reset and the
// initialisation: the real chip id in a product-id register (or the old
// 16-bit id), and the writes those branches make, in order.
struct asic_case {
	const char* name;
	uint16_t device;
	uint32_t id_register, chip_id;
	bool pcie;
	std::vector<std::pair<uint32_t, uint32_t>> preset;	// registers before the open
	std::vector<std::pair<uint32_t, uint32_t>> writes;
	std::vector<uint32_t> never;	// registers the open does not write
};

class bcmgb_asic : public bcmgb_driver, public ::testing::WithParamInterface<asic_case> {};

TEST_P(bcmgb_asic, reset_and_initialisation_take_the_chips_branches) {
	const asic_case& c = GetParam();
	// Without PCI Express, PCI state bit 2 stays clear: PCI-X mode.
	ASSERT_EQ(probe([&] { return chip_with_id(c.device, c.id_register, c.chip_id, c.pcie); }, [] {}), 0);
	for (const auto& [offset, value] : c.preset)
		model->reg[offset] = value;
	model->reg_writes.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_TRUE(model->writes_have(c.writes));
	for (const auto& w : model->reg_writes) {
		for (uint32_t offset : c.never)
			EXPECT_NE(w.first, offset) << std::hex << "0x" << offset;
	}
	if (!c.pcie)
		EXPECT_EQ(model->config32(0x70) & 0x2000, 0x2000u) << "PCI state of a PCI-X chip 0x2000";
	round_trip(300, 5);
}

INSTANTIATE_TEST_SUITE_P(table, bcmgb_asic,
	::testing::Values(
		// Reset: 0x7D54 := (value & ~8) | 0x80; initialisation: 0x7D28 |=
		// 0x0100FF00, 0x7E70 := (value & ~0x1F) | 0xC, 0x110 all ones,
		// 0x7D54 again; read DMA 0x3BFE | 0x30000.
		asic_case{ "asic_57780", 0x1692, 0xbc, 0x57780001, true, { { 0x7d54, 0x8 }, { 0x7e70, 0x1f } },
			{ { 0x7d54, 0x80 }, { 0x7d28, 0x0100ff00 }, { 0x7e70, 0xc }, { 0x110, 0xffffffff }, { 0x7d54, 0x80 },
				{ 0x4900, 4 }, { 0x4800, 0x33bfe } },
			{} },
		// Chip 0x57785000: 0x7C14 |= 0x80000000, 0x7C0C := (value & ~0xFF)
		// | 0x2C, 0x3604 := (value & 0xFFE0FFFF) | 0x130000; read DMA 0x3FE |
		// 0x30000; 0x504 := 1.
		asic_case{ "asic_57785", 0x1692, 0xbc, 0x57785000, true, { { 0x7c0c, 0xff }, { 0x3604, 0x001f0000 } },
			{ { 0x7c14, 0x80000000 }, { 0x7c0c, 0x2c }, { 0x3604, 0x130000 }, { 0x4900, 4 }, { 0x4800, 0x303fe },
				{ 0x504, 1 } },
			{} },
		// Chip 0x05719000: buffer manager 0x80000006 + 0x10; 0x4900 reduced
		// to (value & 0x10000F) | 0x280C0C00, then | 4; 0x4910 |= 0xF0000.
		asic_case{ "asic_5719", 0x1657, 0xf4, 0x05719000, true, { { 0x4900, 0xffffffff } },
			{ { 0x4400, 0x80000016 }, { 0x4900, 0x281c0c0f }, { 0x4910, 0xf0000 } }, {} },
		// ASIC 0x5761: no DMA control write at initialisation; 0x4900 |= 4;
		// 0x1000 := 0x12.
		asic_case{ "asic_5761", 0x1692, 0xbc, 0x05761000, true, {},
			{ { 0x4900, 4 }, { 0x4800, 0x303fe }, { 0x1000, 0x12 } }, { 0x6c } },
		// ASIC 0x5784: read DMA 0x3BFE | 0x30000; no DMA control write.
		asic_case{ "asic_5784", 0x1692, 0xbc, 0x05784000, true, {}, { { 0x4900, 4 }, { 0x4800, 0x33bfe } }, { 0x6c } },
		// Chip 0x2000 (ASIC 0x02) in PCI-X mode: 0x440C := 0x10000 and the
		// twelve extended address slots.
		asic_case{ "pcix_chip_2000", 0x1648, 0, 0x2000, false, {},
			{ { 0x440c, 0x10000 }, { 0x410, 0x0010 }, { 0x530, 0x0010 }, { 0x588, 0x0010 } }, {} }),
	[](const ::testing::TestParamInfo<asic_case>& info) { return info.param.name; });

// A PHY whose id names no known PHY: the subsystem ids pick it from the
// table (0 and 0x60010140 mean a TBI SerDes, flag 0x10), and ids the table
// lacks are ENODEV.
TEST_F(bcmgb_driver, unknown_phy_is_taken_from_the_subsystem_table) {
	const struct {
		uint16_t vendor, device;
		int rc;
		uint32_t phy_id;
		bool tbi;
	} cases[] = {
		{ 0x14e4, 0x1644, 0, 0x60008050, false },
		{ 0x10b7, 0x1006, 0, 0x60008110, false },
		{ 0x14e4, 0x0002, 0, 0x60010140, true },
		{ 0x0e11, 0x007d, 0, 0, true },
		{ 0x1014, 0x0282, err(nimb::POSIX_ENODEV, nimb::FILENO_bcmgb_phy, 8), 0, false },
	};
	for (const auto& c : cases) {
		int rc = probe([&] {
			model->phy_id = 0x01234560;	// no PHY the driver knows
			std::memcpy(&model->fn->config[0x2c], &c.vendor, 2);
			std::memcpy(&model->fn->config[0x2e], &c.device, 2);
		});
		EXPECT_EQ(rc, c.rc) << std::hex << c.vendor << ":" << c.device;
		if (rc == 0) {
			EXPECT_EQ(priv()->phy_id, c.phy_id) << std::hex << c.vendor << ":" << c.device;
			EXPECT_EQ((priv()->phy_flags & 0x10) != 0, c.tbi) << std::hex << c.vendor << ":" << c.device;
		}
		remove_adapter(nimb::bcmgb_remove);
		release_model("the chip");
		nimb::host_pci_reset();
	}
}

// ASIC 0x5784 outside revision group 0x57840 reads the PHY's
// one-time-programmable word (0 taken as 0x286C1640) and applies it to the
// DSP after the PHY reset.
TEST_F(bcmgb_driver, one_time_programmable_word_reaches_the_dsp) {
	for (uint32_t otp : { 0x12345678u, 0u }) {
		ASSERT_EQ(probe(
				  [&] {
					  auto m = chip_with_id(0x1692, 0xbc, 0x05784100, true);
					  m->link = false;	// the probe resets the PHY
					  m->otp = otp;
					  return m;
				  },
				  [] {}),
			0);
		uint32_t w = otp ? otp : 0x286c1640;
		EXPECT_EQ(priv()->phy_otp, w);
		EXPECT_EQ(model->dsp[0x0001], ((w >> 1) & 0x70) | 7) << std::hex << w;
		EXPECT_EQ(model->dsp[0x001f], (w >> 1) & 0x380) << std::hex << w;
		EXPECT_EQ(model->dsp[0x601f], ((w >> 11) & 1) | 2) << std::hex << w;
		EXPECT_EQ(model->dsp[0x0f75], w >> 24) << std::hex << w;
		EXPECT_EQ(model->dsp[0x0f96], (w >> 8) & 0xf0) << std::hex << w;
		EXPECT_EQ(model->dsp[0x0f97], ((w >> 16) & 0x1c) | ((w >> 11) & 0x1c00)) << std::hex << w;
		remove_adapter(nimb::bcmgb_remove);
		release_model("the chip");
		nimb::host_pci_reset();
	}
}

// The PHY fixes after its reset, by chip: DSP fix A (ASIC 0x5761; with
// its trim on device 0x1673) and DSP fix C (other flag-40 chips) write
// their DSP words. DSP fix B (revision groups 0x10 and 0x20) and the
// register 0x1C fix (chip id 0x2000) are flagged, but their chips (ASIC
// 0x01 and 0x02) take the test-pattern reset, which goes on past the fix
// step: none of their words is written.
TEST_F(bcmgb_driver, phy_fixes_follow_the_chip) {
	const struct {
		const char* name;
		uint16_t device;
		uint32_t id_register, chip_id;
		bool pcie;
		uint32_t flags;	// PHY flags: fix A 0x800, trim 0x1000, B 0x2000, 0x1C 0x4000, C 0x8000
		std::vector<std::pair<uint16_t, uint16_t>> dsp;	// 0: not written
		uint16_t reg_1e;	// 0: not written
	} cases[] = {
		{ "fix_a", 0x1692, 0xbc, 0x05761000, true, 0x800, { { 0x000a, 0x010b } }, 0 },
		{ "fix_a_trim", 0x1673, 0xbc, 0x05784000, true, 0x1800, { { 0x000a, 0x110b } }, 0x14 },
		{ "fix_b", 0x1644, 0, 0x1002, false, 0x2000, { { 0x201f, 0 }, { 0x000a, 0 } }, 0 },
		{ "fix_b_and_1c", 0x1648, 0, 0x2000, false, 0x6000, { { 0x201f, 0 }, { 0x000a, 0 } }, 0 },
		{ "fix_c", 0x1659, 0, 0x4001, true, 0x8000, { { 0x000a, 0x310b }, { 0x201f, 0x9506 }, { 0x401f, 0x14e2 } }, 0 },
	};
	for (const auto& c : cases) {
		ASSERT_EQ(probe(
				  [&] {
					  auto m = chip_with_id(c.device, c.id_register, c.chip_id, c.pcie);
					  if (!c.pcie)
						  m->set_config32(0x70, 0x4);	// conventional PCI
					  m->link = false;	// the probe resets the PHY
					  return m;
				  },
				  [] {}),
			0)
			<< c.name;
		EXPECT_EQ(priv()->phy_flags & 0xf800, c.flags) << c.name;
		for (const auto& [address, value] : c.dsp)
			EXPECT_EQ(model->dsp[address], value) << c.name << std::hex << " DSP 0x" << address;
		unsigned int fixes = 0;
		bool trim = false;
		for (const auto& [reg, value] : model->mdio_writes) {
			fixes += reg == 0x1c && value == 0x8d68;
			trim = trim || (reg == 0x1e && value == c.reg_1e);
		}
		EXPECT_EQ(fixes, 0u) << c.name;
		if (c.reg_1e)
			EXPECT_TRUE(trim) << c.name;
		remove_adapter(nimb::bcmgb_remove);
		release_model("the chip");
		nimb::host_pci_reset();
	}
}

// A 5719 whose MII SerDes reports SGMII (register 0x14 bit 0): the link,
// speed and duplex come from that register's bits 1, 4, 3 and 2, and the
// MAC's port mode follows the speed (8 at 1000 and without a link, else 4).
TEST_F(bcmgb_driver, sgmii_on_a_5719_takes_the_link_from_register_0x14) {
	const struct {
		uint16_t reg_14;
		bool up;
		uint16_t speed;
		uint8_t duplex;
		uint32_t port_mode;
	} cases[] = {
		{ 0x1 | 0x2 | 0x10 | 0x4, true, 1000, 1, 0x8 },
		{ 0x1 | 0x2 | 0x8, true, 100, 0, 0x4 },
		{ 0x1 | 0x2 | 0x4, true, 10, 1, 0x4 },
		{ 0x1, false, 0xffff, 0xff, 0x8 },
	};
	for (const auto& c : cases) {
		ASSERT_EQ(probe(
				  [&] {
					  auto m = chip_with_id(0x1657, 0xf4, 0x05719000, true);
					  m->mem[0xb54] = 0x4b657654;
					  m->mem[0xb58] = 0x20 | 0x100;	// SerDes
					  m->phy[0x14] = c.reg_14;
					  return m;
				  },
				  [] {}),
			0)
			<< std::hex << c.reg_14;
		EXPECT_EQ(priv()->phy_flags & doc::PHY_MII_SERDES, doc::PHY_MII_SERDES);
		model->reg_writes.clear();
		ASSERT_EQ(nimb::bcmgb_setup_phy(priv(), false), 0) << std::hex << c.reg_14;
		EXPECT_EQ(nimb::netdev_link_ok(netdev), c.up) << std::hex << c.reg_14;
		EXPECT_EQ(priv()->link.active_speed, c.speed) << std::hex << c.reg_14;
		EXPECT_EQ(priv()->link.active_duplex, c.duplex) << std::hex << c.reg_14;
		EXPECT_EQ(model->reg[0x400] & 0xc, c.port_mode) << std::hex << c.reg_14;
		EXPECT_TRUE(model->writes_have({ { 0x408, 0 }, { 0x404, 0x401018 } })) << std::hex << c.reg_14;
		remove_adapter(nimb::bcmgb_remove);
		release_model("the chip");
		nimb::host_pci_reset();
	}
}

} // namespace

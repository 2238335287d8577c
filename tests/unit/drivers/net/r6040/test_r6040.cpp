// The R6040 driver against the simulated chip: the id table, the probe's
// address, reset and PHY steps and their failures, ring addresses in two
// halves, frames both ways (padded) across ring laps and a reopen, the
// full transmit ring, hostile receive write-backs, the interrupt events,
// and a close whose reset never completes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/r6040/r6040.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "drivers/net/r6040/r6040_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::r6040_model;

// Equal to the model's default station address, so frames built here are addressed to the adapter.
const uint8_t FRAME_MAC[6] = { 0x00, 0x14, 0x0b, 0x60, 0x40, 0x01 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_r6040, uniq); }

class r6040_bench : public hw_test::nic_bench<r6040_model> {
protected:
	// Removal still drives the chip's registers, so the model is released only afterwards.
	void TearDown() override {
		remove_adapter(nimb::r6040_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}

	// `setup` runs once the model exists but before the driver touches it, which is the only time
	// to plant a probe failure. `first_window` chooses where the device addresses of DMA mappings
	// begin.
	template <typename Setup> int probe(Setup setup, uint64_t first_window = 0x10000000) {
		hw_test::low_dma_device_init(&dma, &dma_state, first_window);
		model = std::make_unique<r6040_model>();
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 7, 0), nimb::r6040_probe, true);
	}
	int probe() {
		return probe([] {});
	}
	nimb::r6040_private* priv() { return static_cast<nimb::r6040_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
};

TEST(r6040_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::r6040_probe, { { 0x17f3, 0x6040, "r6040", 0 } });
}

TEST_F(r6040_bench, probe_reads_the_address_before_the_reset_and_finds_and_resets_the_phy) {
	ASSERT_EQ(probe([&] { model->phy_address = 5; }), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(priv()->phy.address, 5u);
	// The address words are low byte first, so 0x40, 0x01 reads as 0x0140; the middle word is left
	// out of the list. 0x2502 finds the PHY at address 5 by its register 2. Then 0x9000, which
	// includes the reset bit 0x8000, is loaded as data before 0x4500 writes it to that PHY's
	// register 0.
	EXPECT_TRUE(model->regs.trace_has({ { 0x68, 2, false, 0x1400 }, { 0x6c, 2, false, 0x0140 },
		{ 0x04, 2, true, 1 }, { 0x04, 2, false, 0 }, { 0xac, 2, true, 2 }, { 0xac, 2, true, 0 },
		{ 0x20, 2, true, 0x2502 }, { 0x28, 2, true, 0x9000 }, { 0x20, 2, true, 0x4500 } }));
	// The link as the PHY has it.
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

struct probe_failure {
	const char* name;
	bool reset_sticks, mdio_sticks, phy_reset_sticks, no_phy;
	int rc;
};

class r6040_probe_failures : public r6040_bench, public ::testing::WithParamInterface<probe_failure> {};

TEST_P(r6040_probe_failures, probe_fails_with_the_step_s_error_and_gives_everything_back) {
	const probe_failure& c = GetParam();
	EXPECT_EQ(probe([&] {
		model->reset_sticks = c.reset_sticks;
		model->mdio_sticks = c.mdio_sticks;
		model->phy_reset_sticks = c.phy_reset_sticks;
		if (c.no_phy)
			model->phy_address = 40;
	}), c.rc);
	EXPECT_EQ(netdev, nullptr);
	EXPECT_EQ(dma_state.mapped, 0u);
}

// Only the stuck chip reset ends in an error of the driver's own; the other rows expect errors
// carrying the MII code's file number.
INSTANTIATE_TEST_SUITE_P(table, r6040_probe_failures,
	::testing::Values(probe_failure{ "reset", true, false, false, false, err(nimb::POSIX_ETIMEDOUT, 3) },
		// Every address times out, so none is found.
		probe_failure{ "mdio_busy", false, true, false, false,
			nimb::make_error(nimb::POSIX_ENOENT, nimb::FILENO_mii, 0) },
		probe_failure{ "no_phy", false, false, false, true,
			nimb::make_error(nimb::POSIX_ENOENT, nimb::FILENO_mii, 0) },
		probe_failure{ "phy_reset", false, false, true, false,
			nimb::make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_mii, 0) }),
	[](const ::testing::TestParamInfo<probe_failure>& info) { return info.param.name; });

TEST_F(r6040_bench, ring_addresses_go_in_two_halves) {
	// This window puts set bits in the upper address half, so a driver that wrote only the lower
	// half would fail.
	ASSERT_EQ(probe([] {}, 0x7ffe0000), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint64_t tx = nimb::dma_address(&priv()->tx.map, priv()->tx.desc);
	uint64_t rx = nimb::dma_address(&priv()->rx.map, priv()->rx.desc);
	EXPECT_EQ(model->regs.peek(0x2c), tx & 0xffff);
	EXPECT_EQ(model->regs.peek(0x30), tx >> 16);
	EXPECT_EQ(model->regs.peek(0x34), rx & 0xffff);
	EXPECT_EQ(model->regs.peek(0x38), rx >> 16);
	EXPECT_NE(tx >> 16, 0u);
	nimb::net_device_close(netdev);
	// The model's reset leaves the ring registers alone, so zeros here mean that the close cleared
	// them.
	EXPECT_EQ(model->tx_ring(), 0u);
	EXPECT_EQ(model->rx_ring(), 0u);
}

TEST_F(r6040_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		EXPECT_EQ(model->regs.peek(0x00), 0x9022u);
		EXPECT_EQ(model->regs.peek(0x18), 1522u);
		EXPECT_EQ(model->regs.peek(0x88), 0x8107u);
		// Forty frames go two and a half times round the 16 transmit descriptors and five times
		// round the 8 receive ones. Outgoing lengths are 42, which needs padding, or 60 to 1514.
		// Every seventh incoming frame has 1518 bytes, which with its 4 CRC bytes fills the 1522
		// set in register 0x18.
		for (unsigned int i = 0; i < 40; i++) {
			bytes out = frame_of(i % 5 == 0 ? 42 : 60 + (i * 53) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			bytes padded = out;
			padded.resize(std::max<size_t>(out.size(), 60), 0);
			ASSERT_FALSE(model->sent.empty()) << i;
			ASSERT_EQ(model->sent.back(), padded);
			bytes in = frame_of(i % 7 == 0 ? 1518 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		// The counters carry on across the reopen: 40 after the first round, 80 after the second.
		EXPECT_EQ(netdev->tx_stats.good, 40u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->running());
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

TEST_F(r6040_bench, full_ring_refuses_the_seventeenth_frame) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	for (uint8_t i = 0; i < 16; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 16), err(nimb::POSIX_ENOBUFS));
	model->hold_tx = false;
	// Ending the hold moves nothing by itself. No further frame is queued to kick the unit, so the
	// test starts the pass directly.
	model->transmit();
	poll();
	EXPECT_EQ(model->sent.size(), 16u);
	EXPECT_EQ(netdev->tx_stats.good, 16u);
	// Two ring mappings and eight receive buffers remain; the buffers of all 16 sent frames have
	// been unmapped.
	EXPECT_EQ(dma_state.mapped, 2u + 8u);
}

struct rx_case {
	const char* name;
	uint16_t status;
	uint16_t length;
	int rc;
};

class r6040_hostile : public r6040_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(r6040_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Each lap uses two descriptors, one bad and one good, so 20 laps pass through the receive
	// ring five times. A bad descriptor that was not refilled would soon leave receive() with
	// none.
	for (unsigned int lap = 0; lap < 20; lap++) {
		model->write_back(c.status, c.length);
		poll();
		EXPECT_TRUE(take_received().empty());
		EXPECT_EQ(netdev->rx_stats.bad, lap + 1);
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, c.rc);
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
	// Only length errors reach this counter; the row with a failed status leaves it at 0.
	EXPECT_EQ(priv()->rx_bad_length, c.rc == err(nimb::POSIX_EINVAL) ? 20u : 0u);
}

// The lengths sit just outside the accepted range: 17 is one less than a 14-byte header plus a
// 4-byte CRC, and 1523 is one more than the buffer. 0xffff tests the top of the 16-bit field.
INSTANTIATE_TEST_SUITE_P(table, r6040_hostile,
	::testing::Values(rx_case{ "not_ok", 0, 64, err(nimb::POSIX_EIO) },
		rx_case{ "zero", 0x4000, 0, err(nimb::POSIX_EINVAL) },
		rx_case{ "shorter_than_the_crc", 0x4000, 3, err(nimb::POSIX_EINVAL) },
		rx_case{ "header_and_crc_less_one", 0x4000, 17, err(nimb::POSIX_EINVAL) },
		rx_case{ "past_the_buffer", 0x4000, 1523, err(nimb::POSIX_EINVAL) },
		rx_case{ "largest_length", 0x4000, 0xffff, err(nimb::POSIX_EINVAL) }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(r6040_bench, link_change_checks_the_phy_and_counts_nothing) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(netdev->tx_stats.bad, 0u);
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

TEST_F(r6040_bench, other_events_count_one_transmit_error_each_poll) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Two event bits in one status read count as a single error. That read clears them, so the
	// second poll finds nothing to count.
	model->raise(0x0004 | 0x8000);
	poll();
	poll();
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_EQ(netdev->tx_stats.errors[0].rc, err(nimb::POSIX_ENOTSUP));
}

TEST_F(r6040_bench, close_whose_reset_never_completes_keeps_the_memory_until_one_does) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Taken while open, so it covers the rings and the posted receive buffers that the failed
	// close must leave mapped.
	uint32_t mapped = dma_state.mapped;
	model->reset_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(frame_of(100, 1)));
	// An open tries the reset again and is refused while it still hangs. Once the reset completes,
	// the next open succeeds and frames arrive as usual.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->reset_sticks = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(100, 2));
}

TEST_F(r6040_bench, memory_at_4_gib_fails_the_open_and_is_given_back) {
	// The probe succeeds because the rings are mapped only at open. Their addresses then need a
	// 33rd bit, which two 16-bit halves cannot hold, so the open fails and must undo its mappings.
	ASSERT_EQ(probe([] {}, uint64_t{1} << 32), 0);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ERANGE, 1));
	EXPECT_EQ(dma_state.mapped, 0u);
}

} // namespace

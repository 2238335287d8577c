// The BCM4401 driver against the simulated chip: the id table, the probe's
// address and PHY from the configuration image, the bridge set-up and core
// reset on the chip's variants, the initialisation sequence, frames both
// ways across ring laps and a reopen, the full transmit ring, the 1 GiB
// limit, hostile receive and transmit write-backs, the ring rebuild after
// an error interrupt, and waits that time out on the virtual clock.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/timer.h"
#include "drivers/net/bcm4401/bcm4401.h"
#include "drivers/net/bcm4401/bcm4401_model.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bcm4401_model;
using hw_test::bytes;

// The open test expects this same address in the receive filter, with bytes 2 to 5 as 0x18440107
// and bytes 0 and 1 as 0x0010 under bit 16.
const uint8_t FRAME_MAC[6] = { 0x00, 0x10, 0x18, 0x44, 0x01, 0x07 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_bcm4401, uniq); }

constexpr uint32_t CORE_CTRL = 0xf98, ENET_CTRL = 0x42c, DEVCTL = 0x000, RX_PTR = 0x218;

// Each test builds its own model by calling probe; the driver instance, the DMA state and the
// model then live until TearDown.
class bcm4401_bench : public hw_test::nic_bench<bcm4401_model> {
protected:
	void TearDown() override {
		// The adapter goes first, so the register accesses of the removal count in the two checks
		// below, and the model is released only after the driver has let go of it. A test that
		// never probed has no model to check.
		remove_adapter(nimb::bcm4401_remove);
		if (model) {
			EXPECT_EQ(model->wrong_core, 0u) << "a register of the core not shown";
			EXPECT_EQ(model->regs.stray, 0u);
		}
		release_model("the chip");
		hw_fixture::TearDown();
	}

	// `setup` runs when the model exists but the driver has not touched it, so what it pokes is
	// the power-on state the probe finds. `first` sets where DMA addresses begin; 0x40000000 puts
	// the memory at the 1 GiB limit.
	template <typename Setup> int probe(Setup setup, uint16_t device = 0x4401, uint64_t first = 0x10000000) {
		hw_test::low_dma_device_init(&dma, &dma_state, first);
		model = std::make_unique<bcm4401_model>(device);
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 9, 0), nimb::bcm4401_probe, true);
	}
	int probe() {
		return probe([] {});
	}
	nimb::bcm4401_private* priv() { return static_cast<nimb::bcm4401_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	// One frame in, taken and compared.
	void round_trip(size_t length, uint8_t seed) {
		// A failed ASSERT returns from this helper alone: the test is marked failed, but a
		// caller's loop goes on to its next round.
		bytes out = frame_of(length, seed);
		ASSERT_EQ(send(out), 0);
		// The frame is looked for without a poll, so the model must not be holding transmits when
		// this is called.
		ASSERT_FALSE(model->sent.empty());
		ASSERT_EQ(model->sent.back(), out);
		// The other seed makes the received frame differ from the one just sent, so a stale or
		// echoed buffer cannot pass the comparison.
		bytes in = frame_of(length, static_cast<uint8_t>(seed + 1));
		ASSERT_TRUE(model->receive(in));
		// This one poll also completes the frame sent above, which is why callers can check
		// tx_stats right after a round trip.
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		ASSERT_EQ(got[0], in);
	}
};

TEST(bcm4401_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::bcm4401_probe, { { 0x14e4, 0x4401, "BCM4401", 0 },
		{ 0x14e4, 0x170c, "BCM4401-B0", 0 }, { 0x14e4, 0x4402, "BCM4401-B1", 0 } });
}

// The expected values turn on bit 10 of `devctl`. Rows that have it end without bit 15 (0x8400
// becomes 0x0400) and with ENET_CTRL 0; the row without it keeps 0x8000 and gets 8 in ENET_CTRL.
struct variant {
	const char* name;
	uint16_t device;
	uint32_t devctl;      // at power-on
	uint32_t enet_ctrl;   // after the probe's reset
	uint32_t devctl_after;
};

class bcm4401_variants : public bcm4401_bench, public ::testing::WithParamInterface<variant> {};

TEST_P(bcm4401_variants, probe_sets_up_the_bridge_resets_the_core_and_readies_the_phy) {
	const variant& v = GetParam();
	ASSERT_EQ(probe([&] {
		model->regs.poke(DEVCTL, v.devctl);
		model->regs.poke(0x1000 + 0x5a, 0x25);	// PHY address 5, other bits ignored
		model->regs.poke(0xf9c, 1);		// a backplane error left over
	}, v.device), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(priv()->phy_addr, 5u);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	// The bridge routes the core's interrupt; the window is put back.
	EXPECT_EQ(model->regs.peek(0xf94) & 2, 2u);
	EXPECT_EQ(model->regs.peek(0x108) & 0xc, 0xcu);
	EXPECT_FALSE(model->bridge_shown());
	// The first entry is a read, the others are writes. CORE_CTRL steps down from 0x30001 to
	// 0x30000 to 0x10000, so bit 0 drops before bit 17 and bit 16 stays; the leftover error in
	// 0xf9c is cleared while bit 0 is still set.
	EXPECT_TRUE(model->regs.trace_has({ { 0xffc, 4, false, 0x08040000 }, { 0xf94, 4, true, 2 },
		{ 0x108, 4, true, 0xc }, { CORE_CTRL, 4, true, 0x30001 }, { 0xf9c, 4, true, 0 },
		{ 0xf90, 4, true, 0 }, { CORE_CTRL, 4, true, 0x30000 }, { CORE_CTRL, 4, true, 0x10000 },
		{ 0x410, 4, true, 0x8d } }));
	EXPECT_EQ(model->regs.peek(CORE_CTRL), 0x10000u);
	EXPECT_EQ(model->regs.peek(ENET_CTRL), v.enet_ctrl);
	EXPECT_EQ(model->regs.peek(DEVCTL), v.devctl_after);
	// Removed here and not left to TearDown, which releases the model before a test could read the
	// register.
	remove_adapter(nimb::bcm4401_remove);
	// Removal leaves the core disabled and in reset.
	EXPECT_EQ(model->regs.peek(CORE_CTRL), 0x3u);
}

INSTANTIATE_TEST_SUITE_P(table, bcm4401_variants,
	::testing::Values(variant{ "a0_internal_phy_in_reset", 0x4401, 0x8400, 0, 0x0400 },
		variant{ "b0_internal_phy", 0x170c, 0x0400, 0, 0x0400 },
		variant{ "b1_external_phy", 0x4402, 0x8000, 8, 0x8000 }),
	[](const ::testing::TestParamInfo<variant>& info) { return info.param.name; });

TEST_F(bcm4401_bench, open_initialises_filter_engines_and_rings_in_order) {
	ASSERT_EQ(probe(), 0);
	model->regs.trace.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The chip is given DMA addresses moved up by 0x40000000: a ring at DMA address 0x10000000
	// would be written to its register as 0x50000000.
	uint32_t tx = static_cast<uint32_t>(nimb::dma_address(&priv()->tx_map, priv()->tx)) + 0x40000000;
	uint32_t rx = static_cast<uint32_t>(nimb::dma_address(&priv()->rx_map, priv()->rx)) + 0x40000000;
	// In the filter commands to 0x428 the entry number starts at bit 16, so 0x8 stores entry 0 and
	// 0x3f0008 stores entry 63. The receive pointer 0x40 is eight descriptors of eight bytes, the
	// whole ring handed over at once.
	EXPECT_TRUE(model->regs.trace_has({ { 0x41c, 4, true, 1 }, { 0x414, 4, true, 0x50828000 },
		{ 0x41c, 4, true, 1 }, { 0x414, 4, true, 0x60820000 }, { 0x0a8, 4, true, 0xe1 },
		{ 0x100, 4, true, 0x01000000 }, { 0x428, 4, true, 0 }, { 0x420, 4, true, 0x18440107u },
		{ 0x424, 4, true, 0x10010 }, { 0x428, 4, true, 0x8 }, { 0x428, 4, true, 0x3f0008 },
		{ 0x400, 4, true, 0x2 }, { 0x404, 4, true, 0x60e }, { 0x408, 4, true, 0x60e },
		{ 0x434, 4, true, 0x38 }, { 0x200, 4, true, 1 }, { 0x204, 4, true, tx }, { 0x210, 4, true, 0x3d },
		{ 0x214, 4, true, rx }, { RX_PTR, 4, true, 0x40 }, { 0x438, 4, true, 1 }, { ENET_CTRL, 4, true, 1 },
		{ 0x024, 4, true, 0 } }));
	EXPECT_EQ(model->phy_resets, 1u);
	EXPECT_EQ(model->cam[0].low, 0x18440107u);
	EXPECT_EQ(model->cam[0].high, 0x10010u);
	// The unused entries must hold a zero address with bit 16 set: the XOR gives 0 only for
	// exactly 0x10000, so the OR is 0 only when both words are right.
	for (unsigned int i = 1; i < 64; i++)
		EXPECT_EQ(model->cam[i].low | (model->cam[i].high ^ 0x10000), 0u) << i;
	EXPECT_EQ(model->regs.peek(0x428) & 1, 1u);
	EXPECT_TRUE(model->tx_on() && model->rx_on());
	// Slot 7's descriptor ends the table.
	EXPECT_EQ(priv()->rx[7].ctrl, 0x10000640u);
	EXPECT_EQ(priv()->rx[3].ctrl, 0x640u);
}

TEST_F(bcm4401_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	// Thirty frames each way go round the eight slots more than three times. The second round
	// starts from a close, so ring positions left over from the first would show as lost or
	// mixed-up frames.
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		for (unsigned int i = 0; i < 30; i++)
			round_trip(i % 7 == 0 ? 1514 : 60 + (i * 53) % 1400, static_cast<uint8_t>(i));
		// The counters run on over a close, hence 30 after the first round and 60 after the
		// second.
		EXPECT_EQ(netdev->tx_stats.good, 30u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		// A closed device has both engines stopped, takes no frame from the wire and holds no DMA
		// mapping, rings included.
		EXPECT_FALSE(model->tx_on() || model->rx_on());
		EXPECT_FALSE(model->receive(frame_of(100, 1)));
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

TEST_F(bcm4401_bench, eighth_transmit_is_refused_and_the_seven_complete_once) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	round_trip(64, 0x40);	// the producer starts at slot 1, so slot 7 is used
	model->hold_tx = true;
	// The seven frames take slots 1 to 7. Seven is the most the eight-slot ring accepts, so the
	// send after them must fail without touching a descriptor in use.
	for (uint8_t i = 0; i < 7; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	// The low bits are the length, 0x40 for 64 bytes. Both slots have bits 31 to 29 set, and only
	// the last slot adds bit 28, which ends the table.
	EXPECT_EQ(priv()->tx[7].ctrl, 0xf0000040u);
	EXPECT_EQ(priv()->tx[6].ctrl, 0xe0000040u);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 7), err(nimb::POSIX_ENOBUFS));
	model->hold_tx = false;
	model->transmit();
	// The second poll finds the same index again and must complete nothing more; `good` stays at
	// 8, the round trip's frame and these seven.
	poll();
	poll();
	ASSERT_EQ(model->sent.size(), 8u);
	// The last frame out is the one filled with 6: the refused one, filled with 7, counts as bad
	// and never reaches the wire.
	EXPECT_EQ(model->sent.back(), bytes(64, 6));
	EXPECT_EQ(netdev->tx_stats.good, 8u);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	for (unsigned int i = 0; i < 8; i++)
		EXPECT_EQ(priv()->tx[i].ctrl | priv()->tx[i].addr, 0u) << i;
}

// `bad_length` tells whether the driver's own rx_bad_length counter must move as well; a frame
// refused for its error flags leaves it at 0.
struct rx_case {
	const char* name;
	uint16_t length;
	uint16_t flags;
	bool bad_length;
};

class bcm4401_hostile : public bcm4401_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(bcm4401_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Each lap uses two slots, one for the bad write-back and one for the good frame, so 20 laps
	// take 40 slots and go round the ring five times. A slot not refilled after a drop would stall
	// it.
	for (unsigned int lap = 0; lap < 20; lap++) {
		model->write_back(c.length, c.flags);
		poll();
		EXPECT_TRUE(take_received().empty());
		EXPECT_EQ(netdev->rx_stats.bad, lap + 1);
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, err(nimb::POSIX_EINVAL));
		round_trip(300, static_cast<uint8_t>(lap));
	}
	EXPECT_EQ(priv()->rx_bad_length, c.bad_length ? 20u : 0u);
}

// Lengths count the 4-byte CRC, so 18 to 1604 is the accepted range: 17 is one less than a 14-byte
// header and CRC, and 3 would go below zero if the CRC were taken off unchecked.
INSTANTIATE_TEST_SUITE_P(table, bcm4401_hostile,
	::testing::Values(rx_case{ "one_past_the_largest", 1605, 0, true },
		rx_case{ "largest_length", 0xffff, 0, true },
		rx_case{ "shorter_than_the_crc", 3, 0, true },
		rx_case{ "header_and_crc_less_one", 17, 0, true },
		rx_case{ "error_flag", 64, 0x1, false },
		rx_case{ "other_error_flag", 64, 0x8, false }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(bcm4401_bench, largest_length_is_delivered_without_its_crc) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->write_back(1604, 0x10);	// flags above the error bits are no error
	poll();
	std::vector<size_t> lengths;
	// The driver takes the four CRC bytes off: 1604 written back gives 1600 delivered.
	EXPECT_EQ(hw_test::drop_received(netdev, &lengths), 1u);
	EXPECT_EQ(lengths, std::vector<size_t>{ 1600 });
}

TEST_F(bcm4401_bench, indices_past_what_was_written_or_handed_over_complete_nothing_twice) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The receive engine claims five frames it never wrote.
	model->set_rx_current(5);
	poll();
	EXPECT_TRUE(take_received().empty());
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	// The transmit engine claims six sent with two handed over.
	model->hold_tx = true;
	ASSERT_EQ(hw_test::send_filled(netdev, 64, 1), 0);
	ASSERT_EQ(hw_test::send_filled(netdev, 64, 2), 0);
	// Both claims lie past the two frames handed over. Completion has to stop at the producer,
	// leaving tx_dirty at 2, and the second claim must not count the same frames again.
	model->set_tx_current(6);
	poll();
	model->set_tx_current(7);
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 2u);
	EXPECT_EQ(priv()->tx_dirty, 2u);
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, 0u);
}

TEST_F(bcm4401_bench, buffer_above_1_gib_during_refill_is_freed_and_the_next_poll_refills) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Ten mappings are the eight receive buffers and the two rings.
	ASSERT_EQ(dma_state.mapped, 10u);
	// Buffers mapped from here on land at 1 GiB, out of the chip's reach, so the refill after the
	// next frame must give its buffer back. The frame itself is still delivered from the old
	// buffer.
	hw_test::low_dma_set_next_window(0x40000000);
	ASSERT_TRUE(model->receive(frame_of(200, 1)));
	poll();
	EXPECT_EQ(take_received().size(), 1u);
	EXPECT_EQ(priv()->rx_buf[0], nullptr);
	EXPECT_EQ(dma_state.mapped, 9u);
	// The controller is held before the empty slot.
	EXPECT_EQ(model->regs.peek(RX_PTR), 0u);
	hw_test::low_dma_set_next_window(0x20000000);
	// This frame arrives in slot 1 while slot 0 is empty. With low memory back, the poll refills
	// both slots and the count returns to ten.
	ASSERT_TRUE(model->receive(frame_of(200, 2)));
	poll();
	EXPECT_EQ(take_received().size(), 1u);
	EXPECT_NE(priv()->rx_buf[0], nullptr);
	EXPECT_EQ(dma_state.mapped, 10u);
	for (unsigned int i = 0; i < 20; i++)
		round_trip(100, static_cast<uint8_t>(i));
}

TEST_F(bcm4401_bench, memory_at_1_gib_fails_the_open_and_is_given_back) {
	// Only the open fails: the probe succeeds with the same device, and the error's second part,
	// 1, marks this refusal.
	ASSERT_EQ(probe([] {}, 0x4401, 0x40000000), 0);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ENOTSUP, 1));
	EXPECT_EQ(dma_state.mapped, 0u);
	EXPECT_FALSE(model->tx_on());
}

TEST_F(bcm4401_bench, error_interrupt_rebuilds_both_rings_and_cancels_frames_in_flight) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	round_trip(100, 1);
	model->hold_tx = true;
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	// Taken after the open, which may reset the core itself, so only a reset caused by the error
	// interrupt can raise the count.
	uint32_t resets = model->core_resets;
	model->raise(0x800);
	poll();
	EXPECT_GT(model->core_resets, resets);
	EXPECT_TRUE(nimb::netdev_is_open(netdev));
	EXPECT_EQ(netdev->tx_stats.good, 1u);
	// The three held frames are reported cancelled once each; the earlier round trip stays good.
	EXPECT_EQ(netdev->tx_stats.bad, 3u);
	EXPECT_EQ(netdev->tx_stats.errors[0].rc, nimb::make_error(nimb::POSIX_ECANCELED, nimb::FILENO_bcm4401, 0));
	EXPECT_EQ(dma_state.mapped, 10u);
	EXPECT_EQ(model->regs.peek(0x0a8), 0xe1u);
	model->hold_tx = false;
	for (unsigned int i = 0; i < 12; i++)
		round_trip(400, static_cast<uint8_t>(i));
	// One frame from before the error and twelve after it: the three cancelled frames were not
	// sent by the rebuilt ring.
	EXPECT_EQ(model->sent.size(), 13u);
}

// `flag` names the model member that makes one wait hang, so a single test body serves each kind
// of wait.
struct stuck_case {
	const char* name;
	bool bcm4401_model::*flag;
};

class bcm4401_timeouts : public bcm4401_bench, public ::testing::WithParamInterface<stuck_case> {};

TEST_P(bcm4401_timeouts, a_wait_that_times_out_lets_the_sequence_go_on) {
	// The probe runs before the flag is set, so only open and close meet the stuck hardware.
	ASSERT_EQ(probe(), 0);
	(*model).*(GetParam().flag) = true;
	uint64_t start = nimb::timer_ticks();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::net_device_close(netdev);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Each wait gives up within its bound: a second per core wait at most.
	EXPECT_LT(nimb::timer_ticks() - start, 6 * nimb::TICKS_PER_SEC);
	EXPECT_EQ(model->regs.peek(CORE_CTRL), 0x10000u);
	(*model).*(GetParam().flag) = false;
	// With the hardware answering again, one close and open must be enough to carry frames,
	// whatever the timed-out sequences left behind.
	nimb::net_device_close(netdev);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	round_trip(200, 3);
}

INSTANTIATE_TEST_SUITE_P(table, bcm4401_timeouts,
	::testing::Values(stuck_case{ "ethernet_disable", &bcm4401_model::disable_sticks },
		stuck_case{ "core_busy", &bcm4401_model::core_busy_sticks },
		stuck_case{ "cam_busy", &bcm4401_model::cam_sticks },
		stuck_case{ "mdio", &bcm4401_model::mdio_sticks },
		stuck_case{ "receive_engine_busy", &bcm4401_model::rx_busy }),
	[](const ::testing::TestParamInfo<stuck_case>& info) { return info.param.name; });

} // namespace

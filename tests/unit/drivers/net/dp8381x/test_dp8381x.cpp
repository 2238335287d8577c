// The DP8381x driver against the simulated chips: the id table, both
// chips' EEPROM address layouts and descriptor layouts, the reset's
// time-outs, frames both ways across ring laps and a reopen, transmit
// errors and the full ring, hostile receive write-backs, the link check
// (bit 22 rewritten on the DP83820) and a close whose reset never ends.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/dp8381x/dp8381x.h"
#include "drivers/net/dp8381x/dp8381x_model.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::dp8381x_model;

// Equals the model's default address. The model does not filter by address, so these frames arrive
// even when a test stores another one.
const uint8_t FRAME_MAC[6] = { 0x00, 0x09, 0x8b, 0x38, 0x15, 0x21 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_dp8381x, uniq); }

class dp8381x_bench : public hw_test::nic_bench<dp8381x_model> {
protected:
	// The driver is removed while the model it talks to still exists; only then is the model
	// released.
	void TearDown() override {
		remove_adapter(nimb::dp8381x_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}

	// setup runs between building the model and probing it, so it can change what the probe will
	// meet, such as the EEPROM words or a reset that sticks. first_window is the device address at
	// which DMA mappings start.
	template <typename Setup> int probe(bool dp83820, Setup setup, uint64_t first_window = 0x10000000) {
		hw_test::low_dma_device_init(&dma, &dma_state, first_window);
		model = std::make_unique<dp8381x_model>(dp83820);
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 9, 0), nimb::dp8381x_probe, true);
	}
	int probe(bool dp83820 = false) {
		return probe(dp83820, [] {});
	}
	nimb::dp8381x_private* priv() { return static_cast<nimb::dp8381x_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
};

TEST(dp8381x_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::dp8381x_probe,
		{ { 0x100b, 0x0020, "dp83815", 0x3 }, { 0x100b, 0x0022, "dp83820", 0xc } });
}

// The parameter is true for the DP83820.
class dp8381x_chips : public dp8381x_bench, public ::testing::WithParamInterface<bool> {};

TEST_P(dp8381x_chips, address_from_the_eeprom_and_frames_both_ways_across_laps_and_a_reopen) {
	bool dp83820 = GetParam();
	// Every address word's low bit set: on the DP83815 it comes from the
	// top bit of the EEPROM word below.
	ASSERT_EQ(probe(dp83820, [&] {
		const uint8_t odd[6] = { 0x01, 0x81, 0x23, 0x45, 0x67, 0x89 };
		std::memcpy(model->mac, odd, 6);
		model->store_mac();
	}), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		// Filter words take the lower-numbered byte in their low half: 0x01, 0x81 gives 0x8101.
		EXPECT_EQ(model->filter[0], 0x8101);
		EXPECT_EQ(model->filter[2], 0x8967);
		// The configuration registers sit one place higher on the DP83820, where 0x24 and 0x34
		// hold the high halves of the descriptor pointers.
		EXPECT_EQ(model->regs.peek(dp83820 ? 0x28 : 0x24), 0xd0f01020u);
		EXPECT_EQ(model->regs.peek(dp83820 ? 0x38 : 0x34), 0x58700010u);
		// The DP83815 reads each record from byte 12, its links too.
		uint64_t tx = nimb::dma_address(&priv()->shared_map, priv()->shared->tx) + (dp83820 ? 0 : 12);
		// Records are 32 bytes apart. The first link, in w[3] at byte 12, must therefore point to
		// byte 12 of the next record.
		EXPECT_EQ(model->tx_cur, tx);
		if (!dp83820)
			EXPECT_EQ(priv()->shared->tx[0].w[3], tx + 32);
		// Four sends fill the transmit ring (see the full-ring test), so 30 frames lap it seven
		// times and end partway round.
		for (unsigned int i = 0; i < 30; i++) {
			bytes out = frame_of(60 + (i * 53) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			ASSERT_EQ(model->sent.back(), out);
			// Every seventh frame has 1518 bytes, which makes 1522 with the CRC, the longest the
			// receive buffer takes.
			bytes in = frame_of(i % 7 == 0 ? 1518 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		// The counters carry on across the reopen: 30 after the first round, 60 after the second.
		EXPECT_EQ(netdev->tx_stats.good, 30u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->tx_on || model->rx_on);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(chips, dp8381x_chips, ::testing::Values(false, true),
	[](const ::testing::TestParamInfo<bool>& info) { return info.param ? "dp83820" : "dp83815"; });

TEST_F(dp8381x_bench, reset_that_never_completes_fails_the_probe) {
	EXPECT_EQ(probe(false, [&] { model->reset_sticks = true; }), err(nimb::POSIX_ETIMEDOUT, 1));
	EXPECT_EQ(netdev, nullptr);
}

// With the transmit unit held, four frames fill the ring and the fifth is refused. Clearing
// hold_tx starts nothing by itself, so transmit() is called by hand. The four frames then complete
// without OK and, with the refused one, make five bad transmits; equal producer and consumer show
// that the ring has drained.
TEST_F(dp8381x_bench, transmit_errors_and_the_full_ring) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	for (uint8_t i = 0; i < 4; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 4), err(nimb::POSIX_ENOBUFS));
	model->hold_tx = false;
	model->tx_fails = true;
	model->transmit();
	poll();
	EXPECT_EQ(netdev->tx_stats.bad, 5u);
	EXPECT_EQ(priv()->tx.producer, priv()->tx.consumer);
}

struct rx_case {
	const char* name;
	uint32_t cmdsts;
	int rc;
};

class dp8381x_hostile : public dp8381x_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(dp8381x_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// A good frame follows each bad write-back, to show that the driver gave the descriptor back
	// and kept its place in the ring.
	for (unsigned int lap = 0; lap < 10; lap++) {
		model->write_back(c.cmdsts);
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
	// Only length errors reach this counter, one per lap; the case without OK leaves it at zero.
	EXPECT_EQ(priv()->rx_bad_length, c.rc == err(nimb::POSIX_EINVAL) ? 10u : 0u);
}

// Bits 31 and 27, the model's OWN and OK, with a length of zero to be filled in.
constexpr uint32_t DONE_OK = 0x88000000;

// The first case has a plausible length of 64, so only the missing OK bit can reject it. The
// others have OK set and fail on length: 17 is one short of a 14-byte header plus a 4-byte CRC,
// 1523 is one past the 1522 that fits, and 0xfff is the most the length field can hold.
INSTANTIATE_TEST_SUITE_P(table, dp8381x_hostile,
	::testing::Values(rx_case{ "not_ok", 0x80000040, err(nimb::POSIX_EIO, 2) },
		rx_case{ "zero", DONE_OK, err(nimb::POSIX_EINVAL) },
		rx_case{ "shorter_than_the_crc", DONE_OK | 3, err(nimb::POSIX_EINVAL) },
		rx_case{ "header_and_crc_less_one", DONE_OK | 17, err(nimb::POSIX_EINVAL) },
		rx_case{ "past_the_buffer", DONE_OK | 1523, err(nimb::POSIX_EINVAL) },
		rx_case{ "largest_size", DONE_OK | 0xfff, err(nimb::POSIX_EINVAL) }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_P(dp8381x_chips, link_check_reports_changes_and_rewrites_bit_22_on_the_dp83820) {
	bool dp83820 = GetParam();
	ASSERT_EQ(probe(dp83820), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Bit 30 is changed along with the link. On the DP83820 bit 22 must come out as its opposite,
	// clear now and set once bit 30 is cleared below; on the DP83815 it stays clear both times.
	// peek() shows the stored register, without the link bit that a driver read adds.
	model->regs.poke(0x04, model->regs.peek(0x04) | 1u << 30);
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ((model->regs.peek(0x04) >> 22) & 1, 0u);
	model->regs.poke(0x04, model->regs.peek(0x04) & ~(1u << 30));
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ((model->regs.peek(0x04) >> 22) & 1, dp83820 ? 1u : 0u);
}

TEST_F(dp8381x_bench, close_whose_reset_never_ends_keeps_the_memory_until_one_does) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint32_t mapped = dma_state.mapped;
	// The model now ignores the stop as well as the reset, so its receive unit keeps running with
	// the old descriptors. Unmapping at close would pull memory from under it.
	model->reset_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(frame_of(100, 1)));
	// Opening again is refused while the reset still hangs. Once it completes, the open succeeds
	// and only the second frame may be delivered, not the one that came in while the device was
	// closed.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->reset_sticks = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(100, 2));
}

TEST_F(dp8381x_bench, dp83815_memory_at_4_gib_fails_the_open_and_is_given_back) {
	// The first mapping lands at 0x100000000, one past what the DP83815's 32-bit link and buffer
	// fields can express. The probe still succeeds; the open must fail and leave nothing mapped.
	ASSERT_EQ(probe(false, [] {}, uint64_t{1} << 32), 0);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ENOTSUP, 2));
	EXPECT_EQ(dma_state.mapped, 0u);
}

} // namespace

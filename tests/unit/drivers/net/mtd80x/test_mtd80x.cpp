// The MTD80x driver against the simulated chip: the id table, the reset
// sequence and its time-outs, frames both ways across ring laps and a
// reopen, the full transmit ring, transmit errors, hostile receive
// write-backs, a stop the chip does not confirm, and memory it cannot reach.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/mtd80x/mtd80x.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "drivers/net/mtd80x/mtd80x_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::mtd80x_model;
using hw_test::reg_access;

const uint8_t FRAME_MAC[6] = { 0x00, 0x08, 0x54, 0x61, 0x72, 0x03 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_mtd80x, uniq); }

class mtd80x_bench : public hw_test::nic_bench<mtd80x_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::mtd80x_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}

	// The setup runs between building the model and probing, so a test can set flags that the
	// probe itself meets. The first window is the device address at which DMA mappings begin.
	template <typename Setup> int probe(Setup setup, uint64_t first_window = 0x10000000) {
		hw_test::low_dma_device_init(&dma, &dma_state, first_window);
		model = std::make_unique<mtd80x_model>();
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 6, 0), nimb::mtd80x_probe, true);
	}
	int probe() {
		return probe([] {});
	}
	nimb::mtd80x_private* priv() { return static_cast<nimb::mtd80x_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
};

TEST(mtd80x_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::mtd80x_probe,
		{ { 0x1516, 0x0800, "mtd800", 0 }, { 0x1516, 0x0803, "mtd803", 0 }, { 0x1516, 0x0891, "mtd891", 0 } });
}

TEST_F(mtd80x_bench, probe_resets_the_chip_and_takes_its_station_address) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	// Interrupts masked, the reset bit, bits 3-5 cleared and 4-8 set, then
	// the second reset bit.
	EXPECT_TRUE(model->regs.trace_has({ { 0x38, 4, true, 0 }, { 0x1c, 4, true, 1 }, { 0x1c, 4, false, 0 },
		{ 0x1c, 4, true, 0x1f0 }, { 0x40, 4, true, 0x00100000 }, { 0x40, 4, false, 0 } }));
}

TEST_F(mtd80x_bench, reset_bit_that_never_clears_fails_the_probe_after_100_ms) {
	uint64_t start = 0;
	EXPECT_EQ(probe([&] {
		model->reset_sticks = true;
		// Taken inside the setup so that building the model is not part of the measured time.
		start = nimb::timer_ticks();
	}), err(nimb::POSIX_ETIMEDOUT, 1));
	EXPECT_GE(nimb::timer_ticks() - start, 100u * nimb::TICKS_PER_SEC / 1000);
	EXPECT_EQ(netdev, nullptr);
}

TEST_F(mtd80x_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	// An address unlike the chip's own shows that the open programs the one set on the network
	// device, not the one loaded at reset.
	std::memcpy(netdev->ll_addr, "\x02\x11\x22\x33\x44\x55", 6);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		// The registers hold the address low byte first: 02 11 22 33 reads as 0x33221102, and 44
		// 55 as 0x5544.
		EXPECT_EQ(model->regs.peek(0x00), 0x33221102u);
		EXPECT_EQ(model->regs.peek(0x04), 0x5544u);
		// The model adds the two running bits itself, so they are masked out before comparing with
		// what the driver wrote.
		EXPECT_EQ(model->regs.peek(0x18) & ~0x80008000u, 0x000400edu);
		// Thirty frames go round the four-entry transmit ring seven times and a half.
		for (unsigned int i = 0; i < 30; i++) {
			bytes out = frame_of(60 + (i * 53) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			ASSERT_FALSE(model->sent.empty());
			ASSERT_EQ(model->sent.back(), out);
			// Every seventh frame is 1518 bytes, which with the 4-byte CRC makes 1522, the longest
			// that has to pass; the hostile table refuses 1523.
			bytes in = frame_of(i % 7 == 0 ? 1518 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		EXPECT_EQ(netdev->tx_stats.good, 30u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		EXPECT_GT(model->delays, 0u);
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->running());
		// Both descriptor base registers must be zero after a close, so that the chip keeps no
		// address of memory that has been given back.
		EXPECT_EQ(model->regs.peek(0x2c), 0u);
		EXPECT_EQ(model->regs.peek(0x30), 0u);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

TEST_F(mtd80x_bench, full_ring_refuses_a_fifth_frame_and_error_bits_complete_with_eio) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	// Nothing completes while hold_tx is set, so four frames fill the ring and the fifth is
	// refused.
	for (uint8_t i = 0; i < 4; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 4), err(nimb::POSIX_ENOBUFS));
	model->hold_tx = false;
	// The status has an error bit and no OWN bit, so the descriptors do come back, but as
	// failures. The model still records the frames as sent.
	model->tx_status = 0x00001000;
	model->transmit();
	EXPECT_EQ(model->sent.size(), 4u);
	poll();
	// The refused frame and the four with error bits.
	EXPECT_EQ(netdev->tx_stats.bad, 5u);
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	// Equal indexes show that failed frames free their entries too; the good frame after this
	// proves the ring still works.
	EXPECT_EQ(priv()->tx.producer, priv()->tx.consumer);
	model->tx_status = 0;
	ASSERT_EQ(hw_test::send_filled(netdev, 64, 5), 0);
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 1u);
}

struct rx_case {
	const char* name;
	uint32_t status;
	int rc;
};

class mtd80x_hostile : public mtd80x_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(mtd80x_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Each lap takes two descriptors, a bad one and a good one, so ten laps use twenty. An entry
	// that the driver failed to refill would stop a later good frame.
	for (unsigned int lap = 0; lap < 10; lap++) {
		model->write_back(c.status);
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
	// Only length failures, the ones with a plain EINVAL, go into rx_bad_length: ten laps give 10,
	// while the error-bit case leaves it at 0.
	EXPECT_EQ(priv()->rx_bad_length, c.rc == err(nimb::POSIX_EINVAL) ? 10u : 0u);
}

// The length sits from bit 16 and includes the CRC. A length of 3 would go below zero if the CRC
// were taken off unchecked; 17 is one less than a 14-byte header and the CRC; 1523 is one more
// than a full frame. The error-bit case has an acceptable length of 64, so only the bit can refuse
// it.
INSTANTIATE_TEST_SUITE_P(table, mtd80x_hostile,
	::testing::Values(rx_case{ "error_bit", 64u << 16 | 0x80, err(nimb::POSIX_EIO, 2) },
		rx_case{ "zero", 0, err(nimb::POSIX_EINVAL) },
		rx_case{ "shorter_than_the_crc", 3u << 16, err(nimb::POSIX_EINVAL) },
		rx_case{ "header_and_crc_less_one", 17u << 16, err(nimb::POSIX_EINVAL) },
		rx_case{ "past_the_buffer", 1523u << 16, err(nimb::POSIX_EINVAL) },
		rx_case{ "largest_length", 0x0fffu << 16, err(nimb::POSIX_EINVAL) }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(mtd80x_bench, stop_confirmed_only_by_a_reset_still_frees) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Writing 0 to the configuration register now leaves the units running, so the close must fall
	// back to exactly one software reset before it frees anything.
	model->stop_late = true;
	unsigned int resets = model->resets;
	nimb::net_device_close(netdev);
	EXPECT_EQ(model->resets, resets + 1);
	EXPECT_EQ(dma_state.mapped, 0u);
}

TEST_F(mtd80x_bench, unconfirmed_stop_keeps_the_rings_and_buffers_until_a_stop_is_confirmed) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Noted while open: an equal count after the close means that rings and buffers are all still
	// mapped.
	uint32_t mapped = dma_state.mapped;
	model->stop_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(frame_of(100, 1)));
	// Refused because the chip may still hold the old rings. Once the flag is cleared the next
	// open can confirm the stop and start afresh.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->stop_sticks = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(100, 2));
}

// Device addresses from 4 GiB up do not fit the 32-bit base registers and descriptor words. The
// probe still succeeds; the open is what fails, and it must undo its mappings.
TEST_F(mtd80x_bench, memory_at_4_gib_fails_the_open_and_is_given_back) {
	ASSERT_EQ(probe([] {}, uint64_t{1} << 32), 0);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ENOTSUP, 2));
	EXPECT_EQ(dma_state.mapped, 0u);
}

TEST_F(mtd80x_bench, poll_without_status_refills_nothing) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// This gives back a descriptor with a zero status, which would count as a bad length if the
	// driver looked at it. Wiping the interrupt status afterwards must keep the poll away from the
	// ring, so the consumer stays at 0.
	model->write_back(0);
	model->regs.poke(0x34, 0);
	poll();
	EXPECT_EQ(priv()->rx.consumer, 0u);
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
}

} // namespace

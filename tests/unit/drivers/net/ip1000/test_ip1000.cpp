// The IP1000A driver against the simulated chip: the id table, the probe's
// reset, EEPROM address and PHY steps (with the register-9 quirk) and
// their failures, frames both ways across ring laps and a reopen,
// transmissions completed only on their status, the full ring, hostile
// receive write-backs, link events, and a close whose reset never ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/ip1000/ip1000.h"
#include "harness/hw_fixture.h"
#include "drivers/net/ip1000/ip1000_model.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::ip1000_model;

// The same bytes as the model's mac, which probe reads from the EEPROM, so frames are addressed to
// the adapter.
const uint8_t FRAME_MAC[6] = { 0x00, 0x0e, 0xa6, 0x10, 0x00, 0xa1 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_ip1000, uniq); }

class ip1000_bench : public hw_test::nic_bench<ip1000_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::ip1000_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}

	// The quirk goes to the model's constructor because it shapes the register table; the setup
	// runs afterwards, as it changes members of the finished model.
	template <typename Setup> int probe(Setup setup, bool quirk = false) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<ip1000_model>(quirk);
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 8, 0), nimb::ip1000_probe, true);
	}
	int probe() {
		return probe([] {});
	}
	nimb::ip1000_private* priv() { return static_cast<nimb::ip1000_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
};

TEST(ip1000_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::ip1000_probe, { { 0x13f0, 0x1023, "ip1000a", 0 } });
}

class ip1000_quirk : public ip1000_bench, public ::testing::WithParamInterface<bool> {};

TEST_P(ip1000_quirk, probe_takes_the_eeprom_address_and_resets_the_phy_after_the_quirk) {
	bool quirk = GetParam();
	// Address 3 makes the driver search for its PHY rather than get by with a fixed address.
	ASSERT_EQ(probe([&] { model->phy.address = 3; }, quirk), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(priv()->phy.address, 3u);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	// The list holds register numbers in the order written, so comparing the first 9 with the
	// first 0 (the PHY's control register) shows that the quirk came before the PHY reset.
	const auto& w = model->phy.writes;
	auto reg9 = std::find(w.begin(), w.end(), 9u);
	auto bmcr = std::find(w.begin(), w.end(), 0u);
	ASSERT_NE(bmcr, w.end());
	if (quirk) {
		ASSERT_NE(reg9, w.end());
		EXPECT_LT(reg9, bmcr);
		EXPECT_EQ(model->phy.regs[9], 0x0200);
	} else {
		EXPECT_EQ(reg9, w.end());
	}
	// Each EEPROM command is 0x0200 plus a word number, so 0x0210 to 0x0212 read words 0x10 to
	// 0x12, where the model keeps the address.
	EXPECT_TRUE(model->regs.trace_has({ { 0x30, 4, true, 0x00f90000 }, { 0x4a, 2, true, 0x0210 },
		{ 0x4a, 2, true, 0x0211 }, { 0x4a, 2, true, 0x0212 } }));
}

INSTANTIATE_TEST_SUITE_P(chips, ip1000_quirk, ::testing::Values(false, true),
	[](const ::testing::TestParamInfo<bool>& info) { return info.param ? "bit6" : "plain"; });

struct probe_failure {
	const char* name;
	bool reset_sticks, eeprom_sticks, no_phy;
	int rc;
	// A first reset that never ends leaves the count at 1. The later failures give 2: the initial
	// reset and another while probe backs out.
	unsigned int resets;	// the chip's resets by the probe
};

class ip1000_probe_failures : public ip1000_bench, public ::testing::WithParamInterface<probe_failure> {};

TEST_P(ip1000_probe_failures, probe_fails_with_the_step_s_error_and_resets_the_chip_again) {
	const probe_failure& c = GetParam();
	EXPECT_EQ(probe([&] {
		model->reset_sticks = c.reset_sticks;
		model->eeprom_sticks = c.eeprom_sticks;
		// MDIO addresses have five bits, 0 to 31, so no address the driver tries can match 40.
		if (c.no_phy)
			model->phy.address = 40;
	}), c.rc);
	EXPECT_EQ(netdev, nullptr);
	EXPECT_EQ(model->resets, c.resets);
}

// The last row expects the MII code's own file number, because the search for a PHY fails there
// and its error is passed on unchanged.
INSTANTIATE_TEST_SUITE_P(table, ip1000_probe_failures,
	::testing::Values(probe_failure{ "reset", true, false, false, err(nimb::POSIX_ETIMEDOUT, 1), 1 },
		probe_failure{ "eeprom", false, true, false, err(nimb::POSIX_ETIMEDOUT, 2), 2 },
		probe_failure{ "no_phy", false, false, true, nimb::make_error(nimb::POSIX_ENOENT, nimb::FILENO_mii, 0), 2 }),
	[](const ::testing::TestParamInfo<probe_failure>& info) { return info.param.name; });

TEST_F(ip1000_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	// The second round shows that a reopen starts from fresh rings. The good count is not cleared
	// between rounds, so it must reach 30 and then 60.
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		EXPECT_EQ(model->regs.peek(0x88), 0x000fu);
		EXPECT_EQ(model->regs.peek(0x6c), 0x09000020u);
		// The chip must start at the ring's first descriptor on each open, wherever the previous
		// round left it.
		EXPECT_EQ(model->tx_cur, nimb::dma_address(&priv()->shared_map, priv()->shared->tx));
		// Thirty frames go well past the four sends that fill the transmit ring. Lengths out stay
		// between 60 and 60 + 1454 = 1514; every seventh frame in is 1514, the largest size.
		for (unsigned int i = 0; i < 30; i++) {
			bytes out = frame_of(60 + (i * 53) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			// No poll is needed first: the model transmits within the register write that the send
			// makes.
			ASSERT_EQ(model->sent.back(), out);
			bytes in = frame_of(i % 7 == 0 ? 1514 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		EXPECT_EQ(netdev->tx_stats.good, 30u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->units_on);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

TEST_F(ip1000_bench, transmissions_complete_only_with_their_status_and_a_full_ring_refuses) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The chip now marks descriptors done without raising the transmit status, so poll must
	// complete nothing, even though all four frames have left.
	model->tx_silent = true;
	for (uint8_t i = 0; i < 4; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	EXPECT_EQ(model->sent.size(), 4u);
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	// The four uncompleted sends still hold their slots, so the fifth is refused.
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 4), err(nimb::POSIX_ENOBUFS));
	// Raising the status once must complete all four sends in one poll, since one bit can stand
	// for several descriptors.
	model->raise(0x0004);
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 4u);
	EXPECT_EQ(priv()->tx.producer, priv()->tx.consumer);
}

TEST_F(ip1000_bench, refill_that_fills_nothing_writes_no_receive_poll) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint32_t polls = model->rx_polls;
	// A link event gives poll something to handle without using up a receive descriptor, so there
	// is nothing to refill and the poll count must not move.
	model->raise(0x0100);
	poll();
	EXPECT_EQ(model->rx_polls, polls);
	ASSERT_TRUE(model->receive(frame_of(80, 1)));
	poll();
	// The received frame took one descriptor; refilling it is what earns the single receive poll.
	EXPECT_EQ(model->rx_polls, polls + 1);
	take_received();
}

struct rx_case {
	const char* name;
	uint16_t length;
	uint8_t errors;
	int rc;
};

class ip1000_hostile : public ip1000_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(ip1000_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Each lap uses one bad and one good descriptor, twenty in all, so a slot lost or left
	// unfilled after a bad frame would soon stop the good ones.
	for (unsigned int lap = 0; lap < 10; lap++) {
		model->write_back(c.length, c.errors);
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
	// Bad lengths have their own counter, one per lap; frames rejected for their error bits must
	// not touch it.
	EXPECT_EQ(priv()->rx_bad_length, c.rc == err(nimb::POSIX_EINVAL) ? 10u : 0u);
}

// The length rows sit on the limits: 13 is one short of the 14-byte Ethernet header, and 1515 is
// one past the 1514-byte maximum.
INSTANTIATE_TEST_SUITE_P(table, ip1000_hostile,
	::testing::Values(rx_case{ "error_bits", 64, 0x01, err(nimb::POSIX_EIO) },
		rx_case{ "creation_pattern", 64, 0x41, err(nimb::POSIX_EIO) },
		rx_case{ "zero", 0, 0, err(nimb::POSIX_EINVAL) },
		rx_case{ "shorter_than_a_header", 13, 0, err(nimb::POSIX_EINVAL) },
		rx_case{ "past_the_buffer", 1515, 0, err(nimb::POSIX_EINVAL) },
		rx_case{ "largest_length", 0xffff, 0, err(nimb::POSIX_EINVAL) }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(ip1000_bench, link_event_reads_the_link_bits) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	// Nothing is left pending, so the driver acknowledged both link events.
	EXPECT_EQ(model->regs.peek(0x5e), 0u);
}

TEST_F(ip1000_bench, close_whose_reset_never_ends_keeps_the_memory_until_one_does) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint32_t mapped = dma_state.mapped;
	// With this set the model ignores the reset and keeps its units on, as a chip that may still
	// write to memory would.
	model->reset_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(frame_of(100, 1)));
	// Open tries the reset again, and while it does not end the old memory must stay in place.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->reset_sticks = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	poll();
	auto got = take_received();
	// Just the second frame may arrive; the one written after the close must not surface in the
	// reopened device.
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(100, 2));
}

} // namespace

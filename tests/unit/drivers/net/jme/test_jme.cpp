// The jme driver against the simulated controller: the id table, nothing
// moving until a link event, frames both ways across ring laps and a
// reopen, a link that stays up, the link going, the full transmit ring,
// hostile receive write-backs (descriptor counts, errors, lengths), the
// chip-specific link work-arounds and a close whose units never stop.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/jme/jme.h"
#include "harness/hw_fixture.h"
#include "drivers/net/jme/jme_model.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::jme_model;

const uint8_t FRAME_MAC[6] = { 0x00, 0x1b, 0x8c, 0x02, 0x50, 0x01 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

// The file number and uniq are part of the expected code, so a check fails when the right errno
// comes from a different place in the driver.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_jme, uniq); }

class jme_bench : public hw_test::nic_bench<jme_model> {
protected:
	// Clearing stop_sticks first lets the removal see its units stop, even after a test that ended
	// early with the flag set. The model goes after the adapter, since the driver still uses the
	// registers while it is removed. A test that never probed has no model, hence the check.
	void TearDown() override {
		if (model)
			model->stop_sticks = false;
		remove_adapter(nimb::jme_remove);
		release_model("the controller");
		hw_fixture::TearDown();
	}

	int probe(uint16_t id = 0x0250, uint8_t revision = 0x11) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<jme_model>(id, revision);
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 12, 0), nimb::jme_probe, true);
	}
	// Setting the link only raises the event in the model; the driver acts on it in the poll that
	// follows.
	void link(uint32_t status) {
		model->set_link(status);
		poll();
	}
	nimb::jme_private* priv() { return static_cast<nimb::jme_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
};

TEST(jme_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::jme_probe, { { 0x197b, 0x0250, "jme", 0 }, { 0x197b, 0x0260, "jmfe", 0 } });
}

TEST_F(jme_bench, nothing_moves_until_a_link_event_and_a_steady_link_is_left_alone) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Opening alone leaves the receive unit off, so the frame finds no taker.
	EXPECT_FALSE(model->receive(frame_of(100, 1)));
	ASSERT_EQ(hw_test::send_filled(netdev, 64, 1), 0);
	// The send was accepted, so the frame sits in the ring while the transmit unit is still off.
	EXPECT_TRUE(model->sent.empty());
	link(hw_test::JME_LINK_1000_FULL);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(model->reg32(0x054), 0x500030u | 0x40);
	EXPECT_EQ(model->reg32(0x014), 0x60000323u);
	// The frame queued before the link came is given back.
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_EQ(netdev->tx_stats.errors[0].rc, err(nimb::POSIX_ENETDOWN));
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	poll();
	EXPECT_EQ(take_received().size(), 1u);
	// The second event carries the status the driver already has. An unchanged reset count shows
	// that it did not set the MAC up again, which would have interrupted traffic.
	unsigned int resets = model->mac_resets;
	link(hw_test::JME_LINK_1000_FULL);
	EXPECT_EQ(model->mac_resets, resets);
	EXPECT_TRUE(model->rx_on && model->tx_on);
}

TEST_F(jme_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		link(hw_test::JME_LINK_1000_FULL);
		// Forty frames take a 16-entry ring round two and a half times, so both indexes wrap in
		// each round.
		for (unsigned int i = 0; i < 40; i++) {
			// Lengths run from 60 at i = 0 to 1491 at i = 27, then wrap to 89 at i = 28.
			bytes out = frame_of(60 + (i * 53) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			// No poll is needed before this check: the model sends during the control register
			// write. The poll after it is what completes the buffer and counts it as good.
			ASSERT_EQ(model->sent.back(), out);
			poll();
			bytes in = frame_of(i % 7 == 0 ? 1518 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		// The statistics survive the close, so the second round expects 80.
		EXPECT_EQ(netdev->tx_stats.good, 40u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->rx_on || model->tx_on);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

TEST_F(jme_bench, link_going_stops_the_units_and_resets_the_mac) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	link(hw_test::JME_LINK_1000_FULL);
	unsigned int resets = model->mac_resets;
	link(0);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_FALSE(model->rx_on || model->tx_on);
	// Exactly one reset is allowed for one loss of link.
	EXPECT_EQ(model->mac_resets, resets + 1);
	EXPECT_EQ(priv()->link_status, 0u);
	EXPECT_FALSE(model->receive(frame_of(100, 1)));
}

TEST_F(jme_bench, seventeenth_frame_overflows) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	link(hw_test::JME_LINK_1000_FULL);
	model->hold_tx = true;
	// With hold_tx the descriptors stay owned by the chip, so nothing completes. All 16 entries
	// can be in use at once; no slot is kept free to tell full from empty.
	for (uint8_t i = 0; i < 16; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 16), err(nimb::POSIX_EOVERFLOW));
	model->hold_tx = false;
	// Clearing the flag does not wake the unit, which otherwise runs only on a control register
	// write, so the test runs it by hand.
	model->transmit();
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 16u);
}

struct rx_case {
	const char* name;
	uint32_t word1;
	unsigned int advance;	   // of the receive index
	int rc;
	// Whether the driver's own rx_bad_count must rise, which is expected just for the impossible
	// descriptor counts, 0 and 127.
	bool bad_count;
};

class jme_hostile : public jme_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(jme_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	link(hw_test::JME_LINK_1000_FULL);
	// Each lap uses up at least one descriptor, so 20 laps pass the end of the 16-entry ring in
	// each case, and a descriptor that was not refilled would show up as a lost good frame.
	for (unsigned int lap = 0; lap < 20; lap++) {
		unsigned int index = priv()->rx_index;
		model->write_back(c.word1);
		poll();
		EXPECT_TRUE(take_received().empty());
		EXPECT_EQ(netdev->rx_stats.bad, lap + 1);
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, c.rc);
		// The driver skips as many entries as the case allows: from index 15, two descriptors lead
		// to 1. With an advance of 0 it stays put, and the good frame below then needs that same
		// descriptor given back to the chip.
		EXPECT_EQ(priv()->rx_index, (index + c.advance) % 16);
		// The model goes on where the driver does.
		model->rx_index = priv()->rx_index;
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
	EXPECT_EQ(priv()->rx_bad_count > 0, c.bad_count);
}

// Word 1 carries the descriptor count from bit 24 and the length in its low 16 bits: VALID | 2u <<
// 24 | 1000 is 0x820003e8.
constexpr uint32_t VALID = 0x80000000, ONE = 1u << 24;

// Uniq 1 marks a refused count or error flag, uniq 2 a refused length. A length of 13 is one byte
// short of an Ethernet header. The two-descriptor case has a plausible length, so the count alone
// must get it dropped.
INSTANTIATE_TEST_SUITE_P(table, jme_hostile,
	::testing::Values(rx_case{ "two_descriptors", VALID | 2u << 24 | 1000, 2, err(nimb::POSIX_EINVAL, 1), false },
		rx_case{ "error_flags", VALID | ONE | 0x10000 | 100, 1, err(nimb::POSIX_EINVAL, 1), false },
		rx_case{ "no_descriptors", VALID | 100, 1, err(nimb::POSIX_EINVAL, 1), true },
		rx_case{ "more_descriptors_than_the_ring", VALID | 127u << 24 | 100, 0, err(nimb::POSIX_EINVAL, 1), true },
		rx_case{ "zero_length", VALID | ONE, 1, err(nimb::POSIX_EINVAL, 2), false },
		rx_case{ "shorter_than_a_header", VALID | ONE | 13, 1, err(nimb::POSIX_EINVAL, 2), false },
		rx_case{ "past_the_buffer", VALID | ONE | 1527, 1, err(nimb::POSIX_EINVAL, 2), false },
		rx_case{ "largest_length", VALID | ONE | 0xffff, 1, err(nimb::POSIX_EINVAL, 2), false }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

struct chip_case {
	const char* name;
	uint16_t id;
	uint8_t revision;
	uint32_t status;
	uint32_t workaround;	// register 0x80c
	int phy27;		// last value written there after the link came, -1 none
};

class jme_chips : public jme_bench, public ::testing::WithParamInterface<chip_case> {};

TEST_P(jme_chips, link_work_arounds_by_chip_and_speed) {
	const chip_case& c = GetParam();
	ASSERT_EQ(probe(c.id, c.revision), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bool reg9 = false;
	// The log starts with the model, so this covers the writes of both the probe and the open.
	// Register 9 is the gigabit control register, which only the 0x0250 part should be given.
	for (auto& [reg, value] : model->phy_writes)
		reg9 = reg9 || reg == 9;
	EXPECT_EQ(reg9, c.id == 0x0250);
	// Writes logged up to here belong to the open; remembering the count keeps them out of the
	// register 27 check.
	size_t before = model->phy_writes.size();
	link(c.status);
	EXPECT_EQ(model->reg32(0x80c), c.workaround);
	// A 16-bit register value can't be -1, so it stands for no write at all, as distinct from a
	// write of 0.
	int phy27 = -1;
	for (size_t i = before; i < model->phy_writes.size(); i++) {
		if (model->phy_writes[i].first == 27)
			phy27 = model->phy_writes[i].second;
	}
	EXPECT_EQ(phy27, c.phy27);
}

// The same 0x0250 part at revision 0x12 expects no work-around, so the driver has to look at the
// revision as well as the device id.
INSTANTIATE_TEST_SUITE_P(table, jme_chips,
	::testing::Values(chip_case{ "jme_11_100_half", 0x0250, 0x11, hw_test::JME_LINK_100_HALF, 0x60, 0 },
		chip_case{ "jme_11_1000_full", 0x0250, 0x11, hw_test::JME_LINK_1000_FULL, 0, 4 },
		chip_case{ "jme_12_100_half", 0x0250, 0x12, hw_test::JME_LINK_100_HALF, 0, -1 },
		chip_case{ "jmfe_100_half", 0x0260, 0x11, hw_test::JME_LINK_100_HALF, 0, -1 }),
	[](const ::testing::TestParamInfo<chip_case>& info) { return info.param.name; });

TEST_F(jme_bench, reload_that_never_finishes_fails_the_probe) {
	// The steps of probe() are repeated here because the flag must be set after the model is built
	// and before the driver probes it.
	hw_test::low_dma_device_init(&dma, &dma_state);
	model = std::make_unique<jme_model>();
	model->reload_sticks = true;
	EXPECT_EQ(probe_pci(nimb::PCI_BUSDEVFN(0, 0, 12, 0), nimb::jme_probe, true), err(nimb::POSIX_EIO, 2));
	EXPECT_EQ(netdev, nullptr);
}

TEST_F(jme_bench, close_whose_units_never_stop_keeps_the_memory_until_they_do) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	link(hw_test::JME_LINK_1000_FULL);
	// Taken while the device is open, so the check after the close proves that not a single
	// mapping was given back: units that still run could write to it.
	uint32_t mapped = dma_state.mapped;
	model->stop_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// A reopen has to be refused while the old memory may still be in use; once a stop is
	// confirmed, the next open succeeds.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->stop_sticks = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	link(hw_test::JME_LINK_100_HALF);
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(100, 2));
}

} // namespace

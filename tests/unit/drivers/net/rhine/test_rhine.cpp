// The Rhine driver against the simulated chip: the id table, the probe's
// reset and EEPROM reload through the ports and the revision's
// configuration bit, its failures, the polling set-up at open, frames both
// ways across ring laps and a reopen, the full transmit ring, hostile
// receive write-backs, the interrupt events, and a close whose reset
// never completes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/rhine/rhine.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "drivers/net/rhine/rhine_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::rhine_model;

// Equal to the model's default `mac`, so these frames are addressed to the station.
const uint8_t FRAME_MAC[6] = { 0x00, 0x40, 0x63, 0x61, 0x06, 0x05 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

// `uniq` tells apart failures that share a POSIX code: a reset timeout carries 3 and a reload
// timeout 5.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_rhine, uniq); }

using hw_test::error_count;

// Bench for one adapter on one model. `probe` builds both, and a test then acts as the network
// stack through `netdev` and as the hardware through `model`.
class rhine_bench : public hw_test::nic_bench<rhine_model> {
protected:
	// The adapter is removed while its chip still exists to answer register accesses, then the
	// model goes, and the base fixture comes last.
	void TearDown() override {
		remove_adapter(nimb::rhine_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}

	// `setup` runs after the model is built and before the driver sees it, so it can use `model`
	// to arrange faults that hit the probe itself. `first_window` chooses where device addresses
	// begin.
	template <typename Setup> int probe(Setup setup, uint8_t revision = 0x86, uint64_t first_window = 0x10000000) {
		hw_test::low_dma_device_init(&dma, &dma_state, first_window);
		model = std::make_unique<rhine_model>(0x3106, revision);
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 9, 0), nimb::rhine_probe, true);
	}
	int probe() {
		return probe([] {});
	}
	nimb::rhine_private* priv() { return static_cast<nimb::rhine_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	// Buffers the chip holds and the driver has not yet taken back; 4 means the ring is full.
	uint32_t rx_filled() { return priv()->rx.producer - priv()->rx.consumer; }
};

TEST(rhine_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::rhine_probe, {
		{ 0x1106, 0x3065, "dlink-530tx", 0 },
		{ 0x1106, 0x3106, "vt6105", 0 },
		{ 0x1106, 0x3043, "dlink-530tx-old", 0 },
		{ 0x1106, 0x3053, "vt6105m", 0 },
		{ 0x1106, 0x6100, "via-rhine-old", 0 },
	});
}

// The values 0x78 and 0x7b must hold after the probe for one chip revision.
struct revision_case {
	uint8_t revision;
	uint8_t config_a, config_d;
};

class rhine_revisions : public rhine_bench, public ::testing::WithParamInterface<revision_case> {};

TEST_P(rhine_revisions, probe_resets_and_reloads_through_the_ports_before_reading_the_address) {
	const revision_case& c = GetParam();
	// The model's address registers are loaded from `mac` by the reload alone, so a driver that
	// read them earlier would fail the comparison below.
	ASSERT_EQ(probe([] {}, c.revision), 0);
	// The address registers hold the EEPROM's address only after the reload.
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(model->reloads, 1u);
	// An entry is offset, width, write or read, and value. The default `reload_reads` of 2 makes
	// the bit read set twice before it clears, so a driver that polled just once would not see the
	// final 0.
	EXPECT_TRUE(model->ports.trace_has({ { 0x09, 1, true, 0x80 }, { 0x09, 1, false, 0 }, { 0x74, 1, true, 0x20 },
		{ 0x74, 1, false, 0x20 }, { 0x74, 1, false, 0 } }));
	EXPECT_EQ(model->ports.peek(0x78), c.config_a);
	EXPECT_EQ(model->ports.peek(0x7b), c.config_d);
	// The PHY reset through the MII registers, then the link from the
	// MII status register.
	EXPECT_TRUE(model->regs.trace_has({ { 0x71, 1, true, 0 }, { 0x72, 2, true, 0x9000 }, { 0x70, 1, true, 0x20 },
		{ 0x6d, 1, false, 0 } }));
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

// 0x1f and 0x20 stand on either side of the boundary: below it bit 0x20 is expected in 0x78, from
// it on bit 0x80 in 0x7b.
INSTANTIATE_TEST_SUITE_P(table, rhine_revisions,
	::testing::Values(revision_case{ 0x00, 0x20, 0 }, revision_case{ 0x1f, 0x20, 0 },
		revision_case{ 0x20, 0, 0x80 }, revision_case{ 0x86, 0, 0x80 }),
	[](const ::testing::TestParamInfo<revision_case>& info) {
		// The revision is printed in decimal, so 0x86 runs as revision_134.
		return "revision_" + std::to_string(info.param.revision);
	});

// One way for the probe to fail: the switches to set on the model, the error expected and how many
// resets the chip must have seen.
struct probe_failure {
	const char* name;
	bool reset_sticks, reload_sticks, mii_sticks, phy_reset_sticks;
	int rc;
	uint32_t resets;
};

class rhine_probe_failures : public rhine_bench, public ::testing::WithParamInterface<probe_failure> {};

TEST_P(rhine_probe_failures, probe_fails_with_the_step_s_error_and_gives_everything_back) {
	const probe_failure& c = GetParam();
	EXPECT_EQ(probe([&] {
		model->reset_sticks = c.reset_sticks;
		if (c.reload_sticks)
			model->reload_reads = ~0u;
		model->mii_sticks = c.mii_sticks;
		model->phy_reset_sticks = c.phy_reset_sticks;
	}), c.rc);
	// A failed probe must leave no device, no private pointer and no mapping behind.
	EXPECT_EQ(netdev, nullptr);
	EXPECT_EQ(pci.priv, nullptr);
	// Failures after the first reset reset the chip again.
	EXPECT_EQ(model->resets, c.resets);
	EXPECT_EQ(dma_state.mapped, 0u);
}

// A stuck reset is counted once, as the model counts it even though it never completes. The later
// steps fail after a good reset, and the clean-up adds the second. The last error carries the MII
// code's file number because that wait is not in the driver.
INSTANTIATE_TEST_SUITE_P(table, rhine_probe_failures,
	::testing::Values(probe_failure{ "reset", true, false, false, false, err(nimb::POSIX_ETIMEDOUT, 3), 1 },
		probe_failure{ "reload", false, true, false, false, err(nimb::POSIX_ETIMEDOUT, 5), 2 },
		probe_failure{ "mii_busy", false, false, true, false, err(nimb::POSIX_ETIMEDOUT, 2), 2 },
		probe_failure{ "phy_reset", false, false, false, true,
			nimb::make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_mii, 0), 2 }),
	[](const ::testing::TestParamInfo<probe_failure>& info) { return info.param.name; });

TEST_F(rhine_bench, open_sets_up_polling_then_starts_and_close_stops_and_resets) {
	ASSERT_EQ(probe(), 0);
	// Drops the probe's accesses, so that they cannot satisfy the sequences expected of the open.
	model->regs.trace.clear();
	model->ports.trace.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint64_t tx = nimb::dma_address(&priv()->tx.map, priv()->tx.desc);
	uint64_t rx = nimb::dma_address(&priv()->rx.map, priv()->rx.desc);
	// The ring addresses must be in place before 0x1a, which holds start bit 0x02, reaches command
	// 0. In between, register 1 is selected for polling: 0x21 is that selection with the busy bit
	// 0x20, and 0x01 the same once it has cleared. The link is read last.
	EXPECT_TRUE(model->regs.trace_has({ { 0x1c, 4, true, tx }, { 0x18, 4, true, rx }, { 0x06, 1, true, 0x1a },
		{ 0x71, 1, true, 1 }, { 0x70, 1, true, 0x80 }, { 0x71, 1, false, 0x21 }, { 0x71, 1, false, 0x01 },
		{ 0x71, 1, true, 0x41 }, { 0x08, 1, true, 0x1a }, { 0x09, 1, true, 0x04 }, { 0x6d, 1, false, 0 } }));
	EXPECT_TRUE(model->running());
	EXPECT_EQ(rx_filled(), 4u);
	// Each ring is a circle.
	EXPECT_EQ(priv()->tx.desc[7].next, tx);
	EXPECT_EQ(priv()->rx.desc[3].next, rx);
	model->regs.trace.clear();
	nimb::net_device_close(netdev);
	// Interrupts are masked before the stop. The memory and port registers keep separate traces,
	// so these two checks do not fix where the reset falls among the writes.
	EXPECT_TRUE(model->regs.trace_has({ { 0x0e, 1, true, 0 }, { 0x0f, 1, true, 0 }, { 0x08, 1, true, 0x04 },
		{ 0x18, 4, true, 0 }, { 0x1c, 4, true, 0 } }));
	EXPECT_TRUE(model->ports.trace_has({ { 0x09, 1, true, 0x80 }, { 0x09, 1, false, 0 } }));
	EXPECT_FALSE(model->running());
	EXPECT_EQ(dma_state.mapped, 0u);
}

TEST_F(rhine_bench, polling_set_up_that_never_completes_fails_the_open_and_gives_the_rings_back) {
	ASSERT_EQ(probe(), 0);
	// Set after the probe, so the open alone runs into it.
	model->autopoll_reads = ~0u;
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ETIMEDOUT, 4));
	EXPECT_EQ(dma_state.mapped, 0u);
	EXPECT_EQ(priv()->tx.desc, nullptr);
	// The next open writes the polling bit again, which reloads the model's count with 3 and lets
	// the wait end.
	model->autopoll_reads = 3;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
}

// Thirty frames each way take the 8 transmit descriptors through more than three laps and the 4
// receive descriptors through more than seven. The second round shows that a reopen starts from
// usable rings.
TEST_F(rhine_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		for (unsigned int i = 0; i < 30; i++) {
			// Each fifth frame is 42 bytes, below the 60-byte minimum, to exercise padding. The
			// others lie between 60 and 1514 bytes.
			bytes out = frame_of(i % 5 == 0 ? 42 : 60 + (i * 53) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			bytes padded = out;
			padded.resize(std::max<size_t>(out.size(), 60), 0);
			ASSERT_EQ(model->sent.back(), padded);
			// `producer` has already moved past the frame just sent, hence the minus one.
			uint32_t slot = (priv()->tx.producer - 1) % nimb::RHINE_TX_RING;
			// The control word is fixed flags with the padded length in the low bits: a 42-byte
			// frame gives 0x00e0803c.
			EXPECT_EQ(priv()->tx.desc[slot].control, 0x00e08000u | padded.size());
			// 1518 bytes plus the CRC make 1522, still within the 1536-byte buffer.
			bytes in = frame_of(i % 7 == 0 ? 1518 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		// The counters carry over a close: 30 after the first round, 60 after the second.
		EXPECT_EQ(netdev->tx_stats.good, 30u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

TEST_F(rhine_bench, full_ring_refuses_the_ninth_frame_and_errors_complete_in_order) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Without this the model would finish each frame as it is sent and the ring could not fill.
	model->hold_tx = true;
	for (uint8_t i = 0; i < 8; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 8), err(nimb::POSIX_ENOBUFS));
	model->hold_tx = false;
	model->tx_error = true;
	// No register write follows the release of the hold, so the test has to run the transmit unit
	// itself.
	model->transmit();
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	// Eight frames with the error bit, plus the refused one.
	EXPECT_EQ(netdev->tx_stats.bad, 9u);
	EXPECT_EQ(error_count(netdev->tx_stats, err(nimb::POSIX_EIO, 2)), 8u);
	EXPECT_EQ(error_count(netdev->tx_stats, err(nimb::POSIX_ENOBUFS)), 1u);
	model->tx_error = false;
	ASSERT_EQ(hw_test::send_filled(netdev, 64, 9), 0);
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 1u);
	// Two ring mappings and four posted receive buffers remain; a finished frame still mapped,
	// sent well or not, would raise the count.
	EXPECT_EQ(dma_state.mapped, 2u + 4u);
}

// One raw status for the chip to write and the error the driver must record for it.
struct rx_case {
	const char* name;
	uint32_t status;
	int rc;
};

class rhine_hostile : public rhine_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(rhine_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// A lap uses two descriptors, one bad and one good, so ten laps go round the ring of four five
	// times. A buffer lost on a bad frame would soon starve it.
	for (unsigned int lap = 0; lap < 10; lap++) {
		model->write_back(c.status);
		poll();
		EXPECT_TRUE(take_received().empty());
		EXPECT_EQ(netdev->rx_stats.bad, lap + 1);
		// The same error is repeated, so it stays in the first entry of the table while `bad`
		// grows.
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, c.rc);
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
	// The length counter must move for bad lengths and stay at 0 for a frame the chip itself
	// marked as failed.
	EXPECT_EQ(priv()->rx_bad_length, c.rc == err(nimb::POSIX_EINVAL) ? 10u : 0u);
}

// A good status with the given length, which counts the CRC: `rx_ok(64)` is 0x00408000.
constexpr uint32_t rx_ok(uint32_t length) { return 0x8000 | length << 16; }

// 64 << 16 has a fair length but no 0x8000 bit, so it is an I/O error. The rest have that bit and
// fail on length: 17 is one short of the 14-byte header plus CRC, and 1537 is one past the buffer.
INSTANTIATE_TEST_SUITE_P(table, rhine_hostile,
	::testing::Values(rx_case{ "not_ok", 64u << 16, err(nimb::POSIX_EIO) },
		rx_case{ "zero", rx_ok(0), err(nimb::POSIX_EINVAL) },
		rx_case{ "shorter_than_the_crc", rx_ok(3), err(nimb::POSIX_EINVAL) },
		rx_case{ "header_and_crc_less_one", rx_ok(17), err(nimb::POSIX_EINVAL) },
		rx_case{ "past_the_buffer", rx_ok(1537), err(nimb::POSIX_EINVAL) },
		rx_case{ "largest_length", rx_ok(0x7ff), err(nimb::POSIX_EINVAL) },
		rx_case{ "all_ones", 0x7fffffff, err(nimb::POSIX_EINVAL) }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(rhine_bench, poll_refills_the_ring_even_with_both_statuses_zero) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 1)));
	// Makes one mapping fail, so the poll delivers the frame but cannot replace its buffer,
	// leaving 3 of 4.
	dma_state.fail_map = 1;
	poll();
	EXPECT_EQ(take_received().size(), 1u);
	EXPECT_EQ(rx_filled(), 3u);
	// With no event pending, the refill below can come only from the poll itself, not from a
	// status bit.
	ASSERT_EQ(model->regs.peek(0x0c) | model->regs.peek(0x0d), 0u);
	poll();
	EXPECT_EQ(rx_filled(), 4u);
}

TEST_F(rhine_bench, no_buffer_indication_drains_the_ring_then_counts_one_enobufs) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes in = frame_of(200, 3);
	ASSERT_TRUE(model->receive(in));
	// Only the missed-frame status: the frame already there is taken first.
	model->regs.poke(0x0c, 0);
	// Raises status 1 alone; the received bit that `receive` set was cleared just above.
	model->miss();
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
	EXPECT_EQ(netdev->rx_stats.errors[0].rc, err(nimb::POSIX_ENOBUFS));
}

TEST_F(rhine_bench, link_change_reads_the_mii_status) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(netdev->link_rc, nimb::NETDEV_LINK_DOWN);
	// Set before `set_link`, whose event makes the driver read the status again. The cable is out
	// as well here, and the error must win over plain link down.
	model->mii_error = true;
	model->set_link(false);
	poll();
	EXPECT_EQ(netdev->link_rc, err(nimb::POSIX_EIO));
	model->mii_error = false;
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	// Link events share the status registers with transmit errors and must not be counted as such.
	EXPECT_EQ(netdev->tx_stats.bad, 0u);
}

TEST_F(rhine_bench, error_statuses_count_one_transmit_error_per_poll) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The columns are read in pairs, one per poll. The first also gets 0x80 in status 1, so two
	// error bits across both registers must still count once.
	const uint8_t status0[] = { 0x10, 0x80, 0, 0 }, status1[] = { 0, 0, 0x02, 0xa0 };
	for (unsigned int i = 0; i < 4; i++) {
		model->raise0(status0[i]);
		model->raise1(status1[i] | (i == 0 ? 0x80 : 0));
		poll();
		EXPECT_EQ(netdev->tx_stats.bad, i + 1);
	}
	// Nothing new is raised, so a fifth count here would mean the earlier statuses were not
	// acknowledged.
	poll();
	EXPECT_EQ(netdev->tx_stats.bad, 4u);
	EXPECT_EQ(netdev->tx_stats.errors[0].rc, err(nimb::POSIX_EIO, 1));
	nimb::net_device_irq_enable(netdev, 1);
	EXPECT_EQ(model->regs.peek(0x0e), 0xffu);
	EXPECT_EQ(model->regs.peek(0x0f), 0xffu);
	nimb::net_device_irq_enable(netdev, 0);
	EXPECT_EQ(model->regs.peek(0x0e) | model->regs.peek(0x0f), 0u);
}

TEST_F(rhine_bench, close_whose_reset_never_completes_keeps_the_memory_until_one_does) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The count while open, rings and buffers included; the failed close must leave all of it
	// mapped.
	uint32_t mapped = dma_state.mapped;
	model->reset_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(frame_of(100, 1)));
	// While the chip may still use the old memory, a new open has to refuse instead of handing out
	// fresh rings.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->reset_sticks = false;
	// The reset can now complete, so the memory held back is no longer in the chip's hands and the
	// open succeeds.
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(100, 2));
}

TEST_F(rhine_bench, memory_at_4_gib_fails_the_open_and_is_given_back) {
	// Device addresses start at 4 GiB, one past what the 32-bit ring registers can hold. The probe
	// still succeeds; the open is the first to fail.
	ASSERT_EQ(probe([] {}, 0x86, uint64_t{1} << 32), 0);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ENOTSUP, 1));
	EXPECT_EQ(dma_state.mapped, 0u);
}

} // namespace

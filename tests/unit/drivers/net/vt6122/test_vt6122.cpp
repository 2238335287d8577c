// The VT6122 driver against the simulated chip: the id table, the probe's
// reset, EEPROM reload and PHY set-up and their failures, the open's
// register sequence, the chip's MII polling off around every PHY access
// and on after every link check, frames both ways across ring laps and a
// reopen, receive descriptors handed over only in whole groups of four,
// the full transmit ring, a transmit error ending the completion pass,
// hostile receive write-backs, and a close whose reset never completes.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/vt6122/vt6122.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "drivers/net/vt6122/vt6122_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::vt6122_model;

const uint8_t FRAME_MAC[6] = { 0x00, 0x40, 0x63, 0x61, 0x22, 0x01 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

// uniq tells apart errors that share a POSIX code: with EINVAL, 1 is the stuck reset, 2 and 3 are
// refused receives and 4 is a transmit error.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_vt6122, uniq); }

using hw_test::error_count;

// A test calls probe() first, then opens the device if it needs the rings. Frames move only when
// the test sends, makes the model receive, or polls.
class vt6122_bench : public hw_test::nic_bench<vt6122_model> {
protected:
	// The adapter goes before the chip model it is bound to, and the base class comes last. The
	// polling count is checked at the end of each test that built a model, so a test that
	// tolerates such accesses has to zero it itself.
	void TearDown() override {
		if (model)
			EXPECT_EQ(model->mii_while_polling, 0u) << "PHY reached while the chip polls it";
		remove_adapter(nimb::vt6122_remove);
		release_model("the chip");
		hw_fixture::TearDown();
	}

	// setup runs after the model exists and before the driver's probe, so a fault it sets is in
	// place for the first register access. first_window is where DMA addresses begin.
	template <typename Setup> int probe(Setup setup, uint64_t first_window = 0x10000000) {
		hw_test::low_dma_device_init(&dma, &dma_state, first_window);
		model = std::make_unique<vt6122_model>();
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 10, 0), nimb::vt6122_probe, true);
	}
	int probe() {
		return probe([] {});
	}
	nimb::vt6122_private* priv() { return static_cast<nimb::vt6122_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	// Both registers must agree: 0x70 holding exactly 0x80 means polling is asked for with no read
	// or write command pending, and bit 0x80 clear in 0x6d means the chip has left its idle state.
	bool polling_on() { return model->regs.peek(0x70) == 0x80 && !(model->regs.peek(0x6d) & 0x80); }
	bool rx_owned(unsigned int slot) { return priv()->rx[slot].status & nimb::VT6122_OWN; }
};

TEST(vt6122_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::vt6122_probe, { { 0x1106, 0x3119, "vt6122", 0 } });
}

TEST_F(vt6122_bench, probe_resets_reloads_and_sets_up_the_phy_with_polling_left_on) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(model->regs.peek(0x83) & 0x03, 0u);
	EXPECT_EQ(model->regs.peek(0x78) & 0x01, 0u);
	// Each entry is offset, width in bytes, true for a write, and the value. The station address
	// at 0x00 may be read only after 0x93 reads 0, since the reload is what fills it.
	EXPECT_TRUE(model->regs.trace_has({ { 0x83, 1, true, 0 }, { 0x78, 1, true, 0 }, { 0x09, 1, true, 0x80 },
		{ 0x09, 1, false, 0 }, { 0x93, 1, true, 0x20 }, { 0x93, 1, false, 0 }, { 0x00, 1, false, 0x00 },
		// The PHY reset with polling off around it.
		{ 0x70, 1, true, 0 }, { 0x6d, 1, false, 0x80 }, { 0x71, 1, true, 0 }, { 0x72, 2, true, 0x9000 },
		{ 0x70, 1, true, 0x20 }, { 0x70, 1, true, 0x80 }, { 0x6d, 1, false, 0 } }));
	// Bits 0x0300 of MII register 9 advertise gigabit at both duplexes. The model starts register
	// 0 at 0x1000, so bit 0x0040, the high speed-select bit, can only come from the probe.
	EXPECT_EQ(model->phy[9] & 0x0300, 0x0300);
	EXPECT_EQ(model->phy[0] & 0x0040, 0x0040);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_TRUE(polling_on());
}

// The flags go into the model's fields of similar name. resets is the total the model must have
// counted: 1 when the reset or the reload fails, 2 when a later MII step does.
struct probe_failure {
	const char* name;
	bool reset_sticks, reload_sticks, mii_sticks, phy_reset_sticks, switch_sticks;
	int rc;
	uint32_t resets;
};

class vt6122_probe_failures : public vt6122_bench, public ::testing::WithParamInterface<probe_failure> {};

TEST_P(vt6122_probe_failures, probe_fails_with_the_step_s_error_and_gives_everything_back) {
	const probe_failure& c = GetParam();
	EXPECT_EQ(probe([&] {
		model->reset_sticks = c.reset_sticks;
		model->reload_sticks = c.reload_sticks;
		model->mii_sticks = c.mii_sticks;
		model->phy_reset_sticks = c.phy_reset_sticks;
		model->autopoll_switch_sticks = c.switch_sticks;
	}), c.rc);
	EXPECT_EQ(netdev, nullptr);
	EXPECT_EQ(pci.priv, nullptr);
	EXPECT_EQ(model->resets, c.resets);
	EXPECT_EQ(dma_state.mapped, 0u);
	// TearDown demands zero here; these broken-chip runs are not held to the polling rule.
	model->mii_while_polling = 0;
}

// The last row builds its code directly because the PHY reset timeout is raised under the MII file
// number, which err() cannot produce.
INSTANTIATE_TEST_SUITE_P(table, vt6122_probe_failures,
	::testing::Values(probe_failure{ "reset", true, false, false, false, false, err(nimb::POSIX_EINVAL, 1), 1 },
		probe_failure{ "reload", false, true, false, false, false, err(nimb::POSIX_ETIMEDOUT, 5), 1 },
		probe_failure{ "mii_busy", false, false, true, false, false, err(nimb::POSIX_ETIMEDOUT, 4), 2 },
		probe_failure{ "phy_reset", false, false, false, true, false,
			nimb::make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_mii, 0), 2 }),
	[](const ::testing::TestParamInfo<probe_failure>& info) { return info.param.name; });

TEST_F(vt6122_bench, open_programs_the_rings_and_starts_and_close_stops_and_resets) {
	ASSERT_EQ(probe(), 0);
	model->regs.trace.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint64_t rx = nimb::dma_address(&priv()->rx_map, priv()->rx);
	uint64_t tx = nimb::dma_address(&priv()->tx_map, priv()->tx);
	// The model uses whatever base it is given, so a lost alignment would show only here.
	EXPECT_EQ(rx % 64, 0u);
	EXPECT_EQ(tx % 64, 0u);
	// The count registers take the ring size less one, hence 7 for 8 descriptors. The 8 written to
	// 0x5e must follow the base at 0x38, because the model drops its receive credit when the base
	// is written. 0x0c clears control bits and 0x08 sets them, leaving 0x0d.
	EXPECT_TRUE(model->regs.trace_has({ { 0x38, 4, true, rx }, { 0x50, 2, true, 7 }, { 0x40, 4, true, tx },
		{ 0x52, 2, true, 7 }, { 0x5e, 2, true, 8 }, { 0x30, 2, true, 1 }, { 0x32, 2, true, 5 },
		{ 0x28, 1, true, 0xff }, { 0x29, 1, true, 0xff }, { 0x0c, 1, true, 0x02 }, { 0x0c, 1, true, 0x08 },
		{ 0x08, 1, true, 0x0d }, { 0x06, 1, true, 0xff }, { 0x6e, 1, false, 0x40 }, { 0x70, 1, true, 0x80 } }));
	EXPECT_TRUE(model->running());
	for (unsigned int slot = 0; slot < 8; slot++) {
		EXPECT_TRUE(rx_owned(slot)) << slot;
		// The upper half is 0x8000 | 0x05ff, and 0x05ff is 1535, one less than the 1536-byte
		// buffer.
		EXPECT_EQ(priv()->rx[slot].size, 0x85ff0000u);
	}
	model->regs.trace.clear();
	nimb::net_device_close(netdev);
	// Receive and transmit are disabled first, then the chip is stopped and reset. The ring
	// registers are zeroed only once the reset reads as complete; the model's reset leaves them
	// alone, so these writes are what make it forget the memory.
	EXPECT_TRUE(model->regs.trace_has({ { 0x0c, 1, true, 0x0c }, { 0x08, 1, true, 0x02 }, { 0x09, 1, true, 0x80 },
		{ 0x09, 1, false, 0 }, { 0x38, 4, true, 0 }, { 0x50, 2, true, 0 }, { 0x40, 4, true, 0 },
		{ 0x52, 2, true, 0 } }));
	EXPECT_FALSE(model->running());
	EXPECT_EQ(dma_state.mapped, 0u);
}

// Thirty frames are three laps of eight and six more, so the first close leaves the ring partway
// round and the second open has to start again from slot 0.
TEST_F(vt6122_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		for (unsigned int i = 0; i < 30; i++) {
			// Every fifth frame is 42 bytes, which the driver must pad to 60 with zeros; the
			// others run from 60 to at most 1514.
			bytes out = frame_of(i % 5 == 0 ? 42 : 60 + (i * 53) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			bytes padded = out;
			padded.resize(std::max<size_t>(out.size(), 60), 0);
			ASSERT_EQ(model->sent.back(), padded);
			// The producer has already moved on, so the frame just sent is one behind it. A
			// 42-byte frame gives a length word of 60 << 16, or 0x003c0000.
			const auto& desc = priv()->tx[(priv()->tx_producer - 1) % 8];
			EXPECT_EQ(desc.control, 0x23800000u);
			EXPECT_EQ(desc.length, padded.size() << 16);
			// 1518 bytes and the 4 CRC bytes make 1522, still inside the 1536-byte buffer. The
			// comparison below also proves that the CRC is stripped.
			bytes in = frame_of(i % 7 == 0 ? 1518 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		EXPECT_EQ(netdev->tx_stats.good, 30u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

TEST_F(vt6122_bench, receive_descriptors_go_to_the_chip_only_in_whole_groups_of_four) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	std::vector<bytes> in;
	for (uint8_t i = 0; i < 16; i++)
		in.push_back(frame_of(100 + i, i));
	// Two taken: their slots are filled again but stay the driver's, and
	// nothing is announced.
	ASSERT_TRUE(model->receive(in[0]));
	ASSERT_TRUE(model->receive(in[1]));
	model->regs.trace.clear();
	poll();
	EXPECT_EQ(take_received(), (std::vector<bytes>{ in[0], in[1] }));
	EXPECT_FALSE(rx_owned(0));
	EXPECT_FALSE(rx_owned(1));
	EXPECT_FALSE(model->regs.trace_has({ { 0x5e, 2, true, 4 } }));
	// The other six: the open group must not pass for frames received.
	for (unsigned int i = 2; i < 8; i++)
		ASSERT_TRUE(model->receive(in[i]));
	// The open announced eight descriptors and two plus six are now used, so the model has no
	// credit for a ninth.
	EXPECT_FALSE(model->receive(in[8]));
	// Slots 0 and 1 hold new buffers with the own bit clear, just as a finished receive does. A
	// driver going by that bit alone would report eight frames here instead of six.
	poll();
	EXPECT_EQ(take_received(), std::vector<bytes>(in.begin() + 2, in.begin() + 8));
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	EXPECT_TRUE(model->regs.trace_has({ { 0x5e, 2, true, 8 } }));
	for (unsigned int slot = 0; slot < 8; slot++)
		EXPECT_TRUE(rx_owned(slot)) << slot;
	for (unsigned int i = 8; i < 16; i++)
		ASSERT_TRUE(model->receive(in[i]));
	poll();
	EXPECT_EQ(take_received(), std::vector<bytes>(in.begin() + 8, in.end()));
}

TEST_F(vt6122_bench, a_failed_allocation_leaves_the_group_open_until_a_later_refill) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	for (uint8_t i = 0; i < 4; i++)
		ASSERT_TRUE(model->receive(frame_of(80, i)));
	// One failed mapping stops the refill at its first buffer: four of eight descriptors stay
	// filled and the credit stays at 8 - 4. The next poll has to refill even though no frame
	// arrived.
	dma_state.fail_map = 1;
	poll();
	EXPECT_EQ(take_received().size(), 4u);
	EXPECT_EQ(priv()->rx_producer - priv()->rx_consumer, 4u);
	EXPECT_EQ(model->rx_credit, 4u);
	poll();
	EXPECT_EQ(model->rx_credit, 8u);
	for (unsigned int slot = 0; slot < 8; slot++)
		EXPECT_TRUE(rx_owned(slot)) << slot;
}

TEST_F(vt6122_bench, full_ring_refuses_the_ninth_frame) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	for (uint8_t i = 0; i < 8; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 8), err(nimb::POSIX_ENOBUFS));
	model->hold_tx = false;
	model->transmit();
	poll();
	EXPECT_EQ(model->sent.size(), 8u);
	EXPECT_EQ(netdev->tx_stats.good, 8u);
	// Two rings and eight receive buffers remain mapped; no transmit buffer does, the refused one
	// included.
	EXPECT_EQ(dma_state.mapped, 2u + 8u);
}

TEST_F(vt6122_bench, transmit_error_completes_the_oldest_and_ends_the_pass) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	// The error comes first and a good completion is already waiting behind it. The first poll
	// must count only the error, and the second picks up the good one.
	model->complete_tx(0x8000);
	model->complete_tx(0);
	poll();
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_EQ(netdev->tx_stats.errors[0].rc, err(nimb::POSIX_EINVAL, 4));
	EXPECT_EQ(netdev->tx_stats.good, 0u);
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 1u);
	model->complete_tx(0);
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 2u);
	EXPECT_EQ(dma_state.mapped, 2u + 8u);
}

struct rx_case {
	const char* name;
	uint32_t status;
	int rc;
};

class vt6122_hostile : public vt6122_bench, public ::testing::WithParamInterface<rx_case> {};

// Each pass uses one slot for the bad write-back and one for a good frame, so 12 passes take 24
// slots, three laps. A buffer lost on the error path would starve the ring before the end.
TEST_P(vt6122_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	for (unsigned int lap = 0; lap < 12; lap++) {
		ASSERT_TRUE(model->write_back(c.status));
		poll();
		EXPECT_TRUE(take_received().empty());
		EXPECT_EQ(netdev->rx_stats.bad, lap + 1);
		EXPECT_EQ(error_count(netdev->rx_stats, c.rc), lap + 1);
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
	// Only length failures go into this counter; a bad status is refused before the length
	// matters.
	EXPECT_EQ(priv()->rx_bad_length, c.rc == err(nimb::POSIX_EINVAL, 3) ? 12u : 0u);
}

// The length counts the CRC and sits from bit 16 up: rx_ok(64) is 0x00408000.
constexpr uint32_t rx_ok(uint32_t length) { return 0x8000 | length << 16; }

// The lengths sit on the edges: 17 is one short of a 14-byte header and 4-byte CRC, 1537 is one
// past the buffer, and 0x1fff fills the 13-bit field.
INSTANTIATE_TEST_SUITE_P(table, vt6122_hostile,
	::testing::Values(rx_case{ "not_ok", 64u << 16, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "error_bit", rx_ok(64) | 0x04, err(nimb::POSIX_EINVAL, 2) },
		rx_case{ "zero", rx_ok(0), err(nimb::POSIX_EINVAL, 3) },
		rx_case{ "shorter_than_the_crc", rx_ok(3), err(nimb::POSIX_EINVAL, 3) },
		rx_case{ "header_and_crc_less_one", rx_ok(17), err(nimb::POSIX_EINVAL, 3) },
		rx_case{ "past_the_buffer", rx_ok(1537), err(nimb::POSIX_EINVAL, 3) },
		rx_case{ "largest_length", rx_ok(0x1fff), err(nimb::POSIX_EINVAL, 3) }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(vt6122_bench, link_change_reads_the_phy_status_and_leaves_polling_on) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	EXPECT_TRUE(polling_on());
	// The poll must also have acknowledged the link event, or it would stay pending.
	EXPECT_EQ(model->regs.peek(0x24), 0u);
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_TRUE(polling_on());
	nimb::net_device_irq_enable(netdev, 1);
	EXPECT_EQ(model->regs.peek(0x0b) & 0x02, 0x02u);
	nimb::net_device_irq_enable(netdev, 0);
	EXPECT_EQ(model->regs.peek(0x0b) & 0x02, 0u);
}

TEST_F(vt6122_bench, close_whose_reset_never_completes_keeps_the_memory_until_one_does) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint32_t mapped = dma_state.mapped;
	// A model whose reset sticks also ignores the stop bit and the disabling of its rings, so it
	// goes on using the descriptors it has.
	model->reset_sticks = true;
	nimb::net_device_close(netdev);
	// Nothing may be unmapped while the chip can still write to it. The next open retries the
	// reset, and refuses with EBUSY until one completes.
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(frame_of(100, 1)));
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->reset_sticks = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(100, 2));
}

TEST_F(vt6122_bench, memory_at_4_gib_fails_the_open_and_is_given_back) {
	// The first DMA address is 0x100000000, one more than the 4-byte ring registers can hold. The
	// probe still succeeds because the rings are allocated by the open.
	ASSERT_EQ(probe([] {}, uint64_t{1} << 32), 0);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ENOMEM, 1));
	EXPECT_EQ(dma_state.mapped, 0u);
}

} // namespace

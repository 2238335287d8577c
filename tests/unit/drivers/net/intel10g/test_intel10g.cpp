// The Intel 10 GbE physical-function driver against the simulated
// controller: the id table, the address from either register pair (or
// none), the open's register settings, frames both ways across ring laps
// and a reopen, the interrupt causes, hostile receive write-backs, and a
// close whose reset does not stop the queues.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "drivers/net/intel/intel.h"
#include "drivers/net/intel10g/intel10g.h"
#include "harness/hw_fixture.h"
#include "drivers/net/intel10g/intel10g_bench.h"
#include "drivers/net/intel10g/intel10g_model.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::intel10g_model;

// Builds a full driver error, so a test matches the reporting file and the place in it as well as
// the POSIX code.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_intel10g, uniq); }

// The model does not exist until `probe` runs, so a test must call that before using `model`,
// `frame_of` or `netdev`.
class intel10g_bench : public hw_test::intel10g_bench_base<intel10g_model> {
protected:
	// The driver is removed while the model whose registers it maps is still alive; the base
	// fixture is torn down last.
	void TearDown() override {
		remove_adapter(nimb::intel10g_remove);
		release_model("the controller");
		hw_fixture::TearDown();
	}

	// `setup` runs once the model exists but before the driver sees it, which is the moment to
	// change what probe will read. The bus address must be the one the model's constructor
	// registers.
	int probe(const std::function<void()>& setup = [] {}) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<intel10g_model>();
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 0x1c, 0), nimb::intel10g_probe, true);
	}
	nimb::intel_adapter* priv() { return static_cast<nimb::intel_adapter*>(netdev->priv); }
	bytes frame_of(size_t length, uint8_t seed) override { return hw_test::frame_to(model->mac, length, seed); }
};

TEST(intel10g_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::intel10g_probe,
		{ { 0x8086, 0x10f7, "82599-kx4", 0 }, { 0x8086, 0x10f8, "82599-combo-backplane", 0 },
			{ 0x8086, 0x10f9, "82599-cx4", 0 }, { 0x8086, 0x10fb, "82599-sfp", 0 },
			{ 0x8086, 0x10fc, "82599-xaui", 0 }, { 0x8086, 0x1528, "x540t", 0 },
			{ 0x8086, 0x154d, "82599-sfp-sf2", 0 }, { 0x8086, 0x1557, "82599en-sfp", 0 },
			{ 0x8086, 0x1560, "x540t1", 0 }, { 0x8086, 0x1563, "x550t2", 0 }, { 0x8086, 0x15ab, "x552", 0 },
			{ 0x8086, 0x15c8, "x553t", 0 }, { 0x8086, 0x15ce, "x553-sfp", 0 }, { 0x8086, 0x15e4, "x553a", 0 },
			{ 0x8086, 0x15e5, "x553", 0 } });
}

// With neither `first_` flag set, the first pair keeps the model's own address. `rc` is the result
// expected from probe.
struct address_case {
	const char* name;
	bool first_zero, first_group, second_valid;
	int rc;
};

class intel10g_address : public intel10g_bench, public ::testing::WithParamInterface<address_case> {};

TEST_P(intel10g_address, probe_takes_the_first_valid_pair_after_the_reset) {
	const address_case& c = GetParam();
	// The group address has the lowest bit of its first byte set, which marks multicast.
	const uint8_t zero[6] = {}, group[6] = { 0x01, 0x00, 0x5e, 0, 0, 1 }, other[6] = { 0x00, 0x1b, 0x21, 0, 0, 2 };
	int rc = probe([&] {
		if (c.first_zero)
			model->load_address(0x5400, zero, false);
		if (c.first_group)
			model->load_address(0x5400, group);
		// Both choices are loaded with the valid bit set, so in the "none" case the second pair is
		// refused for its zero address and not for a missing bit.
		model->load_address(0xa200, c.second_valid ? other : zero);
	});
	EXPECT_EQ(rc, c.rc);
	if (rc != 0) {
		EXPECT_EQ(netdev, nullptr);
		// A failed probe resets the device a second time on its way out; a successful one resets
		// it once.
		EXPECT_EQ(model->resets, 2u);
		return;
	}
	EXPECT_EQ(model->resets, 1u);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, c.first_zero || c.first_group ? other : model->mac, 6), 0);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

INSTANTIATE_TEST_SUITE_P(table, intel10g_address,
	::testing::Values(address_case{ "first", false, false, true, 0 },
		address_case{ "second_after_zero", true, false, true, 0 },
		address_case{ "second_after_group", false, true, true, 0 },
		address_case{ "none", true, false, false, err(nimb::POSIX_ENOENT) }),
	[](const ::testing::TestParamInfo<address_case>& info) { return info.param.name; });

TEST_F(intel10g_bench, open_programs_filters_frame_size_and_queues) {
	ASSERT_EQ(probe(), 0);
	const uint8_t chosen[6] = { 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30 };
	// Changed after probe, so open must program the current link-layer address and not the one
	// read from the device. Both pairs receive it: 02:00:5e:10 packs to 0x105e0002, and 20:30 with
	// the valid bit to 0x80003020.
	std::memcpy(netdev->ll_addr, chosen, 6);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	for (uint32_t low : { 0x5400u, 0xa200u }) {
		EXPECT_EQ(reg(low), 0x105e0002u);
		EXPECT_EQ(reg(low + 4), 0x80003020u);
	}
	EXPECT_EQ(reg(0x0900), 0x8180u);
	EXPECT_EQ(reg(0x5080) & 0x700, 0x700u);
	EXPECT_EQ(reg(0x2100), 0x402u);
	EXPECT_EQ(reg(0x4240) & 4, 4u);
	// The upper half is the limit: 0x5f2 is 1522 bytes, up from the model's initial 0x5ee, or
	// 1518.
	EXPECT_EQ(reg(0x4268), 0x05f20000u);
	EXPECT_EQ(reg(0x2f00) & 1, 1u);
	EXPECT_EQ(reg(0x2200), 0u);
	EXPECT_TRUE(model->rx_running());
	EXPECT_TRUE(model->tx_running());
	// The receive tail: the 16-descriptor ring posted but for one slot.
	EXPECT_EQ(reg(0x1000 + 0x18), 15u);
	nimb::net_device_irq_enable(netdev, 1);
	// Bits 0, 1, 17 and 20: receive, transmit, receive missed and link change. Disabling writes
	// the same mask to the separate clear register, checked below.
	EXPECT_EQ(reg(0x0880), 0x00120003u);
	nimb::net_device_irq_enable(netdev, 0);
	EXPECT_EQ(reg(0x0888), 0x00120003u);
}

TEST_F(intel10g_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	frames_travel_both_ways_across_ring_laps_and_a_reopen();
}

TEST_F(intel10g_bench, receive_missed_polls_the_ring_and_reports_enobufs_and_link_changes_are_seen) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes in = frame_of(200, 5);
	ASSERT_TRUE(model->receive(in));
	// Overwrites the receive cause that `receive` has just raised, leaving only "receive missed".
	// The frame can then arrive only if that cause also makes the driver look at the ring.
	model->regs.poke(0x0800, 0x00020000);
	poll();
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], in);
	// The missed event is counted as one bad receive even though the waiting frame is delivered.
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
	EXPECT_EQ(netdev->rx_stats.errors[0].rc, err(nimb::POSIX_ENOBUFS, 1));
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	// Causes outside the four are ignored.
	model->raise(0x00000100);
	// The count of 1 is the earlier missed event, so an unknown cause and the two link changes
	// must add no error.
	poll();
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
	EXPECT_EQ(netdev->tx_stats.bad, 0u);
}

class intel10g_hostile : public intel10g_bench, public ::testing::WithParamInterface<hw_test::intel10g_rx_case> {};

// Each hostile entry gets a newly probed adapter, so the bad-frame count starts from zero as the
// shared run expects.
TEST_P(intel10g_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	ASSERT_EQ(probe(), 0);
	write_back_is_dropped_and_counted_and_the_ring_goes_on(GetParam());
}

INSTANTIATE_TEST_SUITE_P(table, intel10g_hostile, ::testing::ValuesIn(hw_test::intel10g_hostile_rx_cases),
	hw_test::intel10g_rx_case_name);

TEST_F(intel10g_bench, close_resets_before_the_rings_go_and_keeps_them_while_the_queues_run) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Drops the writes made by open, so that only those of close can match.
	model->regs.trace.clear();
	nimb::net_device_close(netdev);
	// Receive and transmit are switched off, the reset is requested, and both queues' enable
	// registers are written to zero.
	EXPECT_TRUE(model->regs.trace_has({ { 0x3000, 4, true, 0 }, { 0x4a80, 4, true, 0 },
		{ 0x0000, 4, true, 0x04000008 }, { 0x1028, 4, true, 0 }, { 0x6028, 4, true, 0 } }));
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Taken while open, so an equal count after close means the rings and buffers are still
	// mapped.
	uint32_t mapped = dma_state.mapped;
	model->reset_sticks = true;
	auto plain = model->regs.on_write;
	// `reset_sticks` is not enough by itself, because the driver also writes zero to the enable
	// registers. This hook puts the bit back, then passes the write to a copy of the model's own
	// hook so that resets and tail moves still work.
	model->regs.on_write = [this, inner = plain](uint32_t offset, uint64_t value) {
		// Queue enable bits that do not clear.
		if ((offset == 0x1028 || offset == 0x6028) && !(value & 0x02000000))
			model->regs.poke(offset, value | 0x02000000);
		inner(offset, value);
	};
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// While the old queues may still use the kept memory, open must refuse and not build new
	// rings.
	EXPECT_EQ(nimb::net_device_open(netdev), nimb::make_error(nimb::POSIX_EBUSY, nimb::FILENO_intel10g, 0));
	// Once the queues stop, the next open frees what was kept and starts
	// afresh.
	model->reset_sticks = false;
	model->regs.on_write = plain;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Had the kept mappings leaked, the count would exceed that of a single open.
	EXPECT_EQ(dma_state.mapped, mapped);
	bytes in = frame_of(100, 2);
	ASSERT_TRUE(model->receive(in));
	expect_one_received(in);
}

} // namespace

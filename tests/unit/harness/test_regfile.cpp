// The bench itself: register semantics, the trace, stray accesses, and
// the wait watchdog that stops a driver loop that never delays.
#include <gtest/gtest.h>

#include "core/timer.h"
#include "drivers/bus/io.h"
#include "harness/hw_fixture.h"
#include "harness/regfile.h"

namespace {

// Small tables of registers are mapped as memory or ports and driven through the I/O calls a
// driver would use; the values read back, the stray count, the trace and the host's fault count
// are then checked. The fixture prepares the host state and looks for leftover faults at
// tear-down. The watchdog test stands outside the fixture, so it resets the host itself.
class regfile_bench : public hw_test::hw_fixture {};

TEST_F(regfile_bench, masks_and_side_effects_behave_like_hardware) {
	hw_test::register_file regs({
		{ .offset = 0x00, .width = 4, .reset = 0x1234, .writable = 0xff00 },	// low byte read-only
		{ .offset = 0x04, .width = 4, .reset = 0xf, .writable = 0, .write_one_clears = 0xf },
		{ .offset = 0x08, .width = 4, .reset = 0x3, .read_clears = 0x1 },
		{ .offset = 0x0c, .width = 2, .self_clear = 0x8000, .self_clear_reads = 2 },
		{ .offset = 0x10, .width = 4, .self_clear = 0x1, .self_clear_ticks = 100 },
	});
	regs.map_memory(0x20);
	volatile uint8_t* bar = regs.base();

	// Only the writable byte changes: 0xabcd & 0xff00 joined to the kept 0x34 gives 0xab34.
	nimb::writel(0xabcd, bar);
	EXPECT_EQ(nimb::readl(bar), 0xab34u);
	// Written ones clear: 0xf loses bits 0 and 2, which leaves 0xa.
	nimb::writel(0x5, bar + 4);
	EXPECT_EQ(nimb::readl(bar + 4), 0xau);
	EXPECT_EQ(nimb::readl(bar + 8), 0x3u);
	EXPECT_EQ(nimb::readl(bar + 8), 0x2u);
	nimb::writew(0x8000, bar + 0xc);
	// The bit survives two reads and is gone at the third.
	EXPECT_EQ(nimb::readw(bar + 0xc), 0x8000);
	EXPECT_EQ(nimb::readw(bar + 0xc), 0x8000);
	EXPECT_EQ(nimb::readw(bar + 0xc), 0);
	nimb::writel(1, bar + 0x10);
	EXPECT_EQ(nimb::readl(bar + 0x10), 1u);
	nimb::host_clock_advance(100);
	EXPECT_EQ(nimb::readl(bar + 0x10), 0u);
	// A register read with the wrong width is no register at all.
	EXPECT_EQ(nimb::readw(bar), 0xffff);
	EXPECT_EQ(regs.stray, 1u);
	// Entries must occur in this order, but other accesses may lie between them, as the reads
	// between the first two writes do.
	EXPECT_TRUE(regs.trace_has({ { 0x04, 4, true, 0x5 }, { 0x0c, 2, true, 0x8000 }, { 0x10, 4, false, 0 } }));
	EXPECT_FALSE(regs.trace_has({ { 0x10, 4, false, 0 }, { 0x04, 4, true, 0x5 } }));
}

TEST_F(regfile_bench, doorbell_write_reaches_the_device_and_ports_work_too) {
	hw_test::register_file regs({ { .offset = 0, .width = 2 }, { .offset = 2, .width = 1 } });
	regs.map_ports(0xd000, 4);
	std::vector<uint64_t> rung;
	regs.on_write = [&](uint32_t offset, uint64_t value) {
		if (offset == 0)
			rung.push_back(value);
	};
	nimb::outw(7, 0xd000);
	nimb::outw(9, 0xd000);
	EXPECT_EQ(rung, (std::vector<uint64_t>{ 7, 9 }));
	regs.poke(2, 0x5a);
	EXPECT_EQ(nimb::inb(0xd002), 0x5a);
}

TEST_F(regfile_bench, access_to_no_device_is_counted_as_a_fault) {
	uint32_t before = nimb::host_io_faults();
	EXPECT_EQ(nimb::inl(0x1234), 0xffffffffu);
	EXPECT_EQ(nimb::host_io_faults(), before + 1);
	EXPECT_TRUE(nimb::host_io_last_fault().port);
	// Forgotten so that the tear-down's check holds.
	nimb::host_io_reset();
}

TEST(regfile_watchdog, loop_that_never_delays_is_stopped) {
	// The loop runs in the death test's child process; bit 0 stays set, so only the watchdog ends
	// it.
	EXPECT_DEATH(
		{
			nimb::host_io_reset();
			hw_test::register_file regs({ { .offset = 0, .width = 4, .reset = 1 } });
			regs.map_ports(0xd100, 4);
			nimb::host_io_watchdog(1000, 0);
			while (nimb::inl(0xd100) & 1) {
			}
		},
		"without a delay");
}

} // namespace

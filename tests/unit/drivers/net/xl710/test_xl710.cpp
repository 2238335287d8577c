// The Intel 40 GbE physical-function driver against the simulated function
// and its firmware: the id table, the probe's conversation with the
// firmware and what it leaves in the registers, the probe's failures
// (each leaving nothing behind), the queue contexts the open writes,
// frames across ring laps and a reopen, tags handed to the VLAN layer,
// the full transmit ring, link events, hostile receive write-backs, and
// queues that will not start or stop.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/timer.h"
#include "drivers/net/xl710/xl710.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "drivers/net/xl710/xl710_bench.h"
#include "drivers/net/xl710/xl710_model.h"
#include "net/netdevice.h"
#include "net/vlan.h"

namespace {

using hw_test::bytes;
using hw_test::xl710_model;

// Expected codes carry the driver's file number and a `uniq` value, so a test tells apart two
// failures that share a POSIX code; 0 is used where the driver gives no distinguishing value.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_xl710, uniq); }

// Little-endian: bytes a5 02 read as 0x2a5. There is no bounds check, so `at + 1` must lie inside
// the vector.
uint16_t get16(const std::vector<uint8_t>& b, size_t at) { return static_cast<uint16_t>(b[at] | b[at + 1] << 8); }
uint64_t get64(const std::vector<uint8_t>& b, size_t at) {
	uint64_t v = 0;
	// Each byte is widened before the shift, because shifting a promoted int by 32 or more would
	// be undefined.
	for (unsigned int i = 0; i < 8; i++)
		v |= uint64_t{b[at + i]} << (8 * i);
	return v;
}

class xl710_bench : public hw_test::xl710_bench_base<xl710_model> {
protected:
	void TearDown() override {
		// The adapter goes before the model, since the driver's removal still reaches the
		// registers that the model serves.
		remove_adapter(nimb::xl710_remove);
		release_model("the function");
		hw_fixture::TearDown();
	}

	// Builds a new model on each call, so a test may probe again once it has removed the adapter
	// and released the old model. `setup` runs before the driver sees the function, which is the
	// only way to change what the probe itself reads or is answered.
	int probe(const std::function<void(xl710_model&)>& setup = [](xl710_model&) {}) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<xl710_model>();
		setup(*model);
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 0x1e, 0), nimb::xl710_probe, true);
	}
	// Valid only after a successful probe; a failed one leaves `netdev` null.
	nimb::xl710_adapter* adapter() { return static_cast<nimb::xl710_adapter*>(netdev->priv); }
};

TEST(xl710_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::xl710_probe,
		{ { 0x8086, 0x1572, "x710-sfp", 0 }, { 0x8086, 0x1574, "xl710-qemu", 0 },
			{ 0x8086, 0x1580, "xl710-kx-b", 0 }, { 0x8086, 0x1581, "xl710-kx-c", 0 },
			{ 0x8086, 0x1583, "xl710-qda2", 0 }, { 0x8086, 0x1584, "xl710-qda1", 0 },
			{ 0x8086, 0x1585, "x710-qsfp", 0 }, { 0x8086, 0x1586, "x710-10gt", 0 },
			{ 0x8086, 0x1587, "x710-kr2", 0 }, { 0x8086, 0x1588, "x710-kr2-a", 0 },
			{ 0x8086, 0x1589, "x710-10gt4", 0 }, { 0x8086, 0x158a, "xxv710", 0 },
			{ 0x8086, 0x158b, "xxv710-sfp28", 0 }, { 0x8086, 0x37ce, "x722-kx", 0 },
			{ 0x8086, 0x37cf, "x722-qsfp", 0 }, { 0x8086, 0x37d0, "x722-sfp", 0 },
			{ 0x8086, 0x37d1, "x722-1gt", 0 }, { 0x8086, 0x37d2, "x722-10gt", 0 },
			{ 0x8086, 0x37d3, "x722-sfp-i", 0 } });
}

TEST_F(xl710_bench, probe_asks_the_firmware_for_the_switch_element_and_sets_up_its_queue) {
	ASSERT_EQ(probe([](xl710_model& m) {
		// The VSI is the third of four elements; PXE mode is on.
		m.elements = { { 0x01, 0x200 }, { 0x10, 0x201 }, { 0x13, 0x2a5 }, { 0x11, 0x202 } };
		// With this bit clear the probe sends no 0x0110, as the command lists in the failure table
		// show.
		m.regs.poke(0x12a500, 1);
	}),
		0);
	// The wanted element (type 0x13) is third, yet four 0x0200 requests are expected: the walk
	// runs to the end of the list instead of stopping at the match. The checks below index
	// `commands` by position in this list, so a command added to the probe shifts them.
	EXPECT_EQ(model->opcodes(), (std::vector<uint16_t>{ 0x0001, 0x0002, 0x0110, 0x0200, 0x0200, 0x0200, 0x0200,
					     0x0212, 0x0254, 0x0607 }));
	// Continuations 0 to 3, one per request.
	for (unsigned int i = 0; i < 4; i++)
		EXPECT_EQ(get16(model->commands[3 + i].params, 0), i);
	EXPECT_EQ(model->regs.peek(0x12a500) & 1, 0u);
	EXPECT_EQ(model->driver_name, "Nimb");
	EXPECT_EQ(model->commands[1].flags, 0x1400);
	EXPECT_EQ(model->commands[1].params[0], 1);
	EXPECT_EQ(get16(model->commands[7].params, 0), 0x2a5u);
	const auto& promisc = model->commands[8].params;
	EXPECT_EQ(get16(promisc, 0), 0x17u);
	EXPECT_EQ(get16(promisc, 2), 0x17u);
	EXPECT_EQ(get16(promisc, 4), 0x2a5u);

	nimb::xl710_adapter* xl = adapter();
	// The number is 1 although the device sits at PCI function 0, so it cannot have been taken
	// from the PCI address.
	EXPECT_EQ(xl->pf, 1u);
	EXPECT_EQ(xl->base, 64u);
	EXPECT_EQ(xl->port, 1u);
	EXPECT_EQ(xl->vsi, 0x2a5u);
	// Relative to `base`: the absolute queue number is 64 + 3 = 67, which the open test uses to
	// find the queue contexts.
	EXPECT_EQ(xl->queue, 3u);
	EXPECT_EQ(xl->qset, 0x21u);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(netdev->max_pkt_len, 1518u);
	// The offset 12 here and in the later tests is queue 3 times four bytes per register.
	EXPECT_EQ(reg(0x3c000 + 12), 0x47ff0000u);
	EXPECT_EQ(reg(0x3a000 + 12), 0x48030000u);
	EXPECT_EQ(reg(0x38500), 3u);
	EXPECT_EQ(reg(0x38800), 0x40000000u);
	// One reset for a probe that succeeds; a failing one adds a second while unwinding.
	EXPECT_EQ(model->pf_resets, 1u);
	// The dummy vector points at the adapter's word and is unmasked.
	EXPECT_EQ(model->msix_address(), nimb::dma_address(&xl->msix_map, &xl->msix_word));
	EXPECT_EQ(model->msix_control(), 0u);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

struct probe_case {
	// Becomes the test's name suffix, so it must be unique and hold only letters, digits and
	// underscores.
	const char* name;
	std::function<void(xl710_model&)> setup;
	int rc;
	// The whole conversation, including the command that was refused or left unanswered. Once
	// 0x0002 has been accepted, the unwind adds a closing 0x0003; earlier failures end without it.
	std::vector<uint16_t> opcodes;
};

class xl710_probe_fails : public xl710_bench, public ::testing::WithParamInterface<probe_case> {};

TEST_P(xl710_probe_fails, with_the_named_error_leaving_nothing_behind) {
	const probe_case& c = GetParam();
	uint64_t before = nimb::timer_ticks();
	EXPECT_EQ(probe(c.setup), c.rc);
	EXPECT_EQ(netdev, nullptr);
	EXPECT_EQ(model->opcodes(), c.opcodes);
	if (error_is(c.rc, nimb::POSIX_ETIMEDOUT)) {
		// 100 polls 1 ms apart, after the two 100 ms resets.
		uint64_t spent = nimb::timer_ticks() - before;
		// Ticks run at 1024 a second: 300 ms is 307 ticks, less 2 for rounding, so at least 305.
		EXPECT_GE(spent, 300u * 1024 / 1000 - 2);
		EXPECT_LE(spent, 320u);
	}
	// Reset twice (probe and unwind); the vector masked again.
	EXPECT_EQ(model->pf_resets, 2u);
	// The two bad-address cases fail before any command is sent, and there the mask bit is
	// expected still clear.
	EXPECT_EQ(model->msix_control() & 1, c.opcodes.empty() ? 0u : 1u);
	EXPECT_EQ(dma_state.mapped, 0u);
}

const std::vector<uint16_t> UP_TO_PROMISC = { 1, 2, 0x200, 0x212, 0x254, 0x0003 };

// For `queue_past_the_last`, the queue base of 64 plus a first queue of 0x800 - 64 gives 0x800,
// one past the highest number accepted. In `group_address` the low bit of the first address byte
// is set, which marks a multicast address.
INSTANTIATE_TEST_SUITE_P(table, xl710_probe_fails,
	::testing::Values(
		probe_case{ "api_2", [](xl710_model& m) { m.api_major = 2; }, err(nimb::POSIX_ENOTSUP), { 1 } },
		probe_case{ "version_silent", [](xl710_model& m) { m.silent.insert(1); }, err(nimb::POSIX_ETIMEDOUT, 1),
			{ 1 } },
		probe_case{ "driver_refused", [](xl710_model& m) { m.fail[2] = 5; }, err(nimb::POSIX_EIO, 2), { 1, 2 } },
		probe_case{ "cookie_changed", [](xl710_model& m) { m.wrong_cookie.insert(1); }, err(nimb::POSIX_EPROTO, 1),
			{ 1 } },
		probe_case{ "no_vsi", [](xl710_model& m) { m.elements = { { 0x10, 1 }, { 0x11, 2 } }; },
			err(nimb::POSIX_ENOENT, 2), { 1, 2, 0x200, 0x200, 0x003 } },
		probe_case{ "endless_switch", [](xl710_model& m) { m.endless = true; m.elements.push_back({ 0x10, 1 }); },
			err(nimb::POSIX_EPROTO, 2),
			[] {
				std::vector<uint16_t> v = { 1, 2 };
				// The walk is bounded: after 256 requests the probe gives up with EPROTO, so a
				// firmware that always names a continuation cannot hang it.
				v.insert(v.end(), 256, 0x200);
				v.push_back(3);
				return v;
			}() },
		probe_case{ "promisc_refused", [](xl710_model& m) { m.fail[0x254] = 1; }, err(nimb::POSIX_EIO, 2),
			UP_TO_PROMISC },
		probe_case{ "switch_reply_short", [](xl710_model& m) { m.reply_len[0x200] = 8; },
			err(nimb::POSIX_EPROTO, 4), { 1, 2, 0x200, 3 } },
		probe_case{ "vsi_reply_short", [](xl710_model& m) { m.reply_len[0x212] = 64; },
			err(nimb::POSIX_EPROTO, 5), { 1, 2, 0x200, 0x212, 3 } },
		probe_case{ "queue_past_the_last", [](xl710_model& m) { m.first_queue = 0x800 - 64; },
			err(nimb::POSIX_EPROTO, 3), { 1, 2, 0x200, 0x212, 3 } },
		probe_case{ "pxe_not_cleared", [](xl710_model& m) { m.regs.poke(0x12a500, 1); m.fail[0x110] = 1; },
			err(nimb::POSIX_EIO, 2), { 1, 2, 0x110, 3 } },
		probe_case{ "group_address", [](xl710_model& m) { m.regs.poke(0x1e4440, 0x01); },
			err(nimb::POSIX_ENOENT, 1), {} },
		probe_case{ "zero_address", [](xl710_model& m) { m.regs.poke(0x1e4440, 0); m.regs.poke(0x1e44c0, 0); },
			err(nimb::POSIX_ENOENT, 1), {} }),
	[](const ::testing::TestParamInfo<probe_case>& info) { return info.param.name; });

TEST_F(xl710_bench, admin_reply_within_the_hundred_polls_is_taken_and_a_later_one_times_out) {
	// The two delays straddle the limit of 100 polls 1 ms apart.
	for (auto [delay, rc] : { std::pair{ 95u, 0 }, std::pair{ 105u, err(nimb::POSIX_ETIMEDOUT, 1) } }) {
		// A plain copy, because a C++17 lambda may not capture a structured binding.
		uint64_t ms = delay;
		EXPECT_EQ(probe([ms](xl710_model& m) { m.delay_ms[0x0001] = ms; }), rc) << ms;
		remove_adapter(nimb::xl710_remove);
		release_model("the function");
		// Each round probes at the same PCI address, so the host's PCI state is cleared before the
		// next one.
		nimb::host_pci_reset();
	}
}

TEST_F(xl710_bench, largest_frame_comes_from_the_port_register_unless_too_small_for_ethernet) {
	for (uint32_t value : { 9728u, 1000u, 0u }) {
		ASSERT_EQ(probe([value](xl710_model& m) { m.regs.poke(0x1e2140, value << 16); }), 0);
		// The size sits in the register's upper half and four bytes come off it: 9728 gives 9724.
		// The values 1000 and 0 fall back to 1514.
		EXPECT_EQ(netdev->max_pkt_len, value == 9728 ? 9724u : 1514u) << value;
		remove_adapter(nimb::xl710_remove);
		release_model("the function");
		nimb::host_pci_reset();
	}
}

TEST_F(xl710_bench, open_writes_both_queue_contexts_and_the_port_settings) {
	ASSERT_EQ(probe(), 0);
	const uint8_t chosen[6] = { 0x02, 0x11, 0x22, 0x33, 0x44, 0x55 };
	// Set before the open, which programs `ll_addr` into the port registers checked below.
	std::memcpy(netdev->ll_addr, chosen, 6);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::xl710_adapter* xl = adapter();
	// (1518 + 18) rounded up to a multiple of 256.
	EXPECT_EQ(xl->frame_size, 1536u);
	// The first four address bytes, lowest first. The last two share the next register with the
	// frame size: 1536 is 0x600, giving 0x06005544.
	EXPECT_EQ(reg(0x1e2120), 0x33221102u);
	EXPECT_EQ(reg(0x1e2140), 1536u << 16 | 0x5544);
	EXPECT_EQ(reg(0x104000 + 12), (1u << 2) | 2);
	EXPECT_EQ(reg(0xe6500), 67u | 0x80000000);
	EXPECT_EQ(reg(0xe4000 + 12), 0u);

	// The model keys receive contexts by absolute queue number and transmit contexts by the same
	// number with bit 16 set. `at` throws if the open never wrote the context.
	const auto& rx = model->contexts.at(67);
	ASSERT_EQ(rx.size(), 32u);
	uint64_t rx_bus = nimb::dma_address(&xl->rx.map, xl->rx.desc);
	// The ring address is stored in 128-byte units, which leaves at most 57 bits, so the count of
	// 32 descriptors starting at bit 57 cannot overlap it.
	EXPECT_EQ(get64(rx, 4), rx_bus >> 7 | uint64_t{32} << 57);
	// Follows `frame_size`: 1536 / 128 = 12, shifted left by 6. The 384 below is 1536 / 4.
	EXPECT_EQ(get16(rx, 12), 768u);
	EXPECT_EQ(rx[14], 0x30);
	EXPECT_EQ(get16(rx, 22), 384u);
	const auto& tx = model->contexts.at(1u << 16 | 67);
	ASSERT_EQ(tx.size(), 128u);
	EXPECT_EQ(get16(tx, 2), 0x4000u);
	EXPECT_EQ(get64(tx, 4), nimb::dma_address(&xl->tx.map, xl->tx.desc) >> 7);
	// 64 descriptors, shifted left by one.
	EXPECT_EQ(get16(tx, 20), 0x80u);
	EXPECT_EQ(get16(tx, 122), 0x21u << 4);
	// Everything else is zero.
	bytes rx_rest(rx);
	// The fields checked above are blanked in a copy and the rest compared with zeros, which
	// catches stray bits. A context field added to the driver must be checked and blanked here
	// too.
	std::memset(&rx_rest[4], 0, 11);
	std::memset(&rx_rest[22], 0, 2);
	EXPECT_EQ(rx_rest, bytes(32));
	bytes tx_rest(tx);
	std::memset(&tx_rest[2], 0, 10);
	std::memset(&tx_rest[20], 0, 2);
	std::memset(&tx_rest[122], 0, 2);
	EXPECT_EQ(tx_rest, bytes(128));
	EXPECT_TRUE(model->rx_running());
	EXPECT_TRUE(model->tx_running());
	// Sixteen buffers posted; the auto-negotiation restarted.
	EXPECT_EQ(reg(0x128000 + 12), 16u);
	// Second from the end, since the open sends one more command after it.
	EXPECT_EQ(model->opcodes().end()[-2], 0x0605);
	EXPECT_EQ(model->commands.end()[-2].params[0], 6);
}

TEST_F(xl710_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	// The shared steps start from a device that is probed but not yet open.
	frames_travel_both_ways_across_ring_laps_and_a_reopen();
}

TEST_F(xl710_bench, stripped_tags_go_to_their_vlan_device_and_untagged_frames_to_the_trunk) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_EQ(nimb::vlan_device_create(netdev, 42, 0), 0);
	nimb::net_device* vlan = nimb::vlan_device_find(netdev, 42);
	ASSERT_NE(vlan, nullptr);
	ASSERT_EQ(nimb::net_device_open(vlan), 0);
	// Different lengths and fills, so a frame delivered to the wrong device shows up in the
	// comparison.
	bytes tagged = frame_of(200, 1), plain = frame_of(120, 2);
	// The priority bits above the tag are ignored.
	ASSERT_TRUE(model->receive(tagged, 0x2000 | 42));
	ASSERT_TRUE(model->receive(plain, 0));
	poll();
	EXPECT_EQ(take_received(), std::vector<bytes>{ plain });
	EXPECT_EQ(hw_test::take_received(vlan), std::vector<bytes>{ tagged });
	// A tag without the tag-present bit is not one.
	bytes untagged = frame_of(100, 3);
	// The tag value matches the existing VLAN device on purpose: a driver that looked at the value
	// alone would deliver this frame there.
	ASSERT_TRUE(model->receive(untagged, 42, false));
	poll();
	EXPECT_EQ(take_received(), std::vector<bytes>{ untagged });
	// The VLAN device goes before TearDown removes the trunk beneath it.
	EXPECT_EQ(nimb::vlan_device_destroy(vlan), 0);
}

TEST_F(xl710_bench, transmit_ring_takes_63_frames_and_refuses_the_64th_until_one_completes) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->tx.running = false;	// the queue holds what it is given
	for (unsigned int i = 0; i < 63; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 60, static_cast<uint8_t>(i)), 0) << i;
	// One descriptor of the 64 stays unused. The refused frame must not reach the wire either,
	// hence exactly 63 sent below.
	EXPECT_EQ(hw_test::send_filled(netdev, 60, 0xff), err(nimb::POSIX_ENOBUFS));
	model->tx.running = true;
	// Setting `running` does not drain the ring by itself; the model has to be told to take the
	// waiting frames.
	model->transmit();
	EXPECT_EQ(model->sent.size(), 63u);
	// The poll collects the completions, and only that frees slots for the next send.
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 63u);
	EXPECT_EQ(hw_test::send_filled(netdev, 60, 0xfe), 0);
	EXPECT_EQ(model->sent.size(), 64u);
}

TEST_F(xl710_bench, link_events_are_answered_with_a_link_status_request) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	// More events than the queue has slots: all are taken, over polls.
	for (int i = 0; i < 6; i++)
		model->set_link(i % 2 == 1);
	poll();
	poll();
	poll();
	// The six events alternate starting with down, so the last one (i = 5) leaves the link up.
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	size_t asked = 0;
	for (auto op : model->opcodes())
		asked += op == 0x0607;
	// The probe, the open, two changes, then six.
	EXPECT_EQ(asked, 1u + 1 + 2 + 6);
	EXPECT_EQ(reg(0x38480), 1u);
}

class xl710_hostile : public xl710_bench, public ::testing::WithParamInterface<hw_test::intel10g_rx_case> {};

TEST_P(xl710_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	ASSERT_EQ(probe(), 0);
	write_back_is_dropped_and_counted_and_the_ring_goes_on(GetParam());
}

INSTANTIATE_TEST_SUITE_P(table, xl710_hostile, ::testing::ValuesIn(hw_test::xl710_hostile_rx_cases),
	hw_test::intel10g_rx_case_name);

TEST_F(xl710_bench, queue_that_will_not_start_fails_the_open_with_eio_and_frees_its_ring) {
	// The probe still succeeds, because the queues are first enabled by the open.
	ASSERT_EQ(probe([](xl710_model& m) { m.enable_fails = true; }), 0);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EIO, 1));
	// The request is withdrawn before the ring goes.
	EXPECT_EQ(reg(0x120000 + 12), 0u);
	// Back to the count a bare probe leaves: a failed open must release everything it mapped.
	EXPECT_EQ(dma_state.mapped, PROBED_MAPPINGS);
	model->enable_fails = false;
	model->context_stuck = true;
	uint64_t before = nimb::timer_ticks();
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ETIMEDOUT, 2));
	// 110 ticks are about 107 ms, so the wait for a stuck context is bounded.
	EXPECT_LE(nimb::timer_ticks() - before, 110u);
	EXPECT_EQ(dma_state.mapped, PROBED_MAPPINGS);
	model->context_stuck = false;
	// Two failed opens leave the adapter usable without a new probe.
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
}

TEST_F(xl710_bench, queues_that_do_not_stop_keep_their_memory_and_the_next_open_waits_for_them) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint32_t mapped = dma_state.mapped;
	model->stop_sticks = true;
	uint64_t before = nimb::timer_ticks();
	nimb::net_device_close(netdev);
	// Two queues, each polled for a second.
	EXPECT_GE(nimb::timer_ticks() - before, 2000u * 1024 / 1000 - 4);
	// A queue that has not stopped may still write to its buffers, so the close must leave them
	// mapped.
	EXPECT_EQ(dma_state.mapped, mapped);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	// The refused open maps nothing new on top of the memory that was kept.
	EXPECT_EQ(dma_state.mapped, mapped);
	// Once the queues read stopped, their memory goes and the open goes on.
	model->stop_sticks = false;
	// Clearing `stop_sticks` leaves the registers as they were, so both queues are made to read
	// stopped by hand.
	model->regs.poke(0x100000 + 12, 0);
	model->regs.poke(0x120000 + 12, 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The same count as after the first open; had the old memory not been released, it would be
	// higher.
	EXPECT_EQ(dma_state.mapped, mapped);
	bytes in = frame_of(100, 2);
	ASSERT_TRUE(model->receive(in));
	expect_one_received(in);
	// Stuck again at removal: the reset stops them and the memory goes.
	model->stop_sticks = true;
	nimb::net_device_close(netdev);
	// The removal itself happens in TearDown, with the adapter still holding the memory kept by
	// this close.
	model->stop_sticks = false;
}

} // namespace

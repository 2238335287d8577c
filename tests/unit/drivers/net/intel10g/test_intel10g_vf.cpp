// The Intel 10 GbE virtual-function driver against the simulated function
// and its physical function's mailbox: the id table, the address the reset
// reply gives (or a random one), the mailbox failures, the conversation
// every open holds and the settings it leaves, frames both ways across
// ring laps and a reopen, unsolicited messages and link changes, hostile
// receive write-backs, and a close whose reset does not stop the queues.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/timer.h"
#include "drivers/net/intel/intel.h"
#include "drivers/net/intel10g/intel10g.h"
#include "harness/hw_fixture.h"
#include "drivers/net/intel10g/intel10g_bench.h"
#include "drivers/net/intel10g/intel10g_vf_model.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::intel10g_vf_model;

// The uniq number tells apart failures that share a POSIX code, so the tables below can pin a
// failure to one place in the driver, as with err(POSIX_ETIMEDOUT, 4).
constexpr int err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_intel10g_vf, uniq);
}

class intel10g_vf_bench : public hw_test::intel10g_bench_base<intel10g_vf_model> {
protected:
	// The adapter goes first, while the simulated function still stands behind its registers for
	// the remove callback to reach.
	void TearDown() override {
		remove_adapter(nimb::intel10g_vf_remove);
		release_model("the function");
		hw_fixture::TearDown();
	}

	// The setup runs after the model exists and before the driver's probe, so a fault it plants is
	// already in place for the first mailbox exchange.
	int probe(const std::function<void()>& setup = [] {}) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<intel10g_vf_model>();
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 0x1d, 0), nimb::intel10g_vf_probe, true);
	}
	// Needs a successful probe, since it reads netdev. It uses the current ll_addr, so frames
	// still match after a test has changed the address.
	bytes frame_of(size_t length, uint8_t seed) override {
		uint8_t mac[6];
		std::memcpy(mac, netdev->ll_addr, 6);
		return hw_test::frame_to(mac, length, seed);
	}
	// Keeps the low 16 bits of each message's first word, so flags in the upper half do not
	// disturb a comparison of message types.
	std::vector<uint32_t> types() {
		std::vector<uint32_t> out;
		for (auto& m : model->messages)
			out.push_back(m[0] & 0xffff);
		return out;
	}
};

TEST(intel10g_vf_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::intel10g_vf_probe,
		{ { 0x8086, 0x10ed, "82599-vf", 0 }, { 0x8086, 0x1515, "x540-vf", 0 }, { 0x8086, 0x1565, "x550-vf", 0 },
			{ 0x8086, 0x15a8, "x552-vf", 0 }, { 0x8086, 0x15c5, "x557-vf", 0 } });
}

// In rows with a non-zero rc the random member is not looked at, because the test returns before
// the address checks.
struct probe_case {
	const char* name;
	std::function<void(intel10g_vf_model&)> setup;
	int rc;
	bool random;
};

class intel10g_vf_probe : public intel10g_vf_bench, public ::testing::WithParamInterface<probe_case> {};

TEST_P(intel10g_vf_probe, probe_takes_the_reset_reply_s_address_or_fails_with_the_exchange_s_error) {
	const probe_case& c = GetParam();
	uint64_t before = nimb::timer_ticks();
	EXPECT_EQ(probe([&] { c.setup(*model); }), c.rc);
	// Just the silent row waits out the mailbox. The sum 500 * 1024 / 1000 gives 512 ticks, so the
	// accepted span runs from 510 to 520.
	if (c.rc == err(nimb::POSIX_ETIMEDOUT, 4)) {
		// 500 attempts 1 ms apart.
		EXPECT_GE(nimb::timer_ticks() - before, 500u * 1024 / 1000 - 2);
		EXPECT_LE(nimb::timer_ticks() - before, 520u);
	}
	// A failed probe must leave no device behind, and the checks further down would dereference
	// it.
	if (c.rc != 0) {
		EXPECT_EQ(netdev, nullptr);
		return;
	}
	// Probe sends a single message, the reset request; the rest of the conversation is left to
	// open.
	EXPECT_EQ(model->messages.size(), 1u);
	if (c.random) {
		// In the first byte of an Ethernet address bit 0 marks multicast and bit 1 a locally
		// administered address, so 0x02 under the mask 0x03 means unicast and locally
		// administered.
		EXPECT_EQ(netdev->hw_addr[0] & 0x03, 0x02);
		EXPECT_NE(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	} else {
		EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	}
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

INSTANTIATE_TEST_SUITE_P(table, intel10g_vf_probe,
	::testing::Values(probe_case{ "ack", [](intel10g_vf_model&) {}, 0, false },
		probe_case{ "nack", [](intel10g_vf_model& m) { m.nack.insert(1); }, 0, true },
		probe_case{ "silent", [](intel10g_vf_model& m) { m.silent.insert(1); }, err(nimb::POSIX_ETIMEDOUT, 4),
			false },
		probe_case{ "resetting", [](intel10g_vf_model& m) { m.pf_resetting = true; }, err(nimb::POSIX_EPIPE, 3),
			false },
		probe_case{ "wrong_type", [](intel10g_vf_model& m) { m.wrong_type = 1; }, err(nimb::POSIX_EPROTO, 1),
			false }),
	[](const ::testing::TestParamInfo<probe_case>& info) { return info.param.name; });

// The strip member says whether bit 30 of register 0x1028 must be set after a successful open;
// failing rows return before it is read.
struct open_case {
	const char* name;
	std::function<void(intel10g_vf_model&)> setup;
	int rc;
	bool strip;
};

class intel10g_vf_open : public intel10g_vf_bench, public ::testing::WithParamInterface<open_case> {};

TEST_P(intel10g_vf_open, open_holds_the_whole_conversation_and_stops_only_on_the_ones_that_matter) {
	const open_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	c.setup(*model);
	const uint8_t chosen[6] = { 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30 };
	std::memcpy(netdev->ll_addr, chosen, 6);
	// Drops the reset message that probe sent, so the list compared below holds the messages of
	// this open alone.
	model->messages.clear();
	uint32_t resets = model->resets;
	EXPECT_EQ(nimb::net_device_open(netdev), c.rc);
	if (c.rc != 0) {
		// Whichever message fails, a failed open adds two resets to the count and leaves no DMA
		// mapping behind.
		EXPECT_EQ(model->resets, resets + 2);
		EXPECT_EQ(dma_state.mapped, 0u);
		return;
	}
	// The order is part of the check: reset (1), API version (8), address (2), frame length (5),
	// queue layout (9). A refusal or silence on 8, or a refusal of 9, does not end the
	// conversation.
	EXPECT_EQ(types(), (std::vector<uint32_t>{ 1, 8, 2, 5, 9 }));
	EXPECT_EQ(model->messages[1][1], 2u);
	EXPECT_EQ(std::memcmp(model->filter, chosen, 6), 0);
	// 1514 is the 14-byte Ethernet header plus 1500 bytes of payload, without the CRC.
	EXPECT_EQ(model->max_frame, 1514u);
	EXPECT_EQ(reg(0x1028) & 0x40000000, c.strip ? 0x40000000u : 0u);
	EXPECT_EQ(reg(0x0120), 0x8180u);
	EXPECT_EQ(reg(0x0140), 0x82u);
	EXPECT_EQ(reg(0x0300), 0u);
	EXPECT_EQ(reg(0x1014), 0x10000402u);
	EXPECT_EQ(reg(0x100c), 0u);
	EXPECT_TRUE(model->rx_running());
	EXPECT_TRUE(model->tx_running());
}

INSTANTIATE_TEST_SUITE_P(table, intel10g_vf_open,
	::testing::Values(open_case{ "plain", [](intel10g_vf_model&) {}, 0, false },
		open_case{ "tagged", [](intel10g_vf_model& m) { m.queue_word3 = 1; }, 0, true },
		open_case{ "layout_nacked",
			[](intel10g_vf_model& m) {
				// The layout would ask for tag stripping, but its message is refused as well, so
				// strip stays false: a refused reply's contents must not be used.
				m.queue_word3 = 1;
				m.nack.insert(9);
			},
			0, false },
		open_case{ "api_nacked", [](intel10g_vf_model& m) { m.nack.insert(8); }, 0, false },
		open_case{ "api_silent", [](intel10g_vf_model& m) { m.silent.insert(8); }, 0, false },
		open_case{ "address_refused", [](intel10g_vf_model& m) { m.nack.insert(2); }, err(nimb::POSIX_EPERM, 2),
			false },
		open_case{ "frame_length_refused", [](intel10g_vf_model& m) { m.nack.insert(5); },
			err(nimb::POSIX_EPERM, 2), false },
		open_case{ "reset_silent", [](intel10g_vf_model& m) { m.silent.insert(1); },
			err(nimb::POSIX_ETIMEDOUT, 4), false }),
	[](const ::testing::TestParamInfo<open_case>& info) { return info.param.name; });

TEST_F(intel10g_vf_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	frames_travel_both_ways_across_ring_laps_and_a_reopen();
}

TEST_F(intel10g_vf_bench, mailbox_cause_consumes_messages_reports_a_reset_and_checks_the_link) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Taken after open, so the check below counts just the acknowledgement of the posted message.
	uint32_t acks = model->acks;
	model->post(0x00000100);
	poll();
	EXPECT_EQ(model->acks, acks + 1);
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	// The reset and the link change are both pending for one poll. It must report the link up and
	// also count one error, whose uniq 5 differs from the 3 that probe gives for the same
	// condition.
	model->pf_resetting = true;
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_EQ(netdev->rx_stats.bad, 1u);
	EXPECT_EQ(netdev->rx_stats.errors[0].rc, err(nimb::POSIX_EPIPE, 5));
	// The next open brings the physical function back in step.
	nimb::net_device_close(netdev);
	// Cleared before the reopen, whose first message is again a reset request that the physical
	// function has to answer.
	model->pf_resetting = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes in = frame_of(100, 4);
	ASSERT_TRUE(model->receive(in));
	expect_one_received(in);
}

class intel10g_vf_hostile : public intel10g_vf_bench, public ::testing::WithParamInterface<hw_test::intel10g_rx_case> {};

TEST_P(intel10g_vf_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	ASSERT_EQ(probe(), 0);
	write_back_is_dropped_and_counted_and_the_ring_goes_on(GetParam());
}

INSTANTIATE_TEST_SUITE_P(table, intel10g_vf_hostile, ::testing::ValuesIn(hw_test::intel10g_hostile_rx_cases),
	hw_test::intel10g_rx_case_name);

TEST_F(intel10g_vf_bench, close_resets_first_and_keeps_rings_whose_queues_still_run) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Clears the writes made by open, so the trace matched below comes from close.
	model->regs.trace.clear();
	nimb::net_device_close(netdev);
	EXPECT_TRUE(model->regs.trace_has(
		{ { 0x0000, 4, true, 0x04000000 }, { 0x1028, 4, true, 0 }, { 0x2028, 4, true, 0 } }));
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// The mapping count of an open device is the reference for both later checks: rings kept after
	// the close, and no extra mappings after the next open.
	uint32_t mapped = dma_state.mapped;
	model->reset_sticks = true;
	// The copy serves twice: the wrapper calls it as inner, since calling on_write would call the
	// wrapper itself, and it is put back once the queues may stop.
	auto plain = model->regs.on_write;
	model->regs.on_write = [this, inner = plain](uint32_t offset, uint64_t value) {
		// When the driver clears bit 25 of either queue control register, the wrapper pokes it
		// back, so the queue still reads as enabled and close cannot take the rings away.
		if ((offset == 0x1028 || offset == 0x2028) && !(value & 0x02000000))
			model->regs.poke(offset, value | 0x02000000);
		inner(offset, value);
	};
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// The reset still sticks, so open must refuse rather than hand out new rings while the old
	// queues run.
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->reset_sticks = false;
	model->regs.on_write = plain;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// An equal count shows that the rings held back by the failed close were not leaked beside a
	// new set.
	EXPECT_EQ(dma_state.mapped, mapped);
	bytes in = frame_of(100, 2);
	ASSERT_TRUE(model->receive(in));
	expect_one_received(in);
}

} // namespace

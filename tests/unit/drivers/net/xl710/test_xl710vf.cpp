// The Intel 40 GbE virtual-function driver against the simulated function
// and its physical function's side of the virtual channel: the id table,
// the probe's resets and the resources it is given, the probe's failures,
// the open's requests and their contents, replies to other requests and
// link events arriving during a wait, frames across ring laps and a
// reopen, hostile receive write-backs, and rings kept while the physical
// function does not confirm the queues stopped.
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

namespace {

using hw_test::bytes;
using hw_test::xl710vf_model;

constexpr int err(uint32_t posix, uint32_t uniq = 0) {
	return nimb::make_error(posix, nimb::FILENO_xl710vf, uniq);
}

class xl710vf_bench : public hw_test::xl710_bench_base<xl710vf_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::xl710vf_remove);
		release_model("the function");
		hw_fixture::TearDown();
	}

	int probe(const std::function<void(xl710vf_model&)>& setup = [](xl710vf_model&) {}, bool with_exp = true) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<xl710vf_model>(0x154c, with_exp);
		setup(*model);
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 0x1f, 0), nimb::xl710vf_probe, true);
	}
	nimb::xl710_adapter* adapter() { return static_cast<nimb::xl710_adapter*>(netdev->priv); }
};

TEST(xl710vf_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::xl710vf_probe,
		{ { 0x8086, 0x154c, "xl710-vf", 0 }, { 0x8086, 0x1571, "xl710-vf-hv", 0 },
			{ 0x8086, 0x1889, "xl710-vf-ad", 0 }, { 0x8086, 0x37cd, "x722-vf", 0 },
			{ 0x8086, 0x37d9, "x722-vf-hv", 0 } });
}

TEST_F(xl710vf_bench, probe_resets_the_function_and_takes_its_resources_from_the_channel) {
	ASSERT_EQ(probe(), 0);
	EXPECT_EQ(model->flrs, 1u);
	EXPECT_EQ(model->vc_opcodes(), (std::vector<uint32_t>{ 2, 3 }));
	std::vector<uint16_t> opcodes;
	for (auto& c : model->commands)
		opcodes.push_back(c.opcode);
	EXPECT_EQ(opcodes, (std::vector<uint16_t>{ 1, 2, 0x801, 0x801 }));
	// The reset cleared the event queue's enable bit: set again since.
	EXPECT_EQ(reg(0x8000) & 0x80000000, 0x80000000u);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(adapter()->vsi, 0x11u);
	nimb::xl710_adapter* xl = adapter();
	EXPECT_EQ(model->msix_address(), nimb::dma_address(&xl->msix_map, &xl->msix_word));
	EXPECT_EQ(model->msix_control(), 0u);
}

struct probe_case {
	const char* name;
	std::function<void(xl710vf_model&)> setup;
	bool with_exp;
	int rc;
	uint64_t ms;	// virtual time the probe takes at least
};

class xl710vf_probe_fails : public xl710vf_bench, public ::testing::WithParamInterface<probe_case> {};

TEST_P(xl710vf_probe_fails, with_the_named_error_leaving_nothing_behind) {
	const probe_case& c = GetParam();
	uint64_t before = nimb::timer_ticks();
	EXPECT_EQ(probe(c.setup, c.with_exp), c.rc);
	uint64_t spent = (nimb::timer_ticks() - before) * 1000 / 1024;
	EXPECT_GE(spent + 2, c.ms);
	EXPECT_LE(spent, c.ms + 20);
	EXPECT_EQ(netdev, nullptr);
	EXPECT_EQ(model->flrs, c.with_exp ? 2u : 0u);
	EXPECT_EQ(dma_state.mapped, 0u);
}

INSTANTIATE_TEST_SUITE_P(table, xl710vf_probe_fails,
	::testing::Values(probe_case{ "no_express_capability", [](xl710vf_model&) {}, false, err(nimb::POSIX_ENXIO), 0 },
		// Function-level resets of 100 ms, the channel's reset 100 ms and a second per watch.
		probe_case{ "event_queue_stays_enabled", [](xl710vf_model& m) { m.reset_stuck = true; }, true,
			err(nimb::POSIX_ETIMEDOUT, 2), 1300 },
		probe_case{ "reset_never_done", [](xl710vf_model& m) { m.reset_status_never = true; }, true,
			err(nimb::POSIX_ETIMEDOUT, 3), 1300 },
		probe_case{ "resources_unanswered", [](xl710vf_model& m) { m.vc_silent.insert(3); }, true,
			err(nimb::POSIX_ETIMEDOUT, 1), 2300 },
		probe_case{ "resources_short", [](xl710vf_model& m) { m.resources_len = 30; }, true,
			err(nimb::POSIX_EPROTO, 4), 300 },
		probe_case{ "resources_refused", [](xl710vf_model& m) { m.vc_status[3] = 1; }, true, err(nimb::POSIX_EIO, 1),
			300 }),
	[](const ::testing::TestParamInfo<probe_case>& info) { return info.param.name; });

TEST_F(xl710vf_bench, open_asks_for_the_queues_interrupts_enable_and_promiscuous_mode) {
	ASSERT_EQ(probe(), 0);
	model->requests.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(model->vc_opcodes(), (std::vector<uint32_t>{ 6, 7, 8, 14 }));
	nimb::xl710_adapter* xl = adapter();
	const bytes& queues = model->requests[0].second;
	ASSERT_EQ(queues.size(), 136u);
	bytes expected(136);
	auto put = [&](size_t at, uint64_t v, unsigned int width) {
		for (unsigned int i = 0; i < width; i++)
			expected[at + i] = static_cast<uint8_t>(v >> (8 * i));
	};
	put(0, 0x11, 2);
	put(2, 1, 2);
	put(8, 0x11, 2);
	put(12, 64, 2);
	put(16, nimb::dma_address(&xl->tx.map, xl->tx.desc), 8);
	put(32, 0x11, 2);
	put(36, 32, 4);
	put(44, 1536, 4);
	put(48, 1536, 4);
	put(56, nimb::dma_address(&xl->rx.map, xl->rx.desc), 8);
	EXPECT_EQ(queues, expected);
	EXPECT_EQ(model->requests[1].second,
		(bytes{ 1, 0, 0x11, 0, 0, 0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }));
	EXPECT_EQ(model->requests[2].second, (bytes{ 0x11, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0 }));
	EXPECT_EQ(model->requests[3].second, (bytes{ 0x11, 0, 3, 0 }));
	for (size_t i = model->commands.size() - 4; i < model->commands.size(); i++)
		EXPECT_EQ(model->commands[i].flags, 0x1400) << i;
	// The link event that followed the enable arrived during a wait.
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	// Buffers are posted by the first poll.
	EXPECT_EQ(reg(0x2000), 0u);
	poll();
	EXPECT_EQ(reg(0x2000), 16u);
	EXPECT_EQ(reg(0x5c00), 1u);
}

TEST_F(xl710vf_bench, replies_to_other_requests_are_dropped_and_link_events_taken_during_a_wait) {
	ASSERT_EQ(probe([](xl710vf_model& m) {
		m.unrelated_first = true;
		m.link_event_first = true;
		m.link = false;
	}),
		0);
	// The resources came from the matching reply.
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(adapter()->vsi, 0x11u);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	nimb::net_device_close(netdev);
	// A request only other replies answer waits its two seconds out.
	model->vc_silent.insert(6);
	uint64_t before = nimb::timer_ticks();
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ETIMEDOUT, 1));
	uint64_t spent = (nimb::timer_ticks() - before) * 1000 / 1024;
	EXPECT_GE(spent + 2, 2000u);
	EXPECT_LE(spent, 2010u);
	EXPECT_EQ(dma_state.mapped, PROBED_MAPPINGS);
	EXPECT_EQ(adapter()->vc_pending, 0u);
}

TEST_F(xl710vf_bench, channel_reply_within_two_seconds_is_taken_and_a_later_one_times_out) {
	for (auto [delay, rc] : { std::pair{ 1990u, 0 }, std::pair{ 2010u, err(nimb::POSIX_ETIMEDOUT, 1) } }) {
		uint64_t ms = delay;
		EXPECT_EQ(probe([ms](xl710vf_model& m) { m.vc_delay_ms[3] = ms; }), rc) << ms;
		remove_adapter(nimb::xl710vf_remove);
		release_model("the function");
		nimb::host_pci_reset();
	}
}

TEST_F(xl710vf_bench, a_late_reply_to_a_request_that_timed_out_answers_no_later_request) {
	ASSERT_EQ(probe(), 0);
	model->vc_silent.insert(6);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ETIMEDOUT, 1));
	// The answer comes after all, refusing.
	model->post(0x0802, 6, 3, {});
	model->vc_silent.clear();
	model->requests.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(model->vc_opcodes(), (std::vector<uint32_t>{ 6, 7, 8, 14 }));
}

TEST_F(xl710vf_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	frames_travel_both_ways_across_ring_laps_and_a_reopen();
}

struct open_case {
	const char* name;
	std::function<void(xl710vf_model&)> setup;
	int rc;
	std::vector<uint32_t> opcodes;
	bool kept;
};

class xl710vf_open_fails : public xl710vf_bench, public ::testing::WithParamInterface<open_case> {};

TEST_P(xl710vf_open_fails, with_the_request_s_error_and_rings_kept_only_while_the_queues_may_run) {
	const open_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	c.setup(*model);
	model->requests.clear();
	EXPECT_EQ(nimb::net_device_open(netdev), c.rc);
	EXPECT_EQ(model->vc_opcodes(), c.opcodes);
	if (!c.kept) {
		EXPECT_EQ(dma_state.mapped, PROBED_MAPPINGS);
		return;
	}
	// The queues may still run: the rings stay, and the next open first
	// asks for them to stop.
	EXPECT_GT(dma_state.mapped, PROBED_MAPPINGS);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->vc_status.clear();
	model->vc_silent.clear();
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes in = frame_of(100, 5);
	poll();
	ASSERT_TRUE(model->receive(in));
	expect_one_received(in);
}

INSTANTIATE_TEST_SUITE_P(table, xl710vf_open_fails,
	::testing::Values(
		open_case{ "queues_refused", [](xl710vf_model& m) { m.vc_status[6] = 3; }, err(nimb::POSIX_EIO, 1), { 6 },
			false },
		open_case{ "interrupts_refused", [](xl710vf_model& m) { m.vc_status[7] = 3; }, err(nimb::POSIX_EIO, 1),
			{ 6, 7 }, false },
		open_case{ "enable_refused", [](xl710vf_model& m) { m.vc_status[8] = 3; }, err(nimb::POSIX_EIO, 1),
			{ 6, 7, 8 }, false },
		open_case{ "promisc_refused", [](xl710vf_model& m) { m.vc_status[14] = 3; }, err(nimb::POSIX_EIO, 1),
			{ 6, 7, 8, 14, 9 }, false },
		open_case{ "promisc_and_disable_refused",
			[](xl710vf_model& m) {
				m.vc_status[14] = 3;
				m.vc_status[9] = 3;
			},
			err(nimb::POSIX_EIO, 1), { 6, 7, 8, 14, 9 }, true },
		open_case{ "enable_unanswered_and_disable_refused",
			[](xl710vf_model& m) {
				m.vc_silent.insert(8);
				m.vc_status[9] = 3;
			},
			err(nimb::POSIX_ETIMEDOUT, 1), { 6, 7, 8, 9 }, true }),
	[](const ::testing::TestParamInfo<open_case>& info) { return info.param.name; });

class xl710vf_hostile : public xl710vf_bench, public ::testing::WithParamInterface<hw_test::intel10g_rx_case> {};

TEST_P(xl710vf_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	ASSERT_EQ(probe(), 0);
	// Open, with the buffers the first poll posts.
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	poll();
	write_back_is_dropped_and_counted_and_the_ring_goes_on(GetParam());
}

INSTANTIATE_TEST_SUITE_P(table, xl710vf_hostile, ::testing::ValuesIn(hw_test::xl710_hostile_rx_cases),
	hw_test::intel10g_rx_case_name);

TEST_F(xl710vf_bench, close_after_a_refused_disable_keeps_both_rings_until_removal_resets_the_function) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	poll();
	uint32_t mapped = dma_state.mapped;
	model->vc_status[9] = 1;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	EXPECT_TRUE(model->rx_running());
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	EXPECT_EQ(dma_state.mapped, mapped);
	// Removal: the function-level reset stops the queues, then the
	// memory goes (the tear-down finds nothing left).
	remove_adapter(nimb::xl710vf_remove);
	EXPECT_EQ(model->flrs, 2u);
	EXPECT_EQ(dma_state.mapped, 0u);
}

TEST_F(xl710vf_bench, link_changes_from_the_physical_function_are_reported_in_the_poll) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	model->set_link(false);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	// An event of another kind changes nothing.
	bytes other(16);
	other[0] = 2;
	other[8] = 1;
	model->post(0x0802, 17, 0, other);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->set_link(true);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	// Every event slot has held a link-up event; after a link-down one, a
	// link change too short to say up or down changes nothing.
	for (int i = 0; i < 4; i++) {
		model->set_link(true);
		poll();
	}
	model->set_link(false);
	poll();
	bytes short_change(8);
	short_change[0] = 1;
	model->post(0x0802, 17, 0, short_change);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
}

} // namespace

// The SFC9xx0 driver against the simulated controller: the id table, the
// probe's command sequence and the command call's failures (controller
// errors, a wrong sequence, silence on the virtual clock, short answers),
// primary and secondary functions, frames both ways across ring laps and
// a reopen, set-MAC answers, the receive budget and continuations, hostile
// events, the link check, and a close whose receive queue cannot be
// finished.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "drivers/net/sfc/sfc.h"
#include "harness/hw_fixture.h"
#include "harness/model_wrong.h"
#include "drivers/net/sfc/sfc_model.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::sfc_model;
using hw_test::sfc_reply;

// The same bytes as the default sfc_model::mac, so these frames are addressed to the station
// address that the driver reads from the controller.
const uint8_t FRAME_MAC[6] = { 0x00, 0x0f, 0x53, 0x01, 0x02, 0x03 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

// Composes the driver's own error number. The uniq part tells apart places that fail with the same
// POSIX code: EIO is 1 for a wrong sequence, 2 for a missing primary and 3 for an unknown
// controller code.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_sfc, uniq); }

class sfc_bench : public hw_test::nic_bench<sfc_model> {
protected:
	// The order matters: removing the adapter still sends commands, such as the detach, so the
	// model must be alive to answer them, and its list of wrong requests has to be read before it
	// is released.
	void TearDown() override {
		remove_adapter(nimb::sfc_remove);
		hw_test::report_wrong(model.get());
		release_model("the controller");
		hw_fixture::TearDown();
	}
	// The setup runs after the model exists and before the driver's first command, so whatever it
	// scripts or changes already holds for the whole probe. Callers' lambdas reach the new
	// controller through `model`, which would be null or stale if they ran any earlier.
	template <typename Setup> int probe(Setup setup, uint16_t device = 0x0903, bool io_bar0 = false) {
		model = std::make_unique<sfc_model>(device, 0x58, io_bar0);
		setup();
		return probe_pci(0x58, nimb::sfc_probe, true, false);
	}
	int probe() {
		return probe([] {});
	}
	nimb::sfc_private* priv() { return static_cast<nimb::sfc_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	// Sends and receives one frame at a time, so each is checked before the next can overwrite
	// anything. Sent lengths run from 60 to 1514 (i = 15 gives 1455 % 1455 = 0, so 60 again), and
	// every fifth received frame is a full 1514 bytes. A failed ASSERT leaves only this helper;
	// the calling test goes on to its close.
	void exchange(unsigned int count, uint8_t seed) {
		for (unsigned int i = 0; i < count; i++) {
			bytes out = frame_of(60 + (i * 97) % 1455, static_cast<uint8_t>(seed + i));
			ASSERT_EQ(send(out), 0);
			ASSERT_FALSE(model->sent.empty());
			ASSERT_EQ(model->sent.back(), out);
			bytes in = frame_of(i % 5 == 0 ? 1514 : 60 + (i * 31) % 1400, static_cast<uint8_t>(seed + i + 1));
			ASSERT_TRUE(model->receive(in));
			poll();
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
	}
};

TEST(sfc_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::sfc_probe, { { 0x1924, 0x0903, "SFC9120", 0 }, { 0x1924, 0x0923, "SFC9140", 0 },
		{ 0x1924, 0x0a03, "SFC9220", 0 }, { 0x1924, 0x0b03, "SFC9250", 0 } });
}

TEST_F(sfc_bench, probe_runs_its_commands_in_order_and_learns_the_address) {
	uint64_t start = ticks();
	ASSERT_EQ(probe([&] { model->answer_0117 = 1; }, 0x0b03, true), 0);
	// 100 ms on the virtual clock of 1024 ticks a second, rounded down to 102 ticks.
	EXPECT_GE(ticks() - start, 100u * 1024 / 1000);
	// The whole list is compared, so an extra, missing or reordered command fails as well.
	EXPECT_EQ(model->commands, (std::vector<uint32_t>{ 0x20, 0x117, 0x59, 0x4a, 0xb8, 0x55, 0x24, 0x1c }));
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_TRUE(priv()->indirect);
	EXPECT_TRUE(model->attached);
	EXPECT_TRUE(model->regs.trace_has({ { 0x204, 4, true, 1 } }));
}

// Bit 2 of the options decides. When it is already enabled the driver works indirectly without
// asking for it; when it is not available the driver neither asks nor works indirectly.
TEST_F(sfc_bench, option_already_enabled_or_absent_sets_nothing) {
	ASSERT_EQ(probe([&] { model->options_enabled = 4; }), 0);
	EXPECT_TRUE(priv()->indirect);
	EXPECT_FALSE(model->indirect_set);
	// The first adapter and model have to go by hand, because probe() constructs the new model
	// before the old pointer is replaced, and two functions would then sit at 0x58. TearDown only
	// deals with the second pair.
	remove_adapter(nimb::sfc_remove);
	release_model("the controller");
	ASSERT_EQ(probe([&] { model->options_available = 0; }), 0);
	EXPECT_FALSE(priv()->indirect);
	EXPECT_FALSE(model->indirect_set);
}

struct call_failure {
	const char* name;
	uint32_t command;
	sfc_reply reply;
	int rc;
};

class sfc_call_failures : public sfc_bench, public ::testing::WithParamInterface<call_failure> {};

// A failed probe must leave no network device and no attached function, wherever in the sequence
// the call failed. A silent controller costs 5 s (5120 ticks) of virtual time; the 200 ticks on
// top leave room for the probe's other waits.
TEST_P(sfc_call_failures, probe_fails_with_the_call_s_error_and_gives_everything_back) {
	const call_failure& c = GetParam();
	uint64_t start = ticks();
	EXPECT_EQ(probe([&] { model->script[c.command] = c.reply; }), c.rc);
	EXPECT_EQ(netdev, nullptr);
	EXPECT_FALSE(model->attached);
	if (c.reply.kind == sfc_reply::SILENT) {
		EXPECT_GE(ticks() - start, 5u * 1024);
		EXPECT_LE(ticks() - start, 5u * 1024 + 200);
	}
}

constexpr sfc_reply controller(uint32_t code) { return { sfc_reply::ERROR, code }; }

// The codes all answer 0xb8, the fifth command; 99 has no error of its own and becomes EIO with
// uniq 3. The other rows fail the first, sixth, seventh and eighth commands, so the probe has a
// different amount to give back each time. The names become test names and must stay unique.
INSTANTIATE_TEST_SUITE_P(table, sfc_call_failures,
	::testing::Values(call_failure{ "eperm", 0xb8, controller(1), err(nimb::POSIX_EPERM) },
		call_failure{ "enoent", 0xb8, controller(2), err(nimb::POSIX_ENOENT) },
		call_failure{ "eintr", 0xb8, controller(4), err(nimb::POSIX_EINTR) },
		call_failure{ "eacces", 0xb8, controller(13), err(nimb::POSIX_EACCES) },
		call_failure{ "ebusy", 0xb8, controller(16), err(nimb::POSIX_EBUSY) },
		call_failure{ "einval", 0xb8, controller(22), err(nimb::POSIX_EINVAL) },
		call_failure{ "edeadlk", 0xb8, controller(35), err(nimb::POSIX_EDEADLK) },
		call_failure{ "enosys", 0xb8, controller(38), err(nimb::POSIX_ENOSYS) },
		call_failure{ "etime", 0xb8, controller(62), err(nimb::POSIX_ETIME) },
		call_failure{ "other", 0xb8, controller(99), err(nimb::POSIX_EIO, 3) },
		call_failure{ "reset_refused", 0x20, controller(16), err(nimb::POSIX_EBUSY) },
		call_failure{ "wrong_sequence", 0x24, { sfc_reply::BAD_SEQUENCE, 0 }, err(nimb::POSIX_EIO, 1) },
		call_failure{ "silent", 0x55, { sfc_reply::SILENT, 0 }, err(nimb::POSIX_ETIMEDOUT, 1) },
		call_failure{ "short_address", 0x55, { sfc_reply::SHORT, 8 }, err(nimb::POSIX_EMSGSIZE) },
		call_failure{ "short_capabilities", 0x24, { sfc_reply::SHORT, 71 }, err(nimb::POSIX_EMSGSIZE) },
		call_failure{ "short_attach", 0x1c, { sfc_reply::SHORT, 4 }, err(nimb::POSIX_EMSGSIZE) }),
	[](const ::testing::TestParamInfo<call_failure>& info) { return info.param.name; });

TEST_F(sfc_bench, attached_function_without_a_primary_detaches_and_fails) {
	EXPECT_EQ(probe([&] { model->function_flags = 0; }), err(nimb::POSIX_EIO, 2));
	EXPECT_FALSE(model->attached);
	// Attach and detach are both command 0x1c, so this line alone cannot tell them apart; it is
	// the cleared `attached` above that shows the last one was the detach.
	EXPECT_EQ(model->commands.back(), 0x1cu);
}

// Flag 8 makes the difference from flags of 0: bit 0 is clear in both cases, but here the probe
// succeeds without finding a primary.
TEST_F(sfc_bench, function_without_a_network_device_probes_and_removes) {
	ASSERT_EQ(probe([&] { model->function_flags = 8; }), 0);
	EXPECT_EQ(nimb::netdev_is_open(netdev), false);
	remove_adapter(nimb::sfc_remove);
	EXPECT_FALSE(model->attached);
}

TEST_F(sfc_bench, secondary_function_takes_the_primary_on_the_same_device) {
	ASSERT_EQ(probe(), 0);
	model->fn->config[0x0e] |= 0x80;	// a multi-function device
	// Function 1 of the same device (0x59 is 0:11.1), with its BAR 0x10000 higher so that the two
	// register windows do not overlap.
	sfc_model second(0x0903, 0x59, false, sfc_model::BAR + 0x10000);
	second.function_flags = 0;
	second.mac[5] = 0x04;
	nimb::pci_device pci2{};
	pci2.busdevfn = 0x59;
	ASSERT_EQ(nimb::pci_device_load(&pci2), 0);
	ASSERT_EQ(nimb::sfc_probe(&pci2), 0);
	auto* netdev2 = static_cast<nimb::net_device*>(nimb::pci_get_drvdata(&pci2));
	EXPECT_EQ(static_cast<nimb::sfc_private*>(netdev2->priv)->primary, priv());
	// The second function must go first: its private data points at the primary's, which TearDown
	// removes later, and its model is a local that ends with this test.
	nimb::sfc_remove(&pci2);
	EXPECT_EQ(second.dma_faults, 0u);
}

// 600 frames each way are more than nine times the 63 receive buffers held at once. The second
// round repeats it on queues set up afresh, after the close has left no filter and no ring with
// the controller.
TEST_F(sfc_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		EXPECT_EQ(model->filters.size(), 2u);
		EXPECT_EQ(model->set_mac_mode, 3u);
		EXPECT_TRUE(nimb::netdev_link_ok(netdev));
		exchange(600, static_cast<uint8_t>(round));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_TRUE(model->filters.empty());
		EXPECT_EQ(model->rx_ring, 0u);
		EXPECT_EQ(model->tx_ring, 0u);
		EXPECT_EQ(model->ev_ring, 0u);
	}
}

struct set_mac_case {
	const char* name;
	uint32_t caps;
	uint32_t code;	// 0: accepted
	int rc;
	uint32_t mode;
};

class sfc_set_mac : public sfc_bench, public ::testing::WithParamInterface<set_mac_case> {};

// Capability bit 10 selects mode 3, otherwise mode 2 is asked for. A refusal with code 1 is
// tolerated and the open succeeds, with the model's mode still 0; code 22 fails the open, which
// must then take back its filters and event queue.
TEST_P(sfc_set_mac, answer_decides_the_open) {
	const set_mac_case& c = GetParam();
	ASSERT_EQ(probe([&] {
		model->caps = c.caps;
		// An entry is made only for a real code, since a script entry of this kind is an error
		// reply even when its code is 0.
		if (c.code)
			model->script[0x2c] = controller(c.code);
	}), 0);
	EXPECT_EQ(nimb::net_device_open(netdev), c.rc);
	if (c.rc == 0) {
		EXPECT_EQ(model->set_mac_mode, c.mode);
		nimb::net_device_close(netdev);
	} else {
		EXPECT_TRUE(model->filters.empty());
		EXPECT_EQ(model->ev_ring, 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(table, sfc_set_mac,
	::testing::Values(set_mac_case{ "mode_3", 1u << 10, 0, 0, 3 }, set_mac_case{ "mode_2", 0, 0, 0, 2 },
		set_mac_case{ "eperm_still_opens", 0, 1, 0, 0 },
		set_mac_case{ "einval_fails", 0, 22, err(nimb::POSIX_EINVAL), 0 }),
	[](const ::testing::TestParamInfo<set_mac_case>& info) { return info.param.name; });

TEST_F(sfc_bench, one_poll_takes_ten_receive_events_and_any_transmit_events) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Holding the frame back until eleven receive events are queued makes its transmit event the
	// twelfth. The first poll stops after ten receive events and so cannot reach it.
	model->hold_tx = true;
	ASSERT_EQ(send(frame_of(100, 1)), 0);
	for (uint8_t i = 0; i < 11; i++)
		ASSERT_TRUE(model->receive(frame_of(80, i)));
	model->hold_tx = false;
	model->transmit(priv()->tx_write);
	poll();
	EXPECT_EQ(take_received().size(), 10u);
	EXPECT_EQ(netdev->tx_stats.good, 0u);	// its event is behind the eleventh
	poll();
	EXPECT_EQ(take_received().size(), 1u);
	EXPECT_EQ(netdev->tx_stats.good, 1u);
}

// Neither part may be delivered as a frame of its own. The whole frame that follows must arrive
// intact, which shows that the continuation ended with the second event.
TEST_F(sfc_bench, frame_continued_over_two_events_fails_both_buffers) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->rx_event(1600, true));
	ASSERT_TRUE(model->rx_event(200, false));
	ASSERT_TRUE(model->receive(frame_of(90, 7)));
	poll();
	EXPECT_EQ(netdev->rx_stats.bad, 2u);
	EXPECT_EQ(netdev->rx_stats.errors[0].rc, err(nimb::POSIX_EPROTO, 1));
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(90, 7));
}

struct rx_case {
	const char* name;
	uint32_t length;
	int rc;
};

class sfc_hostile : public sfc_bench, public ::testing::WithParamInterface<rx_case> {};

// Each lap uses two descriptors, one for the bad event and one for the good frame, so 70 laps take
// 140, over twice the 63 buffers. If dropped buffers were not replaced the ring would run dry
// before the end.
TEST_P(sfc_hostile, receive_event_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	for (unsigned int lap = 0; lap < 70; lap++) {
		ASSERT_TRUE(model->rx_event(c.length));
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
		EXPECT_EQ(netdev->rx_stats.bad, lap + 1);
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, c.rc);
	}
}

// Lengths include the 14-byte prefix: 14 leaves no frame at all, and 27 leaves 13 bytes, one short
// of an Ethernet header. Zero is told apart from the bad lengths by its own error.
INSTANTIATE_TEST_SUITE_P(table, sfc_hostile,
	::testing::Values(rx_case{ "zero", 0, err(nimb::POSIX_EPROTO, 1) },
		rx_case{ "prefix_only", 14, err(nimb::POSIX_EINVAL) },
		rx_case{ "prefix_and_header_less_one", 27, err(nimb::POSIX_EINVAL) },
		rx_case{ "past_the_buffer", 1601, err(nimb::POSIX_EINVAL) },
		rx_case{ "largest", 0x3fff, err(nimb::POSIX_EINVAL) }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(sfc_bench, transmit_events_naming_no_frame_in_flight_complete_nothing) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	for (uint8_t i = 0; i < 3; i++)
		ASSERT_EQ(send(frame_of(64, i)), 0);
	// Beyond the producer, and a stale index behind the consumer's lap.
	for (uint32_t index : { 3u, 100u, 511u }) {
		// The 2 at bit 60 marks a transmit event and the low bits name the last descriptor sent.
		// With descriptors 0 to 2 in flight, 3 is the producer itself and 511 lies just behind the
		// consumer at 0.
		ASSERT_TRUE(model->event(uint64_t{2} << 60 | index));
		poll();
		EXPECT_EQ(netdev->tx_stats.good, 0u) << index;
	}
	EXPECT_EQ(priv()->tx_stray, 3u);
	// Index 1 completes everything up to and including it, so descriptors 0 and 1 count as sent
	// and 2 stays in flight.
	ASSERT_TRUE(model->event(uint64_t{2} << 60 | 1));
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 2u);
	// Close ends the frame never sent as cancelled, not as sent.
	nimb::net_device_close(netdev);
	EXPECT_EQ(netdev->tx_stats.good, 2u);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	EXPECT_EQ(netdev->tx_stats.errors[0].rc, err(nimb::POSIX_ECANCELED));
}

TEST_F(sfc_bench, link_is_checked_once_a_second_while_polling) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->set_link(false);
	// No time has passed since the open, so this poll does not ask the controller and the old
	// state stands until the clock has moved a full second.
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	nimb::host_clock_set(nimb::timer_ticks() + 1024);
	poll();
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->set_link(true);
	nimb::host_clock_set(nimb::timer_ticks() + 1024);
	poll();
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

TEST_F(sfc_bench, receive_queue_that_cannot_be_finished_keeps_its_ring_and_buffers) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	void* ring = priv()->rx_ring;
	// The pointers, like the ring addresses, are copied before the close, which may clear the
	// driver's and the model's own records of them.
	nimb::io_buffer* kept[63];
	std::memcpy(kept, priv()->rx_buf, sizeof(kept));
	model->script[0x84] = controller(16);
	uint64_t rx_ring = model->rx_ring;
	nimb::net_device_close(netdev);
	EXPECT_EQ(priv()->rx_kept, 63u);
	// The controller still fills what it was given (the function reset
	// stopped it in the model; put the queue back as the hardware may).
	model->rx_ring = rx_ring;
	// The sixth frame lands in the sixth buffer, behind the 14-byte prefix, because a freshly
	// opened queue is filled from its first descriptor.
	bytes last = frame_of(200, 5);
	for (uint8_t i = 0; i < 63; i++)
		(void)model->receive(frame_of(200, i));
	EXPECT_EQ(model->dma_faults, 0u);
	EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(kept[5]->data) + 14, last.data(), last.size()), 0);
	// The model must forget the ring before the memory is freed. The close left the ring and
	// buffers allocated, so the test has to free them itself.
	model->rx_ring = 0;
	nimb::heap_free_block(ring, 4096);
	for (auto* iobuf : kept)
		nimb::io_buffer_free(iobuf);
}

} // namespace

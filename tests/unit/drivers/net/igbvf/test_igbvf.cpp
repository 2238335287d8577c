// The 82576/I350 virtual-function driver against the simulated function
// and its physical function's mailbox: the id table, the address the
// reset reply gives (or a random one, or none), the set-address NACK,
// the mailbox given up after a silent physical function, frames both ways
// across ring laps and a reopen, the full transmit ring reaped only after
// a reception, hostile receive write-backs, refills after failed
// allocations, and a close whose reset does not stop the queues.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include "core/errno.h"
#include "core/iobuf.h"
#include "core/timer.h"
#include "drivers/net/igbvf/igbvf.h"
#include "harness/hw_fixture.h"
#include "drivers/net/igbvf/igbvf_model.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::igbvf_model;

// Error number the driver is expected to return. `uniq` tells apart places that share a POSIX
// code, so err(EINVAL, 3) and err(EINVAL, 4) pin down which check refused a frame.
constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_igbvf, uniq); }

class igbvf_bench : public hw_test::nic_bench<igbvf_model> {
protected:
	// The adapter goes before the model it drives, and the base fixture comes last. Tests that
	// probe in a loop repeat the first two steps themselves.
	void TearDown() override {
		remove_adapter(nimb::igbvf_remove);
		release_model("the function");
		hw_fixture::TearDown();
	}

	// `setup` runs once `model` exists but before the driver sees the device, so a fault it sets
	// is already in place for the reset done at probe. A test's lambda may therefore use `model`,
	// though it is null when the lambda is written.
	int probe(const std::function<void()>& setup = [] {}, uint16_t device = 0x10ca) {
		hw_test::low_dma_device_init(&dma, &dma_state);
		model = std::make_unique<igbvf_model>(device);
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 0x1b, 0), nimb::igbvf_probe, true);
	}
	nimb::igbvf_private* priv() { return static_cast<nimb::igbvf_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	// The destination is the interface's current link-layer address, so this needs a successful
	// probe first, and a test that changes `ll_addr` gets frames for the new one.
	bytes frame_of(size_t length, uint8_t seed) {
		uint8_t mac[6];
		std::memcpy(mac, netdev->ll_addr, 6);
		return hw_test::frame_to(mac, length, seed);
	}
	// Polls once, so the frame has to come up in a single pass. A failed ASSERT here leaves only
	// this helper; the calling test runs on.
	void expect_one_received(const bytes& frame) {
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], frame);
	}
	uint32_t reg(uint32_t offset) { return static_cast<uint32_t>(model->regs.peek(offset)); }
};

TEST(igbvf_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::igbvf_probe,
		{ { 0x8086, 0x10ca, "igbvf", 0 }, { 0x8086, 0x1520, "i350vf", 0 } });
}

TEST_F(igbvf_bench, probe_takes_the_address_from_the_reset_reply_and_loads_the_driver) {
	for (uint16_t device : { 0x10ca, 0x1520 }) {
		ASSERT_EQ(probe([] {}, device), 0);
		EXPECT_EQ(std::memcmp(netdev->hw_addr, model->perm, 6), 0);
		// Reset at probe, then the driver reset: reset again and set the
		// address.
		ASSERT_EQ(model->messages.size(), 3u);
		EXPECT_EQ(model->messages[0], std::vector<uint32_t>{ 1 });
		EXPECT_EQ(model->messages[1], std::vector<uint32_t>{ 1 });
		// Message type 2, then the address in memory order from the low byte: 02 1b 21 76 packs to
		// 0x76211b02 and 00 01 to 0x0100.
		EXPECT_EQ(model->messages[2], (std::vector<uint32_t>{ 2, 0x76211b02, 0x0100 }));
		EXPECT_EQ(std::memcmp(model->filter, model->perm, 6), 0);
		EXPECT_EQ(model->resets, 2u);
		EXPECT_EQ(reg(0x0018) & 0x10000000, 0x10000000u);
		EXPECT_TRUE(model->regs.trace_has({ { 0x1528, 4, true, 0xffffffff }, { 0x0000, 4, true, 0x04000000 } }));
		EXPECT_EQ(priv()->hw.timeout, 2000u);
		EXPECT_EQ(priv()->hw.device, device);
		EXPECT_TRUE(nimb::netdev_link_ok(netdev));
		// The second device id is probed at the same bus address, so the first adapter and its
		// model must be gone before the next pass.
		remove_adapter(nimb::igbvf_remove);
		release_model("the function");
	}
}

struct probe_address_case {
	const char* name;
	std::function<void(igbvf_model&)> setup;
	bool random;	// else all zero
};

class igbvf_probe_address : public igbvf_bench, public ::testing::WithParamInterface<probe_address_case> {};

// The probe returns 0 in every case: a bad address or a failed reset does not keep the interface
// from being registered. A reset that succeeds with an unusable address gives a random one; a
// reset that fails leaves the address all zero.
TEST_P(igbvf_probe_address, probe_settles_on_a_random_address_or_none) {
	const probe_address_case& c = GetParam();
	ASSERT_EQ(probe([&] { c.setup(*model); }), 0);
	const uint8_t zero[6] = {};
	if (c.random) {
		// The two low bits of the first byte must read 10: locally administered and not a group
		// address. 0x02 or 0x5e passes, 0x01 and 0x03 do not.
		EXPECT_EQ(netdev->hw_addr[0] & 0x03, 0x02);
		EXPECT_NE(std::memcmp(netdev->hw_addr, zero, 6), 0);
	} else {
		EXPECT_EQ(std::memcmp(netdev->hw_addr, zero, 6), 0);
	}
}

// The first two rows keep the reset working and spoil only the permanent address. The last three
// make the reset itself fail: by a refusal (0x40000001 instead of the model's usual 0x80000001),
// by no answer, and by a "reset in progress" that stays.
INSTANTIATE_TEST_SUITE_P(table, igbvf_probe_address,
	::testing::Values(
		probe_address_case{ "group_address", [](igbvf_model& m) { m.perm[0] = 0x01; }, true },
		probe_address_case{ "zero_address", [](igbvf_model& m) { std::memset(m.perm, 0, 6); }, true },
		probe_address_case{ "reset_nacked", [](igbvf_model& m) { m.reset_reply = 0x40000001; }, false },
		probe_address_case{ "silent", [](igbvf_model& m) { m.pf_silent = true; }, false },
		probe_address_case{ "reset_never_ends", [](igbvf_model& m) { m.reset_reads = ~0u; }, false }),
	[](const ::testing::TestParamInfo<probe_address_case>& info) { return info.param.name; });

TEST_F(igbvf_bench, reset_that_never_ends_gives_up_after_a_millisecond_without_a_message) {
	ASSERT_EQ(probe([&] { model->reset_reads = ~0u; }), 0);
	EXPECT_TRUE(model->messages.empty());
	uint64_t before = nimb::timer_ticks();
	// The 2 marks the wait for "reset done" as the place that failed. 200 tests of 5 us make 1 ms,
	// so the bound of 2 ticks leaves one for a tick boundary.
	EXPECT_EQ(nimb::igbvf_hw_reset(&priv()->hw), nimb::make_error(nimb::POSIX_EIO, nimb::FILENO_igbvf, 2));
	// 200 tests, 5 us apart.
	EXPECT_LE(nimb::timer_ticks() - before, 2u);
}

TEST_F(igbvf_bench, open_asks_for_the_link_layer_address_and_falls_back_on_a_nack) {
	for (bool nack : { false, true }) {
		ASSERT_EQ(probe([&] { model->nack_set_address = nack; }), 0);
		const uint8_t chosen[6] = { 0x02, 0x00, 0x5e, 0x10, 0x20, 0x30 };
		std::memcpy(netdev->ll_addr, chosen, 6);
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		// On a NACK the driver must drop the requested address and show the permanent one, in both
		// its own state and the net device, or the interface would claim an address the physical
		// function does not deliver.
		const uint8_t* expect = nack ? model->perm : chosen;
		EXPECT_EQ(std::memcmp(priv()->hw.addr, expect, 6), 0) << nack;
		EXPECT_EQ(std::memcmp(netdev->hw_addr, expect, 6), 0) << nack;
		if (!nack)
			EXPECT_EQ(std::memcmp(model->filter, chosen, 6), 0);
		// Being the last message shows that the largest frame is asked for after the address is
		// settled.
		EXPECT_EQ(model->messages.back(), (std::vector<uint32_t>{ 5, 1540, 0 }));
		EXPECT_EQ(model->max_frame, 1540u);
		// The low bits give the buffer size in units of 1024 bytes: 2 is 2048 bytes, room for the
		// 1540-byte largest frame.
		EXPECT_EQ(reg(0x2800 + 0x0c), 0x82000002u);
		EXPECT_EQ(reg(0x2800 + 0x28), 0x02010810u);
		// Eight descriptors of 16 bytes make the length of 128 below. With the head at 0, a tail
		// of 7 gives the device slots 0 to 6; one slot stays back because head equal to tail means
		// an empty ring.
		EXPECT_EQ(reg(0x2800 + 0x18), 7u);
		EXPECT_EQ(reg(0x2800 + 0x08), 128u);
		EXPECT_EQ(reg(0x3800 + 0x28) & 0x02000000, 0x02000000u);
		EXPECT_EQ(reg(0x0400), 0x010000fau);
		remove_adapter(nimb::igbvf_remove);
		release_model("the function");
	}
}

// A write that gets no acknowledgement sets `timeout` to 0, and from then on posted reads and
// writes fail at once instead of waiting a second each. Only the unchanged message count shows
// that the mailbox is really left alone.
TEST_F(igbvf_bench, silent_physical_function_gives_the_mailbox_up_until_the_next_reset) {
	ASSERT_EQ(probe(), 0);
	nimb::igbvf_hw_layer* hw = &priv()->hw;
	model->pf_silent = true;
	uint32_t msg[3] = { 2, 0, 0 };
	uint64_t before = nimb::timer_ticks();
	EXPECT_NE(hw->mbx.write_posted(hw, msg, 3), 0);
	// 2000 tests 500 us apart: about a second.
	EXPECT_GE(nimb::timer_ticks() - before, 900u);
	EXPECT_EQ(hw->timeout, 0u);
	size_t sent = model->messages.size();
	EXPECT_NE(hw->mbx.write_posted(hw, msg, 3), 0);
	EXPECT_NE(hw->mbx.read_posted(hw, msg, 3), 0);
	EXPECT_EQ(model->messages.size(), sent);
	// The open still goes through, with the address found at probe.
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->perm, 6), 0);
	// The physical function has to answer again before the reset, which itself needs a reply. The
	// write that failed twice then goes through, so the reset has restored the timeout.
	model->pf_silent = false;
	EXPECT_EQ(nimb::igbvf_hw_reset(hw), 0);
	EXPECT_EQ(hw->mbx.write_posted(hw, msg, 3), 0);
}

TEST_F(igbvf_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		// Forty frames are five laps of the eight-slot rings. Each send is followed by a
		// reception, which is what lets the driver reap its transmit slots, so the ring does not
		// fill up.
		for (unsigned int i = 0; i < 40; i++) {
			// Lengths stay within 60 to 1514: i = 15 gives 1455 % 1455 = 0 and so 60, i = 16 gives
			// 97 and so 157.
			bytes out = frame_of(60 + (i * 97) % 1455, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			ASSERT_EQ(model->sent.back(), out);
			bytes in = frame_of(i % 7 == 0 ? 1518 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			expect_one_received(in);
		}
		// The counters run on across the reopen: 40 after the first round, 80 after the second.
		EXPECT_EQ(netdev->tx_stats.good, 40u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_FALSE(model->rx_running());
		EXPECT_FALSE(model->tx_running());
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

TEST_F(igbvf_bench, full_ring_holds_seven_and_is_reaped_only_after_a_reception) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	for (int lap = 0; lap < 3; lap++) {
		model->hold_tx = true;
		for (uint8_t i = 0; i < 7; i++)
			ASSERT_EQ(hw_test::send_filled(netdev, 64 + i, i), 0);
		// Seven sends a lap on eight slots move the starting slot back by one: 0, then 7, then 14
		// % 8 = 6.
		unsigned int first = (7 * lap) % 8;
		// The first frame is 64 bytes long, and the descriptor carries that length twice: in the
		// low bits of `word2` and from bit 14 up in `word3`.
		EXPECT_EQ(priv()->tx_ring[first].word2, 0x2b300000u | 64);
		EXPECT_EQ(priv()->tx_ring[first].word3, 64u << 14);
		// An eighth would make the tail the head: an empty ring to the
		// device.
		EXPECT_EQ(hw_test::send_filled(netdev, 64, 7), err(nimb::POSIX_ENOBUFS));
		model->hold_tx = false;
		model->transmit();
		EXPECT_EQ(model->sent.size(), 7u * (lap + 1));
		poll();
		// The device has finished all seven, yet a poll without a received frame frees no slot, so
		// this send is refused too. With the one above, that makes the two bad transmits counted
		// per lap.
		EXPECT_EQ(hw_test::send_filled(netdev, 64, 8), err(nimb::POSIX_ENOBUFS));
		bytes in = frame_of(100, 1);
		ASSERT_TRUE(model->receive(in));
		expect_one_received(in);
		EXPECT_EQ(netdev->tx_stats.good, 7u * (lap + 1));
		EXPECT_EQ(netdev->tx_stats.bad, 2u * (lap + 1));
	}
}

// `bad_length` says whether the refusal must also raise the driver's own `rx_bad_length` counter,
// which leaves out frames refused for their status.
struct rx_case {
	const char* name;
	uint32_t status;
	uint16_t length;
	int rc;
	bool bad_length;
};

class igbvf_hostile : public igbvf_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(igbvf_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Each pass uses two descriptors, one bad and one good, so 20 passes go round the ring five
	// times and meet a refused slot again after its refill.
	for (unsigned int lap = 0; lap < 20; lap++) {
		model->write_back(c.status, c.length);
		poll();
		EXPECT_TRUE(take_received().empty());
		EXPECT_EQ(netdev->rx_stats.bad, lap + 1);
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, c.rc);
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		expect_one_received(good);
	}
	EXPECT_EQ(priv()->rx_bad_length, c.bad_length ? 20u : 0u);
}

// Status 0x3 is "done, end of packet". The error rows add one high bit to it and keep a valid
// length, so only the status can refuse them. The lengths sit on the limits: 13 is one short of an
// Ethernet header, 2049 one past the buffer.
INSTANTIATE_TEST_SUITE_P(table, igbvf_hostile,
	::testing::Values(rx_case{ "error_bit", 0x01000003, 64, err(nimb::POSIX_EINVAL, 4), false },
		rx_case{ "other_error_bit", 0x80000003, 1514, err(nimb::POSIX_EINVAL, 4), false },
		rx_case{ "zero", 0x3, 0, err(nimb::POSIX_EINVAL, 3), true },
		rx_case{ "shorter_than_a_header", 0x3, 13, err(nimb::POSIX_EINVAL, 3), true },
		rx_case{ "past_the_buffer", 0x3, 2049, err(nimb::POSIX_EINVAL, 3), true },
		rx_case{ "largest_length", 0x3, 0xffff, err(nimb::POSIX_EINVAL, 3), true }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(igbvf_bench, longest_frame_the_physical_function_allows_fits_the_buffer) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes in = frame_of(1540, 7);
	ASSERT_TRUE(model->receive(in));
	expect_one_received(in);
}

TEST_F(igbvf_bench, slots_left_empty_by_failed_allocations_are_refilled_later) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Large enough that every refill in this test fails until it is set back to 0.
	dma_state.fail_map = 1000;
	unsigned int taken = 0;
	for (uint8_t i = 0; i < 10; i++) {
		// No buffer is replaced, so the device runs out after the seven posted at open; the loop's
		// limit of 10 is there only to end it if that goes wrong.
		if (!model->receive(frame_of(200, i)))
			break;
		taken++;
		poll();
	}
	EXPECT_EQ(taken, 7u);
	EXPECT_EQ(hw_test::drop_received(netdev), 7u);
	EXPECT_FALSE(model->receive(frame_of(200, 99)));
	dma_state.fail_map = 0;
	// Nothing was received before this poll, so refilling must not depend on a new frame: with no
	// buffer posted, none could ever arrive.
	poll();
	for (uint8_t i = 0; i < 20; i++) {
		bytes in = frame_of(200, i);
		ASSERT_TRUE(model->receive(in));
		expect_one_received(in);
	}
}

TEST_F(igbvf_bench, done_descriptor_without_a_buffer_is_cleared_counted_and_refilled) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	dma_state.fail_map = 1000;
	ASSERT_TRUE(model->receive(frame_of(200, 1)));
	poll();
	EXPECT_EQ(hw_test::drop_received(netdev), 1u);
	// Slot 0 holds nothing now; a device that writes it back anyway.
	unsigned int slot = priv()->rx_index;
	// Points the driver back at the empty slot 0 and forges a finished 100-byte frame there.
	// Mapping works again before the poll, so the same pass can refill the slot.
	priv()->rx_index = 0;
	priv()->rx_ring[0].word2 = 0x3;
	priv()->rx_ring[0].word3 = 100;
	dma_state.fail_map = 0;
	poll();
	EXPECT_EQ(priv()->rx_stray, 1u);
	EXPECT_TRUE(take_received().empty());
	EXPECT_NE(priv()->rx_buf[0], nullptr);
	// Back to the slot the model's head stands at; it took one frame and knows nothing of the
	// forged one. Out of step, the driver would wait on the wrong slot.
	priv()->rx_index = slot;
	for (uint8_t i = 0; i < 12; i++) {
		bytes in = frame_of(200, i);
		ASSERT_TRUE(model->receive(in));
		expect_one_received(in);
	}
}

// `fail_alloc` and `fail_map` make the ring allocation or the buffer mapping fail during open;
// `rc` tells which step must report it.
struct open_failure {
	const char* name;
	uint32_t fail_alloc, fail_map;
	int rc;
};

class igbvf_open_failures : public igbvf_bench, public ::testing::WithParamInterface<open_failure> {};

TEST_P(igbvf_open_failures, open_fails_with_enomem_and_gives_everything_back) {
	const open_failure& c = GetParam();
	ASSERT_EQ(probe(), 0);
	dma_state.fail_alloc = c.fail_alloc;
	dma_state.fail_map = c.fail_map;
	EXPECT_EQ(nimb::net_device_open(netdev), c.rc);
	EXPECT_EQ(dma_state.mapped, 0u);
	// The second open shows that the failed one left nothing behind that blocks a retry.
	dma_state.fail_alloc = dma_state.fail_map = 0;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes in = frame_of(100, 3);
	ASSERT_TRUE(model->receive(in));
	expect_one_received(in);
}

INSTANTIATE_TEST_SUITE_P(table, igbvf_open_failures,
	::testing::Values(open_failure{ "transmit_ring", 1, 0, err(nimb::POSIX_ENOMEM, 1) },
		open_failure{ "receive_buffer", 0, 1, err(nimb::POSIX_ENOMEM, 2) }),
	[](const ::testing::TestParamInfo<open_failure>& info) { return info.param.name; });

// Memory may be unmapped only once the device has stopped using it. After a reset that leaves the
// enable bits set, close keeps everything mapped, and open answers EBUSY until a reset does stop
// the queues.
TEST_F(igbvf_bench, close_whose_reset_leaves_the_queues_running_keeps_the_memory_until_one_stops_them) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint32_t mapped = dma_state.mapped;
	model->reset_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// Its transmit queue still runs over the ring it was given.
	EXPECT_TRUE(model->tx_running());
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EBUSY));
	model->reset_sticks = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	bytes in = frame_of(100, 2);
	ASSERT_TRUE(model->receive(in));
	expect_one_received(in);
}

TEST_F(igbvf_bench, irq_unmasks_the_causes_and_masks_them_all) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	nimb::net_device_irq_enable(netdev, 1);
	EXPECT_EQ(reg(0x152c), 0x9du);
	EXPECT_EQ(reg(0x1530), 0x9du);
	EXPECT_EQ(reg(0x1524), 0x9du);
	nimb::net_device_irq_enable(netdev, 0);
	// Masking writes all ones, as at probe, and not just the 0x9d that was unmasked, so no other
	// cause stays enabled.
	EXPECT_TRUE(model->regs.trace_has({ { 0x1524, 4, true, 0x9d }, { 0x1528, 4, true, 0xffffffff } }));
}

} // namespace

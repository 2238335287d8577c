// The ENA driver against the simulated virtual function: the id table, the
// reset handshake and the admin queue (slots and phases across laps, wrong
// ids, errors, silence on the virtual clock), the device's attributes,
// frames both ways across ring laps and reopens, the full transmit ring,
// hostile receive write-backs, a completion queue larger than its ring,
// and a receive queue whose destroy fails keeping what the device may
// still write.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "drivers/net/ena/ena.h"
#include "drivers/net/ena/ena_model.h"
#include "harness/hw_fixture.h"
#include "net/netdevice.h"

namespace {

using hw_test::bytes;
using hw_test::ena_model;
using hw_test::ena_reply;

const uint8_t FRAME_MAC[6] = { 0x02, 0x1d, 0x0f, 0xec, 0x20, 0x01 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

constexpr int err(uint32_t posix, uint32_t uniq = 0) { return nimb::make_error(posix, nimb::FILENO_ena, uniq); }

class ena_bench : public hw_test::nic_bench<ena_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::ena_remove);
		release_model("the device");
		hw_fixture::TearDown();
	}
	template <typename Setup> int probe(Setup setup, uint16_t device = 0xec20) {
		model = std::make_unique<ena_model>(device);
		setup();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 9, 0), nimb::ena_probe, true, false);
	}
	int probe() {
		return probe([] {});
	}
	nimb::ena_private* priv() { return static_cast<nimb::ena_private*>(netdev->priv); }
	void poll() { nimb::net_device_poll(netdev); }
	void exchange(unsigned int count, uint8_t seed) {
		for (unsigned int i = 0; i < count; i++) {
			bytes out = frame_of(60 + (i * 97) % 1455, static_cast<uint8_t>(seed + i));
			ASSERT_EQ(send(out), 0);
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

TEST(ena_ids, table_is_the_documented_one) {
	hw_test::expect_pci_ids(nimb::ena_probe,
		{ { 0x1d0f, 0xec20, "ena-vf", 0 }, { 0x1d0f, 0xec21, "ena-vf-llq", 0 } });
}

TEST_F(ena_bench, probe_resets_sets_up_the_admin_queue_and_reads_the_attributes) {
	ASSERT_EQ(probe([] {}, 0xec21), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(netdev->max_pkt_len, 1514u);
	EXPECT_EQ(netdev->mtu, 1500u);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
	EXPECT_TRUE(model->regs.trace_has({ { 0x54, 4, true, 1 }, { 0x58, 4, false, 8 }, { 0x54, 4, true, 0 },
		{ 0x58, 4, false, 0 }, { 0x28, 4, true, 0x400002 }, { 0x18, 4, true, 0x400002 },
		{ 0x2c, 4, true, 1 } }));
	EXPECT_EQ(model->opcodes, (std::vector<uint8_t>{ 8 }));
}

struct mtu_case {
	const char* name;
	uint32_t device_mtu;
	int rc;
	size_t max_pkt;
};

class ena_mtu : public ena_bench, public ::testing::WithParamInterface<mtu_case> {};

TEST_P(ena_mtu, device_maximum_is_taken_within_what_the_buffers_hold) {
	const mtu_case& c = GetParam();
	ASSERT_EQ(probe([&] { model->max_mtu = c.device_mtu; }), c.rc);
	if (c.rc == 0) {
		EXPECT_EQ(netdev->max_pkt_len, c.max_pkt);
		EXPECT_EQ(netdev->mtu, c.max_pkt - 14);
	} else {
		// Torn down: capabilities cleared, device reset.
		EXPECT_EQ(model->regs.peek(0x18), 0u);
		EXPECT_EQ(model->regs.peek(0x28), 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(table, ena_mtu,
	::testing::Values(mtu_case{ "small", 576, 0, 576 }, mtu_case{ "standard", 1514, 0, 1514 },
		mtu_case{ "jumbo_clamped", 9216, 0, 1514 }, mtu_case{ "huge_clamped", 0xffffffff, 0, 1514 },
		mtu_case{ "below_a_frame", 13, err(nimb::POSIX_EPROTO, 3), 0 },
		mtu_case{ "zero", 0, err(nimb::POSIX_EPROTO, 3), 0 }),
	[](const ::testing::TestParamInfo<mtu_case>& info) { return info.param.name; });

struct probe_failure {
	const char* name;
	bool reset_sticks;
	ena_reply::kind_t reply;
	int rc;
};

class ena_probe_failures : public ena_bench, public ::testing::WithParamInterface<probe_failure> {};

TEST_P(ena_probe_failures, probe_fails_with_the_step_s_error_and_gives_everything_back) {
	const probe_failure& c = GetParam();
	uint64_t start = ticks();
	EXPECT_EQ(probe([&] {
		model->reset_sticks = c.reset_sticks;
		model->script.push_back({ c.reply, 7 });
	}), c.rc);
	EXPECT_EQ(netdev, nullptr);
	if (c.reply == ena_reply::SILENT)
		EXPECT_NEAR(static_cast<double>(ticks() - start), 5000.0 * 1024 / 1000, 16.0);
}

INSTANTIATE_TEST_SUITE_P(table, ena_probe_failures,
	::testing::Values(probe_failure{ "reset_never_ends", true, ena_reply::NORMAL, err(nimb::POSIX_ETIMEDOUT, 2) },
		probe_failure{ "attributes_error", false, ena_reply::ERROR, err(nimb::POSIX_EIO, 1) },
		probe_failure{ "attributes_wrong_id", false, ena_reply::WRONG_ID, err(nimb::POSIX_EPROTO, 1) },
		probe_failure{ "attributes_silent", false, ena_reply::SILENT, err(nimb::POSIX_ETIMEDOUT, 3) }),
	[](const ::testing::TestParamInfo<probe_failure>& info) { return info.param.name; });

TEST_F(ena_bench, admin_slots_and_phases_carry_on_across_opens) {
	ASSERT_EQ(probe(), 0);
	// Get feature took slot 0 with phase 1; the open's four commands go
	// to slots 1, 0, 1, 0 with phases 1, 0, 0, 1.
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(priv()->admin_producer, 5u);
	EXPECT_EQ(priv()->admin_consumer, 5u);
	// The sixth completion lands in slot 1 on the third lap: phase 1.
	EXPECT_EQ(priv()->admin_phase, 1u);
	EXPECT_EQ(priv()->admin_sq[3] & 1, 1);	    // fifth command, slot 0, third lap
	EXPECT_EQ(priv()->admin_sq[64 + 3] & 1, 0); // fourth, slot 1, second lap
	nimb::net_device_close(netdev);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(priv()->admin_producer, 13u);
	EXPECT_EQ(model->opcodes, (std::vector<uint8_t>{ 8, 3, 1, 3, 1, 2, 4, 2, 4, 3, 1, 3, 1 }));
	exchange(3, 1);
}

TEST_F(ena_bench, wrong_id_fails_the_command_and_the_queue_goes_on) {
	ASSERT_EQ(probe(), 0);
	model->script.push_back({ ena_reply::WRONG_ID, 0 });
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EPROTO, 1));
	EXPECT_EQ(priv()->admin_consumer, 2u);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	exchange(2, 9);
}

TEST_F(ena_bench, silent_command_times_out_and_leaves_the_consumer) {
	ASSERT_EQ(probe(), 0);
	model->script.push_back({ ena_reply::SILENT, 0 });
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_ETIMEDOUT, 3));
	EXPECT_EQ(priv()->admin_consumer, 1u);
	EXPECT_EQ(priv()->admin_producer, 2u);
	// The late answer is matched against the next command's id: refused.
	model->deliver_late();
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EPROTO, 1));
}

TEST_F(ena_bench, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		exchange(40, static_cast<uint8_t>(round));
		// Second lap of the receive ring: descriptors carry phase 0.
		EXPECT_EQ(priv()->rx_sq.counter, 56u);
		EXPECT_EQ(priv()->rx_sq.ring[(55 % 16) * 16 + 3], 0x1c);
		EXPECT_EQ(netdev->tx_stats.good, 40u * (round + 1));
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		nimb::net_device_close(netdev);
		EXPECT_TRUE(model->sqs.empty());
		EXPECT_TRUE(model->cqs.empty());
	}
}

TEST_F(ena_bench, full_ring_refuses_the_seventeenth_frame) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->hold_tx = true;
	for (uint8_t i = 0; i < 16; i++)
		ASSERT_EQ(hw_test::send_filled(netdev, 64, i), 0);
	EXPECT_EQ(hw_test::send_filled(netdev, 64, 16), err(nimb::POSIX_ENOBUFS));
	model->hold_tx = false;
	model->transmit();
	poll();
	EXPECT_EQ(model->sent.size(), 16u);
	EXPECT_EQ(netdev->tx_stats.good, 16u);
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	// The device running ahead of the producer is not taken.
	model->stray_tx_completion();
	poll();
	EXPECT_EQ(netdev->tx_stats.good, 16u);
}

struct rx_case {
	const char* name;
	uint16_t length;
};

class ena_hostile : public ena_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(ena_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	for (unsigned int lap = 0; lap < 20; lap++) {
		ASSERT_TRUE(model->write_back(GetParam().length));
		poll();
		EXPECT_TRUE(take_received().empty());
		EXPECT_EQ(netdev->rx_stats.bad, lap + 1);
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, err(nimb::POSIX_EINVAL));
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		poll();
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
	EXPECT_EQ(priv()->rx_bad_length, 20u);
}

INSTANTIATE_TEST_SUITE_P(table, ena_hostile,
	::testing::Values(rx_case{ "zero", 0 }, rx_case{ "below_a_header", 13 }, rx_case{ "past_the_buffer", 1515 },
		rx_case{ "largest", 0xffff }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(ena_bench, completion_queue_larger_than_its_ring_is_refused_and_destroyed) {
	ASSERT_EQ(probe([&] { model->cq_actual = 32; }), 0);
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EPROTO, 2));
	EXPECT_TRUE(model->cqs.empty());
	model->cq_actual = 12;
	EXPECT_EQ(nimb::net_device_open(netdev), err(nimb::POSIX_EPROTO, 2));
	EXPECT_TRUE(model->cqs.empty());
	model->cq_actual = 0;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	exchange(2, 3);
}

TEST_F(ena_bench, receive_queue_whose_destroy_fails_keeps_its_ring_and_buffers) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	void* ring = priv()->rx_sq.ring;
	nimb::io_buffer* kept[16];
	std::memcpy(kept, priv()->rx_buf, sizeof(kept));
	model->script.push_back({ ena_reply::ERROR, 5 });
	nimb::net_device_close(netdev);
	EXPECT_EQ(priv()->rx_kept, 16u);
	// The queue lives on in the device, which may fill what it was given.
	// Its completion queue is gone, but the buffers it was given still
	// take what it writes.
	for (uint8_t i = 0; i < 16; i++)
		(void)model->receive(frame_of(200, i));
	EXPECT_EQ(model->dma_faults, 0u);
	bytes last = frame_of(200, 15);
	EXPECT_EQ(std::memcmp(kept[15]->data, last.data(), last.size()), 0);
	// The bench takes the device away and gives the memory back itself.
	model->sqs.clear();
	nimb::heap_free_block(ring, 256);
	for (auto* iobuf : kept)
		nimb::io_buffer_free(iobuf);
}

} // namespace

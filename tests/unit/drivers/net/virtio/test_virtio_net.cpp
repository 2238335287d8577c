// The virtio network driver against the simulated device on each
// transport: bring-up, frames both ways, feature and capability failures,
// and hostile used-ring write-backs (ids and lengths out of range).
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/heap.h"
#include "drivers/bus/virtio_ring.h"
#include "drivers/net/virtio/virtio_net.h"
#include "harness/hw_fixture.h"
#include "drivers/net/virtio/virtio_model.h"
#include "net/netdevice.h"

namespace {

// Receive buffers kept posted: 32, where the device's documentation has 8
// (a departure for speed, noted beside the driver).
constexpr unsigned int RX_POSTED = 32;

using hw_test::bytes;
using hw_test::virtio_model;
using kind = virtio_model::kind;

// To us, from someone.
const uint8_t FRAME_MAC[6] = { 0x52, 0x54, 0x00, 0x12, 0x34, 0x56 };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

class virtio_bench : public hw_test::nic_bench<virtio_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::vnet_remove);
		release_model("the device");
		hw_fixture::TearDown();
	}

	template <typename Setup> int probe(kind k, Setup setup) {
		// The legacy page frame register reaches 2^44 bytes: device
		// addresses there sit below the host's.
		uint64_t offset = k == kind::legacy ? 0 - 0x600000000000ull : hw_test::DMA_OFFSET;
		nimb::host_dma_device_init(&dma, &dma_state, offset);
		model = std::make_unique<virtio_model>(k, offset);
		setup(*model);
		model->build();
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 3, 0), nimb::vnet_probe, false);
	}
	int probe(kind k) {
		return probe(k, [](virtio_model&) {});
	}

	nimb::vnet_private* vnet() { return static_cast<nimb::vnet_private*>(netdev->priv); }
	nimb::vring_queue* queue(unsigned int q) { return &vnet()->queues[q]; }

};

TEST(virtio_ring, size_leaves_room_to_align_and_rounds_the_table_to_pages) {
	struct {
		unsigned int n;
		size_t size;
	} cases[] = { { 1, 4095 + 4096 + 4 + 8 }, { 256, 4095 + 8192 + 4 + 2048 }, { 1024, 4095 + 20480 + 4 + 8192 } };
	for (auto& c : cases)
		EXPECT_EQ(nimb::vring_size(c.n), c.size) << c.n;
}

class virtio_transports : public virtio_bench, public ::testing::WithParamInterface<kind> {};

TEST_P(virtio_transports, frames_travel_both_ways_across_ring_laps_and_a_reopen) {
	ASSERT_EQ(probe(GetParam()), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		EXPECT_TRUE(nimb::netdev_link_ok(netdev));
		// Only what the driver understands is accepted.
		EXPECT_EQ(model->driver_features & 0x8001, 0u);
		EXPECT_EQ(model->posted(0), RX_POSTED);
		// Past the 256 entries of each ring more than once.
		for (unsigned int i = 0; i < 600; i++) {
			bytes out = frame_of(60 + i % 1400, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			nimb::net_device_poll(netdev);
			ASSERT_EQ(model->sent.size(), size_t{i} + 1 + 600 * round);
			ASSERT_EQ(model->sent.back(), out);
			bytes in = frame_of(60 + (i * 7) % 1454, static_cast<uint8_t>(i + 1));
			ASSERT_TRUE(model->receive(in));
			nimb::net_device_poll(netdev);
			auto got = take_received();
			ASSERT_EQ(got.size(), 1u);
			ASSERT_EQ(got[0], in);
		}
		EXPECT_EQ(netdev->tx_stats.bad, 0u);
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		uint32_t resets = model->resets;
		nimb::net_device_close(netdev);
		// Reset by the close, and nothing of the rings left mapped.
		EXPECT_EQ(model->resets, resets + 1);
		EXPECT_EQ(model->status & 0x04, 0);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

TEST_P(virtio_transports, link_follows_the_device_status) {
	ASSERT_EQ(probe(GetParam()), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->set_link(false);
	nimb::net_device_poll(netdev);
	EXPECT_FALSE(nimb::netdev_link_ok(netdev));
	model->set_link(true);
	nimb::net_device_poll(netdev);
	EXPECT_TRUE(nimb::netdev_link_ok(netdev));
}

INSTANTIATE_TEST_SUITE_P(all, virtio_transports, ::testing::Values(kind::transitional, kind::legacy, kind::modern),
	[](const ::testing::TestParamInfo<kind>& info) {
		return info.param == kind::transitional ? "transitional"
		       : info.param == kind::legacy	? "legacy"
							: "modern";
	});

TEST_F(virtio_bench, modern_frame_of_60_arrives_as_72_and_is_handed_up_as_60) {
	ASSERT_EQ(probe(kind::modern), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(60, 1)));
	nimb::net_device_poll(netdev);
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0].size(), 60u);
}

TEST_F(virtio_bench, large_modern_queue_is_cut_to_256_entries) {
	ASSERT_EQ(probe(kind::modern, [](virtio_model& m) { m.queues[0].max_size = 1024; }), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(model->queues[0].size, 256);
	EXPECT_EQ(queue(0)->vring.num, 256u);
}

TEST_F(virtio_bench, rejected_features_fail_the_open_and_mark_the_device_failed) {
	ASSERT_EQ(probe(kind::modern, [](virtio_model& m) { m.refuse_features = true; }), 0);
	int rc = nimb::net_device_open(netdev);
	EXPECT_EQ(rc, nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_virtio_net, 2));
	EXPECT_TRUE(model->status & 0x80);
}

TEST_F(virtio_bench, modern_device_without_device_configuration_has_no_address) {
	int rc = probe(kind::modern, [](virtio_model& m) { m.no_device_cap = true; });
	EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_EADDRNOTAVAIL));
	EXPECT_EQ(netdev, nullptr);
}

TEST_F(virtio_bench, full_transmit_ring_refuses_instead_of_corrupting_the_free_list) {
	ASSERT_EQ(probe(kind::modern, [](virtio_model& m) {
		m.queues[1].max_size = 8;
		m.hold_tx = true;
	}), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// Two descriptors a frame: four fit.
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(send(frame_of(100, 0)), 0);
	EXPECT_TRUE(nimb::error_is(send(frame_of(100, 0)), nimb::POSIX_ENOBUFS));
	// The device catches up: the ring is usable again.
	model->hold_tx = false;
	model->notify(1);
	nimb::net_device_poll(netdev);
	EXPECT_EQ(send(frame_of(100, 0)), 0);
	nimb::net_device_poll(netdev);
	EXPECT_EQ(model->sent.size(), 5u);
}

// Used entries a hostile or broken device might write into the receive
// ring, each followed by a good frame that must still arrive whole.
struct hostile_case {
	const char* name;
	// Which id: an offset from the first posted chain's head, or past
	// the ring.
	uint32_t id;
	uint32_t length;
	// A frame handed up (clamped) rather than dropped.
	bool delivered;
	size_t delivered_length;
};

class virtio_hostile : public virtio_bench, public ::testing::WithParamInterface<hostile_case> {};

TEST_P(virtio_hostile, write_back_is_dropped_or_clamped_and_counted) {
	const hostile_case& c = GetParam();
	ASSERT_EQ(probe(kind::modern), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	uint32_t bad_before = netdev->rx_stats.bad;
	model->push_used(0, c.id, c.length);
	// The driver's own chain heads are 0, 2, 4 ...: consume the avail
	// entry the hostile write-back stood for.
	if (c.id == 0)
		model->queues[0].last_avail++;
	nimb::net_device_poll(netdev);
	auto got = take_received();
	if (c.delivered) {
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0].size(), c.delivered_length);
		EXPECT_EQ(netdev->rx_stats.bad, bad_before);
	} else {
		EXPECT_TRUE(got.empty());
		EXPECT_EQ(netdev->rx_stats.bad, bad_before + 1);
	}
	// Still posted to the full count, and a good frame still arrives.
	EXPECT_EQ(vnet()->rx_count, RX_POSTED);
	bytes good = frame_of(200, 9);
	ASSERT_TRUE(model->receive(good));
	nimb::net_device_poll(netdev);
	got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], good);
}

INSTANTIATE_TEST_SUITE_P(table, virtio_hostile,
	::testing::Values(hostile_case{ "id_past_the_ring", 256 + 3, 100, false, 0 },
		hostile_case{ "id_of_a_free_descriptor", 200, 100, false, 0 },
		hostile_case{ "id_of_a_chain_tail", 1, 100, false, 0 },
		hostile_case{ "length_zero", 0, 0, false, 0 },
		hostile_case{ "length_shorter_than_the_header", 0, 11, false, 0 },
		hostile_case{ "length_past_the_buffer", 0, 0xffffffff, true, 1514 + 4 },
		hostile_case{ "only_the_header", 0, 12, true, 0 }),
	[](const ::testing::TestParamInfo<hostile_case>& info) { return info.param.name; });

TEST_F(virtio_bench, used_index_run_ahead_of_the_ring_is_bounded_per_poll) {
	ASSERT_EQ(probe(kind::modern), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	// A used index 40000 entries ahead: every entry names a chain the
	// device does not hold once the posted ones are gone.
	for (int i = 0; i < 40000; i++)
		model->push_used(0, 0x7fff, 64);
	nimb::net_device_poll(netdev);
	EXPECT_EQ(netdev->rx_stats.bad, 256u);
	EXPECT_EQ(queue(0)->bad_used, 256u);
}

TEST_F(virtio_bench, device_that_does_not_reset_keeps_its_memory_until_it_does) {
	ASSERT_EQ(probe(kind::modern), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	model->reset_sticks = true;
	nimb::net_device_close(netdev);
	// Still mapped: the device's late write lands in memory it owns.
	EXPECT_GT(dma_state.mapped, 0u);
	EXPECT_TRUE(model->receive(frame_of(100, 3)));
	EXPECT_EQ(model->dma_faults, 0u);
	EXPECT_TRUE(nimb::error_is(nimb::net_device_open(netdev), nimb::POSIX_EBUSY));
	// Once a reset completes, the next open starts afresh.
	model->reset_sticks = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 4)));
	nimb::net_device_poll(netdev);
	EXPECT_EQ(take_received().size(), 1u);
}

TEST_F(virtio_bench, transmit_completion_named_twice_completes_once) {
	ASSERT_EQ(probe(kind::modern, [](virtio_model& m) { m.hold_tx = true; }), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_EQ(send(frame_of(100, 0)), 0);
	model->push_used(1, 0, 0);
	model->push_used(1, 0, 0);
	model->queues[1].last_avail++;
	nimb::net_device_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.good, 1u);
	EXPECT_EQ(queue(1)->bad_used, 1u);
}

} // namespace

// What the two Intel 40 GbE driver benches share: the frame run across
// ring laps and a reopen, the hostile receive write-backs (run by the
// 10 GbE bench's routine) and the device's memory left while probed.
#pragma once

#include <gtest/gtest.h>

#include "drivers/net/intel10g/intel10g_bench.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace hw_test {

// Receive write-backs the drivers must drop and count: the done flag is
// bit 0, the receive error bit 19; the buffer holds 1536 bytes
// (the model's largest frame, 1522 bytes with the CRC).
inline const intel10g_rx_case xl710_hostile_rx_cases[] = {
	{ "error", 0x80001, 64 },
	{ "zero", 0x1, 0 },
	{ "short", 0x1, 13 },
	{ "past_the_buffer", 0x1, 1537 },
	{ "largest_length", 0x1, 0x3fff },
};

template <typename Model> class xl710_bench_base : public intel10g_bench_base<Model> {
protected:
	// While probed: the MSI-X message word and the two admin queue areas.
	static constexpr uint32_t PROBED_MAPPINGS = 3;

	bytes frame_of(size_t length, uint8_t seed) override {
		uint8_t mac[6];
		std::memcpy(mac, this->netdev->ll_addr, 6);
		return frame_to(mac, length, seed);
	}

	// Two opens, each sending 70 frames (more than a lap of the 64
	// transmit descriptors) and receiving as many (two laps of the 32
	// receive descriptors), each close stopping both queues and giving
	// back all but the probe's memory.
	void frames_travel_both_ways_across_ring_laps_and_a_reopen() {
		nimb::net_device* netdev = this->netdev;
		for (int round = 0; round < 2; round++) {
			ASSERT_EQ(nimb::net_device_open(netdev), 0);
			// The virtual function posts its buffers at the first poll.
			this->poll();
			for (unsigned int i = 0; i < 70; i++) {
				bytes out = frame_of(60 + (i * 97) % 1455, static_cast<uint8_t>(i));
				ASSERT_EQ(this->send(out), 0);
				ASSERT_EQ(this->model->sent.back(), out);
				bytes in = frame_of(i % 7 == 0 ? 1518 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
				ASSERT_TRUE(this->model->receive(in));
				this->expect_one_received(in);
			}
			EXPECT_EQ(netdev->tx_stats.good, 70u * (round + 1));
			EXPECT_EQ(netdev->rx_stats.bad, 0u);
			nimb::net_device_close(netdev);
			EXPECT_FALSE(this->model->rx_running());
			EXPECT_FALSE(this->model->tx_running());
			EXPECT_EQ(this->dma_state.mapped, PROBED_MAPPINGS);
		}
	}
};

} // namespace hw_test

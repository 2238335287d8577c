// What the two Intel 10 GbE driver benches share: the polling helpers, and
// the frame and hostile write-back runs both functions must pass alike.
// The model needs `sent`, `receive`, `write_back`, `rx_running` and
// `tx_running`.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "harness/hw_fixture.h"
#include "net/netdevice.h"

namespace hw_test {

struct intel10g_rx_case {
	const char* name;
	uint32_t status;
	uint16_t length;
};

// Receive write-backs the drivers must drop and count.
inline const intel10g_rx_case intel10g_hostile_rx_cases[] = {
	{ "error", 0x103, 64 },
	{ "zero", 0x3, 0 },
	{ "short", 0x3, 13 },
	{ "past_the_buffer", 0x3, 2049 },
	{ "largest_length", 0x3, 0xffff },
};

inline std::string intel10g_rx_case_name(const ::testing::TestParamInfo<intel10g_rx_case>& info) {
	return info.param.name;
}

template <typename Model> class intel10g_bench_base : public nic_bench<Model> {
protected:
	// A frame the open adapter accepts.
	virtual bytes frame_of(size_t length, uint8_t seed) = 0;

	void poll() { nimb::net_device_poll(this->netdev); }
	void expect_one_received(const bytes& frame) {
		poll();
		auto got = this->take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], frame);
	}
	uint32_t reg(uint32_t offset) { return static_cast<uint32_t>(this->model->regs.peek(offset)); }

	// Two opens, each sending and receiving 40 frames (more than two ring
	// laps), each close stopping both queues and unmapping everything.
	void frames_travel_both_ways_across_ring_laps_and_a_reopen() {
		nimb::net_device* netdev = this->netdev;
		for (int round = 0; round < 2; round++) {
			ASSERT_EQ(nimb::net_device_open(netdev), 0);
			for (unsigned int i = 0; i < 40; i++) {
				bytes out = frame_of(60 + (i * 97) % 1455, static_cast<uint8_t>(i));
				ASSERT_EQ(this->send(out), 0);
				ASSERT_EQ(this->model->sent.back(), out);
				bytes in = frame_of(i % 7 == 0 ? 1518 : 60 + (i * 11) % 1400, static_cast<uint8_t>(i + 1));
				ASSERT_TRUE(this->model->receive(in));
				expect_one_received(in);
			}
			EXPECT_EQ(netdev->tx_stats.good, 40u * (round + 1));
			EXPECT_EQ(netdev->rx_stats.bad, 0u);
			nimb::net_device_close(netdev);
			EXPECT_FALSE(this->model->rx_running());
			EXPECT_FALSE(this->model->tx_running());
			EXPECT_EQ(this->dma_state.mapped, 0u);
		}
	}

	// On an open adapter: each hostile write-back is dropped and counted,
	// and a good frame behind it still arrives, over 20 laps.
	void write_back_is_dropped_and_counted_and_the_ring_goes_on(const intel10g_rx_case& c) {
		ASSERT_EQ(nimb::net_device_open(this->netdev), 0);
		for (unsigned int lap = 0; lap < 20; lap++) {
			this->model->write_back(c.status, c.length);
			poll();
			EXPECT_TRUE(this->take_received().empty());
			EXPECT_EQ(this->netdev->rx_stats.bad, lap + 1);
			bytes good = frame_of(300, static_cast<uint8_t>(lap));
			ASSERT_TRUE(this->model->receive(good));
			expect_one_received(good);
		}
	}
};

} // namespace hw_test

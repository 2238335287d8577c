// The 8255x driver against the simulated controller: the address from
// either EEPROM size, frames both ways across ring laps, the full transmit
// ring, underruns, the PHY fix-up, hostile receive write-backs, a reset
// that leaves the controller busy, and memory the controller cannot reach.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "core/errno.h"
#include "core/heap.h"
#include "core/iobuf.h"
#include "drivers/net/eepro100/eepro100.h"
#include "drivers/net/eepro100/eepro100_model.h"
#include "harness/hw_fixture.h"
#include "harness/low_dma.h"
#include "net/netdevice.h"

namespace {

using hw_test::eepro100_model;
using hw_test::bytes;

const uint8_t FRAME_MAC[6] = { 0x52, 0x54, 0x00, 0xab, 0xcd, 0xef };

bytes frame_of(size_t length, uint8_t seed) { return hw_test::frame_to(FRAME_MAC, length, seed); }

class eepro100_bench : public hw_test::nic_bench<eepro100_model> {
protected:
	void TearDown() override {
		remove_adapter(nimb::eepro100_remove);
		if (model) {
			for (auto& w : model->wrong)
				ADD_FAILURE() << w;
		}
		release_model("the controller");
		hw_fixture::TearDown();
	}

	int probe(unsigned int eeprom_bits = 6, bool low = true, uint16_t phy = 0) {
		// Device addresses below 4 GiB, or far above.
		if (low)
			hw_test::low_dma_device_init(&dma, &dma_state);
		else
			nimb::host_dma_device_init(&dma, &dma_state, hw_test::DMA_OFFSET);
		uint64_t offset = low ? 0 : hw_test::DMA_OFFSET;
		model = std::make_unique<eepro100_model>(offset, eeprom_bits);
		model->eeprom.memory[6] = phy;
		model->phy_regs[23] = 0x1000;
		return probe_pci(nimb::PCI_BUSDEVFN(0, 0, 4, 0), nimb::eepro100_probe, false);
	}

	nimb::eepro100_adapter* nic() { return static_cast<nimb::eepro100_adapter*>(netdev->priv); }

	// The block the controller works on must lie where it can reach.
	void expect_reachable() {
		uint64_t shared = nimb::dma_address(&nic()->shared_map, nic()->shared);
		ASSERT_LT(shared + sizeof(nimb::eepro100_shared), uint64_t{1} << 32) << "test heap too far apart";
	}

};

constexpr uint8_t CONFIG_IMAGE[22] = { 0x16, 0x88, 0x00, 0x00, 0x00, 0x80, 0x32, 0x03, 0x01, 0x00, 0x2e,
				       0x00, 0x60, 0x00, 0xf2, 0x48, 0x00, 0x40, 0xf2, 0x80, 0x3f, 0x0d };

class eepro100_eeproms : public eepro100_bench, public ::testing::WithParamInterface<unsigned int> {};

TEST_P(eepro100_eeproms, address_from_the_eeprom_and_frames_both_ways_across_laps_and_a_reopen) {
	ASSERT_EQ(probe(GetParam()), 0);
	EXPECT_EQ(std::memcmp(netdev->hw_addr, model->mac, 6), 0);
	EXPECT_EQ(nic()->eeprom.address_len, GetParam());
	EXPECT_EQ(nic()->eeprom.nvs.size, GetParam() == 8 ? 256u : 64u);
	for (int round = 0; round < 2; round++) {
		ASSERT_EQ(nimb::net_device_open(netdev), 0);
		expect_reachable();
		EXPECT_EQ(std::memcmp(model->individual_address, model->mac, 6), 0);
		EXPECT_EQ(std::memcmp(model->config, CONFIG_IMAGE, sizeof(CONFIG_IMAGE)), 0);
		for (unsigned int i = 0; i < 50; i++) {
			bytes out = frame_of(60 + (i * 31) % 1454, static_cast<uint8_t>(i));
			ASSERT_EQ(send(out), 0);
			ASSERT_EQ(model->sent.size(), size_t{i} + 1 + 50 * round);
			ASSERT_EQ(model->sent.back(), out);
			nimb::net_device_poll(netdev);
			// Two frames at once now and then, a full-sized one among them.
			unsigned int n = i % 5 == 0 ? 2 : 1;
			std::vector<bytes> in;
			for (unsigned int k = 0; k < n; k++) {
				in.push_back(frame_of(k ? 1518 : 60 + (i * 7) % 1458, static_cast<uint8_t>(i + k)));
				ASSERT_TRUE(model->receive(in.back()));
			}
			nimb::net_device_poll(netdev);
			ASSERT_EQ(take_received(), in);
		}
		EXPECT_EQ(netdev->tx_stats.bad, 0u);
		EXPECT_EQ(netdev->rx_stats.bad, 0u);
		uint32_t resets = model->resets;
		nimb::net_device_close(netdev);
		EXPECT_GT(model->resets, resets);
		EXPECT_EQ(dma_state.mapped, 0u);
	}
}

INSTANTIATE_TEST_SUITE_P(sizes, eepro100_eeproms, ::testing::Values(6u, 8u),
	[](const ::testing::TestParamInfo<unsigned int>& info) { return info.param == 6 ? "c46" : "c56"; });

TEST_F(eepro100_bench, fifth_frame_waits_for_the_oldest_block_and_an_underrun_is_an_error) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	expect_reachable();
	model->hold_tx = true;
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(send(frame_of(100, static_cast<uint8_t>(i))), 0);
	EXPECT_EQ(send(frame_of(100, 4)), nimb::make_error(nimb::POSIX_ENOBUFS, nimb::FILENO_eepro100));
	// The controller catches up: all four go out in order, the ring is
	// usable again.
	model->hold_tx = false;
	model->cu_state = 2;
	model->run_cu();
	ASSERT_EQ(model->sent.size(), 4u);
	for (int i = 0; i < 4; i++)
		EXPECT_EQ(model->sent[i], frame_of(100, static_cast<uint8_t>(i)));
	nimb::net_device_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.good, 4u);
	// The refused frame counts as one error.
	EXPECT_EQ(netdev->tx_stats.bad, 1u);
	model->underrun = true;
	EXPECT_EQ(send(frame_of(100, 5)), 0);
	nimb::net_device_poll(netdev);
	EXPECT_EQ(netdev->tx_stats.bad, 2u);
	bool underrun_seen = false;
	for (auto& e : netdev->tx_stats.errors)
		underrun_seen = underrun_seen || e.rc == nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_eepro100);
	EXPECT_TRUE(underrun_seen);
}

// The driver lists 256 receive descriptors, not the four of the design: a
// TCP window's burst must fit, since the controller drops what arrives
// while its receive unit waits for descriptors.
constexpr unsigned int RX_DESCRIPTORS = 256;

// Polls until `count` frames came or a poll brought none.
std::vector<bytes> drain(nimb::net_device* netdev, size_t count) {
	std::vector<bytes> got;
	for (;;) {
		nimb::net_device_poll(netdev);
		auto more = hw_test::take_received(netdev);
		for (auto& frame : more)
			got.push_back(std::move(frame));
		if (more.empty() || got.size() >= count)
			return got;
	}
}

TEST_F(eepro100_bench, a_burst_fills_the_whole_list_and_the_unit_restarts_past_frames_not_yet_taken) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	expect_reachable();
	std::vector<bytes> in;
	for (unsigned int i = 0; i < RX_DESCRIPTORS; i++) {
		in.push_back(frame_of(1514, static_cast<uint8_t>(i)));
		ASSERT_TRUE(model->receive(in.back())) << i;
	}
	// The last descriptor ends the list: the unit waits for more.
	EXPECT_FALSE(model->receive(frame_of(60, 0xee)));
	// One poll takes some of them and gives descriptors back; the unit
	// must go on after the frames still listed, never over them.
	uint32_t starts = model->ru_starts;
	nimb::net_device_poll(netdev);
	std::vector<bytes> got = hw_test::take_received(netdev);
	ASSERT_FALSE(got.empty());
	EXPECT_EQ(model->ru_starts, starts + 1);
	for (unsigned int i = 0; i < got.size(); i++) {
		in.push_back(frame_of(1000, static_cast<uint8_t>(i + 7)));
		ASSERT_TRUE(model->receive(in.back())) << i;
	}
	for (auto& frame : drain(netdev, in.size()))
		got.push_back(std::move(frame));
	EXPECT_EQ(netdev->rx_stats.bad, 0u);
	ASSERT_EQ(got.size(), in.size());
	for (size_t i = 0; i < got.size(); i++)
		ASSERT_TRUE(got[i] == in[i]) << "frame " << i;
}

struct phy_case {
	uint16_t record;
	uint16_t reg23;
};

class eepro100_phys : public eepro100_bench, public ::testing::WithParamInterface<phy_case> {};

TEST_P(eepro100_phys, register_23_fixed_up_for_phy_types_4_and_10_only) {
	ASSERT_EQ(probe(6, true, GetParam().record), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	EXPECT_EQ(model->phy_regs[23], GetParam().reg23);
}

INSTANTIATE_TEST_SUITE_P(types, eepro100_phys,
	::testing::Values(phy_case{ 0x0401, 0x1422 }, phy_case{ 0x0a01, 0x1422 }, phy_case{ 0x0101, 0x1000 },
		phy_case{ 0x0000, 0x1000 }));

// Receive write-backs a broken or hostile controller might make, each
// followed by a good frame that must still arrive whole.
struct rx_case {
	const char* name;
	uint16_t status;
	uint16_t count;
	int rc;
};

class eepro100_hostile : public eepro100_bench, public ::testing::WithParamInterface<rx_case> {};

TEST_P(eepro100_hostile, write_back_is_dropped_and_counted_and_the_ring_goes_on) {
	const rx_case& c = GetParam();
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	expect_reachable();
	for (int lap = 0; lap < 6; lap++) {
		model->write_back(c.status, c.count);
		nimb::net_device_poll(netdev);
		EXPECT_TRUE(take_received().empty());
		EXPECT_EQ(netdev->rx_stats.bad, static_cast<uint32_t>(lap + 1));
		EXPECT_EQ(netdev->rx_stats.errors[0].rc, c.rc);
		bytes good = frame_of(300, static_cast<uint8_t>(lap));
		ASSERT_TRUE(model->receive(good));
		nimb::net_device_poll(netdev);
		auto got = take_received();
		ASSERT_EQ(got.size(), 1u);
		EXPECT_EQ(got[0], good);
	}
}

INSTANTIATE_TEST_SUITE_P(table, eepro100_hostile,
	::testing::Values(
		rx_case{ "ok_with_another_error_bit", 0xa800, 0xc000 | 60,
			nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_eepro100, 1) },
		rx_case{ "not_ok", 0x8000, 0xc000 | 60, nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_eepro100, 1) },
		rx_case{ "count_past_the_data_area", 0xa000, 0xffff,
			nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_eepro100, 2) },
		rx_case{ "count_one_past_a_frame", 0xa000, 0xc000 | 1519,
			nimb::make_error(nimb::POSIX_EINVAL, nimb::FILENO_eepro100, 2) }),
	[](const ::testing::TestParamInfo<rx_case>& info) { return info.param.name; });

TEST_F(eepro100_bench, controller_busy_after_reset_keeps_its_memory_until_a_reset_finds_it_idle) {
	ASSERT_EQ(probe(), 0);
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	expect_reachable();
	uint32_t mapped = dma_state.mapped;
	model->reset_sticks = true;
	nimb::net_device_close(netdev);
	EXPECT_EQ(dma_state.mapped, mapped);
	// It may still write what it was given: no fault.
	EXPECT_TRUE(model->receive(frame_of(100, 1)));
	EXPECT_EQ(nimb::net_device_open(netdev), nimb::make_error(nimb::POSIX_EBUSY, nimb::FILENO_eepro100));
	model->reset_sticks = false;
	ASSERT_EQ(nimb::net_device_open(netdev), 0);
	ASSERT_TRUE(model->receive(frame_of(100, 2)));
	nimb::net_device_poll(netdev);
	auto got = take_received();
	ASSERT_EQ(got.size(), 1u);
	EXPECT_EQ(got[0], frame_of(100, 2));
}

TEST_F(eepro100_bench, memory_above_4_gib_fails_the_open_and_is_given_back) {
	// Device addresses far above 4 GiB.
	ASSERT_EQ(probe(6, false), 0);
	EXPECT_EQ(nimb::net_device_open(netdev), nimb::make_error(nimb::POSIX_ERANGE, nimb::FILENO_eepro100));
	EXPECT_EQ(dma_state.mapped, 0u);
	EXPECT_EQ(model->dma_faults, 0u);
}

TEST_F(eepro100_bench, configure_that_never_completes_fails_the_open_and_frees_all) {
	ASSERT_EQ(probe(), 0);
	model->ignore_config = true;
	EXPECT_EQ(nimb::net_device_open(netdev), nimb::make_error(nimb::POSIX_ETIMEDOUT, nimb::FILENO_eepro100));
	EXPECT_EQ(dma_state.mapped, 0u);
	model->ignore_config = false;
	EXPECT_EQ(nimb::net_device_open(netdev), 0);
}

} // namespace

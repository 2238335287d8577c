// The common Atheros routines on the model: listen time from the cycle
// counters, key-cache entries, the BSSID mask and the band selectors.
#include <gtest/gtest.h>

#include "drivers/wireless/ath11n/ath11n_bench.h"
#include "drivers/wireless/ath11n/ath11n_common.h"

namespace {

using namespace nimb;
using hw_test::reg_access;

reg_access W(uint32_t offset, uint32_t value) { return { offset, 4, true, value }; }

class ath11n_common_bench : public hw_test::ath11n_bench {
protected:
	void SetUp() override {
		ath11n_bench::SetUp();
		attach_initialised({}, 0x002a, 0x80);
	}
	uint32_t key(uint32_t entry, uint32_t word) const { return model->reg(0x8800 + 32 * entry + 4 * word); }
};

// (cycles - receive frame - transmit frame) / (clock x 1000), unsigned.
TEST_F(ath11n_common_bench, listen_time) {
	struct listen_case {
		uint32_t cycles, rx_frame, tx_frame, clock;
		uint32_t ms;
	};
	const listen_case cases[] = {
		{ 440000, 0, 0, 44, 10 },
		{ 440000, 88000, 44000, 44, 7 },
		{ 400000, 0, 0, 40, 10 },
		// More frame cycles than cycles wraps.
		{ 100, 200, 0, 44, static_cast<uint32_t>(100u - 200u) / 44000 },
		{ 0, 0, 1, 40, 0xffffffffu / 40000 },
	};
	for (const listen_case& c : cases) {
		SCOPED_TRACE(c.cycles);
		hw->common.clock_rate = c.clock;
		hw->common.ani_cycles = { c.cycles, 12345, c.rx_frame, c.tx_frame };
		EXPECT_EQ(ath_listen_time_get(&hw->common), c.ms);
		EXPECT_EQ(hw->common.ani_cycles.cycles, 0u);
		EXPECT_EQ(hw->common.ani_cycles.rx_busy, 0u);
		EXPECT_EQ(hw->common.ani_cycles.rx_frame, 0u);
		EXPECT_EQ(hw->common.ani_cycles.tx_frame, 0u);
	}
}

TEST_F(ath11n_common_bench, cycle_counters_frozen_read_and_cleared) {
	model->set(0x80f8, 1000);
	model->set(0x80f4, 300);
	model->set(0x80f0, 200);
	model->set(0x80ec, 100);
	hw->common.ani_cycles = { 1, 1, 1, 1 };
	ath_cycle_counters_update(&hw->common);
	EXPECT_EQ(model->writes().front().offset, 0x40u);
	EXPECT_TRUE(model->trace_has_writes(
		{ W(0x40, 2), W(0x80f8, 0), W(0x80f0, 0), W(0x80f4, 0), W(0x80ec, 0), W(0x40, 0) }));
	EXPECT_EQ(hw->common.ani_cycles.cycles, 1001u);
	EXPECT_EQ(hw->common.ani_cycles.rx_busy, 301u);
	EXPECT_EQ(hw->common.ani_cycles.rx_frame, 201u);
	EXPECT_EQ(hw->common.ani_cycles.tx_frame, 101u);
}

TEST_F(ath11n_common_bench, key_cache_entries) {
	for (uint32_t w = 0; w < 8; w++) {
		model->set(0x8800 + 32 * 127 + 4 * w, 0x1111);
		model->set(0x8800 + 32 * 5 + 4 * w, 0x2222);
		model->set(0x8800 + 32 * 69 + 4 * w, 0x3333);
	}
	model->set(0x8800 + 32 * 5 + 0x14, 4);
	model->trace().clear();

	// The last entry of a 128-entry cache; the one past it is refused.
	EXPECT_TRUE(ath_key_reset(&hw->common, 127));
	for (uint32_t w = 0; w < 5; w++)
		EXPECT_EQ(key(127, w), 0u);
	EXPECT_EQ(key(127, 5), 7u);
	EXPECT_EQ(key(127, 6), 0u);
	EXPECT_EQ(key(127, 7), 0u);
	model->trace().clear();
	EXPECT_FALSE(ath_key_reset(&hw->common, 128));
	EXPECT_TRUE(model->trace().empty());

	// TKIP: its MIC entry 64 further loses key words 0-3; with the combined
	// MIC key also word 4 and the type.
	EXPECT_TRUE(ath_key_reset(&hw->common, 5));
	for (uint32_t w = 0; w < 4; w++)
		EXPECT_EQ(key(69, w), 0u);
	EXPECT_EQ(key(69, 4), 0x3333u);
	EXPECT_EQ(key(69, 5), 0x3333u);
	model->set(0x8800 + 32 * 5 + 0x14, 4);
	hw->common.crypto_caps |= 0x2;
	EXPECT_TRUE(ath_key_reset(&hw->common, 5));
	EXPECT_EQ(key(69, 4), 0u);
	EXPECT_EQ(key(69, 5), 7u);
	EXPECT_EQ(key(69, 6), 0x3333u);

	// A TKIP entry in the upper half has no MIC entry inside the cache.
	model->set(0x8800 + 32 * 100 + 0x14, 4);
	model->trace().clear();
	EXPECT_TRUE(ath_key_reset(&hw->common, 100));
	for (const reg_access& a : model->writes())
		EXPECT_LT(a.offset, 0x8800u + 32 * 128);
	EXPECT_EQ(model->writes().size(), 8u);
}

TEST_F(ath11n_common_bench, bssid_mask_and_band_selectors) {
	const uint8_t mask[6] = { 0xff, 0xfe, 0xfd, 0xfc, 0x12, 0x34 };
	memcpy(hw->common.bssid_mask, mask, 6);
	ath_bssid_mask_write(&hw->common);
	EXPECT_EQ(model->reg(0x80e0), 0xfcfdfeffu);
	EXPECT_EQ(model->reg(0x80e4), 0x3412u);

	// The pair record: 5 GHz selector at byte 2, 2.4 GHz at byte 4.
	const uint8_t record[8] = { 0, 0, 0x10, 0, 0x30, 0, 0, 0 };
	ath_regulatory reg{};
	reg.reg_pair = reinterpret_cast<const ath_reg_pair*>(record);
	EXPECT_EQ(ath_band_ctl_get(&reg, 0), 0x30);
	EXPECT_EQ(ath_band_ctl_get(&reg, 1), 0x10);
	EXPECT_EQ(ath_band_ctl_get(&reg, 2), 0xff);

	struct ctl_case {
		uint32_t flags, mode;
		uint16_t ctl;
	};
	const ctl_case cases[] = {
		{ 0xa0, 0xa0, 0x31 },
		{ 0xc0, 0xc0, 0x32 },
		{ 0x80 | 0x10000, 0x10080, 0x32 },
		{ 0x140, 0x140, 0x10 },
		{ 0x100 | 0x20000, 0x20100, 0x10 },
	};
	for (const ctl_case& c : cases) {
		ath11n_channel ch{};
		ch.channel_flags = c.flags;
		ch.chanmode = c.mode;
		EXPECT_EQ(ath11n_hw_channel_ctl(&reg, &ch), c.ctl) << c.mode;
	}
}

} // namespace

// Adaptive noise immunity on the model: the relative scheme through its
// levels, the absolute scheme's counters below their base and its first
// command, the listen time of 0, and which scheme a MAC version gets.
#include <gtest/gtest.h>

#include "drivers/wireless/ath11n/ath11n_bench.h"
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace {

using namespace nimb;
using hw_test::ath11n_model_chip;

class ath11n_ani_bench : public hw_test::ath11n_bench {
protected:
	void attach_ani(uint32_t mac_version) {
		ath11n_model_chip chip;
		chip.ar9003_baseband = mac_version >= ATH11N_MAC_AR9300;
		attach_initialised(chip, 0x0023, mac_version);
		(mac_version >= ATH11N_MAC_AR9300 ? ath11n_ar9003_family : ath11n_ar9002_family).hw_ops_attach(hw.get());
		hw->ani_function = 0xffffffff;
		hw->config.enable_ani = 1;
		hw->common.clock_rate = 1;	// 1000 cycles a millisecond
		hw->curchan = channel(4, 2437, ATH11N_CHAN_2GHZ | ATH11N_CHAN_OFDM, ATH11N_MODE_G_HT20);
		ath11n_hw_ani_setup(hw.get());
		ath11n_hw_ani_init(hw.get());
	}
	// One poll: `ms` of listening with these error counter readings.
	void poll(uint32_t ms, uint32_t ofdm, uint32_t cck) {
		model->set(0x80f8, ms * 1000);
		model->set(0x812c, ofdm);
		model->set(0x8134, cck);
		ath11n_hw_ani_monitor(hw.get(), hw->curchan);
	}
	const ath11n_ani_state& st() const { return hw->curchan->ani; }
};

TEST_F(ath11n_ani_bench, scheme_by_mac_version) {
	EXPECT_FALSE(ath11n_use_new_ani(0x1bf));
	EXPECT_TRUE(ath11n_use_new_ani(0x1c0));
	attach_ani(0x0d);
	EXPECT_EQ(hw->config.ofdm_trig_high, 500u);
	EXPECT_EQ(hw->config.cck_trig_high, 200u);
	EXPECT_EQ(hw->phy.ani_period, 100u);
	EXPECT_EQ(st().spur_immunity_level, 7);
	// The absolute scheme's counters start at the ceiling less the trigger.
	EXPECT_EQ(model->reg(0x812c), 0x00c00000u - 500);
	EXPECT_EQ(model->reg(0x8134), 0x00c00000u - 200);
	attach_ani(0x1c0);
	EXPECT_EQ(hw->config.ofdm_trig_high, 1000u);
	EXPECT_EQ(hw->config.cck_trig_low, 300u);
	EXPECT_EQ(hw->phy.ani_period, 1000u);
	EXPECT_EQ(st().mrc_cck_off, 0);
	EXPECT_EQ(model->reg(0x812c), 0u);
	EXPECT_EQ(model->reg(0x8130), 0x00020000u);
	EXPECT_EQ(model->reg(0x8138), 0x02000000u);
}

TEST_F(ath11n_ani_bench, listen_time_zero_only_counts_and_restarts) {
	attach_ani(0x1c0);
	poll(0, 5000, 5000);
	EXPECT_EQ(hw->phy.stats.lneg, 1u);
	EXPECT_EQ(st().ofdm_noise_immunity_level, 0);
	EXPECT_EQ(model->reg(0x812c), 0u);
	EXPECT_EQ(st().listen_time, 0u);
}

TEST_F(ath11n_ani_bench, relative_scheme_through_its_levels) {
	attach_ani(0x1c0);
	// Baseband defaults the PHY caches: first step 10 and 8, spur 7 and 9.
	model->set(0x9e10, 10u << 12);
	model->set(0x9820, 8u << 6);
	model->set(0x9810, 7u << 1);
	model->set(0x9830, 9u << 9);
	hw->priv_ops.ani_ini_regs_cache(hw.get());

	// OFDM errors at 2000 in 1100 ms (1818 a second, above 1000).
	const uint8_t spur_by_level[10] = { 0, 1, 2, 3, 4, 5, 6, 7, 7, 7 };
	const int32_t spur_offset[8] = { -6, -4, -2, 0, 2, 4, 6, 8 };
	for (uint8_t level = 1; level <= 9; level++) {
		SCOPED_TRACE(int(level));
		poll(1100, 2000, 0);
		EXPECT_EQ(st().ofdm_noise_immunity_level, level);
		EXPECT_EQ(st().spur_immunity_level, spur_by_level[level]);
		int32_t want = 7 + spur_offset[spur_by_level[level]];
		EXPECT_EQ(model->reg(0x9810) >> 1 & 0x7f, static_cast<uint32_t>(want < 0 ? 0 : want));
		EXPECT_EQ(st().ofdms_turn, 0u);
		EXPECT_EQ(model->reg(0x812c), 0u);	// restarted
	}
	// Level 9: a further trigger changes nothing but restarts.
	poll(1100, 2000, 0);
	EXPECT_EQ(st().ofdm_noise_immunity_level, 9);
	EXPECT_EQ(st().listen_time, 0u);
	// First step follows the OFDM table once it reaches the CCK level's:
	// level 9's first step 8 -> clamp(10 + 12, 0, 20) = 20.
	EXPECT_EQ(st().firstep_level, 8);
	EXPECT_EQ(model->reg(0x9e10) >> 12 & 0x3f, 20u);

	// CCK errors at 700 a second with OFDM quiet: the CCK level rises.
	poll(1100, 0, 770);
	EXPECT_EQ(st().cck_noise_immunity_level, 3);
	EXPECT_EQ(st().ofdms_turn, 1u);

	// Quiet for over five periods: lowered, OFDM first while it is its
	// turn, and the turn flips.
	poll(5100, 0, 0);
	EXPECT_EQ(st().ofdm_noise_immunity_level, 8);
	EXPECT_EQ(st().ofdms_turn, 0u);
	poll(5100, 0, 0);
	EXPECT_EQ(st().cck_noise_immunity_level, 2);
	EXPECT_EQ(st().ofdms_turn, 1u);

	// Within a period nothing is decided.
	poll(900, 5000, 5000);
	EXPECT_EQ(st().ofdm_noise_immunity_level, 8);
	EXPECT_EQ(st().listen_time, 900u);
}

TEST_F(ath11n_ani_bench, absolute_scheme_counters_below_base_and_first_command) {
	attach_ani(0x0d);
	const uint32_t ofdm_base = 0x00c00000u - 500, cck_base = 0x00c00000u - 200;
	// After a chip reset the counters read below their base: rewritten,
	// no decision.
	model->set(0x8130, 0);
	poll(150, 5, cck_base + 1000);
	EXPECT_EQ(model->reg(0x812c), ofdm_base);
	EXPECT_EQ(model->reg(0x8130), 0x00020000u);
	EXPECT_EQ(model->reg(0x8134), cck_base + 1000);
	EXPECT_EQ(st().noise_immunity_level, 0);
	EXPECT_EQ(hw->phy.stats.ofdm_errors, 0u);

	// 200 OFDM errors in 150 + 110 ms (769 a second, above 500); the first
	// command raises noise immunity to 1 with the level tables' values.
	poll(110, ofdm_base + 200, cck_base);
	EXPECT_EQ(st().noise_immunity_level, 1);
	EXPECT_EQ(model->reg(0x9850) >> 20 & 0xff, static_cast<uint32_t>(-55) & 0xff);
	EXPECT_EQ(model->reg(0x985c) >> 7 & 0xff, static_cast<uint32_t>(-64) & 0xff);
	EXPECT_EQ(model->reg(0x985c) >> 15 & 0x7f, static_cast<uint32_t>(-14) & 0x7f);
	EXPECT_EQ(model->reg(0x9858) >> 18 & 0xff, static_cast<uint32_t>(-78) & 0xff);
	EXPECT_EQ(hw->phy.stats.ofdm_errors, 200u);
	EXPECT_EQ(model->reg(0x812c), ofdm_base);

	// Up to level 4, then the spur immunity is at 7 already and the
	// beacon signal (0) is not above the thresholds: on 2.4 GHz weak-signal
	// detection goes off.
	for (int i = 0; i < 3; i++)
		poll(110, ofdm_base + 200, cck_base);
	EXPECT_EQ(st().noise_immunity_level, 4);
	EXPECT_EQ(st().ofdm_weak_sig_detect_on, 1);
	poll(110, ofdm_base + 200, cck_base);
	EXPECT_EQ(st().noise_immunity_level, 4);
	EXPECT_EQ(st().ofdm_weak_sig_detect_on, 0);
	EXPECT_EQ(model->reg(0x986c) & 1, 0u);
	EXPECT_EQ(model->reg(0x986c) >> 14 & 0x7f, 127u);
}

} // namespace

// Noise floor and calibration on the model: the five-value history, the
// -60 clamp, a zero reading, the load and its bounded wait; the AR9002
// calibration list with its accumulators and post-processing; the AR9003
// receive IQ solve, the transmit IQ degenerate cases and the outlier fix.
#include <gtest/gtest.h>

#include <vector>

#include "drivers/wireless/ath11n/ath11n_bench.h"
#include "drivers/wireless/ath11n/ath11n_hw.h"
#include "net/wireless/net80211.h"

namespace {

using namespace nimb;
using hw_test::ath11n_model_chip;
using hw_test::reg_access;

class ath11n_calib_bench : public hw_test::ath11n_bench {
protected:
	void attach_family(uint32_t mac_version) {
		ath11n_model_chip chip;
		chip.ar9003_baseband = mac_version >= ATH11N_MAC_AR9300;
		attach_initialised(chip, 0x0023, mac_version);
		(mac_version >= ATH11N_MAC_AR9300 ? ath11n_ar9003_family : ath11n_ar9002_family).hw_ops_attach(hw.get());
		cal = {};
	}
	std::vector<uint32_t> writes_to(uint32_t offset) const {
		std::vector<uint32_t> out;
		for (const reg_access& a : model->writes())
			if (a.width && a.offset == offset)
				out.push_back(a.value);
		return out;
	}
	// One AR9003 chain-0 reading in dBm into the control CCA register.
	bool reading(int16_t dbm) {
		model->set(0x9e1c, (static_cast<uint32_t>(dbm) & 0x1ff) << 20);
		return ath11n_hw_getnf(hw.get(), hw->curchan);
	}
	ath11n_cal_data cal{};
};

TEST_F(ath11n_calib_bench, noise_floor_history_takes_five_then_the_median) {
	attach_family(0x1c0);
	hw->rxchainmask = 1;
	hw->caldata = &cal;
	hw->curchan = channel(1, 2412, ATH11N_CHAN_2GHZ, ATH11N_MODE_G_HT20);
	ath11n_init_nfcal_hist_buffer(hw.get(), hw->curchan);
	// The AR9003 2.4 GHz nominal value.
	EXPECT_EQ(cal.nfcal_hist[0].priv_nf, -110);
	EXPECT_EQ(cal.nfcal_hist[0].invalid_nf_count, 5);
	const int16_t first[5] = { -100, -102, -98, -104, -96 };
	for (int16_t v : first) {
		ASSERT_TRUE(reading(v));
		EXPECT_EQ(cal.nfcal_hist[0].priv_nf, v);
		EXPECT_EQ(hw->curchan->noisefloor, v);
	}
	// Sixth: -120 replaces -100; sorted -120 -104 -102 -98 -96.
	ASSERT_TRUE(reading(-120));
	EXPECT_EQ(cal.nfcal_hist[0].priv_nf, -102);
	EXPECT_EQ(cal.nfcal_hist[0].curr_index, 1);
	EXPECT_EQ(cal.nfcal_pending, 0u);
	// Chains 1 and 2 are not in the mask: left as started.
	EXPECT_EQ(cal.nfcal_hist[1].invalid_nf_count, 5);
}

TEST_F(ath11n_calib_bench, noise_floor_clamp_and_zero_reading) {
	struct nf_case {
		const char* what;
		int16_t reading;
		uint32_t interference;	// caldata's flag before
		int16_t stored, filtered;
		uint32_t interference_after;
	};
	const nf_case cases[] = {
		// Above -60: the band's maximum (-95) before it enters the history.
		{ "-55 dBm", -55, 0, -95, -95, 0 },
		// -60 is kept, and as a filtered value above the maximum it is
		// clamped unless interference was seen.
		{ "-60 dBm", -60, 0, -60, -95, 0 },
		{ "-60 dBm with interference", -60, 1, -60, -60, 1 },
		// Below the minimum (-125): the nominal value.
		{ "-130 dBm", -130, 0, -110, -110, 0 },
		// Zero stays zero, is not compared, and clears the flag.
		{ "zero", 0, 1, 0, 0, 0 },
	};
	for (const nf_case& c : cases) {
		SCOPED_TRACE(c.what);
		attach_family(0x1c0);
		hw->rxchainmask = 1;
		hw->caldata = &cal;
		hw->curchan = channel(1, 2412, ATH11N_CHAN_2GHZ, ATH11N_MODE_G_HT20);
		ath11n_init_nfcal_hist_buffer(hw.get(), hw->curchan);
		cal.nfcal_interference = c.interference;
		ASSERT_TRUE(reading(c.reading));
		EXPECT_EQ(cal.nfcal_hist[0].nf_cal_buffer[0], c.stored);
		EXPECT_EQ(cal.nfcal_hist[0].priv_nf, c.filtered);
		EXPECT_EQ(cal.nfcal_interference, c.interference_after);
	}
}

TEST_F(ath11n_calib_bench, noise_floor_read_waits_for_the_calibration_and_flags_interference) {
	attach_family(0x1c0);
	hw->rxchainmask = 1;
	hw->curchan = channel(1, 2412, ATH11N_CHAN_2GHZ, ATH11N_MODE_G_HT20);
	// Still running (AGC control 0xa2c4 bit 1): no reading.
	model->calibration_held = true;
	ath11n_hw_start_nfcal(hw.get(), true);
	EXPECT_EQ(model->reg(0xa2c4) & 0x28002, 0x8002u);
	EXPECT_FALSE(reading(-100));
	// Without calibration data the reading is the channel's floor; above
	// the EEPROM threshold (-105) it flags interference.
	model->calibration_held = false;
	model->set(0xa2c4, 0);
	eeprom[ATH11N_EEPARAM_NFTHRESH_2GHZ] = static_cast<uint32_t>(-105) & 0xff;
	EXPECT_FALSE(reading(-100));
	EXPECT_EQ(hw->curchan->noisefloor, -100);
	EXPECT_EQ(hw->curchan->channel_flags & ATH11N_CHAN_INTERFERENCE, ATH11N_CHAN_INTERFERENCE);
}

TEST_F(ath11n_calib_bench, noise_floor_load_and_its_bounded_wait) {
	for (bool completes : { true, false }) {
		SCOPED_TRACE(completes);
		attach_family(0x80);
		hw->rxchainmask = 1;
		hw->caldata = &cal;
		hw->curchan = channel(1, 2412, ATH11N_CHAN_2GHZ, ATH11N_MODE_G_HT20);
		ath11n_init_nfcal_hist_buffer(hw.get(), hw->curchan);
		cal.nfcal_hist[0].priv_nf = -100;
		model->set(0x9864, 0xfffffe00);
		model->calibration_held = !completes;
		ath11n_hw_loadnf(hw.get(), hw->curchan);
		// -100 x 2 in 9 bits is 0x138; then -50 (0x19c) once it completes.
		std::vector<uint32_t> want = { 0xfffffe00 | 0x138 };
		if (completes)
			want.push_back(0xfffffe00 | 0x19c);
		EXPECT_EQ(writes_to(0x9864), want);
		EXPECT_TRUE(writes_to(0xa864).empty());
	}
}

// Chain c's four measurement registers of the AR9002 calibrations.
void record(hw_test::ath11n_model& m, uint32_t chain, uint32_t a, uint32_t b, uint32_t c, uint32_t d) {
	uint32_t base = 0x9c10 + 0x1000 * chain;
	m.set(base, a);
	m.set(base + 4, b);
	m.set(base + 8, c);
	m.set(base + 0xc, d);
}

TEST_F(ath11n_calib_bench, ar9002_list_accumulates_and_solves) {
	attach_family(0x80);
	hw->priv_ops.cal_init_settings(hw.get());
	EXPECT_EQ(hw->phy.supp_cals, 7u);
	hw->caldata = &cal;
	ath11n_channel* ch = channel(1, 5180, ATH11N_CHAN_5GHZ | ATH11N_CHAN_OFDM, ATH11N_MODE_A);
	hw->curchan = ch;
	ASSERT_TRUE(hw->priv_ops.cal_init(hw.get(), ch));
	// ADC gain first: its pass mode 1, log count 10 in 0x9920 bits 12-15.
	EXPECT_EQ(writes_to(0x99f0), std::vector<uint32_t>{ 1 });
	EXPECT_EQ(model->reg(0x9920) >> 12 & 0xf, 10u);
	EXPECT_EQ(cal.nfcal_pending, 1u);

	// ADC gain: I odd 1000, I even 1100, Q odd 900, Q even 1000 ->
	// 1100*32/1000 = 35, 900*32/1000 = 28.
	record(*model, 0, 1000, 1100, 900, 1000);
	model->set(0x99b4, 0xabcde000);
	model->set(0x9860, 0);
	EXPECT_FALSE(hw->ops.calibrate(hw.get(), ch, 0x1, false));
	EXPECT_EQ(model->reg(0x99b4), 0xabcde000u | 0x40000000 | 35u << 6 | 28u);
	EXPECT_EQ(cal.cal_valid, 1u);
	// Then ADC DC (mode 2): N = 1 << 15; (65536 - 0) * 2 / N = 4 and
	// (0 - 32768) * 2 / N as unsigned, 9 bits: 0x1fe.
	EXPECT_EQ(writes_to(0x99f0).back(), 2u);
	record(*model, 0, 0, 65536, 0, 32768);
	model->set(0x99b4, 0);
	EXPECT_FALSE(hw->ops.calibrate(hw.get(), ch, 0x1, false));
	EXPECT_EQ(model->reg(0x99b4), 0x80000000u | 4u << 21 | 0x1feu << 12);
	// Then IQ (mode 0) on receive chains 0 and 2: two chains processed.
	EXPECT_EQ(writes_to(0x99f0).back(), 0u);
	// Chain 0: I 65536, Q 32768, C -4096: sum 49152, 4096/384 = 10 kept
	// (negative), 65536/512 - 64 = 64 clamped to 15.
	record(*model, 0, 65536, 32768, 0xfffff000, 0);
	// Chain 1: C 1000 positive: 0x40 - 1000/256 = 61, 32768/512 - 64 = 0.
	record(*model, 1, 32768, 32768, 1000, 0);
	record(*model, 2, 32768, 32768, 1000, 0);
	model->set(0xb920, 0x5555);
	EXPECT_TRUE(hw->ops.calibrate(hw.get(), ch, 0x5, false));
	EXPECT_EQ(model->reg(0x9920) & 0xfff, 0x800u | 10u << 5 | 15u);
	EXPECT_EQ(model->reg(0xa920) & 0x7ff, 61u << 5 | 0u);
	EXPECT_EQ(model->reg(0xb920), 0x5555u);
	EXPECT_EQ(cal.cal_valid, 7u);
	// Done: the list rests until its validity is reset.
	EXPECT_TRUE(hw->ops.calibrate(hw.get(), ch, 0x5, false));
	EXPECT_EQ(writes_to(0x99f0).size(), 3u);
	EXPECT_FALSE(ath11n_hw_reset_calvalid(hw.get()));
	EXPECT_EQ(cal.cal_valid, 7u & ~1u);
}

TEST_F(ath11n_calib_bench, ar9002_multi_sample_passes_accumulate_and_wrap) {
	attach_family(0x40);
	hw->priv_ops.cal_init_settings(hw.get());
	ath11n_channel* ch = channel(1, 5180, ATH11N_CHAN_5GHZ | ATH11N_CHAN_OFDM, ATH11N_MODE_A);
	hw->curchan = ch;
	ASSERT_TRUE(hw->priv_ops.cal_init(hw.get(), ch));
	record(*model, 0, 0x80000000, 7, 0, 1);
	for (int pass = 0; pass < 3; pass++)
		EXPECT_FALSE(hw->ops.calibrate(hw.get(), ch, 0x1, false));
	// 64-sample record: three passes in, still accumulating; 32-bit adds wrap.
	EXPECT_EQ(hw->phy.cal_samples, 3);
	EXPECT_EQ(hw->phy.meas0[0], 0x80000000u);
	EXPECT_EQ(hw->phy.meas1[0], 21u);
	EXPECT_EQ(hw->phy.meas3[0], 3u);
	EXPECT_EQ(model->reg(0x9920) >> 12 & 0xf, 2u);
	// A pass still busy waits.
	model->pass_held = true;
	model->set(0x9920, 0x10000);
	EXPECT_FALSE(hw->ops.calibrate(hw.get(), ch, 0x1, false));
	EXPECT_EQ(hw->phy.cal_samples, 3);
}

TEST_F(ath11n_calib_bench, ar9002_initial_calibration_time_out) {
	attach_family(0x80);
	hw->priv_ops.cal_init_settings(hw.get());
	model->calibration_held = true;
	ath11n_channel* ch = channel(1, 5180, ATH11N_CHAN_5GHZ, ATH11N_MODE_A);
	EXPECT_FALSE(hw->priv_ops.cal_init(hw.get(), ch));
	EXPECT_EQ(hw->phy.cal_list, nullptr);
}

// The AR9285's carrier-leak survey: the distinct gain indices (bits 1-4 of
// 0xa300 + 4 row, rows 0 to bits 13-18 of 0xa274) count the table words
// 0xa35c + 4 j read; more than one zero I part (bits 16-26) or Q part
// ((word >> 5) & 0x7fe) retries with bits 8-10 of 0x7830 at 5 (0x7868
// low bits 1) or 4, and puts 0x7830 back.
TEST_F(ath11n_calib_bench, ar9285_carrier_leak_retry) {
	struct leak_case {
		const char* what;
		uint32_t mac;
		uint32_t m;
		std::vector<uint32_t> indices, words;
		uint32_t top2;
		uint32_t field;	// 0: no retry
	};
	const leak_case cases[] = {
		{ "one index, both parts zero", 0xc0, 0, { 3 }, { 0 }, 0x1, 5 },
		{ "one index, both parts zero, 0x7868 low bits 2", 0xc0, 0, { 3 }, { 0 }, 0xa, 4 },
		{ "two rows of one index: only the first word counts", 0xc0, 1, { 3, 3 }, { 0x10000, 0 }, 0x1, 0 },
		{ "two indices, a zero Q and a zero I", 0xc0, 1, { 3, 5 }, { 0x10000, 0x40 }, 0x1, 5 },
		{ "bit 5 alone is no Q part", 0xc0, 1, { 3, 5 }, { 0x10020, 0x10020 }, 0x1, 5 },
		{ "nothing zero", 0xc0, 1, { 3, 5 }, { 0x10040, 0x10040 }, 0x1, 0 },
		{ "the AR9271 does not retry", 0x140, 0, { 3 }, { 0 }, 0x1, 0 },
	};
	for (const leak_case& c : cases) {
		SCOPED_TRACE(c.what);
		attach_family(c.mac);
		hw->priv_ops.cal_init_settings(hw.get());
		model->set(0xa274, c.m << 13);
		for (uint32_t r = 0; r < c.indices.size(); r++)
			model->set(0xa300 + 4 * r, c.indices[r] << 1);
		for (uint32_t j = 0; j < c.words.size(); j++)
			model->set(0xa35c + 4 * j, c.words[j]);
		model->set(0x7868, c.top2);
		model->set(0x7830, 0x12345f7f);
		ath11n_channel* ch = channel(1, 2412, ATH11N_CHAN_2GHZ, ATH11N_MODE_G);
		ASSERT_TRUE(hw->priv_ops.cal_init(hw.get(), ch));
		std::vector<uint32_t> want;
		if (c.field)
			want = { (0x12345f7fu & ~0x700u) | c.field << 8, 0x12345f7f };
		EXPECT_EQ(writes_to(0x7830), want);
		// A retry runs the carrier-leak calibration a second time.
		EXPECT_EQ(writes_to(0xa358).size(), c.field ? 4u : 2u);
	}
}

// A retry whose calibration never finishes fails the initial calibration
// and still puts 0x7830 back.
TEST_F(ath11n_calib_bench, ar9285_carrier_leak_retry_time_out) {
	attach_family(0xc0);
	hw->priv_ops.cal_init_settings(hw.get());
	model->set(0xa35c, 0);
	model->set(0x7830, 0x12345f7f);
	// The calibration is held from the retry's analog change on.
	static void (*write)(void*, uint32_t, uint32_t);
	static hw_test::ath11n_model* chip;
	write = hw->reg_ops.write;
	chip = model.get();
	hw->reg_ops.write = [](void* h, uint32_t value, uint32_t reg) {
		write(h, value, reg);
		if (reg == 0x7830)
			chip->calibration_held = true;
	};
	ath11n_channel* ch = channel(1, 2412, ATH11N_CHAN_2GHZ, ATH11N_MODE_G);
	EXPECT_FALSE(hw->priv_ops.cal_init(hw.get(), ch));
	EXPECT_EQ(writes_to(0x7830), (std::vector<uint32_t>{ 0x12345c7f, 0x12345f7f }));
	EXPECT_EQ(hw->phy.cal_list, nullptr);
}

TEST_F(ath11n_calib_bench, ar9003_receive_iq_solve) {
	attach_family(0x1c0);
	hw->priv_ops.cal_init_settings(hw.get());
	hw->caldata = &cal;
	hw->txchainmask = 1;
	hw->rxchainmask = 1;
	ath11n_channel* ch = channel(1, 5180, ATH11N_CHAN_5GHZ, ATH11N_MODE_A);
	hw->curchan = ch;
	ASSERT_TRUE(hw->priv_ops.cal_init(hw.get(), ch));
	EXPECT_EQ(model->reg(0x980c) >> 12 & 0xf, 10u);
	// Chain 0: I 65536, Q 32768, C -4096: 4096/(49152 >> 8) = 21 kept
	// (negative), 65536/512 - 64 = 64 clamped to 63.
	model->set(0x98c0, 65536);
	model->set(0x98c4, 32768);
	model->set(0x98c8, 0xfffff000);
	// Chain 1 is outside the transmit mask: not collected.
	model->set(0xa8c0, 1000);
	EXPECT_TRUE(hw->ops.calibrate(hw.get(), ch, 0x1, false));
	EXPECT_EQ(hw->phy.meas0[1], 0u);
	EXPECT_EQ(model->reg(0x98dc) >> 7 & 0x7f, 21u);
	EXPECT_EQ(model->reg(0x98dc) & 0x7f, 63u);
	EXPECT_EQ(model->reg(0x98dc) & 0x4000, 0x4000u);
	EXPECT_EQ(cal.cal_valid, 1u);
}

TEST_F(ath11n_calib_bench, ar9003_transmit_iq_degenerate_leaves_coefficients) {
	struct degenerate_case {
		const char* what;
		uint32_t chain0_status;
		uint32_t r2;	// word 1's 32-bit value: P1 in bits 0-11
	};
	const degenerate_case cases[] = {
		{ "failed status", (1u << 1) | 1, 0x100 },
		{ "a zero P", 1u << 1, 0 },
	};
	for (const degenerate_case& c : cases) {
		SCOPED_TRACE(c.what);
		attach_family(0x1c0);
		hw->priv_ops.cal_init_settings(hw.get());
		hw->txchainmask = 1;
		hw->caps.tx_chainmask = 1;
		hw->caps.rx_chainmask = 1;
		model->set(0x03f0, c.chain0_status);
		model->set(0x9b00, 0x100100);	// A0 0x100, P0 0x100
		model->set(0x9b04, c.r2);
		model->txiq_high[0x9b00] = 0x1001;
		model->txiq_high[0x9b04] = 0x1001;
		model->txiq_high[0x9b08] = 0x1001;
		model->set(0xa650, 0x1234);
		ath11n_channel* ch = channel(1, 5180, ATH11N_CHAN_5GHZ, ATH11N_MODE_A);
		hw->curchan = ch;
		ASSERT_TRUE(hw->priv_ops.cal_init(hw.get(), ch));
		EXPECT_EQ(model->reg(0x03c8) >> 18 & 0x7f, 0x20u);
		EXPECT_TRUE(writes_to(0xa650).empty());
		EXPECT_EQ(model->reg(0x98b0) >> 31, 0u);
	}
}

// One calibrated gain on chain 0 with tones A = 300, 250, 310, 240,
// P = 1000 each, C = 20, 90, 30, 100 (packed into r0..r5 as the result
// memory holds them). By the solve's steps: mag = 9830, 8192, 10158, 7864
// and phs = 655, 2949, 983, 3276; f1 = 2122, f3 = -5466, f2 = 1049;
// mag_tx = 1045, phs_tx = -2372; qq = 4, qi = 18: magnitude 18, phase 4,
// the half-word 4 << 7 | 18 = 0x212 in bits 0-13 of the first word.
TEST_F(ath11n_calib_bench, ar9003_transmit_iq_one_gain_writes_one_half_word) {
	attach_family(0x1c0);
	hw->priv_ops.cal_init_settings(hw.get());
	hw->txchainmask = 1;
	hw->caps.tx_chainmask = 1;
	hw->caps.rx_chainmask = 1;
	model->set(0x03f0, 1u << 1);
	model->set(0x9b00, 0x143e812c);
	model->txiq_high[0x9b00] = 0xfa0;
	model->set(0x9b04, 0x3605a3e8);
	model->txiq_high[0x9b04] = 0x3e81;
	model->set(0x9b08, 0xe80f001e);
	model->txiq_high[0x9b08] = 0x643;
	model->set(0xa650, 0xf000c000);
	ath11n_channel* ch = channel(1, 5180, ATH11N_CHAN_5GHZ, ATH11N_MODE_A);
	hw->curchan = ch;
	ASSERT_TRUE(hw->priv_ops.cal_init(hw.get(), ch));
	EXPECT_EQ(model->reg(0xa650), 0xf000c000u | 0x212);
	EXPECT_TRUE(writes_to(0xa654).empty());
	EXPECT_EQ(model->reg(0x98b0) >> 31, 1u);
	EXPECT_EQ(model->reg(0x98dc) >> 29 & 1, 1u);
}

TEST_F(ath11n_calib_bench, ar9003_agc_time_out_fails_the_initial_calibration) {
	attach_family(0x1c0);
	hw->priv_ops.cal_init_settings(hw.get());
	model->calibration_held = true;
	EXPECT_FALSE(hw->priv_ops.cal_init(hw.get(), channel(1, 5180, ATH11N_CHAN_5GHZ, ATH11N_MODE_A)));
	EXPECT_EQ(hw->phy.cal_list, nullptr);
}

// The AR9285's PA offset: the comparator answering 1 gives offset 0x7f
// (bits 20-25 of 0x7834 and bit 25 of 0x7828), the analog registers come
// back, and an unchanged offset spaces the runs 1, 2, 4 and 8 long
// intervals apart.
TEST_F(ath11n_calib_bench, ar9285_pa_offset_and_its_skip_counts) {
	attach_family(0xc0);
	hw->priv_ops.cal_init_settings(hw.get());
	model->set(0x7840, 1);
	model->set(0x7834, 0x2800);	// bits 11-14 saved and put back
	model->set(0x786c, 0x11);
	model->set(0x7868, 0x22);
	ath11n_channel* ch = channel(1, 2412, ATH11N_CHAN_2GHZ | ATH11N_CHAN_OFDM, ATH11N_MODE_G);
	hw->curchan = ch;
	ASSERT_TRUE(hw->priv_ops.cal_init(hw.get(), ch));
	EXPECT_EQ(hw->phy.pacal.prev_offset, 0x7fu);
	EXPECT_EQ(model->reg(0x7834) >> 20 & 0x3f, 0x3fu);
	EXPECT_EQ(model->reg(0x7828) >> 25 & 1, 1u);
	EXPECT_EQ(model->reg(0x7834) & 0x7800, 0x2800u);
	EXPECT_EQ(model->reg(0x7834) & 1, 1u);
	EXPECT_EQ(model->reg(0x786c), 0x11u);
	EXPECT_EQ(model->reg(0x7868), 0x22u);
	EXPECT_EQ(model->reg(0x9808) >> 27 & 1, 0u);
	auto runs = [&] {
		unsigned int n = 0;
		for (uint32_t v : writes_to(0x7868))
			n += v == 0xca0358a0;
		return n;
	};
	EXPECT_EQ(runs(), 1u);
	// Long intervals: run, skip 2, run, skip 4, run.
	const unsigned int want_runs[] = { 2, 2, 2, 3, 3, 3, 3, 3, 4 };
	for (unsigned int want : want_runs) {
		hw->ops.calibrate(hw.get(), ch, 0x1, true);
		EXPECT_EQ(runs(), want);
	}
	EXPECT_EQ(hw->phy.pacal.max_skipcount, 8);
	// High-power transmit gain: skipped, counters kept.
	eeprom[ATH11N_EEPARAM_TX_GAIN_TYPE] = 1;
	hw->phy.pacal.skipcount = 0;
	hw->ops.calibrate(hw.get(), ch, 0x1, true);
	EXPECT_EQ(runs(), 4u);
	EXPECT_EQ(hw->phy.pacal.max_skipcount, 8);
}

TEST_F(ath11n_calib_bench, current_channel_and_transmit_power_routines) {
	attach_family(0x80);
	wlan_device dev{};
	dev.channel = 1;
	dev.channels[1] = { WLAN_BAND_5GHZ, 36, 5180, 7, 20 };
	ath11n_channel* ch = ath11n_cmn_get_curchannel(&dev, hw.get());
	ASSERT_EQ(ch, &hw->channels[7]);
	EXPECT_EQ(ch->chan, &dev.channels[1]);
	EXPECT_EQ(ch->channel, 5180);
	EXPECT_EQ(ch->channel_flags, 0x140u);
	EXPECT_EQ(ch->chanmode, 0x140u);
	dev.channels[1] = { WLAN_BAND_2GHZ, 1, 2412, 0x102, 20 };	// low byte 2
	ch = ath11n_cmn_get_curchannel(&dev, hw.get());
	ASSERT_EQ(ch, &hw->channels[2]);
	EXPECT_EQ(ch->chanmode, 0xc0u);
	// A hardware value beyond the record's 38 channels gives none.
	dev.channels[1].hw_value = 38;
	EXPECT_EQ(ath11n_cmn_get_curchannel(&dev, hw.get()), nullptr);

	uint16_t out = 0;
	ath11n_cmn_update_txpow(hw.get(), 20, 20, &out);
	EXPECT_EQ(out, 0);
	ath11n_cmn_update_txpow(hw.get(), 20, 70, &out);
	EXPECT_EQ(out, 63);
}

TEST(ath11n_outlier, fix_follows_the_steps) {
	struct outlier_case {
		std::vector<int32_t> in;
		int32_t limit;
		std::vector<int32_t> out;
	};
	const outlier_case cases[] = {
		// Both 5: max 5 (index 0), min 5 (index 1); sum 10 / 1; within the
		// limit, so entry 0 takes the average.
		{ { 5, 5 }, 11, { 10, 5 } },
		// Rising values all become maxima, the minimum stays 63 at index 0;
		// every value is added again: 52 / 3 = 17; |20 - 63| > 11 and the
		// minimum is farther from the average: index 0.
		{ { 1, 2, 3, 20 }, 11, { 17, 2, 3, 20 } },
		// 10, -10: max 10 (0), min -10 (1); sum 0; |20| > 10; equal
		// distances pick the minimum's index.
		{ { 10, -10 }, 10, { 10, 0 } },
	};
	for (const outlier_case& c : cases) {
		std::vector<int32_t> v = c.in;
		ar9003_coeff_outlier_fix(v.data(), static_cast<uint32_t>(v.size()), c.limit);
		EXPECT_EQ(v, c.out);
	}
}

} // namespace

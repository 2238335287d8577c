// The a/b/g PHY: the synthesizer words of RF5111, RF5112 and RF2425 as the
// chips' documentation computes them, the RF field access into the bank
// buffer, the gain-optimisation state machine (the step walk and the
// measurement's read-back levels), the delta-slope coefficient and the
// noise-floor reading.  Expected values are worked out by hand from the
// documented arithmetic.
#include <gtest/gtest.h>

#include <memory>

#include "ath11abg_record_bench.h"
#include "core/errno.h"
#include "drivers/wireless/ath11abg/ath11abg.h"
#include "harness/hw_fixture.h"
#include "net/wireless/net80211.h"

namespace {

// Gain states.
constexpr int INACTIVE = 0, ACTIVE = 1, READ_REQUESTED = 2, MUST_CHANGE = 3;

class ath11abg_phy : public ath11abg_test::record_bench {
protected:
	uint32_t banks[16] = {};
};

TEST_F(ath11abg_phy, rf5111_synthesizer_words) {
	struct row {
		unsigned int freq;
		uint32_t w989c, w98d0;
	};
	// 2.4 GHz: Atheros channel 115 + n with flags 0x46, 124 with 0x44 at
	// 2484, 4n + 76 above; 5 GHz: the IEEE number, halved when odd from 145.
	const row rows[] = {
		{ 2412, 0x50eb, 0x0c04 },  // channel 116
		{ 2437, 0x501b, 0x0c06 },  // 121
		{ 2484, 0x509b, 0x0404 },  // 124, flags 0x44
		{ 2512, 0x503b, 0x0c04 },  // channel 15: 136
		{ 5180, 0x00c3, 0x0004 },  // 36
		{ 5745, 0x00f1, 0x0005 },  // 149, odd
		{ 5765, 0x0009, 0x0004 },  // 153, odd
	};
	for (const row& r : rows) {
		uint32_t a = 0, b = 0;
		ASSERT_EQ(nimb::ath11abg_rf5111_channel_words(r.freq, &a, &b), 0) << r.freq;
		EXPECT_EQ(a, r.w989c) << r.freq;
		EXPECT_EQ(b, r.w98d0) << r.freq;
	}
}

TEST_F(ath11abg_phy, rf5112_and_rf2425_synthesizer_words) {
	struct row {
		bool rf2425;
		unsigned int freq;
		uint32_t word;
	};
	const row rows[] = {
		{ false, 2412, 0x10d1 },  // (2412 - 2192) / 5 = 44, d1 0
		{ false, 2437, 0x1231 },  // off the 2224 grid: (2437 - 2192) / 5 = 49, d1 0
		{ false, 5180, 0x132d },  // multiple of 20 from 5120: d2 3
		{ false, 5170, 0x1525 },  // multiple of 10: d2 1
		{ false, 5185, 0x1b29 },  // multiple of 5: d2 2
		{ true, 2412, 0x1311 },   // bitswap(2412 - 2272)
		{ true, 2484, 0x12b1 },
		{ true, 4920, 0x1189 },   // multiple of 20 below 5120, d2 2
		{ true, 5180, 0x1329 },   // multiple of 10 at or above 5120
	};
	for (const row& r : rows) {
		uint32_t w = 0;
		int rc = r.rf2425 ? nimb::ath11abg_rf2425_channel_word(r.freq, &w) : nimb::ath11abg_rf5112_channel_word(r.freq, &w);
		ASSERT_EQ(rc, 0) << r.freq;
		EXPECT_EQ(w, r.word) << r.rf2425 << " " << r.freq;
	}
	uint32_t w;
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_rf5112_channel_word(5182, &w), nimb::POSIX_EINVAL));
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_rf2425_channel_word(5183, &w), nimb::POSIX_EINVAL));
}

TEST_F(ath11abg_phy, channel_writes_the_synthesizer_and_refuses_frequencies_outside_the_ranges) {
	nimb::ath11abg_hw* h = make(2, 2);
	nimb::wlan_channel c{};
	c.center_freq = 5180;
	c.hw_value = 0x0140;
	ASSERT_EQ(nimb::ath11abg_hw_channel(h, &c), 0);
	EXPECT_EQ(model->reg(0x989c), 0x2du);
	EXPECT_EQ(model->reg(0x98d8), 0x13u);
	EXPECT_EQ(h->ah_current_channel, &c);
	EXPECT_EQ(h->ah_turbo, 0);

	c.center_freq = 2484;
	c.hw_value = 0x00a0;
	ASSERT_EQ(nimb::ath11abg_hw_channel(h, &c), 0);
	EXPECT_EQ(model->reg(0xa204) & 0x10, 0x10u) << "2484 MHz sets bit 4 of 0xa204";

	c.center_freq = 4000;
	c.hw_value = 0x0140;
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_channel(h, &c), nimb::POSIX_EINVAL));
}

TEST_F(ath11abg_phy, field_access_reverses_the_bits_and_spreads_them_over_bank_words) {
	nimb::ath11abg_hw* h = make(2, 1);
	h->ah_rf_banks = banks;
	h->ah_rf_banks_size = 16;
	h->ah_offset[1] = 4;
	// Bank 1, id 5: 10 bits from bit 3 in byte 1 of each word.
	const nimb::ath11abg_rf_field f[] = { { 1, 5, 10, 3, 1, 0 }, { 1, 6, 8, 1, 4, 0 }, { 1, 7, 33, 1, 0, 0 },
		{ 1, 8, 8, 312, 0, 0 } };
	const nimb::ath11abg_table<nimb::ath11abg_rf_field> t = { f, 4, 4 };
	EXPECT_EQ(nimb::ath11abg_rfb_op(h, &t, 0x2c5, 5, 1), 1u);
	// 0x2c5 over 10 bits reversed is 0x28d: its low 6 bits above bit 2 of
	// the first word's byte 1, the other 4 in the next word's.
	EXPECT_EQ(banks[4], 0x3400u);
	EXPECT_EQ(banks[5], 0x0a00u);
	EXPECT_EQ(nimb::ath11abg_rfb_op(h, &t, 0, 5, 0), 0x2c5u);
	// Column above 3, length above 32, first bit + length above 319, a
	// missing field: 0 and nothing touched.
	EXPECT_EQ(nimb::ath11abg_rfb_op(h, &t, 0xff, 6, 1), 0u);
	EXPECT_EQ(nimb::ath11abg_rfb_op(h, &t, 0xff, 7, 1), 0u);
	EXPECT_EQ(nimb::ath11abg_rfb_op(h, &t, 0xff, 8, 1), 0u);
	EXPECT_EQ(nimb::ath11abg_rfb_op(h, &t, 0xff, 9, 1), 0u);
	for (unsigned int i = 0; i < 16; i++)
		EXPECT_EQ(banks[i], i == 4 ? 0x3400u : i == 5 ? 0x0a00u : 0u) << i;
	h->ah_rf_banks = nullptr;
	EXPECT_EQ(nimb::ath11abg_rfb_op(h, &t, 0, 5, 0), 0u) << "no buffer";
}

TEST_F(ath11abg_phy, gain_step_walks_towards_the_limits) {
	struct row {
		int radio;
		uint8_t step, current, low, high;
		int state;
		uint8_t step_after, target_after;
	};
	// RF5111 gains by step: 6 4 3 1 0 -2 -3 -4 -6; RF5112: 6 0 -3 -6 -8 -10 -13 -16.
	const row rows[] = {
		{ 1, 0, 35, 20, 35, MUST_CHANGE, 0, 0 },    // at the high limit on step 0: no move
		{ 1, 4, 40, 20, 35, MUST_CHANGE, 2, 34 },   // 40 - 2 (1 - 0) = 38, - 2 (3 - 1) = 34
		{ 1, 4, 10, 20, 35, MUST_CHANGE, 8, 22 },   // 10 + 4 + 2 + 2 + 4
		{ 1, 8, 5, 20, 35, MUST_CHANGE, 8, 0 },     // last step: no move
		{ 1, 4, 25, 20, 35, ACTIVE, 4, 0 },         // within the limits
		{ 2, 1, 90, 20, 85, MUST_CHANGE, 0, 78 },   // 90 - 2 (6 - 0)
		{ 2, 1, 15, 20, 85, MUST_CHANGE, 2, 21 },   // 15 - 2 (-3 - 0)
		{ 3, 1, 90, 20, 85, ACTIVE, 1, 0 },         // RF2413: no gain table
	};
	for (const row& r : rows) {
		nimb::ath11abg_hw* h = make(2, r.radio);
		h->ah_gain.g_step_idx = r.step;
		h->ah_gain.g_current = r.current;
		h->ah_gain.g_low = r.low;
		h->ah_gain.g_high = r.high;
		h->ah_gain.g_target = 0;
		EXPECT_EQ(nimb::ath11abg_hw_rfgain_adjust(h), r.state) << r.radio << " " << int(r.step);
		EXPECT_EQ(h->ah_gain.g_step_idx, r.step_after) << r.radio << " " << int(r.step);
		EXPECT_EQ(h->ah_gain.g_target, r.target_after) << r.radio << " " << int(r.step);
	}
}

TEST_F(ath11abg_phy, gain_measurement_reads_the_probe_and_checks_its_levels) {
	struct row {
		int radio;
		uint16_t rev5;
		uint8_t state;
		uint32_t reading;  // 0x9930
		int result;
		uint8_t step_after;
	};
	// With the radios' field tables absent, the read-back fields read 0:
	// RF5111 levels [0, 4] and [64, 114], low 0, high 119; RF5112 [0, 107],
	// high 55.
	const row rows[] = {
		{ 1, 0x17, ACTIVE, 0, ACTIVE, 4 },                    // no read requested
		{ 1, 0x17, READ_REQUESTED, 0x8000, READ_REQUESTED, 4 }, // probe pending
		{ 1, 0x17, READ_REQUESTED, 0u << 25, MUST_CHANGE, 5 },  // 0 is at the low limit 0: 0 + 4 > 0
		{ 1, 0x17, READ_REQUESTED, 30u << 25, ACTIVE, 4 },      // outside both level ranges
		{ 1, 0x17, READ_REQUESTED, 0u << 25 | 2u << 23, ACTIVE, 4 }, // CCK probe: 0 + 5
		{ 2, 0x30, READ_REQUESTED, 60u << 25, MUST_CHANGE, 0 }, // above the high limit 55
		{ 2, 0x30, READ_REQUESTED, 30u << 25, ACTIVE, 1 },
		{ 2, 0x30, READ_REQUESTED, 52u << 25 | 2u << 23, MUST_CHANGE, 0 }, // 52 + 5
		{ 2, 0x30, INACTIVE, 60u << 25, INACTIVE, 1 },
	};
	for (const row& r : rows) {
		nimb::ath11abg_hw* h = make(2, r.radio, r.rev5);
		ASSERT_EQ(nimb::ath11abg_hw_rfgain_opt_init(h), 0);
		h->ah_gain.g_state = r.state;
		h->ah_rf_banks = banks;
		h->ah_rf_banks_size = 1;
		model->gain_reading = r.reading;
		EXPECT_EQ(nimb::ath11abg_hw_gainf_calibrate(h), r.result) << r.radio << " " << std::hex << r.reading;
		EXPECT_EQ(h->ah_gain.g_step_idx, r.step_after) << r.radio << " " << std::hex << r.reading;
	}
	nimb::ath11abg_hw* h = make(2, 1);
	ASSERT_EQ(nimb::ath11abg_hw_rfgain_opt_init(h), 0);
	h->ah_gain.g_state = READ_REQUESTED;
	EXPECT_EQ(nimb::ath11abg_hw_gainf_calibrate(h), INACTIVE) << "no RF bank buffer";
}

TEST_F(ath11abg_phy, gain_optimisation_starts_on_rf5111_and_rf5112_only) {
	struct row {
		int radio;
		bool ok;
		uint8_t step, low, high;
	};
	const row rows[] = { { 1, true, 4, 20, 35 }, { 2, true, 1, 20, 85 }, { 3, false, 0, 0, 0 },
		{ 7, false, 0, 0, 0 } };
	for (const row& r : rows) {
		nimb::ath11abg_hw* h = make(2, r.radio);
		int rc = nimb::ath11abg_hw_rfgain_opt_init(h);
		if (!r.ok) {
			EXPECT_TRUE(nimb::error_is(rc, nimb::POSIX_EINVAL)) << r.radio;
			EXPECT_EQ(h->ah_gain.g_state, INACTIVE);
			continue;
		}
		EXPECT_EQ(rc, 0);
		EXPECT_EQ(h->ah_gain.g_state, ACTIVE);
		EXPECT_EQ(h->ah_gain.g_step_idx, r.step);
		EXPECT_EQ(h->ah_gain.g_low, r.low);
		EXPECT_EQ(h->ah_gain.g_high, r.high);
	}
}

TEST_F(ath11abg_phy, delta_slope_coefficient) {
	struct row {
		unsigned int freq;
		int turbo;
		uint32_t mantissa, exponent;
	};
	// (5 x (clock << 24) / 2) / f in 32 bits: 0xa8135 at 2437 (e 19),
	// 0x4f12c at 5180 (e 18), turbo's 80 MHz wraps: 0x38b6b at 5200 (e 17).
	const row rows[] = { { 2437, 0, 0x540a, 3 }, { 5180, 0, 0x4f13, 4 }, { 5200, 1, 0x716d, 5 } };
	for (const row& r : rows) {
		uint32_t m = 0, e = 0;
		ASSERT_EQ(nimb::ath11abg_delta_slope(r.freq, r.turbo, &m, &e), 0);
		EXPECT_EQ(m, r.mantissa) << r.freq;
		EXPECT_EQ(e, r.exponent) << r.freq;
	}
}

TEST_F(ath11abg_phy, noise_floor_completes_only_on_a_negative_reading) {
	nimb::ath11abg_hw* h = make(2, 2);
	// The model's settled reading: 9-bit 0x1b0, so 1 - (~v & 0x1ff) = -78.
	ASSERT_EQ(nimb::ath11abg_hw_noise_floor_calibration(h, 2412), 0);
	EXPECT_EQ(h->ah_noise_floor, -78);
	// Sign bit clear: twenty readings, then EAGAIN, the floor kept.
	model->noise_reading = 0x0b0;
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_noise_floor_calibration(h, 2412), nimb::POSIX_EAGAIN));
	EXPECT_EQ(h->ah_noise_floor, -78);
	// -69 is not low enough either.
	model->noise_reading = 0x1b9;
	EXPECT_TRUE(nimb::error_is(nimb::ath11abg_hw_noise_floor_calibration(h, 2412), nimb::POSIX_EAGAIN));
}

} // namespace

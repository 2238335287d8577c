// The PHY routines of both chip families on the model: synthesizer words,
// spur mitigation with its masks and Viterbi bins, chain masks, PLL words
// and the noise-floor read-out.
#include <gtest/gtest.h>

#include <vector>

#include "core/errno.h"
#include "drivers/wireless/ath11n/ath11n_bench.h"
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace {

using namespace nimb;
using hw_test::ath11n_model_chip;
using hw_test::reg_access;

// Runs the PHY routines of both chip families against a register model and compares the resulting
// register words with values worked out by hand. A case attaches a chip, which also gives it a
// fresh write log, then plants EEPROM parameters, spur entries or register contents, calls one
// routine, mostly through the operation tables in `hw`, and reads the outcome from the model. That
// order matters, because attaching empties the spur list. Where count and order of writes are part
// of the rule, the tests look at the write log; elsewhere the final register content is enough.
class ath11n_phy_bench : public hw_test::ath11n_bench {
protected:
	// A chip past identification with the family's own PHY attached
	// over the bench's stand-ins; the EEPROM answers from `eeprom` and
	// its spur list from `spurs`.
	void attach_family(uint32_t mac_version) {
		// The baseband flag uses the same comparison as the choice of family below, so the model's
		// register layout and the attached routines agree.
		ath11n_model_chip chip;
		chip.ar9003_baseband = mac_version >= ATH11N_MAC_AR9300;
		attach_initialised(chip, 0x0023, mac_version);
		// One fixture object serves every case of a test's loop, so entries of the previous case
		// would otherwise still be there. A test therefore fills `spurs` after this call.
		spurs.clear();
		// The slot takes a plain function, so the lambda can't capture `this` and reaches the
		// running fixture through `current`. An index past the end answers 0 instead of reading
		// beyond the vector.
		eep_ops.spur_channel_get = [](ath_hw_context*, uint16_t i, bool) -> uint16_t {
			auto& s = static_cast<ath11n_phy_bench*>(current)->spurs;
			return i < s.size() ? s[i] : 0;
		};
		// Attached after attach_initialised, so that the family's routines replace what the bench
		// had put into the same slots.
		const ath11n_family& f = mac_version >= ATH11N_MAC_AR9300 ? ath11n_ar9003_family : ath11n_ar9002_family;
		f.hw_ops_attach(hw.get());
		// All bits set, so the function mask refuses no ANI command unless a test narrows it.
		hw->ani_function = 0xffffffff;
	}
	// Returns the values in the order written and keeps repeats, so a test can check how often a
	// register was written as well as with what. Log entries of width zero don't count as register
	// writes.
	std::vector<uint32_t> writes_to(uint32_t offset) const {
		std::vector<uint32_t> out;
		for (const reg_access& a : model->writes())
			if (a.width && a.offset == offset)
				out.push_back(a.value);
		return out;
	}
	std::vector<uint16_t> spurs;
};

TEST_F(ath11n_phy_bench, ar5008_and_ar9002_synthesizer_words) {
	struct synth_case {
		uint32_t mac;
		uint16_t mhz;
		uint32_t flags, mode;
		uint32_t frac_n;
		uint32_t reg, word;
		int japan;		// 0xa204 bit 0x10 after: 1 set, 0 clear, -1 untouched
		uint32_t analog_7868;	// the fractional reference divider field
	};
	const uint32_t G = ATH11N_CHAN_2GHZ | ATH11N_CHAN_OFDM, A = ATH11N_CHAN_5GHZ | ATH11N_CHAN_OFDM;
	// The 0x98dc words hold the reversed channel select from bit 8 up, the reference in bits 2-3,
	// B synthesis in bit 1 and 0x21 throughout: 0x5225 is select 0x52 with reference 1, 0x5229 the
	// same select with reference 2. In the 0x9874 words bit 29 is B mode, bit 28 fractional mode
	// and bits 26-27 the reference. An ndiv of 517 is split at nine bits: the low part, 5, goes to
	// bit 17 and the remaining 512 appears as 1024.
	const synth_case cases[] = {
		// 2412: (2412 - 2192)/5 = 44, reverse8(176) = 0x0d.
		{ 0x0d, 2412, G, ATH11N_MODE_G, 0, 0x98dc, 0x0d21, 0, 0 },
		// 2484: the 2224 grid, (2484 - 2224)/5 = 52, reverse8(208) = 0x0b, B synthesis.
		{ 0x0d, 2484, G, ATH11N_MODE_G, 0, 0x98dc, 0x0b23, 1, 0 },
		// 5180 on the 20 MHz grid: reverse8(19 << 2) = 0x32, reference reverse2(1) = 2.
		{ 0x0d, 5180, A, ATH11N_MODE_A, 0, 0x98dc, 0x3229, -1, 0 },
		// 5170 on the 10 MHz grid: reverse8(37 << 1) = 0x52; AR5416 reference 2, AR9160 reverse2(2) = 1.
		{ 0x0d, 5170, A, ATH11N_MODE_A, 0, 0x98dc, 0x5229, -1, 0 },
		{ 0x40, 5170, A, ATH11N_MODE_A, 0, 0x98dc, 0x5225, -1, 0 },
		// 5165 on the 5 MHz grid: reverse8(73) = 0x92.
		{ 0x0d, 5165, A, ATH11N_MODE_A, 0, 0x98dc, 0x9229, -1, 0 },
		// AR9002 2412: (2412 << 16)/15 with B mode and fractional bits.
		{ 0x80, 2412, G, ATH11N_MODE_G, 0, 0x9874, 0x30000000 | 10538188, 0, 0 },
		// AR9002 5170, integer mode reference 2: ndiv 517 -> (5 << 17) | 1024.
		{ 0x80, 5170, A, ATH11N_MODE_A, 0, 0x9874, (2u << 26) | (5u << 17) | 1024, -1, 0 },
		// AR9002 5180, reference 3: ndiv 5180 * 3 / 60 = 259.
		{ 0x80, 5180, A, ATH11N_MODE_A, 0, 0x9874, (3u << 26) | (259u << 17), -1, 0 },
		// AR9002 5165: fractional, (5165 << 15)/15 = 11283114, divider A = 1.
		{ 0x80, 5165, A, ATH11N_MODE_A, 0, 0x9874, 0x10000000 | 11283114, -1, 1 },
		// Fractional-N set in the EEPROM: 5170 fractional too.
		{ 0x80, 5170, A, ATH11N_MODE_A, 1, 0x9874, 0x10000000 | ((5170u << 15) / 15), -1, 1 },
	};
	for (const synth_case& c : cases) {
		SCOPED_TRACE(testing::Message() << "mac " << c.mac << " " << c.mhz << " MHz");
		attach_family(c.mac);
		// Assigned in every case, so the setting never depends on the case before. It has to be in
		// place before the frequency is set.
		eeprom[ATH11N_EEPARAM_FRAC_N_5GHZ] = c.frac_n;
		// Bit 0x10 starts as the opposite of what is expected, so a routine that leaves the
		// register alone fails both the "set" and the "clear" cases.
		model->set(0xa204, c.japan == 0 ? 0x10 : 0);
		ath11n_channel* ch = channel(1, c.mhz, c.flags, c.mode);
		ASSERT_EQ(hw->priv_ops.rf_set_frequency(hw.get(), ch), 0);
		EXPECT_EQ(model->reg(c.reg), c.word);
		if (c.japan >= 0)
			EXPECT_EQ(model->reg(0xa204) & 0x10, c.japan ? 0x10u : 0u);
		// The top five bits of 0x7868 become 1 only for the fractional 5 GHz cases; the fractional
		// 2.4 GHz word leaves them at 0.
		EXPECT_EQ(model->reg(0x7868) >> 27, c.analog_7868);
		// The routine itself records the channel as current once the synthesizer is programmed.
		EXPECT_EQ(hw->curchan, ch);
	}
}

// 2413 lies 221 above 2192 and 189 above 2224, and neither is a multiple of 5, so no channel
// select exists. The refusal has to come before the first write and before `curchan` changes, or
// the context would name a channel the synthesizer isn't tuned to.
TEST_F(ath11n_phy_bench, ar5008_frequency_off_every_grid_is_refused_unwritten) {
	attach_family(0x0d);
	ath11n_channel* ch = channel(1, 2413, ATH11N_CHAN_2GHZ, ATH11N_MODE_G);
	EXPECT_TRUE(error_is(hw->priv_ops.rf_set_frequency(hw.get(), ch), POSIX_EINVAL));
	EXPECT_TRUE(writes_to(0x98dc).empty());
	EXPECT_EQ(hw->curchan, nullptr);
}

TEST_F(ath11n_phy_bench, ar9003_synthesizer_words) {
	struct synth_case {
		uint32_t mac;
		uint32_t clk25;
		uint16_t mhz;
		uint32_t flags;
		uint32_t word, band;
	};
	// At 2.4 GHz the AR9300 word is (2412 << 16) / 15 = 10538188; at 5 GHz it is (5180 << 15) / 15
	// = 11315882, halved to 5657941. The other two chips put the whole quotient at bit 17 and the
	// remainder below it as a fraction: for the AR9485 the remainder 48 gives (48 << 17) / 120 =
	// 52428. Without the 25 MHz reference the AR9340 takes half the AR9300's 2.4 GHz word.
	const synth_case cases[] = {
		{ 0x1c0, 0, 2412, ATH11N_CHAN_2GHZ, 10538188, 1 },
		{ 0x1c0, 0, 5180, ATH11N_CHAN_5GHZ, 5657941, 0 },
		// 4800 counts as 5 GHz.
		{ 0x1c0, 0, 4800, ATH11N_CHAN_5GHZ, ((4800u << 15) / 15) >> 1, 0 },
		// AR9485: 4f = 9648 = 80 * 120 + 48.
		{ 0x240, 0, 2412, ATH11N_CHAN_2GHZ, (80u << 17) | ((48u << 17) / 120), 1 },
		// AR9340 with a 25 MHz reference: 2f = 4824 = 64 * 75 + 24.
		{ 0x300, 1, 2412, ATH11N_CHAN_2GHZ, (64u << 17) | ((24u << 17) / 75), 1 },
		{ 0x300, 0, 2412, ATH11N_CHAN_2GHZ, 10538188 >> 1, 1 },
	};
	for (const synth_case& c : cases) {
		SCOPED_TRACE(testing::Message() << "mac " << c.mac << " " << c.mhz << " MHz");
		attach_family(c.mac);
		hw->is_clk_25mhz = c.clk25;
		ath11n_channel* ch = channel(2, c.mhz, c.flags, c.flags & ATH11N_CHAN_2GHZ ? ATH11N_MODE_G : ATH11N_MODE_A);
		ASSERT_EQ(hw->priv_ops.rf_set_frequency(hw.get(), ch), 0);
		// Compares the whole register, so besides the band bit 29 nothing else may be set.
		EXPECT_EQ(model->reg(0xa340), c.band << 29);
		EXPECT_EQ(model->reg(0x1608c) & 0x2, 0x2u);
		// The same word is written twice, first with bit 30 alone and then with bit 31 added.
		// Comparing the full list pins down both the order and the absence of further writes.
		std::vector<uint32_t> want = { (c.word << 2) | 0x40000000, (c.word << 2) | 0xc0000000 };
		EXPECT_EQ(writes_to(0x16098), want);
	}
}

TEST_F(ath11n_phy_bench, ar5008_spur_masks_and_viterbi_bins) {
	struct spur_case {
		const char* what;
		uint32_t mac;
		std::vector<uint16_t> spurs;
		uint32_t spur_reg;				      // 0x99a0, 0 = nothing written
		std::vector<std::pair<uint32_t, uint32_t>> masks;  // non-zero mask words
	};
	// Spur entries are in tenths of a MHz here, so at 2412 MHz an entry of 24130 is an offset of
	// 24130 - 24120 = 10. The first case gives 10 * 2048 / 440 = 46 and (10 << 19) / 100 = 52428.
	// Negative offsets divide as signed numbers, rounding towards zero, and are masked afterwards:
	// -50 gives -232, kept to ten bits as 792, and -262144, kept to twenty bits as 0xc0000.
	// Offsets must stay strictly below 95.
	const spur_case cases[] = {
		// offset 10 (1 MHz): bin 320; pilot word 2 bits 2 and 3; Viterbi p3 at shift 4.
		{ "one MHz above", 0x0d, { 24130 }, 0x40000000 | (46u << 20) | 52428,
		  { { 0xa3b0, 0xc }, { 0x99d4, 0xc }, { 0x9988, 0x10 }, { 0xa3b8, 0x10 } } },
		// offset -50: bin -1600, pilot word 1 bit 14; m16 fills shifts 30 and 28 of the third word.
		{ "five MHz below", 0x0d, { 24070 }, 0x40000000 | ((static_cast<uint32_t>(-50 * 2048 / 440) & 0x3ff) << 20) |
							       (static_cast<uint32_t>((-50 * (1 << 19)) / 100) & 0xfffff),
		  { { 0x9984, 0x4000 }, { 0x999c, 0x4000 }, { 0x9908, 0x50000000 }, { 0xa3a8, 0x50000000 } } },
		// The search stops at 0x8000 although a spur in range follows.
		{ "stop entry", 0x0d, { 0x8000, 24130 }, 0, {} },
		// Out of range (offset 95): nothing.
		{ "out of range", 0x0d, { 24215 }, 0, {} },
	};
	for (const spur_case& c : cases) {
		SCOPED_TRACE(c.what);
		attach_family(c.mac);
		spurs = c.spurs;
		ath11n_channel* ch = channel(1, 2412, ATH11N_CHAN_2GHZ | ATH11N_CHAN_OFDM, ATH11N_MODE_G);
		hw->priv_ops.spur_mitigate(hw.get(), ch);
		// With no usable spur the routine may not write any register at all, not even zero masks.
		if (!c.spur_reg) {
			EXPECT_TRUE(model->writes().empty());
			continue;
		}
		EXPECT_EQ(model->reg(0x99a0), c.spur_reg);
		EXPECT_EQ(model->reg(0x994c), 0x3ffff28u);
		EXPECT_EQ(model->reg(0x9920) & 0xf0000000, 0xf0000000u);
		// All 24 mask words are checked, not just those the case names.
		const uint32_t all[] = { 0x9980, 0x9984, 0xa3b0, 0xa3b4, 0x9998, 0x999c, 0x99d4, 0x99d8,
					 0x9900, 0xa3a0, 0x9904, 0xa3a4, 0x9908, 0xa3a8, 0x990c, 0xa3ac,
					 0x9988, 0xa3b8, 0x998c, 0xa3bc, 0x9990, 0xa3c0, 0x9994, 0xa3c4 };
		for (uint32_t r : all) {
			uint32_t want = 0;
			for (const auto& m : c.masks)
				if (m.first == r)
					want = m.second;
			// Each word must be written exactly once, with zero where the spur doesn't reach it. A
			// word skipped because it is zero would leave the mask of an earlier channel's spur in
			// force.
			EXPECT_EQ(writes_to(r), std::vector<uint32_t>{ want }) << std::hex << r;
		}
	}
}

TEST_F(ath11n_phy_bench, ar9002_spur_in_mhz_and_the_stop_entry) {
	attach_family(0x80);
	// 2412 + 3 MHz: (2415 - 2300) * 10 = 1150; bin 960.
	spurs = { 1150 };
	// Bit 0x40 is set beforehand so that clearing it shows.
	model->set(0xa22c, 0x40);
	ath11n_channel* ch = channel(1, 2412, ATH11N_CHAN_2GHZ | ATH11N_CHAN_OFDM, ATH11N_MODE_G_HT20);
	hw->priv_ops.spur_mitigate(hw.get(), ch);
	EXPECT_EQ(hw->spur_mode, 2u);
	EXPECT_EQ(model->reg(0xa22c) & 0x40, 0u);
	// The offset is whole MHz on this chip: 3 * 2048 / 44 = 139 and (3 << 19) / 10 = 157286.
	EXPECT_EQ(model->reg(0x99a0), 0x40000000 | ((3u * 2048 / 44) << 20) | ((3u << 19) / 10));
	EXPECT_EQ(model->reg(0x99c0), 0u);

	// With the stop entry first, the spur registers stay unwritten, yet bit 0x40 of 0xa22c is
	// still cleared: that step doesn't depend on a spur being found.
	attach_family(0x80);
	spurs = { 0x8000, 1150 };
	model->set(0xa22c, 0x40);
	hw->priv_ops.spur_mitigate(hw.get(), channel(1, 2412, ATH11N_CHAN_2GHZ, ATH11N_MODE_G_HT20));
	EXPECT_EQ(model->reg(0xa22c) & 0x40, 0u);
	EXPECT_TRUE(writes_to(0x99a0).empty());
}

TEST_F(ath11n_phy_bench, ar9003_ofdm_spur_and_mask_index) {
	struct spur_case {
		int32_t offset_mhz;
		bool programmed;
		uint32_t index;
	};
	// -3 MHz: (-48 / 5) - 1 = -10, kept to 7 bits 0x76; 9 MHz: 144/5 = 28; 10 MHz is out of range.
	const spur_case cases[] = { { -3, true, 0x76 }, { 9, true, 28 }, { 10, false, 0 } };
	for (const spur_case& c : cases) {
		SCOPED_TRACE(c.offset_mhz);
		attach_family(0x1c0);
		// Entries are whole MHz above 2300 here, so 2437 - 3 is stored as 134. The AR5008 test
		// counts tenths of a MHz from zero and the AR9002 test tenths above 2300; an entry can't
		// be carried from one test to another.
		spurs = { static_cast<uint16_t>(2437 + c.offset_mhz - 2300) };
		ath11n_channel* ch = channel(3, 2437, ATH11N_CHAN_2GHZ | ATH11N_CHAN_OFDM, ATH11N_MODE_G_HT20);
		hw->priv_ops.spur_mitigate(hw.get(), ch);
		EXPECT_EQ(model->reg(0x980c) >> 30 & 1, c.programmed ? 1u : 0u);
		// The same mask index goes to three registers and must agree in all of them; with the spur
		// out of range all three read 0.
		EXPECT_EQ(model->reg(0x9c0c) >> 5 & 0x7f, c.index);
		EXPECT_EQ(model->reg(0xa220) >> 10 & 0x7f, c.index);
		EXPECT_EQ(model->reg(0x9c10) >> 5 & 0x7f, c.index);
		if (c.offset_mhz == -3) {
			// For -3 MHz the divisions give -139 and -157286, kept as 10-bit and 20-bit two's
			// complement. The magnitudes are those of the AR9002 test's +3 MHz.
			EXPECT_EQ(model->reg(0x9818) >> 20 & 0x3ff, static_cast<uint32_t>(-1536 / 11) & 0x3ff);
			EXPECT_EQ(model->reg(0x9818) & 0xfffff, static_cast<uint32_t>(-786432 / 5) & 0xfffff);
			EXPECT_EQ(model->reg(0x9c0c) & 0x1f, 12u);
			EXPECT_EQ(model->reg(0xa220) & 0x3ff, 0xa0u);
			EXPECT_EQ(model->reg(0x981c) & 0xff, 0x22u);
		}
	}
}

TEST_F(ath11n_phy_bench, ar9003_empty_spur_list_leaves_the_ofdm_registers) {
	attach_family(0x1c0);
	spurs = {};
	// A recognisable value is planted, since a register that merely stayed 0 couldn't be told from
	// one written with 0.
	model->set(0x9818, 0x12345);
	hw->priv_ops.spur_mitigate(hw.get(), channel(3, 2437, ATH11N_CHAN_2GHZ, ATH11N_MODE_G_HT20));
	EXPECT_EQ(model->reg(0x9818), 0x12345u);
	EXPECT_TRUE(writes_to(0x980c).empty());
}

TEST_F(ath11n_phy_bench, ar9003_chain_masks) {
	struct mask_case {
		uint8_t rx, tx;
		bool reduce;
		int rx_written;	// value in 0xa2a0 / 0xa2c0, -1 none
		uint32_t tx_reg;
		bool a34c_written;
	};
	// The receive mask is written for 3, 5 and 7 but not for 4. Register 0xa34c is touched as soon
	// as either mask is 5, as 3/5 shows. The reducing capability turns a transmit mask of 7 into 3
	// and leaves the receive mask at 7.
	const mask_case cases[] = {
		{ 5, 5, false, 5, 5, true },
		{ 7, 7, true, 7, 3, false },
		{ 7, 7, false, 7, 7, false },
		{ 4, 1, false, -1, 1, false },
		{ 3, 5, false, 3, 5, true },
	};
	for (const mask_case& c : cases) {
		SCOPED_TRACE(testing::Message() << int(c.rx) << "/" << int(c.tx) << (c.reduce ? " reduced" : ""));
		attach_family(0x1c0);
		hw->caps.hw_caps = c.reduce ? 0x8000 : 0;
		ar9003_chain_masks_set(hw.get(), c.rx, c.tx);
		if (c.rx_written < 0) {
			EXPECT_TRUE(writes_to(0xa2a0).empty());
			EXPECT_TRUE(writes_to(0xa2c0).empty());
		} else {
			// The braces make a vector with one element of that value, so this also demands a
			// single write.
			EXPECT_EQ(writes_to(0xa2a0), std::vector<uint32_t>{ static_cast<uint32_t>(c.rx_written) });
			EXPECT_EQ(writes_to(0xa2c0), std::vector<uint32_t>{ static_cast<uint32_t>(c.rx_written) });
		}
		EXPECT_EQ(writes_to(0x832c), std::vector<uint32_t>{ c.tx_reg });
		EXPECT_EQ(!writes_to(0xa34c).empty(), c.a34c_written);
		if (c.a34c_written)
			EXPECT_EQ(model->reg(0xa34c) & 0x40, 0x40u);
	}
}

TEST_F(ath11n_phy_bench, pll_words) {
	struct pll_case {
		uint32_t mac;
		uint32_t caps;
		uint32_t flags;	// 0 = no channel
		uint32_t word;
	};
	const uint32_t G = ATH11N_CHAN_2GHZ, A = ATH11N_CHAN_5GHZ, H = ATH11N_CHAN_HALF, Q = ATH11N_CHAN_QUARTER;
	// Half and quarter rate add their own bits to a base word: 0x100 and 0x200 on the AR5416 (0xea
	// becomes 0x1ea), 0x4000 and 0x8000 on the others (0x142c becomes 0x942c). With capability
	// 0x200 the AR9280 drops both the band and the half-rate part and returns 0x142c.
	const pll_case cases[] = {
		{ 0x0d, 0, 0, 0xeb },		{ 0x0d, 0, G, 0xeb },		{ 0x0d, 0, A | H, 0x1ea },
		{ 0x0d, 0, G | Q, 0x2eb },	{ 0x40, 0, 0, 0x1458 },		{ 0x40, 0, A | H, 0x5450 },
		{ 0x14, 0, A, 0x1450 },		{ 0x14, 0, G, 0x1458 },		{ 0x80, 0, 0, 0x142c },
		{ 0x80, 0, G | Q, 0x942c },	{ 0x80, 0, A, 0x2850 },		{ 0xc0, 0, A | H, 0x5428 },
		{ 0x80, 0x200, A | H, 0x142c }, { 0x1c0, 0, 0, 0x142c },	{ 0x1c0, 0, A | H, 0x542c },
		{ 0x1c0, 0, G | Q, 0x942c },
	};
	for (const pll_case& c : cases) {
		SCOPED_TRACE(testing::Message() << "mac " << c.mac << " flags " << c.flags);
		attach_family(c.mac);
		hw->caps.hw_caps = c.caps;
		// A null channel must yield a word too, because the PLL is also programmed while the chip
		// wakes and no channel is chosen.
		ath11n_channel* ch = c.flags ? channel(1, (c.flags & A) ? 5180 : 2412, c.flags, ATH11N_MODE_A) : nullptr;
		EXPECT_EQ(hw->priv_ops.pll_control_compute(hw.get(), ch), c.word);
	}
}

TEST_F(ath11n_phy_bench, noise_floor_read_out) {
	// AR9003, receive chains 0 and 2 on HT40: entries 0, 2, 3 and 5; -100
	// is 0x19c in 9 bits.
	attach_family(0x1c0);
	hw->rxchainmask = 0x5;
	hw->curchan = channel(1, 5180, ATH11N_CHAN_5GHZ, ATH11N_MODE_A_HT40PLUS);
	model->set(0x9e1c, 0x19cu << 20);
	model->set(0xbe1c, 0x1a0u << 20);
	model->set(0x9830, 0x198u << 16);
	model->set(0xb830, 0x0ffu << 16);
	// Every entry starts at 1, so one that the routine must not touch can be told from a reading.
	int16_t nf[6] = { 1, 1, 1, 1, 1, 1 };
	hw->priv_ops.noise_floor_read(hw.get(), nf);
	// Readings are signed 9-bit values: 0x1a0 - 0x200 = -96 and 0x198 - 0x200 = -104, while 0x0ff
	// has its top bit clear and stays 255. Entries 3 to 5 are the second HT40 reading of chains 0
	// to 2.
	const int16_t want3[6] = { -100, 1, -96, -104, 1, 255 };
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(nf[i], want3[i]) << i;

	// AR9285 on HT40 reads only entries 0 and 3 (bits 20-28, 16-24).
	attach_family(0xc0);
	hw->curchan = channel(1, 2412, ATH11N_CHAN_2GHZ, ATH11N_MODE_G_HT40PLUS);
	model->set(0x9864, 0x19cu << 20);
	model->set(0x99bc, 0x19cu << 16);
	// A plausible reading in a register this chip must ignore; if it were read, entry 1 would no
	// longer be 1.
	model->set(0xa864, 0x19cu << 20);
	int16_t nf2[6] = { 1, 1, 1, 1, 1, 1 };
	hw->priv_ops.noise_floor_read(hw.get(), nf2);
	const int16_t want2[6] = { -100, 1, 1, -100, 1, 1 };
	for (int i = 0; i < 6; i++)
		EXPECT_EQ(nf2[i], want2[i]) << i;
}

TEST_F(ath11n_phy_bench, antenna_diversity_words) {
	struct antdiv_case {
		uint32_t mac, reg, keep;
		int32_t delta;
		uint8_t group;
		uint32_t gaintb_bits;	// the AR9003's two gain-table selects
	};
	// `keep` marks the bits outside the fields. On the AR9280 bits 9-14 and 25-28 are replaced; on
	// the AR9003 chip bits 29 and 30 belong to the fields as well, which is why its mask is
	// 0x81ff81ff.
	const antdiv_case cases[] = { { 0x80, 0x99ac, 0xe1ff81ff, -3, 0, 0 }, { 0x1c0, 0x9e28, 0x81ff81ff, -9, 2, 0x60000000 } };
	for (const antdiv_case& c : cases) {
		SCOPED_TRACE(c.mac);
		attach_family(c.mac);
		model->set(c.reg, 2u << 27 | 1u << 25 | 0x2au << 9);
		ath_antdiv_config got{};
		hw->ops.antdiv_conf_get(hw.get(), &got);
		EXPECT_EQ(got.main_lna_conf, 2);
		EXPECT_EQ(got.alt_lna_conf, 1);
		EXPECT_EQ(got.fast_div_bias, 0x2a);
		EXPECT_EQ(got.lna1_lna2_delta, c.delta);
		EXPECT_EQ(got.div_group, c.group);
		// Starting from all ones shows two things at once: old field bits are cleared before the
		// new ones go in, and the neighbouring bits survive.
		model->set(c.reg, 0xffffffff);
		ath_antdiv_config set{ 1, 3, 0x15, 1, 1, 0, 0 };
		hw->ops.antdiv_conf_set(hw.get(), &set);
		EXPECT_EQ(model->reg(c.reg), c.keep | 1u << 27 | 3u << 25 | 0x15u << 9 | c.gaintb_bits);
	}
}

TEST_F(ath11n_phy_bench, ani_commands_out_of_range_write_nothing) {
	struct ani_case {
		uint32_t mac, cmd;
		int level;
	};
	// For command 0x10 the AR9300 refuses level 9 while level 8 is accepted further down, so 8 is
	// its highest level.
	const ani_case cases[] = { { 0x0d, 0x02, 5 }, { 0x0d, 0x10, 3 }, { 0x0d, 0x20, 8 },
				   { 0x1c0, 0x10, 9 }, { 0x1c0, 0x20, 8 }, { 0x1c0, 0x02, 1 } };
	for (const ani_case& c : cases) {
		SCOPED_TRACE(testing::Message() << c.mac << " cmd " << c.cmd << " level " << c.level);
		attach_family(c.mac);
		hw->curchan = channel(1, 2412, ATH11N_CHAN_2GHZ, ATH11N_MODE_G);
		EXPECT_FALSE(hw->priv_ops.ani_control(hw.get(), c.cmd, c.level));
		EXPECT_TRUE(model->writes().empty());
	}
	// A command outside the function mask is refused too.
	attach_family(0x1c0);
	hw->curchan = channel(1, 2412, ATH11N_CHAN_2GHZ, ATH11N_MODE_G);
	// The mask admits command 0x10 alone. It stays in force below, which is why the accepted
	// commands there use 0x10.
	hw->ani_function = 0x10;
	EXPECT_FALSE(hw->priv_ops.ani_control(hw.get(), 0x20, 1));
	// First step: level 0 with default 2 clamps to 0, level 8 with default 10 gives 20.
	hw->curchan->ani.ini_def[10] = 2;
	EXPECT_TRUE(hw->priv_ops.ani_control(hw.get(), 0x10, 0));
	EXPECT_EQ(model->reg(0x9e10) >> 12 & 0x3f, 0u);
	hw->curchan->ani.ini_def[10] = 10;
	EXPECT_TRUE(hw->priv_ops.ani_control(hw.get(), 0x10, 8));
	EXPECT_EQ(model->reg(0x9e10) >> 12 & 0x3f, 20u);
	// Two commands were accepted but the counter stands at 1, so the step to level 0 didn't count
	// as a rise.
	EXPECT_EQ(hw->phy.stats.level_counters[8], 1u);	// raised (9)
}

} // namespace

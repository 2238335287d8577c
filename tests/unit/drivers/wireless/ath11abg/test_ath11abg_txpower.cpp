// AR5212 transmit power: the interpolation, the power curves, the three
// table types built from the calibration piers around a channel, the
// conformance limit and the rate power registers.  Expected tables are
// worked out by hand from the documented arithmetic on curves chosen so
// that each step is easy to follow.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "ath11abg_chip_bench.h"
#include "net/wireless/net80211.h"

namespace {

using namespace ath11abg_test;

enum : unsigned int { A = 0, B = 1, G = 2 };
enum : int { RF5110 = 0, RF5111 = 1, RF5112 = 2, RF2413 = 3 };
// Curve types: power-to-PCDAC, linear PCDAC, power-to-PDADC.
enum : int { PCDAC = 0, LINEAR = 1, PDADC = 2 };

TEST(ath11abg_txpower_math, interpolation) {
	struct row {
		int16_t target, xl, xr, yl, yr, out;
	} rows[] = {
		{ 2437, 2412, 2462, 10, 20, 15 },  // halfway
		{ 2437, 2412, 2462, 20, 10, 15 },
		{ 2437, 2412, 2412, 20, 10, 20 },  // equal x: the left value
		{ 2437, 2412, 2462, 7, 7, 7 },
		{ 5, 0, 3, 0, 10, 16 },     // ratio 333, then 1665 / 100
		{ 1, 0, 3, 0, -10, -3 },    // divisions toward zero
		{ 1, 0, 1, 0, 400, -255 },  // the ratio 40000 is cut to 16 bits
		{ 30, 20, 40, 100, 50, 75 },
	};
	for (const row& r : rows)
		EXPECT_EQ(nimb::ath11abg_get_interpolated_value(r.target, r.xl, r.xr, r.yl, r.yr), r.out)
		    << r.target << " " << r.xl << " " << r.xr << " " << r.yl << " " << r.yr;
}

TEST(ath11abg_txpower_math, power_curve) {
	const int16_t pwr[3] = { 20, 40, 60 };
	const uint8_t vpd[3] = { 10, 30, 50 };
	uint8_t out[64];

	// Power-to-index: from 2 x minimum, maximum - minimum + 1 entries.
	memset(out, 0xee, sizeof(out));
	nimb::ath11abg_create_power_curve(10, 30, pwr, vpd, 3, out, PCDAC);
	for (int i = 0; i <= 20; i++)
		EXPECT_EQ(out[i], 10 + 2 * i) << i;
	EXPECT_EQ(out[21], 0xee);

	// Linear: from the minimum itself, 64 entries.
	memset(out, 0xee, sizeof(out));
	nimb::ath11abg_create_power_curve(20, 40, pwr, vpd, 3, out, LINEAR);
	for (int i = 0; i < 64; i++)
		EXPECT_EQ(out[i], static_cast<uint8_t>(10 + 2 * i)) << i;

	// Fewer than two points: nothing.
	memset(out, 0xee, sizeof(out));
	nimb::ath11abg_create_power_curve(10, 30, pwr, vpd, 1, out, PCDAC);
	EXPECT_EQ(out[0], 0xee);
}

// A pier's curves, owned by the test.
struct pier_curves {
	nimb::ath11abg_pd_curve slots[4]{};
	std::vector<std::vector<int16_t>> power;
	std::vector<std::vector<uint8_t>> index;
	void set(unsigned int slot, std::vector<int16_t> p, std::vector<uint8_t> v) {
		power.push_back(std::move(p));
		index.push_back(std::move(v));
		slots[slot].points = static_cast<uint8_t>(power.back().size());
		slots[slot].power = power.back().data();
		slots[slot].index = index.back().data();
	}
};

class ath11abg_txpower : public chip_bench {
protected:
	void TearDown() override {
		// The curves are the test's, not the heap's.
		if (hw) {
			for (auto& p : hw->ah_eeprom.pier_a)
				p.curves = nullptr;
			for (auto& p : hw->ah_eeprom.pier_b)
				p.curves = nullptr;
			for (auto& p : hw->ah_eeprom.pier_g)
				p.curves = nullptr;
		}
		chip_bench::TearDown();
	}
	nimb::ath11abg_hw* radio(int type) {
		nimb::ath11abg_hw* h = make(AR5212);
		h->ah_radio = type;
		return h;
	}
	static nimb::wlan_channel channel(uint16_t freq, uint16_t hw_value) {
		nimb::wlan_channel c{};
		c.center_freq = freq;
		c.hw_value = hw_value;
		return c;
	}
	void targets(nimb::ath11abg_target_power* t, uint8_t* count, std::vector<uint16_t> freqs,
	             const uint16_t (&v)[4]) {
		*count = static_cast<uint8_t>(freqs.size());
		for (size_t i = 0; i < freqs.size(); i++) {
			t[i].freq = freqs[i];
			memcpy(t[i].target, v, sizeof(v));
		}
	}
	uint32_t reg(uint32_t offset) const { return c->peek(offset); }

	// RF2413 in G: piers 2412 and 2462, one gain in curve slot 3, indexes
	// rising two per half dB; the right pier's sit 20 above the left's.
	nimb::ath11abg_hw* pdadc_g() {
		nimb::ath11abg_hw* h = radio(RF2413);
		nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;
		ee.n_piers[G] = 2;
		ee.pd_gains[G] = 1;
		ee.pdc_to_idx[G][0] = 3;
		left.set(3, { 40, 48, 56, 64, 72 }, { 10, 18, 26, 34, 42 });
		right.set(3, { 40, 48, 56, 64, 72 }, { 30, 38, 46, 54, 62 });
		ee.pier_g[0] = { 2412, 80, 40, {}, left.slots };
		ee.pier_g[1] = { 2462, 90, 40, {}, right.slots };
		targets(ee.rate_tpwr_g, &ee.rate_target_pwr_num[G], { 2412, 2462 }, { 60, 36, 32, 28 });
		c->poke(0xa26c, 0x5);  // overlap 5
		c->poke(0xa258, 0xffffffff);
		return h;
	}

	pier_curves left, right;
};

TEST_F(ath11abg_txpower, halfway_between_piers_on_a_pdadc_radio) {
	nimb::ath11abg_hw* h = pdadc_g();
	nimb::wlan_channel ch = channel(2437, 0x00c0);
	ASSERT_EQ(nimb::ath11abg_hw_txpower(h, &ch, G, 25), 0);
	const nimb::ath11abg_txpower& tp = h->ah_txpower;

	// Each curve value halfway: left 10 + 2i, right 30 + 2i.
	for (int i = 0; i < 16; i++)
		EXPECT_EQ(tp.tmpl_left[0][i], 20 + 2 * i) << i;

	// Gain range 20-36 half dB; boundary 36 + 4; the table copies the 16
	// curve values, extrapolates to boundary + overlap - minimum = 25
	// entries with the last step (2), and pads with its last value.
	std::vector<uint8_t> want;
	for (int i = 0; i < 16; i++)
		want.push_back(static_cast<uint8_t>(20 + 2 * i));
	for (int s = 16; s < 25; s++)
		want.push_back(static_cast<uint8_t>(50 + 2 * (s - 16)));
	while (want.size() < 128)
		want.push_back(66);
	for (unsigned int i = 0; i < 128; i++)
		EXPECT_EQ(tp.txpw[i], want[i]) << i;
	for (unsigned int r = 0; r < 32; r++) {
		uint32_t v = want[4 * r] | want[4 * r + 1] << 8 | want[4 * r + 2] << 16 | uint32_t(want[4 * r + 3]) << 24;
		EXPECT_EQ(reg(0xa280 + 4 * r), v) << r;
	}
	// One gain: boundaries 2-4 repeat the first; one gain in slot 3.
	EXPECT_EQ(reg(0xa26c), 5u | 40u << 4 | 40u << 10 | 40u << 16 | 40u << 22);
	EXPECT_EQ(reg(0xa258), (0xffffffffu & ~0x003fc000u) | 1u << 14 | 3u << 16);
	EXPECT_EQ(tp.min_idx, 20);
	EXPECT_EQ(tp.offset, 20);

	// Rate powers: m = min(2 x 25, 85) / 2 = 25 against targets 60, 36,
	// 32, 28.
	EXPECT_EQ(reg(0x9934), 0x19191919u);
	EXPECT_EQ(reg(0x9938), 25u << 24 | 25u << 16 | 25u << 8 | 25u);
	EXPECT_EQ(reg(0xa234), 0x19191919u);
	EXPECT_EQ(reg(0xa238), 0x19191919u);
	EXPECT_EQ(reg(0x993c), 63u);
	EXPECT_TRUE(c->writes_to(0x80e8).empty());
	EXPECT_EQ(tp.max_pwr, 25);
	EXPECT_EQ(tp.ofdm, 25);
}

TEST_F(ath11abg_txpower, limit_and_rate_powers) {
	// Pier maxima 80 and 90 give 85 at 2437; a power of 63 asks for 126.
	// The last edge at or above the channel sets the limit: 4 x min(edge,
	// 85 / 4).
	struct row {
		const char* name;
		uint8_t code;
		uint16_t edge_freq[3];
		uint16_t edge[3];
		uint16_t rate0;  // min(126, limit) / 2 against the target 60
	} rows[] = {
		{ "no limit", 0, {}, {}, 42 },
		{ "limit of another mode", 0xf0, { 2412, 2437, 2462 }, { 10, 10, 10 }, 42 },
		{ "the last edge at or above", 0xf2, { 2412, 2437, 2462 }, { 10, 15, 12 }, 24 },
		{ "an edge above the pier maximum", 0xf2, { 2437, 2442, 0xff }, { 30, 40, 5 }, 42 },
		{ "edge power 0", 0xf2, { 2437, 0xff, 0xff }, { 0, 1, 1 }, 42 },
	};
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		nimb::ath11abg_hw* h = pdadc_g();
		nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;
		ee.ctls = 2;
		ee.ctl[0] = 0xf1;
		ee.ctl[1] = r.code;
		for (unsigned int k = 0; k < 3; k++) {
			ee.ctl_pwr[1][k].freq = r.edge_freq[k];
			ee.ctl_pwr[1][k].edge = r.edge[k];
		}
		// CTL 0 (mode B) would cap at 4.
		ee.ctl_pwr[0][0] = { 2484, 1, 0 };
		nimb::wlan_channel ch = channel(2437, 0x00c0);
		ASSERT_EQ(nimb::ath11abg_hw_txpower(h, &ch, G, 63), 0);
		const uint16_t e0 = r.rate0;
		const uint16_t e5 = e0 < 36 ? e0 : 36, e6 = e0 < 32 ? e0 : 32, e7 = e0 < 28 ? e0 : 28;
		EXPECT_EQ(reg(0x9934), uint32_t(e0) << 24 | e0 << 16 | e0 << 8 | e0);
		EXPECT_EQ(reg(0x9938), uint32_t(e7) << 24 | e6 << 16 | e5 << 8 | e0);
		EXPECT_EQ(reg(0xa234), uint32_t(e5) << 24 | e5 << 16 | e0 << 8 | e0);
		EXPECT_EQ(reg(0xa238), uint32_t(e7) << 24 | e7 << 16 | e6 << 8 | e6);
		EXPECT_EQ(h->ah_txpower.max_pwr, e0);
		EXPECT_EQ(h->ah_txpower.min_pwr, e7);
		EXPECT_EQ(h->ah_txpower.ofdm, e7);
		for (unsigned int i = 0; i < 5; i++)
			EXPECT_EQ(h->ah_txpower.rates[i], e0);
		EXPECT_EQ(h->ah_txpower.rates[15], e0);
		EXPECT_EQ(h->ah_txpower.rates[12], e6);
	}
}

TEST_F(ath11abg_txpower, requested_power_bounds) {
	// 64 is refused before anything is touched; 0 means 25.
	nimb::ath11abg_hw* h = pdadc_g();
	nimb::wlan_channel ch = channel(2437, 0x00c0);
	h->ah_txpower.max_pwr = 7;
	h->ah_txpower.cck_ofdm_gain_delta = 3;
	EXPECT_TRUE(is_error(nimb::ath11abg_hw_txpower(h, &ch, G, 64), nimb::POSIX_EINVAL));
	EXPECT_EQ(h->ah_txpower.max_pwr, 7);
	EXPECT_EQ(h->ah_txpower.cck_ofdm_gain_delta, 3);
	EXPECT_TRUE(c->writes().empty());

	ASSERT_EQ(nimb::ath11abg_hw_txpower(h, &ch, G, 0), 0);
	const uint32_t zero = reg(0x9934);
	EXPECT_EQ(zero, 0x19191919u);
	EXPECT_EQ(h->ah_txpower.cck_ofdm_gain_delta, 0);
	ASSERT_EQ(nimb::ath11abg_hw_txpower(h, &ch, G, 25), 0);
	EXPECT_EQ(reg(0x9934), zero);
	ASSERT_EQ(nimb::ath11abg_hw_txpower(h, &ch, G, 20), 0);
	EXPECT_EQ(reg(0x9934), 0x14141414u);
}

TEST_F(ath11abg_txpower, radios_without_a_table_are_refused_after_the_clear) {
	for (int type : { int(RF5110), 8 }) {
		SCOPED_TRACE(type);
		nimb::ath11abg_hw* h = pdadc_g();
		h->ah_radio = type;
		h->ah_txpower.offset = 9;
		h->ah_txpower.txpw[5] = 9;
		nimb::wlan_channel ch = channel(2437, 0x00c0);
		EXPECT_TRUE(is_error(nimb::ath11abg_hw_txpower(h, &ch, G, 25), nimb::POSIX_EINVAL));
		EXPECT_EQ(h->ah_txpower.max_pwr, 63);
		EXPECT_EQ(h->ah_txpower.offset, 0);
		EXPECT_EQ(h->ah_txpower.txpw[5], 0);
		EXPECT_TRUE(c->writes().empty());
		left = pier_curves{};
		right = pier_curves{};
	}
}

TEST_F(ath11abg_txpower, a_mode_without_piers_is_not_powered) {
	struct row {
		const char* name;
		uint8_t piers, targets;
	} rows[] = { { "no calibration pier", 0, 2 }, { "no target power", 2, 0 } };
	for (const row& r : rows) {
		SCOPED_TRACE(r.name);
		nimb::ath11abg_hw* h = pdadc_g();
		h->ah_eeprom.n_piers[G] = r.piers;
		h->ah_eeprom.rate_target_pwr_num[G] = r.targets;
		nimb::wlan_channel ch = channel(2437, 0x00c0);
		EXPECT_TRUE(is_error(nimb::ath11abg_hw_txpower(h, &ch, G, 25), nimb::POSIX_EINVAL));
		EXPECT_TRUE(c->writes().empty());
		left = pier_curves{};
		right = pier_curves{};
	}
}

TEST_F(ath11abg_txpower, pcdac_table_on_a_pier) {
	// RF5111 in A at 5200, a pier of its own: both sides pier 1.
	nimb::ath11abg_hw* h = radio(RF5111);
	nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;
	ee.n_piers[A] = 3;
	ee.pd_gains[A] = 1;
	ee.pdc_to_idx[A][0] = 0;
	pier_curves other;
	other.set(0, { 0, 100 }, { 0, 0 });
	left.set(0, { 20, 40, 60 }, { 10, 30, 50 });
	ee.pier_a[0] = { 5180, 60, 20, {}, other.slots };
	ee.pier_a[1] = { 5200, 60, 20, {}, left.slots };
	ee.pier_a[2] = { 5220, 60, 20, {}, other.slots };
	targets(ee.rate_tpwr_a, &ee.rate_target_pwr_num[A], { 5180, 5200, 5220 }, { 60, 60, 60, 60 });
	nimb::wlan_channel ch = channel(5200, 0x0140);
	ASSERT_EQ(nimb::ath11abg_hw_txpower(h, &ch, A, 25), 0);

	// Range 10-30 half dB, curve 10 + 2i: below 10 the first value, then
	// the curve, then its last value (50).
	std::vector<uint8_t> want;
	for (int i = 0; i < 64; i++)
		want.push_back(static_cast<uint8_t>(i < 10 ? 10 : i <= 30 ? 10 + 2 * (i - 10) : 50));
	for (unsigned int r = 0; r < 32; r++)
		EXPECT_EQ(reg(0xa180 + 4 * r), uint32_t(want[2 * r]) << 8 | 0xff | uint32_t(want[2 * r + 1]) << 24 | 0x00ff0000)
		    << r;
	EXPECT_EQ(h->ah_txpower.offset, 0);
	EXPECT_EQ(h->ah_txpower.min_idx, 0);
	EXPECT_TRUE(c->writes_to(0xa280).empty());
	ee.pier_a[0].curves = ee.pier_a[2].curves = nullptr;
}

TEST_F(ath11abg_txpower, linear_pcdac_table_with_one_gain) {
	// RF5112 in B at 2412 on its only pier.  Powers 8-32 quarter dB,
	// PCDAC 10-40; the floor search walks down from 8 to 0.
	nimb::ath11abg_hw* h = radio(RF5112);
	nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;
	ee.n_piers[B] = 1;
	ee.pd_gains[B] = 1;
	ee.pdc_to_idx[B][0] = 2;
	left.set(2, { 8, 16, 24, 32 }, { 10, 20, 30, 40 });
	ee.pier_b[0] = { 2412, 32, 8, {}, left.slots };
	targets(ee.rate_tpwr_b, &ee.rate_target_pwr_num[B], { 2412 }, { 60, 60, 60, 60 });
	nimb::wlan_channel ch = channel(2412, 0x00a0);
	ASSERT_EQ(nimb::ath11abg_hw_txpower(h, &ch, B, 25), 0);

	// The curve at p = 2i from 0: 0, 3, 5, 8, 10, ... 40 at i = 16.  The
	// table fills 63 down from p = 16 until the curve gives 0 (p = 0),
	// then repeats entry 48 below.
	const uint8_t curve[17] = { 0, 3, 5, 8, 10, 12, 15, 17, 20, 22, 25, 27, 30, 32, 35, 37, 40 };
	std::vector<uint8_t> want(64, 3);
	for (int i = 63, p = 16; p >= 1; i--, p--)
		want[i] = curve[p];
	for (unsigned int i = 0; i < 64; i++)
		EXPECT_EQ(h->ah_txpower.txpw[i], want[i]) << i;
	EXPECT_EQ(reg(0xa180 + 4 * 24), 0x05ff03ffu);
	EXPECT_EQ(reg(0xa180 + 4 * 31), 0x28ff25ffu);
	EXPECT_EQ(reg(0xa180), 0x03ff03ffu);
	EXPECT_EQ(h->ah_txpower.offset, 64 - 32 / 2);
	EXPECT_EQ(h->ah_txpower.min_idx, 0);
}

TEST_F(ath11abg_txpower, linear_pcdac_table_with_two_gains) {
	// RF5112 in G at 2412 on its only pier.  Gain 0: powers 40-100 at
	// PCDAC 20, 40, 45, 50; no floor search for it.  Gain 1:
	// powers 0, 20, 40 at PCDAC 20, 35, 63; its floor walks down to -26,
	// the first power giving less than 2.
	nimb::ath11abg_hw* h = radio(RF5112);
	nimb::ath11abg_eeprom_info& ee = h->ah_eeprom;
	ee.n_piers[G] = 1;
	ee.pd_gains[G] = 2;
	ee.pdc_to_idx[G][0] = 0;
	ee.pdc_to_idx[G][1] = 1;
	left.set(0, { 40, 60, 80, 100 }, { 20, 40, 45, 50 });
	left.set(1, { 0, 20, 40 }, { 20, 35, 63 });
	ee.pier_g[0] = { 2412, 100, 0, {}, left.slots };
	targets(ee.rate_tpwr_g, &ee.rate_target_pwr_num[G], { 2412 }, { 60, 60, 60, 60 });
	nimb::wlan_channel ch = channel(2412, 0x00c0);
	ASSERT_EQ(nimb::ath11abg_hw_txpower(h, &ch, G, 25), 0);

	// High curve (gain 0) at p, power q = 40 + 2p: 20 + (q - 40) up to
	// q = 60, 40 + 25 (q - 60) / 100 up to 80, then 45 + 25 (q - 80) / 100.
	// Low curve (gain 1) at p, power q = -26 + 2p: 20 + 75 q / 100 up to
	// q = 20, then 35 + 140 (q - 20) / 100 (divisions toward zero).
	auto high = [](int p) {
		int q = 40 + 2 * p;
		return q <= 60 ? 20 + (q - 40) : q <= 80 ? 40 + 25 * (q - 60) / 100 : 45 + 25 * (q - 80) / 100;
	};
	auto low = [](int p) {
		int q = -26 + 2 * p;
		return q <= 20 ? 20 + 75 * q / 100 : 35 + 140 * (q - 20) / 100;
	};
	// From entry 63 down, p from (100 - 40) / 2 = 30 with the 0x40 flag;
	// at p = 0 (2 p <= 40 - 40) the low curve takes over at p = 65 / 2 = 32
	// without the flag, down to p = 0; below it, entry 1 is repeated.
	std::vector<int> want(64);
	for (int i = 34; i < 64; i++)
		want[i] = high(i - 33) | 0x40;
	for (int i = 1; i <= 33; i++)
		want[i] = low(i - 1);
	want[0] = want[1];
	EXPECT_EQ(want[33], 60);
	EXPECT_EQ(want[1], 1);
	for (unsigned int i = 0; i < 64; i++)
		EXPECT_EQ(h->ah_txpower.txpw[i], want[i]) << i;
	EXPECT_EQ(h->ah_txpower.offset, 64 - 100 / 2);
	// (maximum 0 - minimum 1 = 126 is not above 126: minimum 1 / 2.)
	EXPECT_EQ(h->ah_txpower.min_idx, static_cast<uint8_t>(-26 / 2));
	EXPECT_EQ(reg(0xa180 + 4 * 31), uint32_t(want[62]) << 8 | 0xff | uint32_t(want[63]) << 24 | 0x00ff0000);
}

TEST_F(ath11abg_txpower, descriptor_power_gets_the_table_offset) {
	// The offset the table leaves is what a transmit descriptor's power is
	// shifted by.
	nimb::ath11abg_hw* h = pdadc_g();
	nimb::wlan_channel ch = channel(2437, 0x00c0);
	ASSERT_EQ(nimb::ath11abg_hw_txpower(h, &ch, G, 25), 0);
	ASSERT_EQ(nimb::ath11abg_hw_init_desc_functions(h), 0);
	nimb::ath11abg_desc d{};
	ASSERT_EQ(h->ah_setup_tx_desc(h, &d, 100, 24, 0, 30, 0x0b, 1, 0, 0, 0, 0, 0), 0);
	EXPECT_EQ(reinterpret_cast<uint32_t*>(&d)[2] >> 16 & 0x3f, 50u);
}

} // namespace

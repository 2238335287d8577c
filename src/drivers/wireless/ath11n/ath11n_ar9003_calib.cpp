// Calibration of the AR9003 family: at reset an AGC calibration and the
// transmit IQ calibration (per chain and gain setting, solved for the
// transmitter's mismatch, outliers filtered, one coefficient per gain);
// while running a one-sample receive IQ calibration and, on the long
// interval, the noise floor.
#include "drivers/wireless/ath11n/ath11n_hw.h"

#include "core/timer.h"

namespace nimb {

namespace {

// Runs the reset-time calibrations and the periodic ones, and installs itself through
// ar9003_cal_attach. ar9003_cal_init starts the hardware calibrations, has ar9003_tx_iq_post turn
// the transmit measurements into coefficients, then puts a single receive IQ entry on the
// calibration list in hw->phy. ar9003_calibrate later steps that list, which sums samples in
// ar9003_iq_collect and turns them into corrections in ar9003_iq_calibrate. ar9003_cal_prepare has
// to set the entry's record before the list is used.
constexpr uint32_t AGC = 0xa2c4;
constexpr uint32_t CAL_CTRL = 0x980c;
// The transmit-IQ control, start and chain-0 status registers, as the chip
// description addresses them (see the folder page).
constexpr uint32_t TXIQ_CTRL = 0x3c8;
constexpr uint32_t TXIQ_START = 0x3c4;
constexpr uint32_t TXIQ_STATUS0 = 0x3f0;
constexpr uint32_t CAL_WAIT_US = 100000;
// Fixed-point 1.0 with 15 fraction bits.
constexpr int32_t S = 32768;

void ar9003_iq_collect(ath_hw_context* hw) {
	for (uint32_t c = 0; c < 3; c++) {
		if (!(hw->txchainmask & (1u << c)))
			continue;
		// The sums add up over calls, so they have to be zeroed before a new calibration.
		hw->phy.meas0[c] += ath11n_read(hw, 0x98c0 + 0x1000 * c);
		hw->phy.meas1[c] += ath11n_read(hw, 0x98c4 + 0x1000 * c);
		hw->phy.meas2[c] += ath11n_read(hw, 0x98c8 + 0x1000 * c);
	}
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

void ar9003_iq_calibrate(ath_hw_context* hw, uint8_t chains) {
	static const uint32_t regs[3] = { 0x98dc, 0xa8dc, 0xb8dc };
	for (uint32_t c = 0; c < chains && c < 3; c++) {
		uint32_t i_pwr = hw->phy.meas0[c], q_pwr = hw->phy.meas1[c], corr = hw->phy.meas2[c];
		bool negative = false;
		// The correlation is a signed sum held in an unsigned word; its magnitude and sign are
		// separated so that the division below can be unsigned.
		if (corr > 0x80000000) {
			corr = 0 - corr;
			negative = true;
		}
		// Halving each power before adding keeps the sum within 32 bits.
		uint32_t sum = (i_pwr >> 1) + (q_pwr >> 1);
		// Smaller values would make sum >> 8 or q_pwr >> 6 zero and divide by it. A skipped chain
		// keeps its old correction.
		if (sum <= 255 || q_pwr <= 63)
			continue;
		// With both powers 0x10000 and corr 0x400, sum >> 8 is 0x100, so icoff is 4, negated to
		// -4; qcoff is 0x10000 / 0x400 - 64 = 0. The clamp fits both to 7-bit signed fields.
		int32_t icoff = clamp(static_cast<int32_t>(corr / (sum >> 8)), -63, 63);
		if (!negative)
			icoff = -icoff;
		int32_t qcoff = clamp(static_cast<int32_t>(i_pwr / (q_pwr >> 6)) - 64, -63, 63);
		ath11n_rmw_field(hw, regs[c], 0x3f80, static_cast<uint32_t>(icoff));
		ath11n_rmw_field(hw, regs[c], 0x7f, static_cast<uint32_t>(qcoff));
	}
	ath11n_set_bits(hw, 0x98dc, 0x4000);
}

constexpr ath_cal_record iq_record = { ATH11N_CAL_AR9003_IQ, 1, 10, ar9003_iq_collect, ar9003_iq_calibrate };

void ar9003_cal_prepare(ath_hw_context* hw) { hw->phy.iq_caldata.record = &iq_record; }

void ar9003_cal_setup(ath_hw_context* hw, ath_cal_entry* entry) {
	if (entry->record->cal_type == ATH11N_CAL_AR9003_IQ) {
		ath11n_rmw_field(hw, CAL_CTRL, 0xf000, entry->record->cal_count_max);
		ath11n_write(hw, 0xa2c8, 0);
		// The start bit is set last, when the sample count and the selection are in place.
		ath11n_set_bits(hw, CAL_CTRL, 0x10000);
	} else if (entry->record->cal_type == 2) {
		uint32_t therm = ath11n_is_mac(hw, ATH11N_MAC_AR9300) ? 0x16290 : 0x1628c;
		ath11n_set_bits(hw, therm, 1u << 31);
		ath11n_set_bits(hw, therm, 1u << 29);
	}
}

uint32_t status_reg(uint32_t chain) { return chain == 0 ? TXIQ_STATUS0 : chain == 1 ? 0xb68c : 0xc68c; }
uint32_t result_reg(uint32_t chain) { return 0x9b00 + 0x1000 * chain; }
// A register holds the coefficients of two gain settings, so callers add 4 * (j / 2) to this base.
uint32_t coeff_reg(ath_hw_context* hw, uint32_t chain) {
	if (chain == 0)
		return ath11n_is_mac(hw, ATH11N_MAC_AR9485) ? 0xa5d0 : 0xa650;
	return 0xa650 + 0x1000 * chain;
}

// Sign-extends a 12-bit value: 0xfff becomes -1.
int32_t s12(uint32_t v) { return v > 0x800 ? static_cast<int32_t>(v) - 0x1000 : static_cast<int32_t>(v); }
int32_t iabs(int32_t v) { return v < 0 ? -v : v; }

// Approximates the vector length without a square root, as 31/32 of the larger part plus 3/8 of
// the smaller. For 300 and 400 it gives 400 - 12 + 37 + 75 = 500.
int32_t mag_approx(int32_t x, int32_t y) {
	int32_t a = iabs(x), b = iabs(y);
	int32_t hi = a > b ? a : b, lo = a > b ? b : a;
	return hi - hi / 32 + lo / 8 + lo / 4;
}

// The transmitter's correction of one measurement from its four tones;
// false for a degenerate measurement.
bool solve_one(const uint32_t r[6], int32_t* mag_out, int32_t* phs_out) {
	// Each pair of words carries 48 bits, four 12-bit values. The third straddles the words: 0xab
	// on top of r[0] and 0xc at the bottom of r[1] make 0xcab. Twelve values give three for each
	// of the four tones.
	uint32_t raw[12] = {
		r[0] & 0xfff,
		r[0] >> 12 & 0xfff,
		(r[0] >> 24 & 0xff) | (r[1] & 0xf) << 8,
		r[1] >> 4 & 0xfff,
		r[2] & 0xfff,
		r[2] >> 12 & 0xfff,
		(r[2] >> 24 & 0xff) | (r[3] & 0xf) << 8,
		r[3] >> 4 & 0xfff,
		r[4] & 0xfff,
		r[4] >> 12 & 0xfff,
		(r[4] >> 24 & 0xff) | (r[5] & 0xf) << 8,
		r[5] >> 4 & 0xfff,
	};
	int64_t mag[4], phs[4];
	for (int k = 0; k < 4; k++) {
		int64_t a = s12(raw[3 * k]), p = s12(raw[3 * k + 1]), c = s12(raw[3 * k + 2]);
		if (p == 0)
			return false;
		mag[k] = a * S / p;
		phs[k] = c * S / p;
	}
	// The ratios are at most 2^26 in size, so eight times a difference stays within 2^30 and
	// survives the 32-bit cast below.
	int64_t sin1 = 8 * (mag[0] - mag[1]), cos1 = 8 * (phs[1] - phs[0]);
	int64_t sin2 = 8 * (mag[2] - mag[3]), cos2 = 8 * (phs[3] - phs[2]);
	int64_t m1 = mag_approx(static_cast<int32_t>(cos1), static_cast<int32_t>(sin1));
	int64_t m2 = mag_approx(static_cast<int32_t>(cos2), static_cast<int32_t>(sin2));
	if (m1 == 0 || m2 == 0)
		return false;
	sin1 = sin1 * S / m1;
	cos1 = cos1 * S / m1;
	sin2 = sin2 * S / m2;
	cos2 = cos2 * S / m2;
	int64_t f1 = cos1 - cos2, f3 = sin1 - sin2;
	int64_t f2 = (f1 * f1 + f3 * f3) >> 15;
	if (f2 == 0)
		return false;
	int64_t mag_tx = (f1 * (mag[0] - mag[2]) + f3 * (phs[0] - phs[2])) / f2;
	int64_t phs_tx = (f3 * (mag[2] - mag[0]) + f1 * (phs[0] - phs[2])) / f2;
	int64_t mag_rx = mag[0] - (cos1 * mag_tx + sin1 * phs_tx) / S;
	// mag_tx equal to S would make the next division one by zero.
	if (mag_tx == S || mag_rx == -S)
		return false;
	int64_t qq = (mag_tx * S / (S - mag_tx)) / 256;
	int64_t qi = -phs_tx / 128;
	int32_t q = static_cast<int32_t>(qq > 63 ? 63 : qq < -63 ? -63 : qq);
	int32_t i = static_cast<int32_t>(qi > 63 ? 63 : qi < -63 ? -63 : qi);
	// Joining and splitting the two parts borrows from the upper one when i is negative: q = 5, i
	// = -3 gives 637, which splits into 4 and -3.
	int32_t coeff = q * 128 + i;
	int32_t m = coeff & 0x7f, ph = (coeff >> 7) & 0x7f;
	*mag_out = m > 63 ? m - 128 : m;
	*phs_out = ph > 63 ? ph - 128 : ph;
	return true;
}

uint32_t gain_count(ath_hw_context* hw) {
	uint32_t m = ath11n_read(hw, TXIQ_STATUS0) >> 1 & 0x1f;
	// The field can read up to 31, but the result arrays hold eight gains per chain.
	return m > 8 ? 8 : m;
}

// Measures and solves everything before writing, so a failed or degenerate measurement returns
// with the coefficient registers unchanged.
void ar9003_tx_iq_post(ath_hw_context* hw) {
	uint32_t t = ath11n_chain_count(hw->txchainmask);
	int32_t mag[3][8] = {}, phs[3][8] = {};
	for (uint32_t i = 0; i < t; i++) {
		uint32_t m = gain_count(hw);
		for (uint32_t j = 0; j < m; j++) {
			if (ath11n_read(hw, status_reg(i)) & 1)
				return;
			uint32_t r[6];
			for (uint32_t w = 0; w < 3; w++) {
				// Three registers per gain, each read twice: bit 3 of 0xa370 selects the 32-bit
				// part when clear and the 16-bit part when set. Gain 2, w = 1 is at offset 28.
				uint32_t reg = result_reg(i) + 4 * (3 * j + w);
				ath11n_clear_bits(hw, 0xa370, 0x8);
				r[2 * w] = ath11n_read(hw, reg);
				ath11n_set_bits(hw, 0xa370, 0x8);
				r[2 * w + 1] = ath11n_read(hw, reg) & 0xffff;
			}
			if (!solve_one(r, &mag[i][j], &phs[i][j]))
				return;
		}
	}
	for (uint32_t i = 0; i < t; i++) {
		uint32_t m = gain_count(hw);
		// ar9003_coeff_outlier_fix divides by m - 1, so a single gain must not reach it.
		if (m >= 2) {
			ar9003_coeff_outlier_fix(mag[i], m, 11);
			ar9003_coeff_outlier_fix(phs[i], m, 10);
		}
		for (uint32_t j = 0; j < m; j++) {
			uint32_t v = (static_cast<uint32_t>(phs[i][j]) & 0x7f) << 7 | (static_cast<uint32_t>(mag[i][j]) & 0x7f);
			uint32_t reg = coeff_reg(hw, i) + 4 * (j / 2);
			// Even gains use the low 14 bits and odd gains the 14 above: gain 5 goes to the upper
			// half of the third register.
			ath11n_rmw_field(hw, reg, j & 1 ? 0xfffc000 : 0x3fff, v);
		}
	}
	ath11n_set_bits(hw, 0x98b0, 1u << 31);
	ath11n_set_bits(hw, 0x98dc, 1u << 29);
}

bool ar9003_cal_init(ath_hw_context* hw, ath11n_channel*) {
	if (ath11n_read(hw, 0x40d8) & (1u << 17))
		ar9003_chain_masks_set(hw, 3, 3);
	else
		ar9003_chain_masks_set(hw, hw->caps.rx_chainmask, hw->caps.tx_chainmask);
	ath11n_rmw_field(hw, TXIQ_CTRL, 0x1fc0000, 0x20);
	// Stays true from the AR9485 on, where no separate start is issued and the results are taken
	// after the AGC calibration. On older MACs a timeout just skips the coefficients, while an AGC
	// timeout fails the reset.
	bool txiq_ran = true;
	if (hw->hw_version.mac_version < ATH11N_MAC_AR9485) {
		if (ath11n_read(hw, 0xa458) & 1)
			ath11n_clear_bits(hw, 0xa458, 1);
		ath11n_set_bits(hw, TXIQ_START, 1);
		txiq_ran = ath11n_hw_wait(hw, TXIQ_START, 1, 0, CAL_WAIT_US);
		ath11n_write(hw, 0xa20c, 0);
		timer_delay_us(5);
		ath11n_write(hw, 0xa20c, 1);
	}
	ath11n_set_bits(hw, AGC, 1);
	if (!ath11n_hw_wait(hw, AGC, 1, 0, CAL_WAIT_US))
		return false;
	if (txiq_ran)
		ar9003_tx_iq_post(hw);
	// The calibrations ran with their own chain masks; the configured ones return here.
	ar9003_chain_masks_set(hw, hw->rxchainmask, hw->txchainmask);
	ath11n_hw_start_nfcal(hw, true);
	ath11n_phy_layer& p = hw->phy;
	p.supp_cals = 1;
	p.iq_caldata.state = ATH11N_CAL_WAITING;
	// The single entry links to itself, which makes the list a ring.
	p.iq_caldata.next = &p.iq_caldata;
	p.cal_list = p.cal_list_last = p.cal_list_curr = &p.iq_caldata;
	ath11n_hw_reset_calibration(hw, &p.iq_caldata);
	if (hw->caldata)
		hw->caldata->cal_valid = 0;
	return true;
}

bool ar9003_calibrate(ath_hw_context* hw, ath11n_channel* chan, uint8_t rxchainmask, bool longcal) {
	bool done = true;
	ath_cal_entry* cur = hw->phy.cal_list_curr;
	if (cur && (cur->state == ATH11N_CAL_WAITING || cur->state == ATH11N_CAL_RUNNING))
		done = ath11n_cal_list_step(hw, rxchainmask, CAL_CTRL);
	if (longcal) {
		// The finished noise floor is read and loaded before the next measurement is started.
		ath11n_hw_getnf(hw, chan);
		ath11n_hw_loadnf(hw, hw->curchan);
		ath11n_hw_start_nfcal(hw, false);
	}
	return done;
}

} // namespace

void ar9003_coeff_outlier_fix(int32_t* v, uint32_t n, int32_t limit) {
	int32_t sum = 0, max = -64, min = 63;
	uint32_t max_idx = 0, min_idx = 0;
	for (uint32_t i = 0; i < n; i++) {
		sum += v[i];
		if (v[i] > max) {
			max = v[i];
			max_idx = i;
		} else if (v[i] < min) {
			min = v[i];
			min_idx = i;
		}
	}
	for (uint32_t i = 0; i < n; i++) {
		if (iabs(v[i]) < iabs(max) || iabs(v[i]) < iabs(min))
			sum += v[i];
	}
	// n has to be at least 2. The cast keeps the division signed, as sum can be negative.
	int32_t avg = sum / static_cast<int32_t>(n - 1);
	uint32_t target = 0;
	if (iabs(max - min) > limit)
		target = iabs(max - avg) > iabs(min - avg) ? max_idx : min_idx;
	v[target] = avg;
}

void ar9003_cal_attach(ath_hw_context* hw) {
	hw->priv_ops.cal_init_settings = ar9003_cal_prepare;
	hw->priv_ops.cal_init = ar9003_cal_init;
	hw->priv_ops.cal_setup = ar9003_cal_setup;
	hw->ops.calibrate = ar9003_calibrate;
}

} // namespace nimb

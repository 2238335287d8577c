// AR5211/AR5212 transmit power: the calibration curves of the two piers
// around the channel, interpolated into the table the chip looks a
// descriptor's power up in, capped by the conformance limit, and the
// per-rate powers from the target powers.
#include "drivers/wireless/ath11abg/ath11abg_hw.h"

#include "core/errno.h"
#include "core/string.h"
#include "net/wireless/net80211.h"

namespace nimb {

// Programs the transmit power for one channel. The entry point ath11abg_hw_txpower picks the
// calibration piers on either side of the frequency, samples each gain's curve into templates,
// merges the right template into the left and passes the result to the fill function for the
// radio's table type. The fill functions build txpw in ah_txpower, and the chip's power table is
// written from that. The conformance limit and the target powers come last and decide the rate
// registers. The EEPROM data must be in ah_eeprom beforehand, and an accepted request rebuilds
// ah_txpower from zero.
FILE_NUMBER(FILENO_ath11abg);

// Works in integers with the slope in hundredths: for target 2437 between 2412 (40) and 2472 (52)
// the ratio is 1200 / 60 = 20, and 40 + 20 * 25 / 100 gives 45. A target outside the two x values
// is extrapolated along the same line, which the curve code relies on.
int16_t ath11abg_get_interpolated_value(int16_t target, int16_t x_left, int16_t x_right, int16_t y_left,
                                        int16_t y_right) {
	// Equal x values would divide by zero below; this is also the case of a single pier serving
	// both sides.
	if (x_left == x_right || y_left == y_right)
		return y_left;
	const int16_t ratio = static_cast<int16_t>(((y_right - y_left) * 100) / (x_right - x_left));
	return static_cast<int16_t>(y_left + (ratio * (target - x_left)) / 100);
}

// Samples a curve every 2 power units into vint. The points must rise in power. Below the first
// point and above the last, the nearest segment is extended. With fewer than two points vint is
// left untouched.
void ath11abg_create_power_curve(int16_t pmin, int16_t pmax, const int16_t* pwr, const uint8_t* vpd,
                                 uint8_t num_points, uint8_t* vint, int type) {
	if (num_points < 2)
		return;
	// For the other curve types the caller has halved pmin and pmax, so p doubles back to the
	// units of pwr: 10 and 20 give p = 20, 22 up to 40, eleven entries. The linear type passes
	// unhalved limits and gets 64 entries whatever its range.
	int p = 2 * pmin;
	int count = pmax - pmin;
	if (type == ATH11ABG_LINEAR_PCDAC_CURVE) {
		p = pmin;
		count = 63;
	}
	unsigned int l = 0, r = 1;
	for (int i = 0; i <= count && i < static_cast<int>(ATH11ABG_TXPOWER_CURVE); i++, p += 2) {
		// Moves on at most one segment per entry, and stays on the last segment so that r never
		// passes the final point.
		if (p > pwr[r] && r < num_points - 1u) {
			l++;
			r++;
		}
		vint[i] = static_cast<uint8_t>(
		    ath11abg_get_interpolated_value(static_cast<int16_t>(p), pwr[l], pwr[r], vpd[l], vpd[r]));
	}
}

void ath11abg_write_pcdac_table(ath11abg_hw* hw) {
	const uint8_t* t = hw->ah_txpower.txpw;
	for (unsigned int i = 0; i < 32; i++) {
		// Two entries share a register, each in the high byte of its half with 0xff below it:
		// entries 0x12 and 0x34 give 0x34ff12ff.
		uint32_t v = static_cast<uint32_t>(t[2 * i]) << 8 | 0xff | static_cast<uint32_t>(t[2 * i + 1]) << 24 |
		             0x00ff0000;
		ath11abg_reg_write(hw, v, ATH11ABG_PHY_PCDAC_TXPOWER_BASE + 4 * i);
	}
}

namespace {

// The two piers around f: both the first below the first pier, both the
// last above the last, the pier itself when one equals f.
template <typename Pier>
void select_piers(const Pier* piers, unsigned int n, uint16_t f, unsigned int* left, unsigned int* right) {
	*left = *right = 0;
	// Reads piers[0] unconditionally, so n must be at least 1; the caller rejects empty lists
	// before this. The frequencies must ascend.
	if (f <= piers[0].freq)
		return;
	if (f >= piers[n - 1].freq) {
		*left = *right = n - 1;
		return;
	}
	// Here f lies strictly between the first and last pier, so the loop always ends in one of its
	// returns.
	for (unsigned int i = 1; i < n; i++) {
		if (piers[i].freq == f) {
			*left = *right = i;
			return;
		}
		if (piers[i].freq > f) {
			*left = i - 1;
			*right = i;
			return;
		}
	}
}

int16_t min16(int a, int b) { return static_cast<int16_t>(a < b ? a : b); }
int16_t max16(int a, int b) { return static_cast<int16_t>(a > b ? a : b); }

// The lowest power at which the first two points still give a PCDAC of 2
// or more.
int16_t linear_floor(const ath11abg_pd_curve* c) {
	// With equal powers the interpolation ignores p, and the search below would have no slope to
	// follow.
	if (c->power[0] == c->power[1])
		return c->power[0];
	int p = c->power[0];
	// Walks down until the value drops below 2 and returns that power: powers 0 and 10 with
	// indices 5 and 15 give 2 at -3 and 1 at -4, so the result is -4. The INT16_MIN bound ends the
	// walk when the indices are equal.
	while (p > INT16_MIN &&
	       static_cast<int8_t>(ath11abg_get_interpolated_value(static_cast<int16_t>(p), c->power[0], c->power[1],
	                                                           c->index[0], c->index[1])) >= 2)
		p--;
	return static_cast<int16_t>(p);
}

// Out-of-range indices take the nearest end of the template, so callers may run past a curve and
// get its end value.
uint8_t curve_at(const uint8_t* curve, int i) {
	if (i < 0)
		i = 0;
	if (i >= static_cast<int>(ATH11ABG_TXPOWER_CURVE))
		i = ATH11ABG_TXPOWER_CURVE - 1;
	return curve[i];
}

// Entry i stands for power i in halved units. With pmin 5 and pmax 40, entries 0 to 4 hold the
// first value, 5 to 40 the curve, and the rest repeat the value at 40. Only the first gain's curve
// is used.
void fill_pcdac(ath11abg_txpower* tp, const int16_t* pmin, const int16_t* pmax) {
	const uint8_t* curve = tp->tmpl_left[0];
	const int n = ATH11ABG_TXPOWER_CURVE;
	int i = 0;
	for (; i < pmin[0] && i < n; i++)
		tp->txpw[i] = curve[0];
	for (; i <= pmax[0] && i < n; i++)
		tp->txpw[i] = curve_at(curve, i - pmin[0]);
	for (; i < n; i++)
		tp->txpw[i] = curve_at(curve, pmax[0] - pmin[0]);
	tp->offset = 0;
	tp->min_idx = 0;
}

// Fills the table from the top down, starting at the highest power of curve 0 and dropping 2 power
// units per entry. With two gains, curve 0 serves the high powers and curve 1 takes over where its
// own range begins.
void fill_linear_pcdac(ath11abg_txpower* tp, const int16_t* pmin, const int16_t* pmax, unsigned int gains) {
	const uint8_t* high = tp->tmpl_left[0];
	const uint8_t* low = gains == 2 ? tp->tmpl_left[1] : nullptr;
	const uint8_t* curve = high;
	int middle = 0;
	uint8_t flag = 0;
	int p = (pmax[0] - pmin[0]) / 2;
	if (low) {
		middle = pmax[1] - pmin[1] - 1;
		// The entries span at most 126 power units, so the lowest power is either pmin[1] or
		// pmax[0] - 126, whichever is higher; it is stored halved.
		tp->min_idx = static_cast<uint8_t>((pmax[0] - pmin[1] > 126 ? pmax[0] - 126 : pmin[1]) / 2);
		flag = 0x40;
	} else {
		tp->min_idx = static_cast<uint8_t>(pmin[0] / 2);
	}

	for (int i = ATH11ABG_TXPOWER_CURVE - 1; i >= 0; i--, p--) {
		// Switches once the power reached, pmin[0] + 2 * p, is within the low curve's range. With
		// pmin[0] 40, pmax[0] 120 and pmax[1] 60, p starts at 40 and the switch comes at p = 10.
		// Clearing flag makes the switch happen once and drops the 0x40 mark from the later
		// entries.
		if (curve == high && flag && (2 * p <= pmax[1] - pmin[0] || p == 0)) {
			curve = low;
			p = middle / 2;
			flag = 0;
		}
		// curve_at would turn a negative p into entry 0, so the end of the curve is caught here
		// first.
		const uint8_t value = p < 0 ? 0 : curve_at(curve, p);
		// Once the unmarked curve reaches 0, everything below repeats the entry above, so the
		// table does not fall to 0 under a usable value.
		if (value == 0 && !flag) {
			const uint8_t above = i < static_cast<int>(ATH11ABG_TXPOWER_CURVE) - 1 ? tp->txpw[i + 1] : 0;
			for (int k = i; k >= 0; k--)
				tp->txpw[k] = above;
			break;
		}
		unsigned int entry = value | flag;
		tp->txpw[i] = static_cast<uint8_t>(entry > 126 ? 126 : entry);
	}
	tp->offset = static_cast<int16_t>(64 - pmax[0] / 2);
}

// Lays the gain curves end to end in one table, each running past its boundary by the overlap the
// chip already holds in TPC_RG5. The overlap is read before that register is rewritten, and gains
// must be at least 1.
void fill_pdadc(ath11abg_hw* hw, unsigned int mode, const int16_t* pmin, const int16_t* pmax, unsigned int gains) {
	ath11abg_txpower* tp = &hw->ah_txpower;
	const ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	const int table = ATH11ABG_TXPOWER_TABLE;
	const int overlap = static_cast<int>(ath11abg_reg_read(hw, ATH11ABG_PHY_TPC_RG5) & 0xf);
	int boundary[ATH11ABG_EEPROM_N_PD_CURVES] = {};
	int n = 0;

	for (unsigned int g = 0; g < gains; g++) {
		const uint8_t* curve = tp->tmpl_left[g];
		// Neighbouring gains meet halfway between the top of one and the bottom of the next; the
		// last ends 4 above its top. The cap of 63 keeps the value within its six-bit field.
		int b = g == gains - 1 ? pmax[g] + 4 : (pmax[g] + pmin[g + 1]) / 2;
		boundary[g] = b > 63 ? 63 : b;

		// A later gain starts the overlap below the previous boundary: boundary 20, pmin 18 and
		// overlap 6 give s = -4, so four entries are extended downwards from the curve's start,
		// not going below 0.
		int s = g == 0 ? 0 : boundary[g - 1] - pmin[g] - overlap;
		int step = curve[1] - curve[0];
		if (step <= 1)
			step = 1;
		for (; s < 0 && n < table; s++) {
			int v = curve[0] + s * step;
			tp->txpw[n++] = static_cast<uint8_t>(v < 0 ? 0 : v);
		}
		const int end = boundary[g] + overlap - pmin[g];
		const int size = pmax[g] - pmin[g];
		for (; s < end && s < size && n < table; s++)
			tp->txpw[n++] = curve_at(curve, s);
		// The boundary plus overlap can lie past the measured curve: pmin 18, pmax 40, boundary 44
		// and overlap 6 give end 32 against size 22, so ten entries continue with the last step,
		// at least 1 and capped at 127.
		if (end > size) {
			int last = curve_at(curve, size - 1) - curve_at(curve, size - 2);
			if (last <= 1)
				last = 1;
			for (s = size; s < end && n < table; s++) {
				int v = curve_at(curve, size - 1) + last * (s - size);
				tp->txpw[n++] = static_cast<uint8_t>(v > 127 ? 127 : v);
			}
		}
	}
	for (unsigned int g = gains; g < ATH11ABG_EEPROM_N_PD_CURVES; g++)
		boundary[g] = boundary[gains - 1];
	const uint8_t pad = n ? tp->txpw[n - 1] : 0;
	for (; n < table; n++)
		tp->txpw[n] = pad;

	// The overlap takes bits 0 to 3 and each boundary six bits from bit 4 on; a first boundary of
	// 20 adds 0x140.
	uint32_t rg5 = static_cast<uint32_t>(overlap);
	for (unsigned int g = 0; g < ATH11ABG_EEPROM_N_PD_CURVES; g++)
		rg5 |= static_cast<uint32_t>(boundary[g] & 0x3f) << (4 + 6 * g);
	ath11abg_reg_write(hw, rg5, ATH11ABG_PHY_TPC_RG5);

	// With four gains only the cleared count is written.
	uint32_t rg1 = ath11abg_reg_read(hw, ATH11ABG_PHY_TPC_RG1) & ~0x003fc000u;
	// The count sits in bits 14 and 15 and the two-bit curve indices in pairs from bit 16, the
	// field cleared just above.
	rg1 |= (gains % 4) << 14;
	if (gains <= 3)
		for (unsigned int k = 0; k < gains; k++)
			rg1 |= static_cast<uint32_t>(ee->pdc_to_idx[mode][k] & 0x3) << (16 + 2 * k);
	ath11abg_reg_write(hw, rg1, ATH11ABG_PHY_TPC_RG1);

	for (unsigned int i = 0; i < 32; i++) {
		const uint8_t* e = &tp->txpw[4 * i];
		uint32_t v = e[0] | static_cast<uint32_t>(e[1]) << 8 | static_cast<uint32_t>(e[2]) << 16 |
		             static_cast<uint32_t>(e[3]) << 24;
		ath11abg_reg_write(hw, v, ATH11ABG_PHY_PDADC_TXPOWER_BASE + 4 * i);
	}
	tp->min_idx = static_cast<uint8_t>(pmin[0]);
	tp->offset = pmin[0];
}

// The EEPROM mode whose piers serve a channel.
unsigned int channel_mode(uint16_t hw_value) {
	if (!(hw_value & ATH11ABG_CHAN_OFDM))
		return ATH11ABG_EEMODE_B;
	if (hw_value & ATH11ABG_CHAN_2GHZ)
		return ATH11ABG_EEMODE_G;
	return ATH11ABG_EEMODE_A;
}

// The conformance-limit mode of a channel, or -1 for none.
int ctl_mode(uint16_t hw_value) {
	// The mask drops the other channel flags. The numbers returned form the low digit of the
	// EEPROM's limit code, and their order differs from that of the initial value tables.
	switch (hw_value & 0x01f0) {
	case ATH11ABG_CHAN_A: return 0;
	case ATH11ABG_CHAN_B: return 1;
	case ATH11ABG_CHAN_G: return 2;
	case ATH11ABG_CHAN_T: return 3;
	case ATH11ABG_CHAN_TG: return 4;
	default: return -1;
	}
}

int table_type(int radio) {
	switch (radio) {
	case ATH11ABG_RF5111: return ATH11ABG_PCDAC_CURVE;
	case ATH11ABG_RF5112: return ATH11ABG_LINEAR_PCDAC_CURVE;
	case ATH11ABG_RF2413:
	case ATH11ABG_RF5413:
	case ATH11ABG_RF2316:
	case ATH11ABG_RF2317:
	case ATH11ABG_RF2425: return ATH11ABG_PDADC_CURVE;
	default: return -1;
	}
}

// Two points are the minimum because both the interpolation and linear_floor read the second one.
bool usable(const ath11abg_calib_pier* pier, unsigned int slot) {
	return pier->curves && pier->curves[slot].points >= 2 && pier->curves[slot].index && pier->curves[slot].power;
}

} // namespace

// Takes txpower in units twice as coarse as max_pwr, with 0 meaning the default. All checks come
// before the first register access, so an error leaves the chip's power registers as they were,
// though ah_txpower may already be cleared.
int ath11abg_hw_txpower(ath11abg_hw* hw, const wlan_channel* channel, uint8_t ee_mode, unsigned int txpower) {
	if (txpower > ATH11ABG_TXPOWER_MAX)
		return ERR(EINVAL, 14);
	if (txpower == 0)
		txpower = ATH11ABG_TXPOWER_DEFAULT;

	ath11abg_txpower* tp = &hw->ah_txpower;
	const ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	memset(tp, 0, sizeof(*tp));
	tp->max_pwr = ATH11ABG_TXPOWER_MAX;
	const int type = table_type(hw->ah_radio);
	if (type < 0)
		return ERR(EINVAL, 15);

	// The piers follow the channel; ee_mode is the reset's view of the same.
	(void)ee_mode;
	const unsigned int mode = channel_mode(channel->hw_value);
	const uint16_t f = channel->center_freq;
	const ath11abg_calib_pier* piers = mode == ATH11ABG_EEMODE_A ? ee->pier_a
	                                   : mode == ATH11ABG_EEMODE_B ? ee->pier_b
	                                                               : ee->pier_g;
	const unsigned int max_piers = mode == ATH11ABG_EEMODE_A ? ATH11ABG_EEPROM_N_PIER_A : ATH11ABG_EEPROM_N_PIER_BG;
	const unsigned int n_piers = ee->n_piers[mode] < max_piers ? ee->n_piers[mode] : max_piers;
	const ath11abg_target_power* targets = mode == ATH11ABG_EEMODE_A ? ee->rate_tpwr_a
	                                       : mode == ATH11ABG_EEMODE_B ? ee->rate_tpwr_b
	                                                                   : ee->rate_tpwr_g;
	const unsigned int n_targets = ee->rate_target_pwr_num[mode] < max_piers ? ee->rate_target_pwr_num[mode] : max_piers;
	// A mode the EEPROM gives no pier for is not powered at all.
	if (!n_piers)
		return ERR(EINVAL, 16);
	if (!n_targets)
		return ERR(EINVAL, 17);

	unsigned int l, r;
	select_piers(piers, n_piers, f, &l, &r);
	const ath11abg_calib_pier* pl = &piers[l];
	const ath11abg_calib_pier* pr = &piers[r];

	const unsigned int gains = ee->pd_gains[mode];
	// fill_linear_pcdac knows only a high and a low curve, hence the tighter limit for that type.
	if (gains < 1 || gains > ATH11ABG_EEPROM_N_PD_CURVES || (type == ATH11ABG_LINEAR_PCDAC_CURVE && gains > 2))
		return ERR(EINVAL, 18);
	int16_t pmin[ATH11ABG_EEPROM_N_PD_CURVES] = {};
	int16_t pmax[ATH11ABG_EEPROM_N_PD_CURVES] = {};
	for (unsigned int g = 0; g < gains; g++) {
		const unsigned int c = ee->pdc_to_idx[mode][g];
		if (c >= ATH11ABG_EEPROM_N_PD_CURVES || !usable(pl, c) || !usable(pr, c))
			return ERR(EINVAL, 19);
		const ath11abg_pd_curve* L = &pl->curves[c];
		const ath11abg_pd_curve* R = &pr->curves[c];
		// The range covers both piers so that their templates line up entry by entry; the shorter
		// curve is extended.
		pmin[g] = min16(L->power[0], R->power[0]);
		pmax[g] = max16(L->power[L->points - 1], R->power[R->points - 1]);
		if (type == ATH11ABG_LINEAR_PCDAC_CURVE) {
			// The first of two curves keeps its measured start, since the second one covers the
			// low powers. Any other is extended down to its floor, within a span of 126: -30 to
			// 110 becomes -16 to 110.
			if (!(gains > 1 && g == 0)) {
				pmin[g] = max16(linear_floor(L), linear_floor(R));
				if (pmax[g] - pmin[g] >= 127)
					pmin[g] = static_cast<int16_t>(pmax[g] - 126);
			}
		} else {
			pmin[g] = static_cast<int16_t>(pmin[g] / 2);
			pmax[g] = static_cast<int16_t>(pmax[g] / 2);
		}

		ath11abg_create_power_curve(pmin[g], pmax[g], L->power, L->index, L->points, tp->tmpl_left[g], type);
		// The fill functions read only the left templates, so the right pier is blended into them
		// here. With l equal to r the left one is already final.
		if (l != r) {
			ath11abg_create_power_curve(pmin[g], pmax[g], R->power, R->index, R->points, tp->tmpl_right[g], type);
			for (int i = 0; i < pmax[g] - pmin[g] && i < static_cast<int>(ATH11ABG_TXPOWER_CURVE); i++)
				tp->tmpl_left[g][i] = static_cast<uint8_t>(ath11abg_get_interpolated_value(
				    static_cast<int16_t>(f), static_cast<int16_t>(pl->freq), static_cast<int16_t>(pr->freq),
				    tp->tmpl_left[g][i], tp->tmpl_right[g][i]));
		}
	}

	const int16_t fl = static_cast<int16_t>(pl->freq), fr = static_cast<int16_t>(pr->freq);
	tp->min_pwr = ath11abg_get_interpolated_value(static_cast<int16_t>(f), fl, fr, pl->min_pwr, pr->min_pwr);
	tp->max_pwr = ath11abg_get_interpolated_value(static_cast<int16_t>(f), fl, fr, pl->max_pwr, pr->max_pwr);

	switch (type) {
	case ATH11ABG_PCDAC_CURVE:
		fill_pcdac(tp, pmin, pmax);
		ath11abg_write_pcdac_table(hw);
		break;
	case ATH11ABG_LINEAR_PCDAC_CURVE:
		fill_linear_pcdac(tp, pmin, pmax, gains);
		ath11abg_write_pcdac_table(hw);
		break;
	default:
		fill_pdadc(hw, mode, pmin, pmax, gains);
		break;
	}

	// The conformance limit of the channel's mode.
	const int ctl = ctl_mode(channel->hw_value);
	if (ctl >= 0) {
		// The limit code is 0xf0 plus the mode, so a G channel looks for 0xf2. Only the first
		// matching entry is used.
		const uint8_t code = static_cast<uint8_t>(0xf0 | ctl);
		const unsigned int n = ee->ctls < ATH11ABG_EEPROM_N_CTLS ? ee->ctls : ATH11ABG_EEPROM_N_CTLS;
		for (unsigned int i = 0; i < n; i++) {
			if (ee->ctl[i] != code)
				continue;
			int edge = 0;
			for (unsigned int k = 0; k < ATH11ABG_EEPROM_N_EDGES; k++)
				if (ee->ctl_pwr[i][k].freq >= f)
					edge = ee->ctl_pwr[i][k].edge;
			// An edge of 0 means no limit applies. One edge unit is four max_pwr units: edge 17
			// with max_pwr 78 gives 4 * min(17, 19) = 68.
			if (edge)
				tp->max_pwr = static_cast<int16_t>(4 * min16(edge, tp->max_pwr / 4));
			break;
		}
	}

	unsigned int tl, tr;
	select_piers(targets, n_targets, f, &tl, &tr);
	int16_t target[4];
	for (unsigned int k = 0; k < 4; k++)
		target[k] = ath11abg_get_interpolated_value(
		    static_cast<int16_t>(f), static_cast<int16_t>(targets[tl].freq), static_cast<int16_t>(targets[tr].freq),
		    static_cast<int16_t>(targets[tl].target[k]), static_cast<int16_t>(targets[tr].target[k]));

	uint16_t* rates = tp->rates;
	// From here on powers are in the units of txpower: a request of 30 with max_pwr 50 gives
	// min(60, 50) / 2 = 25.
	const int m = min16(2 * static_cast<int>(txpower), tp->max_pwr) / 2;
	for (unsigned int i = 0; i < 5; i++)
		rates[i] = static_cast<uint16_t>(min16(m, target[0]));
	// The higher rates have their own targets but never exceed rates[0], which already holds the
	// request and the limit.
	rates[5] = static_cast<uint16_t>(min16(rates[0], target[1]));
	rates[6] = static_cast<uint16_t>(min16(rates[0], target[2]));
	rates[7] = static_cast<uint16_t>(min16(rates[0], target[3]));
	rates[8] = static_cast<uint16_t>(min16(rates[0], target[0]));
	rates[9] = rates[10] = rates[5];
	rates[11] = rates[12] = rates[6];
	rates[13] = rates[14] = rates[7];
	rates[15] = rates[8];
	// Both limits now change from the calibration's units to those of the rates, so this must
	// follow the last use of max_pwr as a cap.
	tp->max_pwr = static_cast<int16_t>(rates[0]);
	tp->min_pwr = tp->ofdm = static_cast<int16_t>(rates[7]);

	auto e = [rates](unsigned int i) { return static_cast<uint32_t>(rates[i] & 0x3f); };
	ath11abg_reg_write(hw, e(3) << 24 | e(2) << 16 | e(1) << 8 | e(0), ATH11ABG_PHY_TXPOWER_RATE1);
	ath11abg_reg_write(hw, e(7) << 24 | e(6) << 16 | e(5) << 8 | e(4), ATH11ABG_PHY_TXPOWER_RATE2);
	// The register order is not the array order: rates[15] goes in the second byte, ahead of 9 and
	// 10.
	ath11abg_reg_write(hw, e(10) << 24 | e(9) << 16 | e(15) << 8 | e(8), ATH11ABG_PHY_TXPOWER_RATE3);
	ath11abg_reg_write(hw, e(14) << 24 | e(13) << 16 | e(12) << 8 | e(11), ATH11ABG_PHY_TXPOWER_RATE4);
	if (tp->tpc) {
		ath11abg_reg_write(hw, 0x7f, ATH11ABG_PHY_TXPOWER_RATE_MAX);
		ath11abg_reg_write(hw, 63, ATH11ABG_TPC);
	} else {
		ath11abg_reg_write(hw, 63, ATH11ABG_PHY_TXPOWER_RATE_MAX);
	}
	return 0;
}

} // namespace nimb

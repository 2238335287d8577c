// Calibration of the AR5008 and AR9002 chips: the initial AGC (or carrier
// leak) calibration at reset, the periodic IQ-mismatch and ADC gain and DC
// calibrations that accumulate samples over passes, and on the long
// interval the noise floor, the PA offset and open-loop temperature
// compensation.
#include "drivers/wireless/ath11n/ath11n_hw.h"

#include "core/timer.h"

namespace nimb {

namespace {

// Calibration is split between reset and a periodic call. At reset, ar9002_cal_init runs the
// one-shot AGC calibration, starts a noise-floor run and links the supported entries into a ring.
// ar9002_calibrate then advances that ring one pass at a time: cal_setup arms the hardware, a
// later call finds the busy bit clear, collect adds the counters to the sums in hw->phy, and after
// the last pass post_process turns the sums into register corrections. The records must be filled
// in by ar9002_cal_prepare first, because ar9002_cal_init leaves out an entry without one.
constexpr uint32_t AGC = 0x9860;
constexpr uint32_t AGC_CAL = 0x1;
constexpr uint32_t AGC_NF = 0x2;
constexpr uint32_t AGC_FLTR_CAL = 0x10000;
constexpr uint32_t CAL_CTRL = 0x9920;
constexpr uint32_t CAL_BUSY = 0x10000;
constexpr uint32_t CAL_WAIT_US = 100000;

// Adds to the sums instead of replacing them, so a record with several passes averages over all of
// them. The chains' register blocks are 0x1000 apart, and all three are read whatever the chain
// mask; the post-processing picks the chains it needs.
void adc_collect(ath_hw_context* hw) {
	for (uint32_t c = 0; c < 3; c++) {
		uint32_t base = 0x9c10 + 0x1000 * c;
		hw->phy.meas0[c] += ath11n_read(hw, base);
		hw->phy.meas1[c] += ath11n_read(hw, base + 4);
		hw->phy.meas2[c] += ath11n_read(hw, base + 8);
		hw->phy.meas3[c] += ath11n_read(hw, base + 0xc);
	}
}

void iq_collect(ath_hw_context* hw) {
	for (uint32_t c = 0; c < 3; c++) {
		uint32_t base = 0x9c10 + 0x1000 * c;
		hw->phy.meas0[c] += ath11n_read(hw, base);
		hw->phy.meas1[c] += ath11n_read(hw, base + 4);
		hw->phy.meas2[c] += ath11n_read(hw, base + 8);
	}
}

void iq_calibrate(ath_hw_context* hw, uint8_t chains) {
	for (uint32_t c = 0; c < chains && c < 3; c++) {
		uint32_t i_pwr = hw->phy.meas0[c], q_pwr = hw->phy.meas1[c], corr = hw->phy.meas2[c];
		bool negative = false;
		// The correlation sum is a signed value held in an unsigned word. Its magnitude is taken
		// here and the sign kept aside, since the division below is unsigned.
		if (corr > 0x80000000) {
			corr = 0 - corr;
			negative = true;
		}
		uint32_t sum = (i_pwr >> 1) + (q_pwr >> 1);
		// These limits keep both divisors nonzero: sum >> 7 needs at least 128 and q_pwr >> 6 at
		// least 64. A chain with too little power keeps its old coefficients.
		if (sum <= 127 || q_pwr <= 63)
			continue;
		uint32_t i_den = sum >> 7, q_den = q_pwr >> 6;
		uint32_t icoff = (corr / i_den) & 0x3f;
		// A positive correlation needs a negative correction, written as six-bit two's complement:
		// a quotient of 10 becomes 0x40 - 10 = 54, which is -10.
		if (!negative)
			icoff = 0x40 - icoff;
		int32_t qcoff = static_cast<int32_t>(i_pwr / q_den) - 64;
		qcoff = qcoff < -16 ? -16 : qcoff > 15 ? 15 : qcoff;
		ath11n_rmw_field(hw, CAL_CTRL + 0x1000 * c, 0x7e0, icoff);
		ath11n_rmw_field(hw, CAL_CTRL + 0x1000 * c, 0x1f, static_cast<uint32_t>(qcoff));
	}
	// Set once, on the first chain's register, after the coefficients of the chains are in place.
	ath11n_set_bits(hw, CAL_CTRL, 0x800);
}

void adc_gain_calibrate(ath_hw_context* hw, uint8_t chains) {
	for (uint32_t c = 0; c < chains && c < 3; c++) {
		uint32_t i_odd = hw->phy.meas0[c], i_even = hw->phy.meas1[c];
		uint32_t q_odd = hw->phy.meas2[c], q_even = hw->phy.meas3[c];
		if (!i_odd || !q_even)
			continue;
		uint32_t igain = (i_even * 32 / i_odd) & 0x3f;
		uint32_t qgain = (q_odd * 32 / q_even) & 0x3f;
		uint32_t reg = 0x99b4 + 0x1000 * c;
		ath11n_write(hw, reg, (ath11n_read(hw, reg) & 0xfffff000) | igain << 6 | qgain);
	}
	ath11n_set_bits(hw, 0x99b4, 0x40000000);
}

void adc_dc_calibrate(ath_hw_context* hw, uint8_t chains) {
	const ath_cal_record* rec = hw->phy.cal_list_curr->record;
	// The number of samples behind each sum, used to turn the sum into an average: 1 << 15 = 32768
	// for the single-pass record and 64 << 7 = 8192 for the multi-pass one. The record comes from
	// cal_list_curr, so this must run before the list moves on.
	uint32_t n = rec->cal_num_samples << (rec->cal_count_max + 5);
	for (uint32_t c = 0; c < chains && c < 3; c++) {
		uint32_t i_odd = hw->phy.meas0[c], i_even = hw->phy.meas1[c];
		uint32_t q_odd = hw->phy.meas2[c], q_even = hw->phy.meas3[c];
		uint32_t idc = ((i_even - i_odd) * 2 / n) & 0x1ff;
		uint32_t qdc = ((q_odd - q_even) * 2 / n) & 0x1ff;
		uint32_t reg = 0x99b4 + 0x1000 * c;
		// The mask keeps bits 0 to 11, which hold the gains from adc_gain_calibrate, and bits 30
		// and 31, the two enable bits. Either calibration can therefore finish first without
		// undoing the other.
		ath11n_write(hw, reg, (ath11n_read(hw, reg) & 0xc0000fff) | idc << 21 | qdc << 12);
	}
	ath11n_set_bits(hw, 0x99b4, 0x80000000);
}

// Each calibration comes in two forms: one pass with a count setting of 10, or 64 passes with a
// setting of 2 whose sums are added in software. ar9002_cal_prepare picks the form by chip.
constexpr ath_cal_record adc_dc_single = { ATH11N_CAL_ADC_DC, 1, 10, adc_collect, adc_dc_calibrate };
constexpr ath_cal_record adc_dc_multi = { ATH11N_CAL_ADC_DC, 64, 2, adc_collect, adc_dc_calibrate };
constexpr ath_cal_record adc_gain_single = { ATH11N_CAL_ADC_GAIN, 1, 10, adc_collect, adc_gain_calibrate };
constexpr ath_cal_record adc_gain_multi = { ATH11N_CAL_ADC_GAIN, 64, 2, adc_collect, adc_gain_calibrate };
constexpr ath_cal_record iq_single = { ATH11N_CAL_IQ, 1, 10, iq_collect, iq_calibrate };
constexpr ath_cal_record iq_multi = { ATH11N_CAL_IQ, 64, 2, iq_collect, iq_calibrate };

void ar9002_cal_setup(ath_hw_context* hw, ath_cal_entry* entry) {
	ath11n_rmw_field(hw, CAL_CTRL, 0xf000, entry->record->cal_count_max);
	uint32_t mode = entry->record->cal_type == ATH11N_CAL_IQ ? 0 : entry->record->cal_type == ATH11N_CAL_ADC_GAIN ? 1 : 2;
	ath11n_write(hw, 0x99f0, mode);
	// The busy bit goes last because it starts the measurement with the count and mode just
	// written. ath11n_cal_list_step polls the same bit to learn that the pass is over.
	ath11n_set_bits(hw, CAL_CTRL, CAL_BUSY);
}

void ar9002_cal_prepare(ath_hw_context* hw) {
	uint32_t mac = hw->hw_version.mac_version;
	ath11n_phy_layer& p = hw->phy;
	if (mac == ATH11N_MAC_AR9100) {
		p.iq_caldata.record = &iq_multi;
		p.supp_cals = ATH11N_CAL_IQ;
	} else if (mac < ATH11N_MAC_AR9160) {
		// These chips get no records, and ar9002_cal_init builds no list for them, so they have no
		// periodic sample calibration.
		return;
	} else if (mac < ATH11N_MAC_AR9280) {
		p.iq_caldata.record = &iq_multi;
		p.adcgain_caldata.record = &adc_gain_multi;
		p.adcdc_caldata.record = &adc_dc_multi;
		p.supp_cals = 7;
	} else {
		p.iq_caldata.record = &iq_single;
		p.adcgain_caldata.record = &adc_gain_single;
		p.adcdc_caldata.record = &adc_dc_single;
		p.supp_cals = mac == ATH11N_MAC_AR9287 ? 6 : 7;
	}
}

// The chip must support the type and the channel must not be 11b. The ADC calibrations are also
// left out on 2 GHz HT20 channels, where IQ alone remains.
bool cal_supported(ath_hw_context* hw, const ath11n_channel* chan, uint32_t type) {
	if (!(hw->phy.supp_cals & type) || chan->chanmode == ATH11N_MODE_B)
		return false;
	if (type == ATH11N_CAL_IQ)
		return true;
	return !(ath11n_chan_2ghz(chan) && (chan->chanmode & ATH11N_CHAN_HT20));
}

// The chip clears the bit when it has finished; false means it was still set when the wait ran
// out.
bool agc_run(ath_hw_context* hw) {
	ath11n_set_bits(hw, AGC, AGC_CAL);
	return ath11n_hw_wait(hw, AGC, AGC_CAL, 0, CAL_WAIT_US);
}

// An HT20 channel takes two AGC runs, the first with the filter calibration off and the second
// with it on; other channels take only the second. A run that times out returns at once, before
// the closing register writes.
bool carrier_leak_cal(ath_hw_context* hw, ath11n_channel* chan) {
	ath11n_set_bits(hw, 0xa358, 0x4);
	if (chan->chanmode & ATH11N_CHAN_HT20) {
		ath11n_set_bits(hw, 0xa358, 0x1);
		ath11n_set_bits(hw, 0x9804, 0x4);
		ath11n_clear_bits(hw, AGC, AGC_FLTR_CAL);
		ath11n_clear_bits(hw, 0xa258, 0x400000);
		if (!agc_run(hw))
			return false;
		ath11n_clear_bits(hw, 0x9804, 0x4);
		ath11n_clear_bits(hw, 0xa358, 0x5);
	}
	ath11n_clear_bits(hw, 0x982c, 0x8000);
	ath11n_set_bits(hw, AGC, AGC_FLTR_CAL);
	ath11n_set_bits(hw, 0xa258, 0x400000);
	if (!agc_run(hw))
		return false;
	ath11n_set_bits(hw, 0x982c, 0x8000);
	ath11n_clear_bits(hw, 0xa358, 0x4);
	ath11n_clear_bits(hw, AGC, AGC_FLTR_CAL);
	return true;
}

// How many of the carrier-leak table's words for the gain indices in use
// came out with a zero I part or a zero Q part (each counted).
uint32_t carrier_leak_zeroes(ath_hw_context* hw) {
	uint32_t m = ath11n_read(hw, 0xa274) >> 13 & 0x3f;
	bool seen[16] = {};
	uint32_t k = 0;
	for (uint32_t row = 0; row <= m; row++) {
		uint32_t index = ath11n_read(hw, 0xa300 + 4 * row) >> 1 & 0xf;
		// Several gain rows can share an index, so only distinct ones count. Rows with indices 3,
		// 3, 5 and 7 give k = 3, and three consecutive words from 0xa35c are then examined.
		if (!seen[index]) {
			seen[index] = true;
			k++;
		}
	}
	uint32_t zeroes = 0;
	for (uint32_t j = 0; j < k; j++) {
		uint32_t word = ath11n_read(hw, 0xa35c + 4 * j);
		zeroes += (word >> 16 & 0x7ff) == 0;
		zeroes += (word >> 5 & 0x7fe) == 0;
	}
	return zeroes;
}

// Backs off while the measured offset stays the same. Repeated equal results raise the number of
// skipped long calibrations from 2 to 4 to 8, where it stays; a changed offset or a reset brings
// back measuring at the next long calibration.
void pa_skip_bookkeeping(ath_hw_context* hw, uint32_t offset, bool reset) {
	ath_pa_cal_state& pc = hw->phy.pacal;
	if (!reset && offset == pc.prev_offset) {
		if (pc.max_skipcount <= 7)
			pc.max_skipcount = static_cast<uint8_t>(pc.max_skipcount * 2);
		pc.skipcount = pc.max_skipcount;
	} else {
		pc.max_skipcount = 1;
		pc.skipcount = 0;
		pc.prev_offset = offset;
	}
}

// The analog registers the PA offset measurement changes and restores.
constexpr uint32_t pa_saved[8] = { 0x786c, 0x7854, 0x7820, 0x7824, 0x7868, 0x783c, 0x7838, 0x7828 };

// Callers must save the pa_saved registers first. Register 0x7834 and bit 27 of 0x9808 are not
// among them; pa_finish puts back the bits changed here by hand.
void pa_prepare(ath_hw_context* hw) {
	ath11n_clear_bits(hw, 0x7834, 0x1);
	ath11n_set_bits(hw, 0x9808, 1u << 27);
	ath11n_set_bits(hw, 0x786c, 0x800000);
	ath11n_set_bits(hw, 0x7854, 0x20 | 0x80 | 0x100);
	ath11n_clear_bits(hw, 0x7824, 0x1000);
	ath11n_clear_bits(hw, 0x7838, 0x2);
	ath11n_clear_bits(hw, 0x7820, 0x800 | 0x2000000 | 0x1000000 | 0x800000);
	ath11n_set_bits(hw, 0x783c, 0x1c000);
	ath11n_clear_bits(hw, 0x7838, 0xe0000000);
}

// Sets each bit from `high` down to `low` of 0x7834 and keeps what the
// comparator (bit 0 of 0x7840) answers.
void pa_search(ath_hw_context* hw, uint32_t high, uint32_t low) {
	for (uint32_t b = high + 1; b-- > low;) {
		ath11n_set_bits(hw, 0x7834, 1u << b);
		timer_delay_us(1);
		uint32_t bit = ath11n_read(hw, 0x7840) & 1;
		ath11n_rmw(hw, 0x7834, bit << b, 1u << b);
	}
}

void pa_finish(ath_hw_context* hw, const uint32_t* saved, uint32_t count) {
	ath11n_set_bits(hw, 0x7834, 0x1);
	ath11n_clear_bits(hw, 0x9808, 1u << 27);
	for (uint32_t i = 0; i < count; i++)
		ath11n_write(hw, pa_saved[i], saved[i]);
}

void ar9271_pa_cal(ath_hw_context* hw, bool reset) {
	uint32_t saved[8];
	for (int i = 0; i < 8; i++)
		saved[i] = ath11n_read(hw, pa_saved[i]);
	pa_prepare(hw);
	ath11n_set_bits(hw, 0x7828, 0xfff);
	ath11n_write(hw, 0x7868, 0xca0358a0);
	timer_delay_us(30);
	ath11n_clear_bits(hw, 0x7834, 0x7f00000);
	pa_search(hw, 26, 21);
	// Bit 20 was cleared above and is not searched, so it reads as 0 here. If the comparator kept
	// bits 26, 24 and 23, the offset is 64 + 16 + 8 = 88.
	uint32_t offset = ath11n_read(hw, 0x7834) >> 20 & 0x7f;
	pa_skip_bookkeeping(hw, offset, reset);
	ath11n_write_buffer_on(hw);
	pa_finish(hw, saved, 8);
	ath11n_write_flush(hw);
}

void ar9285_pa_cal(ath_hw_context* hw, bool reset) {
	if (hw->eep_ops->eeprom_get(hw, ATH11N_EEPARAM_TX_GAIN_TYPE) == 1)
		return;
	// Only seven registers are saved: the eighth, 0x7828, holds the lowest bit of the result in
	// bit 25, and restoring it would lose that bit.
	uint32_t saved[7];
	for (int i = 0; i < 7; i++)
		saved[i] = ath11n_read(hw, pa_saved[i]);
	pa_prepare(hw);
	uint32_t saved_7834 = ath11n_read(hw, 0x7834);
	ath11n_set_bits(hw, 0x7834, 0x7800);
	ath11n_write(hw, 0x7868, 0xca0358a0);
	timer_delay_us(30);
	ath11n_clear_bits(hw, 0x7834, 0x3f00000);
	ath11n_clear_bits(hw, 0x7828, 1u << 25);
	pa_search(hw, 25, 20);
	ath11n_set_bits(hw, 0x7828, 1u << 25);
	timer_delay_us(1);
	ath11n_rmw(hw, 0x7828, (ath11n_read(hw, 0x7840) & 1) << 25, 1u << 25);
	// Joins the six searched bits with the separate lowest bit. Bits 25 and 22 of 0x7834 become 64
	// and 8, and a set bit 25 of 0x7828 adds 1, giving 73.
	uint32_t offset = ((ath11n_read(hw, 0x7834) >> 19) & 0x7e) | (ath11n_read(hw, 0x7828) >> 25 & 1);
	pa_skip_bookkeeping(hw, offset, reset);
	ath11n_rmw_field(hw, 0x7834, 0x3f00000, offset >> 1);
	ath11n_rmw_field(hw, 0x7828, 1u << 25, offset & 1);
	pa_finish(hw, saved, 7);
	ath11n_rmw(hw, 0x7834, saved_7834 & 0x7800, 0x7800);
}

void pa_cal_long(ath_hw_context* hw) {
	uint32_t mac = hw->hw_version.mac_version;
	if (mac < ATH11N_MAC_AR9285)
		return;
	if (hw->phy.pacal.skipcount == 0) {
		if (mac == ATH11N_MAC_AR9271)
			ar9271_pa_cal(hw, false);
		else
			ar9285_pa_cal(hw, false);
	} else {
		hw->phy.pacal.skipcount--;
	}
}

void olc_temp_compensation(ath_hw_context* hw) {
	uint32_t mac = hw->hw_version.mac_version;
	if (mac < ATH11N_MAC_AR9280 || !hw->eep_ops->eeprom_get(hw, ATH11N_EEPARAM_OPEN_LOOP_PWR))
		return;
	int32_t p = static_cast<int32_t>(ath11n_read(hw, 0xa264) >> 1 & 0xff);
	int32_t initial = static_cast<int32_t>(hw->init_pdadc);
	// Without a starting reading or a current one there is no temperature change to work from, so
	// the registers stay as they are.
	if (!initial || !p)
		return;
	if (mac >= ATH11N_MAC_AR9287) {
		int32_t slope = static_cast<int32_t>(hw->eep_ops->eeprom_get(hw, ATH11N_EEPARAM_TEMP_SLOPE));
		// A zero slope would divide by zero and is taken as no correction. A reading 10 below the
		// start with a slope of 20 gives -2, stored as 0x3e in the six-bit field.
		int32_t delta = slope ? 4 * (p - initial) / slope : 0;
		ath11n_rmw_field(hw, 0xa398, 0xfc00, static_cast<uint32_t>(delta) & 0x3f);
		ath11n_rmw_field(hw, 0xb398, 0xfc00, static_cast<uint32_t>(delta) & 0x3f);
		return;
	}
	// Adding half the divisor rounds a rise to the nearest step: a rise of 20 gives 24 / 8 = 3 or
	// 25 / 10 = 2.
	int32_t delta = hw->eep_ops->eeprom_get(hw, ATH11N_EEPARAM_DAC_HIPWR_5GHZ) ? (p - initial + 4) / 8 : (p - initial + 5) / 10;
	if (static_cast<uint32_t>(delta) == hw->phy.pdadc_delta)
		return;
	hw->phy.pdadc_delta = static_cast<uint32_t>(delta);
	for (uint32_t row = 1; row < 22; row++) {
		// Starts from the saved original gain, not from the register, so that successive
		// corrections do not add up. A gain below the correction stops at 0.
		int32_t g = static_cast<int32_t>(hw->original_gain[row]) - delta;
		ath11n_rmw_field(hw, 0xa300 + 4 * row, 0x7f000, static_cast<uint32_t>(g < 0 ? 0 : g));
	}
}

void cal_append(ath_hw_context* hw, ath_cal_entry* entry) {
	ath11n_phy_layer& p = hw->phy;
	entry->state = ATH11N_CAL_WAITING;
	if (!p.cal_list) {
		p.cal_list = entry;
	} else {
		p.cal_list_last->next = entry;
	}
	p.cal_list_last = entry;
	// Closes the ring after each append. A lone entry points to itself, and the step function ends
	// the round when it meets an entry that is already done.
	entry->next = p.cal_list;
}

bool ar9002_cal_init(ath_hw_context* hw, ath11n_channel* chan) {
	uint32_t mac = hw->hw_version.mac_version;
	ath11n_phy_layer& p = hw->phy;
	if (mac == ATH11N_MAC_AR9271 || mac == ATH11N_MAC_AR9285) {
		if (!carrier_leak_cal(hw, chan))
			return false;
		if (mac == ATH11N_MAC_AR9285 && carrier_leak_zeroes(hw) > 1) {
			// Retry with the analog setting changed, then put it back.
			uint32_t saved = ath11n_read(hw, 0x7830);
			uint32_t field = (ath11n_read(hw, 0x7868) & 0x7) == 1 ? 5 : 4;
			ath11n_write(hw, 0x7830, (saved & ~0x700u) | field << 8);
			bool ok = carrier_leak_cal(hw, chan);
			// Restored before the result is checked, so a failed retry does not leave the changed
			// setting behind.
			ath11n_write(hw, 0x7830, saved);
			if (!ok)
				return false;
		}
	} else {
		if (mac >= ATH11N_MAC_AR9280 && mac < ATH11N_MAC_AR9287)
			ath11n_clear_bits(hw, 0x982c, 0x8000);
		if (mac >= ATH11N_MAC_AR9280)
			ath11n_set_bits(hw, AGC, AGC_FLTR_CAL);
		if (!agc_run(hw))
			return false;
		ath11n_set_bits(hw, 0x982c, 0x8000);
		ath11n_clear_bits(hw, AGC, AGC_FLTR_CAL);
	}
	if (mac == ATH11N_MAC_AR9271)
		ar9271_pa_cal(hw, true);
	else if (mac >= ATH11N_MAC_AR9285)
		ar9285_pa_cal(hw, true);
	ath11n_hw_start_nfcal(hw, true);
	if (hw->caldata)
		hw->caldata->nfcal_pending = 1;
	// The entries are relinked from scratch at each reset; the pointers must be empty first, as
	// cal_append would otherwise link onto the old ring.
	p.cal_list = p.cal_list_last = p.cal_list_curr = nullptr;
	if (mac == ATH11N_MAC_AR9100 || mac >= ATH11N_MAC_AR9160) {
		p.supp_cals = mac == ATH11N_MAC_AR9100 ? 4 : mac == ATH11N_MAC_AR9287 ? 6 : 7;
		if (p.adcgain_caldata.record && cal_supported(hw, chan, ATH11N_CAL_ADC_GAIN))
			cal_append(hw, &p.adcgain_caldata);
		if (p.adcdc_caldata.record && cal_supported(hw, chan, ATH11N_CAL_ADC_DC))
			cal_append(hw, &p.adcdc_caldata);
		if (p.iq_caldata.record && cal_supported(hw, chan, ATH11N_CAL_IQ))
			cal_append(hw, &p.iq_caldata);
		p.cal_list_curr = p.cal_list;
		if (p.cal_list_curr)
			ath11n_hw_reset_calibration(hw, p.cal_list_curr);
	}
	if (hw->caldata)
		hw->caldata->cal_valid = 0;
	return true;
}

} // namespace

// The list step shared with the AR9003 calibration: one pass of the
// current entry, its post-processing once enough samples are in, and the
// move to the next entry.  Returns whether the list is done for now.
bool ath11n_cal_list_step(ath_hw_context* hw, uint8_t rxchainmask, uint32_t busy_reg) {
	ath11n_phy_layer& p = hw->phy;
	ath_cal_entry* cur = p.cal_list_curr;
	if (!cur)
		return true;
	if (cur->state == ATH11N_CAL_RUNNING) {
		if (ath11n_read(hw, busy_reg) & CAL_BUSY)
			return false;
		// The finished counters are read before cal_setup starts another pass. With 64 passes the
		// first 63 rearm the hardware and the last goes on to the post-processing.
		cur->record->collect(hw);
		p.cal_samples++;
		if (p.cal_samples < cur->record->cal_num_samples) {
			hw->priv_ops.cal_setup(hw, cur);
			return false;
		}
		cur->record->post_process(hw, ath11n_chain_count(rxchainmask));
		if (hw->caldata)
			hw->caldata->cal_valid |= cur->record->cal_type;
		cur->state = ATH11N_CAL_DONE;
		p.cal_list_curr = cur->next;
		if (p.cal_list_curr && p.cal_list_curr->state == ATH11N_CAL_WAITING) {
			ath11n_hw_reset_calibration(hw, p.cal_list_curr);
			return false;
		}
		return true;
	}
	if (cur->state == ATH11N_CAL_WAITING) {
		if (!hw->caldata || !(hw->caldata->cal_valid & cur->record->cal_type))
			ath11n_hw_reset_calibration(hw, cur);
		return false;
	}
	return true;
}

namespace {

bool ar9002_calibrate(ath_hw_context* hw, ath11n_channel* chan, uint8_t rxchainmask, bool longcal) {
	bool done = true;
	ath_cal_entry* cur = hw->phy.cal_list_curr;
	// The list waits while a noise-floor run is still active in the AGC register. In that case
	// done stays true, although entries may be left.
	if (cur && !(ath11n_read(hw, AGC) & AGC_NF) &&
	    (cur->state == ATH11N_CAL_WAITING || cur->state == ATH11N_CAL_RUNNING))
		done = ath11n_cal_list_step(hw, rxchainmask, CAL_CTRL);
	if (longcal || (hw->caldata && hw->caldata->nfcal_pending)) {
		// The finished noise floor is read and loaded before a new run is started below. A run
		// pending since reset is also picked up on short intervals.
		if (ath11n_hw_getnf(hw, chan))
			ath11n_hw_loadnf(hw, hw->curchan);
		if (longcal) {
			ath11n_hw_start_nfcal(hw, false);
			pa_cal_long(hw);
			olc_temp_compensation(hw);
		}
	}
	return done;
}

} // namespace

void ar9002_cal_attach(ath_hw_context* hw) {
	hw->priv_ops.cal_init_settings = ar9002_cal_prepare;
	hw->priv_ops.cal_init = ar9002_cal_init;
	hw->priv_ops.cal_setup = ar9002_cal_setup;
	hw->ops.calibrate = ar9002_calibrate;
}

} // namespace nimb

// Noise floor of the Atheros 802.11n chips: each chain's reading is kept in
// a five-value history whose median is loaded back as the clear-channel
// threshold; and the reset of the calibration entries shared by the
// families' calibration code.
#include "drivers/wireless/ath11n/ath11n_hw.h"

#include "core/timer.h"
#include "net/wireless/net80211.h"

namespace nimb {

namespace {

uint32_t agc_control(const ath_hw_context* hw) { return ath11n_is_ar9003(hw) ? 0xa2c4 : 0x9860; }

constexpr uint32_t NF_RUNNING = 0x2;
constexpr uint32_t NF_ENABLE = 0x8000;
constexpr uint32_t NF_NO_UPDATE = 0x20000;

// Without a channel the 2.4 GHz limits apply, so callers may pass null.
const ath_nf_band_limits& band_limits(const ath_hw_context* hw, const ath11n_channel* chan) {
	return !chan || ath11n_chan_2ghz(chan) ? hw->phy.nf_limits.band_2ghz : hw->phy.nf_limits.band_5ghz;
}

// The receive chain mask is repeated three bits up: 0b101 becomes 0b101101. The loops here test
// the low three bits only.
uint8_t nf_mask(const ath_hw_context* hw) { return static_cast<uint8_t>(hw->rxchainmask << 3 | hw->rxchainmask); }

// Adds one reading per enabled chain to its ring of five and derives priv_nf, the value that
// ath11n_hw_loadnf later writes to the chip. The limits come from hw->curchan.
void update_history(ath_hw_context* hw, ath11n_cal_data* cal, const int16_t* nf) {
	const ath_nf_band_limits& lim = band_limits(hw, hw->curchan);
	uint8_t mask = nf_mask(hw);
	bool high = false;
	for (int i = 0; i < 3; i++) {
		if (!(mask & (1u << i)))
			continue;
		ath11n_nf_history& h = cal->nfcal_hist[i];
		h.nf_cal_buffer[h.curr_index] = nf[i];
		h.curr_index = static_cast<uint8_t>(h.curr_index == 4 ? 0 : h.curr_index + 1);
		// While the count runs, the ring still holds defaults from ath11n_init_nfcal_hist_buffer,
		// so the raw reading is used. It starts at 5, so the sixth reading is the first to yield a
		// median, by then over real readings alone.
		if (h.invalid_nf_count) {
			h.invalid_nf_count--;
			h.priv_nf = nf[i];
		} else {
			int16_t sorted[5];
			for (int k = 0; k < 5; k++)
				sorted[k] = h.nf_cal_buffer[k];
			for (int a = 0; a < 5; a++)
				for (int b = a + 1; b < 5; b++)
					if (sorted[b] < sorted[a]) {
						int16_t t = sorted[a];
						sorted[a] = sorted[b];
						sorted[b] = t;
					}
			h.priv_nf = sorted[2];
		}
		// The flag is raised before the cap, so it reflects the uncapped value. With
		// nfcal_interference set, the high value is kept instead of being cut to the maximum.
		if (h.priv_nf && h.priv_nf > lim.max) {
			high = true;
			if (!cal->nfcal_interference)
				h.priv_nf = lim.max;
		}
	}
	// Capping resumes only after a pass in which no enabled chain was above the maximum.
	if (!high)
		cal->nfcal_interference = 0;
}

} // namespace

int16_t ath11n_default_nf(ath_hw_context* hw, const ath11n_channel* chan) { return band_limits(hw, chan).nominal; }

// cal_setup programs the entry first; the sums and sample count are then zeroed so that the new
// run does not mix with samples of the previous one.
void ath11n_hw_reset_calibration(ath_hw_context* hw, ath_cal_entry* entry) {
	if (hw->priv_ops.cal_setup)
		hw->priv_ops.cal_setup(hw, entry);
	entry->state = ATH11N_CAL_RUNNING;
	for (int i = 0; i < 3; i++) {
		hw->phy.meas0[i] = 0;
		hw->phy.meas1[i] = 0;
		hw->phy.meas2[i] = 0;
		hw->phy.meas3[i] = 0;
	}
	hw->phy.cal_samples = 0;
}

// Returns false only when a finished, supported calibration was marked invalid and set back to
// waiting; true means nothing was changed.
bool ath11n_hw_reset_calvalid(ath_hw_context* hw) {
	ath_cal_entry* cur = hw->phy.cal_list_curr;
	uint32_t mac = hw->hw_version.mac_version;
	if (!hw->caldata)
		return true;
	if (mac != ATH11N_MAC_AR9100 && mac < ATH11N_MAC_AR9160)
		return true;
	if (!cur || cur->state != ATH11N_CAL_DONE || !(cur->record->cal_type & hw->phy.supp_cals))
		return true;
	hw->caldata->cal_valid &= ~cur->record->cal_type;
	cur->state = ATH11N_CAL_WAITING;
	return false;
}

// Starts a measurement that ath11n_hw_getnf collects later. NF_RUNNING is set last, after the bits
// that govern the run are in place.
void ath11n_hw_start_nfcal(ath_hw_context* hw, bool update) {
	if (hw->caldata)
		hw->caldata->nfcal_pending = 1;
	uint32_t agc = agc_control(hw);
	ath11n_set_bits(hw, agc, NF_ENABLE);
	if (update)
		ath11n_clear_bits(hw, agc, NF_NO_UPDATE);
	else
		ath11n_set_bits(hw, agc, NF_NO_UPDATE);
	ath11n_set_bits(hw, agc, NF_RUNNING);
}

void ath11n_hw_loadnf(ath_hw_context* hw, ath11n_channel* chan) {
	uint8_t mask = nf_mask(hw);
	int16_t def = ath11n_default_nf(hw, chan);
	for (int i = 0; i < 3; i++) {
		if (!(mask & (1u << i)))
			continue;
		int16_t v = hw->caldata ? hw->caldata->nfcal_hist[i].priv_nf : def;
		uint32_t reg = hw->phy.nf_regs[i];
		// The register field holds twice the value in nine bits: -110 becomes 0x124. The other
		// register bits are kept.
		ath11n_write(hw, reg, (ath11n_read(hw, reg) & ~0x1ffu) | ((static_cast<uint32_t>(v) << 1) & 0x1fe));
	}
	uint32_t agc = agc_control(hw);
	ath11n_clear_bits(hw, agc, NF_ENABLE);
	ath11n_clear_bits(hw, agc, NF_NO_UPDATE);
	ath11n_set_bits(hw, agc, NF_RUNNING);
	bool done = false;
	// Polls for at most 10000 x 10 us, about 100 ms, for the chip to drop NF_RUNNING. On a timeout
	// the registers are left holding the loaded values.
	for (int n = 0; n < 10000; n++) {
		if (!(ath11n_read(hw, agc) & NF_RUNNING)) {
			done = true;
			break;
		}
		timer_delay_us(10);
	}
	if (!done)
		return;
	ath11n_write_buffer_on(hw);
	for (int i = 0; i < 3; i++) {
		if (!(mask & (1u << i)))
			continue;
		uint32_t reg = hw->phy.nf_regs[i];
		// 0x19c is -50 in the encoding used above. It may replace the loaded value only once the
		// chip has finished taking that in.
		ath11n_write(hw, reg, (ath11n_read(hw, reg) & ~0x1ffu) | 0x19c);
	}
	ath11n_write_flush(hw);
}

// Returns true only if the history was updated. False means either that the measurement still runs
// or that there is no caldata; in the latter case noisefloor is still set, from the raw chain 0
// reading.
bool ath11n_hw_getnf(ath_hw_context* hw, ath11n_channel* chan) {
	chan->channel_flags &= ~ATH11N_CHAN_INTERFERENCE;
	if (ath11n_read(hw, agc_control(hw)) & NF_RUNNING)
		return false;
	int16_t nf[6] = {};
	if (hw->priv_ops.noise_floor_read)
		hw->priv_ops.noise_floor_read(hw, nf);
	const ath_nf_band_limits& lim = band_limits(hw, hw->curchan);
	// A zero entry is exempt from the upper test, so a slot that noise_floor_read left unset is
	// not turned into the maximum.
	for (int16_t& v : nf) {
		if (v && v > -60)
			v = lim.max;
		else if (v < lim.min)
			v = lim.nominal;
	}
	bool is2 = chan->chan ? chan->chan->band == WLAN_BAND_2GHZ : ath11n_chan_2ghz(chan);
	uint32_t thresh = hw->eep_ops->eeprom_get(hw, is2 ? ATH11N_EEPARAM_NFTHRESH_2GHZ : ATH11N_EEPARAM_NFTHRESH_5GHZ);
	// The low byte of the threshold is signed: 0xc4 means -60. The reading compared has already
	// been through the limits above.
	if (nf[0] > static_cast<int8_t>(thresh & 0xff))
		chan->channel_flags |= ATH11N_CHAN_INTERFERENCE;
	if (!hw->caldata) {
		chan->noisefloor = nf[0];
		return false;
	}
	hw->caldata->nfcal_pending = 0;
	update_history(hw, hw->caldata, nf);
	chan->noisefloor = hw->caldata->nfcal_hist[0].priv_nf;
	return true;
}

void ath11n_init_nfcal_hist_buffer(ath_hw_context* hw, ath11n_channel* chan) {
	ath11n_cal_data* cal = hw->caldata;
	if (!cal)
		return;
	int16_t def = ath11n_default_nf(hw, chan);
	cal->channel = chan->channel;
	cal->channel_flags = chan->channel_flags & ~ATH11N_CHAN_INTERFERENCE;
	for (ath11n_nf_history& h : cal->nfcal_hist) {
		h.curr_index = 0;
		h.priv_nf = def;
		h.invalid_nf_count = 5;
		for (int16_t& v : h.nf_cal_buffer)
			v = def;
	}
}

// Overwrites channel_flags completely, so an interference flag set by ath11n_hw_getnf is lost
// here.
void ath11n_cmn_update_ichannel(ath11n_channel* ichan, wlan_channel* chan) {
	ichan->chan = chan;
	ichan->channel = chan->center_freq;
	uint32_t v = chan->band == WLAN_BAND_2GHZ ? ATH11N_MODE_G : ATH11N_MODE_A;
	ichan->channel_flags = v;
	ichan->chanmode = v;
}

ath11n_channel* ath11n_cmn_get_curchannel(wlan_device* dev, ath_hw_context* hw) {
	if (dev->channel >= WLAN_MAX_CHANNELS)
		return nullptr;
	wlan_channel* chan = &dev->channels[dev->channel];
	uint32_t index = chan->hw_value & 0xff;
	// The index is the driver's own, but a channel table that does not
	// match the record must not reach past its 38 entries.
	if (index >= ATH11N_CHANNELS)
		return nullptr;
	ath11n_channel* ichan = &hw->channels[index];
	ath11n_cmn_update_ichannel(ichan, chan);
	return ichan;
}

// When the limits are equal, out is left unwritten. Otherwise it receives the recorded
// power_limit, not new_limit itself.
void ath11n_cmn_update_txpow(ath_hw_context* hw, uint16_t cur, uint16_t new_limit, uint16_t* out) {
	if (cur == new_limit)
		return;
	ath11n_hw_txpower_limit_set(hw, new_limit, false);
	*out = static_cast<uint16_t>(hw->common.regulatory.power_limit);
}

} // namespace nimb

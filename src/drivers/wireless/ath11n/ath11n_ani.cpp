// Adaptive noise immunity: the PHY error rates over each listen window
// raise or lower the chip's immunity levels.  The relative scheme steps
// through the level tables (AR9003 family, or the older chips with
// `ani_force_new`); the older chips otherwise issue single commands.
#include "drivers/wireless/ath11n/ath11n_hw.h"

#include "drivers/wireless/ath11n/ath11n_common.h"
#include "net/wireless/net80211.h"

namespace nimb {

namespace {

// Tunes the receiver's noise immunity from the rate of OFDM and CCK PHY errors. ath11n_hw_ani_init
// sets thresholds and per-channel defaults, ath11n_ani_reset sends the current channel's levels to
// the chip, and ath11n_hw_ani_monitor, called repeatedly, adds up listen time and raises or lowers
// a level when a window ends. Each adjustment goes through ath11n_hw_ani_control, and ani_restart
// then begins a new window. The state lives in the current channel's ani record, so nothing
// happens without a current channel or before init enables processing.
constexpr uint32_t OFDM_ERR = 0x812c;
constexpr uint32_t CCK_ERR = 0x8134;
constexpr uint32_t OFDM_MASK = 0x8130;
constexpr uint32_t CCK_MASK = 0x8138;
constexpr uint32_t OFDM_TIMING = 0x00020000;
constexpr uint32_t CCK_TIMING = 0x02000000;
constexpr uint32_t CEILING = 0x00c00000;

struct ofdm_level {
	uint8_t spur_immunity, firstep;
};
// Indexed by OFDM immunity level, 0 to 9. Row 3 equals the spur and firstep defaults that init
// sets for the relative scheme.
constexpr ofdm_level ofdm_levels[10] = { { 0, 0 }, { 1, 1 }, { 2, 2 }, { 3, 2 }, { 4, 3 },
					 { 5, 4 }, { 6, 5 }, { 7, 6 }, { 7, 7 }, { 7, 8 } };
struct cck_level {
	uint8_t firstep, mrc_cck_on;
};
// Indexed by CCK immunity level, 0 to 8; from level 4 on MRC for CCK is turned off.
constexpr cck_level cck_levels[9] = { { 0, 1 }, { 1, 1 }, { 2, 1 }, { 3, 1 }, { 4, 0 },
				      { 5, 0 }, { 6, 0 }, { 7, 0 }, { 8, 0 } };

bool use_new(const ath_hw_context* hw) { return ath11n_use_new_ani(hw->hw_version.mac_version); }

bool active(const ath_hw_context* hw) { return (hw->phy.ani_processing & 1) && hw->curchan; }


// The older scheme preloads the counter so that it reaches CEILING after the trigger number of
// errors: a trigger of 500 gives 0xc00000 - 0x1f4 = 0xbffe0c. The relative scheme counts from 0.
// The monitor subtracts the same base again.
uint32_t ofdm_base(const ath_hw_context* hw) { return use_new(hw) ? 0 : CEILING - hw->config.ofdm_trig_high; }
uint32_t cck_base(const ath_hw_context* hw) { return use_new(hw) ? 0 : CEILING - hw->config.cck_trig_high; }

// Starts a new listen window. The counters go back to their base and the stored counts to 0
// together; if only one were reset, the unsigned differences in the monitor would wrap.
void ani_restart(ath_hw_context* hw) {
	if (!active(hw))
		return;
	ath11n_ani_state* st = &hw->curchan->ani;
	st->listen_time = 0;
	ath11n_write_buffer_on(hw);
	ath11n_write(hw, OFDM_ERR, ofdm_base(hw));
	ath11n_write(hw, CCK_ERR, cck_base(hw));
	ath11n_write(hw, OFDM_MASK, OFDM_TIMING);
	ath11n_write(hw, CCK_MASK, CCK_TIMING);
	ath11n_write_flush(hw);
	ath11n_mib_stats& m = hw->phy.stats.mib;
	// The readings are added whole, not as differences, so each read is taken to hold only the
	// events since the last one.
	m.ackrcv_bad += ath11n_read(hw, 0x8090);
	m.rts_bad += ath11n_read(hw, 0x808c);
	m.fcs_bad += ath11n_read(hw, 0x8094);
	m.rts_good += ath11n_read(hw, 0x8088);
	m.beacons += ath11n_read(hw, 0x8098);
	st->ofdm_phy_err_count = 0;
	st->cck_phy_err_count = 0;
}

// Moves to an OFDM level, which must be within the table, and sends only the settings that change.
// Callers check the range.
void set_ofdm_nil(ath_hw_context* hw, uint8_t level) {
	ath11n_ani_state* st = &hw->curchan->ani;
	st->noise_floor = hw->phy.stats.avg_beacon_rssi;
	st->ofdm_noise_immunity_level = level;
	const ofdm_level& o = ofdm_levels[level];
	const cck_level& c = cck_levels[st->cck_noise_immunity_level];
	if (st->spur_immunity_level != o.spur_immunity)
		ath11n_hw_ani_control(hw, 0x20, o.spur_immunity);
	// OFDM and CCK share the one firstep setting, and the larger demand wins: OFDM level 4 wants 3
	// and is sent against CCK level 2, but OFDM level 2 wants 2 and yields to CCK level 4.
	if (st->firstep_level != o.firstep && o.firstep >= c.firstep)
		ath11n_hw_ani_control(hw, 0x10, o.firstep);
}

void set_cck_nil(ath_hw_context* hw, uint8_t level) {
	ath11n_ani_state* st = &hw->curchan->ani;
	st->noise_floor = hw->phy.stats.avg_beacon_rssi;
	// With a weak beacon signal the CCK level stops at 6.
	if (st->noise_floor <= st->rssi_thr_low && level > 6)
		level = 6;
	st->cck_noise_immunity_level = level;
	const cck_level& c = cck_levels[level];
	const ofdm_level& o = ofdm_levels[st->ofdm_noise_immunity_level];
	if (st->firstep_level != c.firstep && c.firstep >= o.firstep)
		ath11n_hw_ani_control(hw, 0x10, c.firstep);
	uint32_t mac = hw->hw_version.mac_version;
	// One field says off and the other on, so equal values mean the chip's state is the opposite
	// of the one wanted.
	if (mac >= ATH11N_MAC_AR9300 && mac != ATH11N_MAC_AR9485 && st->mrc_cck_off == c.mrc_cck_on)
		ath11n_hw_ani_control(hw, 0x100, c.mrc_cck_on);
}

bool on_2ghz(ath_hw_context* hw) {
	return hw->curchan->chan ? hw->curchan->chan->band == WLAN_BAND_2GHZ : ath11n_chan_2ghz(hw->curchan);
}

// Raises immunity after too many OFDM errors. The older scheme climbs a ladder, noise immunity
// first and then spur immunity; a command that fails or is at its top falls through to the next
// rung, and last to choices based on beacon strength.
void ofdm_err_trigger(ath_hw_context* hw) {
	ath11n_ani_state* st = &hw->curchan->ani;
	if (use_new(hw)) {
		if (st->ofdm_noise_immunity_level <= 8)
			set_ofdm_nil(hw, static_cast<uint8_t>(st->ofdm_noise_immunity_level + 1));
		return;
	}
	if (st->noise_immunity_level <= 3 && ath11n_hw_ani_control(hw, 0x02, st->noise_immunity_level + 1))
		return;
	if (st->spur_immunity_level <= 6 && ath11n_hw_ani_control(hw, 0x20, st->spur_immunity_level + 1))
		return;
	int32_t r = hw->phy.stats.avg_beacon_rssi;
	if (r > st->rssi_thr_high) {
		// A strong beacon can do without weak signal detection; turning it off allows spur
		// immunity to start again from 0.
		if (st->ofdm_weak_sig_detect_on && ath11n_hw_ani_control(hw, 0x04, 0)) {
			ath11n_hw_ani_control(hw, 0x20, 0);
			return;
		}
		if (st->firstep_level <= 1)
			ath11n_hw_ani_control(hw, 0x10, st->firstep_level + 1);
	} else if (r > st->rssi_thr_low) {
		if (!st->ofdm_weak_sig_detect_on)
			ath11n_hw_ani_control(hw, 0x04, 1);
		if (st->firstep_level <= 1)
			ath11n_hw_ani_control(hw, 0x10, st->firstep_level + 1);
	} else if (on_2ghz(hw)) {
		if (st->ofdm_weak_sig_detect_on)
			ath11n_hw_ani_control(hw, 0x04, 0);
		if (st->firstep_level)
			ath11n_hw_ani_control(hw, 0x10, 0);
	}
}

// The CCK counterpart, with no spur or weak signal detection step.
void cck_err_trigger(ath_hw_context* hw) {
	ath11n_ani_state* st = &hw->curchan->ani;
	if (use_new(hw)) {
		if (st->cck_noise_immunity_level <= 7)
			set_cck_nil(hw, static_cast<uint8_t>(st->cck_noise_immunity_level + 1));
		return;
	}
	if (st->noise_immunity_level <= 3 && ath11n_hw_ani_control(hw, 0x02, st->noise_immunity_level + 1))
		return;
	if (hw->phy.stats.avg_beacon_rssi > st->rssi_thr_low) {
		if (st->firstep_level <= 1)
			ath11n_hw_ani_control(hw, 0x10, st->firstep_level + 1);
	} else if (on_2ghz(hw) && st->firstep_level) {
		ath11n_hw_ani_control(hw, 0x10, 0);
	}
}

void lower_immunity(ath_hw_context* hw) {
	ath11n_ani_state* st = &hw->curchan->ani;
	if (use_new(hw)) {
		// The two levels take turns by ofdms_turn, but OFDM also steps down out of turn when CCK
		// is already at 0.
		if (st->ofdm_noise_immunity_level > 0 && (st->ofdms_turn || st->cck_noise_immunity_level == 0))
			set_ofdm_nil(hw, static_cast<uint8_t>(st->ofdm_noise_immunity_level - 1));
		else if (st->cck_noise_immunity_level > 0)
			set_cck_nil(hw, static_cast<uint8_t>(st->cck_noise_immunity_level - 1));
		return;
	}
	// Undoes at most one step per call, with noise immunity last, the reverse of the order in
	// which it was raised. Above the high threshold, detection and firstep are left alone.
	int32_t r = hw->phy.stats.avg_beacon_rssi;
	if (r <= st->rssi_thr_high) {
		if (r > st->rssi_thr_low && !st->ofdm_weak_sig_detect_on && ath11n_hw_ani_control(hw, 0x04, 1))
			return;
		if (st->firstep_level > 0 && ath11n_hw_ani_control(hw, 0x10, st->firstep_level - 1))
			return;
	}
	if (st->spur_immunity_level > 0 && ath11n_hw_ani_control(hw, 0x20, st->spur_immunity_level - 1))
		return;
	if (st->noise_immunity_level > 0)
		ath11n_hw_ani_control(hw, 0x02, st->noise_immunity_level - 1);
}

} // namespace

bool ath11n_use_new_ani(uint32_t mac_version) { return mac_version >= ATH11N_MAC_AR9300 || ani_force_new; }

// Returns false when the chip has no handler, which the ladders above treat as a step not taken.
bool ath11n_hw_ani_control(ath_hw_context* hw, uint32_t cmd, int param) {
	return hw->priv_ops.ani_control && hw->priv_ops.ani_control(hw, cmd, param);
}

void ath11n_hw_ani_setup(ath_hw_context* hw) {
	static const int32_t tsd[5] = { -55, -55, -55, -55, -62 };
	static const int32_t ch[5] = { -14, -14, -14, -14, -12 };
	static const int32_t cl[5] = { -64, -64, -64, -64, -70 };
	static const int32_t fp[5] = { -78, -78, -78, -78, -80 };
	for (int i = 0; i < 5; i++) {
		hw->phy.total_size_desired[i] = tsd[i];
		hw->phy.coarse_high[i] = ch[i];
		hw->phy.coarse_low[i] = cl[i];
		hw->phy.firpwr[i] = fp[i];
	}
}

void ath11n_hw_ani_init(ath_hw_context* hw) {
	bool relative = use_new(hw);
	ath11n_hw_config& c = hw->config;
	if (relative) {
		c.ofdm_trig_low = 400;
		c.ofdm_trig_high = 1000;
		c.cck_trig_high = 600;
		c.cck_trig_low = 300;
	} else {
		c.ofdm_trig_low = 200;
		c.ofdm_trig_high = 500;
		c.cck_trig_high = 200;
		c.cck_trig_low = 100;
	}
	// Every channel gets its own state, so levels learned on one do not carry over to another.
	for (ath11n_channel& ch : hw->channels) {
		ath11n_ani_state& st = ch.ani;
		if (relative) {
			st.spur_immunity_level = 3;
			st.firstep_level = 2;
			st.mrc_cck_off = hw->hw_version.mac_version < ATH11N_MAC_AR9300 ? 1 : 0;
			st.ofdms_turn = 1;
		} else {
			st.spur_immunity_level = 7;
			st.firstep_level = 0;
			st.cck_weak_sig_threshold = 0;
		}
		st.rssi_thr_high = 40;
		st.rssi_thr_low = 7;
		st.ofdm_weak_sig_detect_on = 1;
		st.cck_noise_immunity_level = 2;
	}
	hw->phy.ani_period = relative ? 1000 : 100;
	c.ani_poll_interval = static_cast<uint16_t>(hw->phy.ani_period);
	// Must come before ani_restart, which does nothing until this bit is set.
	if (c.enable_ani)
		hw->phy.ani_processing |= 1;
	ani_restart(hw);
}

void ath11n_ani_reset(ath_hw_context* hw, bool scanning) {
	if (!active(hw))
		return;
	ath11n_ani_state* st = &hw->curchan->ani;
	if (!use_new(hw)) {
		// Only values that differ from zero, or from detection being on, are sent; the rest are
		// taken to be in place already.
		if (st->noise_immunity_level)
			ath11n_hw_ani_control(hw, 0x02, st->noise_immunity_level);
		if (st->spur_immunity_level)
			ath11n_hw_ani_control(hw, 0x20, st->spur_immunity_level);
		if (!st->ofdm_weak_sig_detect_on)
			ath11n_hw_ani_control(hw, 0x04, 0);
		if (st->cck_weak_sig_threshold)
			ath11n_hw_ani_control(hw, 0x08, st->cck_weak_sig_threshold);
		if (st->firstep_level)
			ath11n_hw_ani_control(hw, 0x10, st->firstep_level);
		ath11n_hw_rx_filter_set(hw, ath11n_hw_rx_filter_get(hw) & ~0x100u);
	} else {
		hw->phy.stats.reset_count++;
		hw->ani_function |= 0x40;
		// A scan uses the fixed levels 3 and 2 rather than those learned; otherwise the channel's
		// own levels are sent again.
		if (scanning) {
			if (st->ofdm_noise_immunity_level != 3 || st->cck_noise_immunity_level != 2) {
				set_ofdm_nil(hw, 3);
				set_cck_nil(hw, 2);
			}
		} else {
			set_ofdm_nil(hw, st->ofdm_noise_immunity_level);
			set_cck_nil(hw, st->cck_noise_immunity_level);
		}
	}
	ani_restart(hw);
	ath11n_write_buffer_on(hw);
	ath11n_write(hw, OFDM_MASK, OFDM_TIMING);
	ath11n_write(hw, CCK_MASK, CCK_TIMING);
	ath11n_write_flush(hw);
}

void ath11n_hw_ani_monitor(ath_hw_context* hw, ath11n_channel*) {
	if (!active(hw))
		return;
	ath11n_ani_state* st = &hw->curchan->ani;
	ath_cycle_counters_update(&hw->common);
	int32_t t = static_cast<int32_t>(ath_listen_time_get(&hw->common));
	// Without positive listen time no rate can be formed, and the division below needs a non-zero
	// total.
	if (t <= 0) {
		hw->phy.stats.lneg++;
		ani_restart(hw);
		return;
	}
	st->listen_time += static_cast<uint32_t>(t);
	uint32_t p1 = ath11n_read(hw, OFDM_ERR);
	uint32_t p2 = ath11n_read(hw, CCK_ERR);
	uint32_t ob = ofdm_base(hw), cb = cck_base(hw);
	// A counter below its base has lost its preload. It is loaded again and this round is skipped,
	// since subtracting the base would wrap.
	if (!use_new(hw) && (p1 < ob || p2 < cb)) {
		if (p1 < ob) {
			ath11n_write(hw, OFDM_ERR, ob);
			ath11n_write(hw, OFDM_MASK, OFDM_TIMING);
		}
		if (p2 < cb) {
			ath11n_write(hw, CCK_ERR, cb);
			ath11n_write(hw, CCK_MASK, CCK_TIMING);
		}
		return;
	}
	uint32_t ofdm = p1 - ob, cck = p2 - cb;
	// The counters run on through the window, so only the growth since the last call goes into the
	// totals.
	hw->phy.stats.ofdm_errors += ofdm - st->ofdm_phy_err_count;
	st->ofdm_phy_err_count = ofdm;
	hw->phy.stats.cck_errors += cck - st->cck_phy_err_count;
	st->cck_phy_err_count = cck;
	// Errors per 1000 units of listen time: 120 errors in 400 give 300.
	uint32_t ofdm_rate = ofdm * 1000 / st->listen_time;
	uint32_t cck_rate = cck * 1000 / st->listen_time;
	// Lowering needs more than five quiet periods, 5000 in the relative scheme, while raising
	// needs just over one. The window restarts here even when the rates are too high to lower
	// anything.
	if (st->listen_time > 5 * hw->phy.ani_period) {
		if (ofdm_rate <= hw->config.ofdm_trig_low && cck_rate <= hw->config.cck_trig_low) {
			lower_immunity(hw);
			st->ofdms_turn = !st->ofdms_turn;
		}
		ani_restart(hw);
	} else if (st->listen_time > hw->phy.ani_period) {
		// When both rates are high, ofdms_turn decides which is handled, and each branch hands the
		// turn to the other. If neither is high, the window keeps growing.
		if (ofdm_rate > hw->config.ofdm_trig_high && (cck_rate <= hw->config.cck_trig_high || st->ofdms_turn)) {
			ofdm_err_trigger(hw);
			ani_restart(hw);
			st->ofdms_turn = 0;
		} else if (cck_rate > hw->config.cck_trig_high) {
			cck_err_trigger(hw);
			ani_restart(hw);
			st->ofdms_turn = 1;
		}
	}
}

} // namespace nimb

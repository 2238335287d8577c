// The PHY of the AR9003 family (AR9300, AR9485, AR9340): synthesizer, PLL
// word, RF mode, baseband activation and RF bus, channel and chain-mask
// registers, delta slope, CCK and OFDM spur mitigation, noise-floor
// read-out, ANI controls with their cached defaults, radar and antenna
// diversity.
//
// The family's initialisation arrays are vendor tables this driver does
// not carry (ath11n_ar9003_ini.cpp): `ini_process` writes them as they are
// (empty) and then what its steps write besides them.
#include "drivers/wireless/ath11n/ath11n_hw.h"

#include "core/errno.h"
#include "core/timer.h"

namespace nimb {

// Programs the radio and baseband for a channel and tunes the receiver while it runs, through
// function pointers that the attach function at the end installs. Initialisation writes the
// register arrays stage by stage and then the channel, chain-mask and power settings on top of
// them. Tuning the synthesizer records the channel in hw->curchan, which the RF bus release, the
// noise-floor read-out and the ANI functions depend on. The ANI defaults must be cached from the
// registers before ANI levels are set, since the levels are offsets from those defaults.
FILE_NUMBER(FILENO_ath11n);

namespace {

// The capability bit of the chips that drive two of three transmit chains.
constexpr uint32_t CAP_CHAIN_MASK_REDUCE = 0x8000;

void bit_set(ath_hw_context* hw, uint32_t reg, uint32_t bit, bool on) {
	if (on)
		ath11n_set_bits(hw, reg, 1u << bit);
	else
		ath11n_clear_bits(hw, reg, 1u << bit);
}

// The half-rate flag wins if both flags are set, and a null channel gets the full-rate word.
uint32_t ar9003_pll_control_compute(ath_hw_context*, ath11n_channel* chan) {
	if (chan && (chan->channel_flags & ATH11N_CHAN_HALF))
		return 0x542c;
	if (chan && (chan->channel_flags & ATH11N_CHAN_QUARTER))
		return 0x942c;
	return 0x142c;
}

void ar9003_rf_mode_set(ath_hw_context* hw, ath11n_channel* chan) {
	if (!chan)
		return;
	uint32_t f = chan->channel_flags;
	uint32_t v = 0;
	// Each pair asks for bit 0x80 together with one other bit, so both must be set for a match.
	if (chan->chanmode == ATH11N_MODE_B || (f & 0xc0) == 0xc0 || (f & 0x10080) == 0x10080 ||
	    (f & 0x20080) == 0x20080 || (f & 0x40080) == 0x40080)
		v = 4;
	// This replaces the value chosen above. 0x104 still contains bit 0x4, which ofdm_spur later
	// reads back from this register.
	if ((f & ATH11N_CHAN_5GHZ) && (hw->caps.hw_caps & ATH11N_CAP_FASTCLOCK))
		v = 0x104;
	ath11n_write(hw, 0xa208, v);
}

// Gives 2f/75 with 17 fraction bits, the whole part and the remainder worked out apart. For f =
// 5180, 10360 / 75 is 138 with 10 left over, so the fraction is (10 << 17) / 75 = 17476.
uint32_t refclk25_word(uint32_t f) { return ((2 * f / 75) << 17) | (((2 * f % 75) << 17) / 75); }

int ar9003_rf_frequency_set(ath_hw_context* hw, ath11n_channel* chan) {
	uint32_t f = ath11n_synth_center(hw, chan);
	uint32_t mac = hw->hw_version.mac_version;
	bool ar9340_25 = mac == ATH11N_MAC_AR9340 && hw->is_clk_25mhz;
	uint32_t word, band;
	// The word is the frequency divided by the chip's reference, in fixed point. At 2412 MHz the
	// AR9485 form and the general one both give 10538188, and an AR9340 without the 25 MHz clock
	// gets half, 5269094.
	if (f < 4800) {
		band = 1;
		if (mac == ATH11N_MAC_AR9485)
			word = ((4 * f / 120) << 17) | (((4 * f % 120) << 17) / 120);
		else if (ar9340_25)
			word = refclk25_word(f);
		else if (mac == ATH11N_MAC_AR9340)
			word = ((f << 16) / 15) >> 1;
		else
			word = (f << 16) / 15;
	} else {
		band = 0;
		word = ar9340_25 ? refclk25_word(f) : ((f << 15) / 15) >> 1;
	}
	ath11n_write(hw, 0xa340, band << 29);
	ath11n_set_bits(hw, 0x1608c, 0x2);
	ath11n_write(hw, 0x16098, (word << 2) | 0x40000000);
	// The same word is written twice, first with bit 31 clear and then with it set, so the bit
	// rises when the new word is already in place.
	ath11n_write(hw, 0x16098, (word << 2) | 0xc0000000);
	// Functions that take no channel argument work on this one from here on.
	hw->curchan = chan;
	return 0;
}

void ar9003_channel_regs_set(ath_hw_context* hw, ath11n_channel* chan) {
	uint32_t cur = ath11n_read(hw, 0xa204);
	// The HT40PLUS value has bit 4 set. Both spur routines read that bit back to place the centre
	// of a 40 MHz channel, so this register must be written before they run.
	uint32_t mode = 0x3c0;
	if (chan->chanmode == ATH11N_MODE_G_HT40PLUS || chan->chanmode == ATH11N_MODE_A_HT40PLUS)
		mode = 0x3d4;
	else if (chan->chanmode == ATH11N_MODE_G_HT40MINUS || chan->chanmode == ATH11N_MODE_A_HT40MINUS)
		mode = 0x3c4;
	ath11n_write(hw, 0xa204, ((cur & 0x800) | mode | cur) & ~0x400u);
	ath11n_write(hw, 0x8318, 0);
	ath11n_write(hw, 0x0064, 0x190000);
	ath11n_write(hw, 0x006c, 0xf0000);
}

uint32_t activation_delay(ath_hw_context* hw, const ath11n_channel* chan) {
	return ath11n_hw_activation_delay(hw, chan, 0xa254);
}

// The baseband is given the channel's activation delay plus 100 microseconds after it is switched
// on, before the caller goes on.
void ar9003_baseband_init(ath_hw_context* hw, ath11n_channel* chan) {
	uint32_t delay = activation_delay(hw, chan);
	ath11n_write(hw, 0xa20c, 1);
	timer_delay_us(delay + 100);
}

void ar9003_phy_mark_inactive(ath_hw_context* hw) { ath11n_write(hw, 0xa20c, 0); }

// False means the grant bit did not come up within the wait limit; the caller has to check it
// before touching the radio.
bool ar9003_rf_bus_request(ath_hw_context* hw) {
	ath11n_write(hw, 0xa23c, 1);
	return ath11n_hw_wait(hw, 0xa240, 1, 1, 100000);
}

// The settling time is spent before the request is withdrawn, and it is computed for hw->curchan,
// so the new channel must already be recorded.
void ar9003_rf_bus_done(ath_hw_context* hw) {
	uint32_t delay = activation_delay(hw, hw->curchan);
	timer_delay_us(delay + 100);
	ath11n_write(hw, 0xa23c, 0);
}

void ar9003_delta_slope_set(ath_hw_context* hw, ath11n_channel* chan) {
	ath11n_delta_slope_write(hw, chan, 0x9808, 0x9c14);
}

// One of the EEPROM's five spur bytes of a band, in MHz (0 ends the list).
int32_t spur_mhz(ath_hw_context* hw, uint16_t i, bool is2) {
	uint32_t b = hw->eep_ops->spur_channel_get(hw, i, is2) & 0xff;
	if (!b)
		return 0;
	// In the 2.4 GHz band a byte of 120 means 2420 MHz; in the 5 GHz band 76 means 5180 MHz.
	return is2 ? static_cast<int32_t>(b) + 2300 : static_cast<int32_t>(b) * 5 + 4800;
}

void cck_spur(ath_hw_context* hw, ath11n_channel* chan, bool ht40) {
	static const int32_t fixed[4] = { 2420, 2440, 2464, 2480 };
	uint32_t mac = hw->hw_version.mac_version;
	bool is2 = ath11n_chan_2ghz(chan);
	int32_t cand[5];
	int n;
	int32_t range = 10, centre = chan->channel;
	if (mac == ATH11N_MAC_AR9485 || mac == ATH11N_MAC_AR9340) {
		// An empty list leaves the registers below as they are.
		if (!spur_mhz(hw, 0, is2))
			return;
		// Unused entries come back as 0, which lies thousands of MHz from any centre and so cannot
		// match below.
		for (n = 0; n < 5; n++)
			cand[n] = spur_mhz(hw, static_cast<uint16_t>(n), is2);
		if (ht40) {
			range = 19;
			centre += (ath11n_read(hw, 0xa204) & 0x10) ? -10 : 10;
		}
	} else {
		for (n = 0; n < 4; n++)
			cand[n] = fixed[n];
	}
	for (int i = 0; i < n; i++) {
		int32_t off = cand[i] - centre;
		if ((off < 0 ? -off : off) < range) {
			// The offset is scaled by 2^19 / 11 as a magnitude and the sign put back afterwards. A
			// spur at 2440 on a centre of 2437 is 3 MHz off and gives 142987. The first spur in
			// range is the one used.
			int32_t mag = static_cast<int32_t>((static_cast<uint32_t>(off < 0 ? -off : off) << 19) / 11);
			int32_t s = off < 0 ? -mag : mag;
			ath11n_rmw_field(hw, 0xa2c4, 0x3c0, 7);
			ath11n_rmw_field(hw, 0x9fcc, 0x1fe, 0x7f);
			ath11n_rmw_field(hw, 0x9fcc, 0x60000000, 2);
			ath11n_rmw_field(hw, 0x9fcc, 0x1, 1);
			ath11n_rmw_field(hw, 0x9fcc, 0x1ffffe00, static_cast<uint32_t>(s));
			return;
		}
	}
	// With no spur in range the filter is switched off and its frequency zeroed, so settings made
	// for an earlier channel do not linger.
	ath11n_rmw_field(hw, 0xa2c4, 0x3c0, 5);
	ath11n_clear_bits(hw, 0x9fcc, 0x1);
	ath11n_rmw_field(hw, 0x9fcc, 0x1ffffe00, 0);
}

void ofdm_spur(ath_hw_context* hw, ath11n_channel* chan, bool ht40) {
	bool is2 = !ath11n_chan_5ghz(chan);
	if (!spur_mhz(hw, 0, is2))
		return;
	int32_t range = 10, centre = chan->channel;
	if (ht40) {
		range = 19;
		centre += (ath11n_read(hw, 0xa204) & 0x10) ? 10 : -10;
	}
	// Everything the filter uses is cleared first. The search below may end without a match, and
	// then the filter has to stay off whatever the previous channel needed.
	ath11n_clear_bits(hw, 0x980c, 1u << 30);
	ath11n_rmw_field(hw, 0x9818, 0x3ff00000, 0);
	ath11n_rmw_field(hw, 0x9818, 0xfffff, 0);
	ath11n_clear_bits(hw, 0x982c, 1u << 28);
	ath11n_clear_bits(hw, 0x9818, 1u << 30);
	ath11n_clear_bits(hw, 0x9818, 1u << 31);
	ath11n_clear_bits(hw, 0x980c, 1u << 31);
	ath11n_clear_bits(hw, 0x981c, 1u << 8);
	ath11n_clear_bits(hw, 0x981c, 1u << 26);
	ath11n_clear_bits(hw, 0x981c, 1u << 17);
	ath11n_clear_bits(hw, 0x980c, 1u << 28);
	ath11n_clear_bits(hw, 0x980c, 1u << 29);
	ath11n_rmw_field(hw, 0x9c0c, 0xfe0, 0);
	ath11n_rmw_field(hw, 0xa220, 0x1fc00, 0);
	ath11n_rmw_field(hw, 0x9c10, 0xfe0, 0);
	ath11n_rmw_field(hw, 0x9c0c, 0x1f, 0);
	ath11n_rmw_field(hw, 0x9c10, 0x1f, 0);
	ath11n_rmw_field(hw, 0xa220, 0x3ff, 0);
	ath11n_rmw_field(hw, 0x981c, 0x3fc0000, 0);
	for (uint16_t i = 0; i < 5; i++) {
		int32_t spur = spur_mhz(hw, i, is2);
		// The end of the list, reached with the filter still cleared.
		if (!spur)
			return;
		int32_t off = spur - centre;
		if ((off < 0 ? -off : off) >= range)
			continue;
		int32_t sub = 0, phase, delta;
		// Both values are signed and go into their fields as two's complement. At 20 MHz an offset
		// of 3 gives phase 1536 / 11 = 139 and delta 786432 / 5 = 157286.
		if (ht40) {
			uint32_t bit4 = ath11n_read(hw, 0xa204) >> 4 & 1;
			int32_t x;
			if (off < 0) {
				sub = bit4 ? 0 : 1;
				x = off + 10;
			} else {
				sub = static_cast<int32_t>(bit4);
				// At 40 MHz the phase is measured from the middle of the half that holds the spur,
				// 10 MHz from the centre: an offset of 18 gives x = 8. The delta still uses the
				// full offset, with half the scale.
				x = off - 10;
			}
			phase = (x * 512) / 11;
			delta = (off * (1 << 17)) / 5;
		} else {
			phase = (off * 512) / 11;
			delta = (off * (1 << 18)) / 5;
		}
		bit_set(hw, 0x980c, 30, true);
		ath11n_rmw_field(hw, 0x9818, 0x3ff00000, static_cast<uint32_t>(phase));
		ath11n_rmw_field(hw, 0x9818, 0xfffff, static_cast<uint32_t>(delta));
		bit_set(hw, 0x982c, 28, sub != 0);
		bit_set(hw, 0x9818, 30, true);
		bit_set(hw, 0x9818, 31, true);
		bit_set(hw, 0x980c, 31, true);
		ath11n_rmw_field(hw, 0x981c, 0xff, 0x22);
		bit_set(hw, 0x981c, 8, true);
		// Depends on the RF mode register, so ar9003_rf_mode_set has to come before spur
		// mitigation.
		if (ath11n_read(hw, 0xa208) & 0x4)
			bit_set(hw, 0x981c, 26, true);
		// There are 3.2 subcarriers of 312.5 kHz to a MHz. Division truncates towards zero, so
		// negative results are moved one further down: an offset of -3 gives -9, then -10, stored
		// in seven bits as 118.
		int32_t index = (off * 16) / 5;
		if (off < 0)
			index -= 1;
		uint32_t idx = static_cast<uint32_t>(index) & 0x7f;
		bit_set(hw, 0x981c, 17, true);
		bit_set(hw, 0x980c, 28, true);
		bit_set(hw, 0x980c, 29, true);
		ath11n_rmw_field(hw, 0x9c0c, 0xfe0, idx);
		ath11n_rmw_field(hw, 0xa220, 0x1fc00, idx);
		ath11n_rmw_field(hw, 0x9c10, 0xfe0, idx);
		ath11n_rmw_field(hw, 0x9c0c, 0x1f, 12);
		ath11n_rmw_field(hw, 0x9c10, 0x1f, 12);
		ath11n_rmw_field(hw, 0xa220, 0x3ff, 0xa0);
		ath11n_rmw_field(hw, 0x981c, 0x3fc0000, 0xff);
		// The registers hold one spur, so later entries in range are ignored.
		return;
	}
}

void ar9003_spur_mitigate(ath_hw_context* hw, ath11n_channel* chan) {
	bool ht40 = ath11n_chan_ht40(chan);
	cck_spur(hw, chan, ht40);
	ofdm_spur(hw, chan, ht40);
}

// Entries of nf for chains outside rxchainmask, and the extension entries 3-5 on a 20 MHz channel,
// are not written; the caller has to preset them.
void ar9003_noise_floor_read(ath_hw_context* hw, int16_t nf[6]) {
	static const uint32_t ctl[3] = { 0x9e1c, 0xae1c, 0xbe1c };
	static const uint32_t ext[3] = { 0x9830, 0xa830, 0xb830 };
	bool ht40 = hw->curchan && ath11n_chan_ht40(hw->curchan);
	for (int i = 0; i < 3; i++) {
		if (!(hw->rxchainmask & (1u << i)))
			continue;
		// The reading is a nine-bit signed number: 0x1a0 stands for -96.
		nf[i] = ath11n_sign9(ath11n_read(hw, ctl[i]) >> 20 & 0x1ff);
		if (ht40)
			nf[i + 3] = ath11n_sign9(ath11n_read(hw, ext[i]) >> 16 & 0x1ff);
	}
}

struct field_ref {
	uint32_t reg, mask;
};
// The order is shared with ini_def: 0-9 belong to weak signal detection, 10 and 11 to the first
// step, 12 and 13 to spur immunity.
constexpr field_ref ani_fields[14] = { { 0x9828, 0x1fc000 }, { 0x9828, 0xfe00000 }, { 0x9824, 0xfe0000 },
				       { 0x9824, 0x7f000000 }, { 0x9824, 0x1f },     { 0x9828, 0x3f00 },
				       { 0x982c, 0x1fc000 },  { 0x982c, 0xfe00000 }, { 0x982c, 0x7f },
				       { 0x982c, 0x3f80 },    { 0x9e10, 0x3f000 },   { 0x9820, 0xfc0 },
				       { 0x9810, 0xfe },      { 0x9830, 0xfe00 } };
// Each entry is the largest value its field in ani_fields can hold, for example 31 for the
// five-bit mask 0x1f.
constexpr uint16_t weak_off[10] = { 127, 127, 127, 127, 31, 63, 127, 127, 127, 127 };

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Counter numbers start at 1, the array at 0.
void count(ath_hw_context* hw, bool changed, int number) {
	if (changed)
		hw->phy.stats.level_counters[number - 1]++;
}

// False means there is no current channel, the level is out of range, or the command is not
// enabled. Registers are rewritten even if the level is unchanged; only real changes are counted,
// which is why counting comes before the new state is stored.
bool ar9003_ani_control(ath_hw_context* hw, uint32_t cmd, int param) {
	ath11n_channel* chan = hw->curchan;
	if (!chan)
		return false;
	ath11n_ani_state* st = &chan->ani;
	// A command missing from ani_function is masked to 0 and falls to the default case.
	switch (cmd & hw->ani_function) {
	case 0x01:
		return true;
	case 0x04: {
		bool on = param != 0;
		for (int i = 0; i < 10; i++)
			ath11n_rmw_field(hw, ani_fields[i].reg, ani_fields[i].mask, on ? st->ini_def[i] : weak_off[i]);
		bit_set(hw, 0x9828, 0, on);
		if (on != (st->ofdm_weak_sig_detect_on != 0))
			count(hw, true, on ? 5 : 6);
		st->ofdm_weak_sig_detect_on = on;
		return true;
	}
	case 0x10: {
		static const int32_t offsets[9] = { -4, -2, 0, 2, 4, 6, 8, 10, 12 };
		if (param < 0 || param > 8)
			return false;
		// Level 2 has offset 0 and restores the cached default. With a default of 10, level 4
		// writes 14 and level 8 would give 22, which is limited to 20.
		ath11n_rmw_field(hw, 0x9e10, 0x3f000, static_cast<uint32_t>(clamp(st->ini_def[10] + offsets[param], 0, 20)));
		ath11n_rmw_field(hw, 0x9820, 0xfc0, static_cast<uint32_t>(clamp(st->ini_def[11] + offsets[param], 0, 20)));
		count(hw, param != st->firstep_level, param > st->firstep_level ? 9 : 10);
		st->firstep_level = static_cast<uint8_t>(param);
		return true;
	}
	case 0x20: {
		static const int32_t offsets[8] = { -6, -4, -2, 0, 2, 4, 6, 8 };
		if (param < 0 || param > 7)
			return false;
		// Here level 3 is the neutral one. A default of 4 at level 0 would give -2 and is held at
		// 0.
		ath11n_rmw_field(hw, 0x9810, 0xfe, static_cast<uint32_t>(clamp(st->ini_def[12] + offsets[param], 0, 22)));
		ath11n_rmw_field(hw, 0x9830, 0xfe00, static_cast<uint32_t>(clamp(st->ini_def[13] + offsets[param], 0, 22)));
		count(hw, param != st->spur_immunity_level, param > st->spur_immunity_level ? 3 : 4);
		st->spur_immunity_level = static_cast<uint8_t>(param);
		return true;
	}
	case 0x100: {
		bool on = param != 0;
		bit_set(hw, 0x9fd0, 0, on);
		bit_set(hw, 0x9fd0, 1, on);
		// The state is kept inverted, as "off", so it is compared with the opposite of the
		// request.
		count(hw, st->mrc_cck_off != (on ? 0 : 1), on ? 8 : 7);
		st->mrc_cck_off = on ? 0 : 1;
		return true;
	}
	default:
		return false;
	}
}

// Must run once the channel's initial values are in the registers and before ANI changes them, or
// an adjusted value would become the default.
void ar9003_ani_ini_regs_cache(ath_hw_context* hw) {
	ath11n_channel* chan = hw->curchan;
	if (!chan)
		return;
	ath11n_ani_state* st = &chan->ani;
	uint32_t v9824 = ath11n_read(hw, 0x9824), v9828 = ath11n_read(hw, 0x9828), v982c = ath11n_read(hw, 0x982c);
	uint32_t v9e10 = ath11n_read(hw, 0x9e10), v9820 = ath11n_read(hw, 0x9820), v9810 = ath11n_read(hw, 0x9810);
	uint32_t v9830 = ath11n_read(hw, 0x9830);
	for (int i = 0; i < 14; i++) {
		uint32_t r = ani_fields[i].reg;
		// Each register is read once above and shared by its fields. 0x9830 is the fall-through,
		// so a field in a new register needs a branch here too.
		uint32_t v = r == 0x9824 ? v9824 : r == 0x9828 ? v9828 : r == 0x982c ? v982c : r == 0x9e10 ? v9e10
			   : r == 0x9820 ? v9820 : r == 0x9810 ? v9810 : v9830;
		st->ini_def[i] = static_cast<uint16_t>(ath11n_field_get(v, ani_fields[i].mask));
	}
	st->mrc_cck_off = 0;
	// The levels whose offset is 0, so that the recorded state matches the defaults just cached.
	st->spur_immunity_level = 3;
	st->firstep_level = 2;
	st->ofdm_weak_sig_detect_on = 1;
}

// A null configuration only clears the enable bit and leaves the thresholds in place.
void ar9003_radar_params_set(ath_hw_context* hw, ath_radar_config* conf) {
	if (!conf) {
		ath11n_clear_bits(hw, 0x9834, 1);
		return;
	}
	// A negative fir_power is cut to seven bits of two's complement: -28 becomes 100, or
	// 0x64000000 in place.
	ath11n_write(hw, 0x9834,
		     0x80000001 | ((static_cast<uint32_t>(conf->fir_power) << 24) & 0x7f000000) |
			     ((conf->radar_rssi << 18) & 0xfc0000) | ((conf->pulse_height << 12) & 0x3f000) |
			     ((conf->pulse_rssi << 6) & 0xfc0) | ((conf->pulse_inband << 1) & 0x3e));
	ath11n_write(hw, 0x9838,
		     ((conf->pulse_inband_step << 8) & 0x1f00) | 0xc000 | ((conf->radar_inband << 16) & 0x3f0000) |
			     (conf->pulse_maxlen & 0xff));
	bit_set(hw, 0x983c, 14, conf->ext_channel != 0);
}

void ar9003_antdiv_conf_get(ath_hw_context* hw, void* out) {
	ath11n_antdiv_read(hw, 0x9e28, -9, 2, static_cast<ath_antdiv_config*>(out));
}

void ar9003_antdiv_conf_set(ath_hw_context* hw, void* in) {
	const ath_antdiv_config* c = static_cast<const ath_antdiv_config*>(in);
	// Clears bits 9-14 and 25-30, which include the two gain table bits set below; the others keep
	// their values.
	uint32_t v = ath11n_read(hw, 0x9e28) & 0x81ff81ff;
	v |= ath11n_antdiv_fields(c) | static_cast<uint32_t>(c->main_gaintb & 1) << 30 |
	     static_cast<uint32_t>(c->alt_gaintb & 1) << 29;
	ath11n_write(hw, 0x9e28, v);
}

void ar9003_diversity_set(ath_hw_context* hw, bool on) { bit_set(hw, 0x9fc0, 13, on); }

int ar9003_ini_process(ath_hw_context* hw, ath11n_channel* chan) {
	// Column 0 means the mode has no values, and it is refused before anything is written.
	uint32_t c = ath11n_ini_mode_column(chan->chanmode);
	if (!c)
		return ERR(EINVAL, 45);
	// All four groups finish one stage before the next begins, so a later stage can override an
	// earlier one in any group.
	for (int stage = 0; stage < 3; stage++) {
		ar9003_ini_array_write(hw, &hw->ini_soc[stage], c);
		ar9003_ini_array_write(hw, &hw->ini_mac[stage], c);
		ar9003_ini_array_write(hw, &hw->ini_bb[stage], c);
		ar9003_ini_array_write(hw, &hw->ini_radio[stage], c);
	}
	unsigned int writes = 0;
	ath11n_hw_ini_write_column(hw, &hw->ini_modes_rxgain, 1, &writes);
	ath11n_hw_ini_write_column(hw, &hw->ini_modes_txgain, c, &writes);
	if (ath11n_chan_5ghz(chan) && (hw->caps.hw_caps & ATH11N_CAP_FASTCLOCK))
		ath11n_hw_ini_write_column(hw, &hw->ini_modes_additional, c, &writes);
	if (ath11n_is_ar9340(hw) && !hw->is_clk_25mhz)
		ath11n_hw_ini_write_column(hw, &hw->ini_modes_additional_40m, 1, &writes);
	ath11n_set_bits(hw, 0x8048, 0x2000020);
	ath11n_write(hw, 0x8344, (ath11n_read(hw, 0x8344) & ~0x40u) | 0x20008);
	// These come after the arrays, which could otherwise overwrite the channel and chain settings.
	ar9003_channel_regs_set(hw, chan);
	ar9003_chain_masks_set(hw, hw->rxchainmask, hw->txchainmask);
	ath11n_ini_txpower_set(hw, chan);
	return 0;
}

} // namespace

void ar9003_ini_array_write(ath_hw_context* hw, const ath_ini_array* array, uint32_t column) {
	if (!array->count || array->columns < 2)
		return;
	// An array without mode columns has its values in column 1, so a two-column array works for
	// every mode.
	if (array->columns <= column)
		column = 1;
	bool usb = ath11n_on_usb(hw);
	for (uint32_t r = 0; r < array->count; r++) {
		const uint32_t* row = array->rows + r * array->columns;
		ath11n_write(hw, row[0], row[column]);
		// Pauses for a microsecond after every 64 writes, except on USB; 160 rows pause after the
		// 64th and the 128th.
		if ((r + 1) % 64 == 0 && !usb)
			timer_delay_us(1);
	}
}

void ar9003_chain_masks_set(ath_hw_context* hw, uint8_t rx, uint8_t tx) {
	if (rx == 5)
		ath11n_set_bits(hw, 0xa34c, 0x40);
	// Other receive masks, such as 4 or 6, leave both registers unchanged.
	if (rx == 1 || rx == 2 || rx == 3 || rx == 5 || rx == 7) {
		ath11n_write(hw, 0xa2a0, rx);
		ath11n_write(hw, 0xa2c0, rx);
	}
	// On these chips a request for all three transmit chains is written as 3, the first two.
	if ((hw->caps.hw_caps & CAP_CHAIN_MASK_REDUCE) && tx == 7) {
		ath11n_write(hw, 0x832c, 3);
		return;
	}
	ath11n_write(hw, 0x832c, tx);
	if (tx == 5)
		ath11n_set_bits(hw, 0xa34c, 0x40);
}

void ar9003_phy_restart_disable(ath_hw_context* hw) { ath11n_clear_bits(hw, 0x9e24, 1); }

void ar9003_phy_ops_attach(ath_hw_context* hw) {
	ath11n_priv_operations& p = hw->priv_ops;
	p.rf_set_frequency = ar9003_rf_frequency_set;
	p.spur_mitigate = ar9003_spur_mitigate;
	p.channel_regs_set = ar9003_channel_regs_set;
	p.baseband_init = ar9003_baseband_init;
	p.rf_mode_set = ar9003_rf_mode_set;
	p.phy_mark_inactive = ar9003_phy_mark_inactive;
	p.delta_slope_set = ar9003_delta_slope_set;
	p.rf_bus_request = ar9003_rf_bus_request;
	p.rf_bus_done = ar9003_rf_bus_done;
	p.diversity_set = ar9003_diversity_set;
	p.pll_control_compute = ar9003_pll_control_compute;
	p.ani_control = ar9003_ani_control;
	p.noise_floor_read = ar9003_noise_floor_read;
	p.radar_params_set = ar9003_radar_params_set;
	p.ani_ini_regs_cache = ar9003_ani_ini_regs_cache;
	hw->ops.antdiv_conf_get = ar9003_antdiv_conf_get;
	hw->ops.antdiv_conf_set = ar9003_antdiv_conf_set;

	// In the order of the nf array: three control readings, then three extension readings.
	static const uint32_t regs[6] = { 0x9e1c, 0xae1c, 0xbe1c, 0x9830, 0xa830, 0xb830 };
	for (int i = 0; i < 6; i++)
		hw->phy.nf_regs[i] = regs[i];
	hw->phy.nf_limits.band_2ghz = { -95, -125, -110 };
	hw->phy.nf_limits.band_5ghz = { -100, -125, -115 };
	// The assignment below replaces the whole structure, so the extension channel setting is saved
	// first and put back.
	uint32_t ext = hw->phy.radar_conf.ext_channel;
	hw->phy.radar_conf = { 8, 12, 10, 24, 255, 0, 8, -28, ext };
	p.ini_process = ar9003_ini_process;
}

} // namespace nimb

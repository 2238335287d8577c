// The PHY of the AR5210/AR5211/AR5212: the RF bank buffer shifted into the
// radio, the RF gain table, the gain optimisation, the synthesizer and the
// calibrations.  Every poll of a self-clearing bit is bounded.
#include "core/errno.h"
#include "core/heap.h"
#include "core/timer.h"
#include "drivers/wireless/ath11abg/ath11abg.h"
#include "net/wireless/net80211.h"

namespace nimb {

// Sets up and maintains the radio. ath11abg_hw_rfregs_init fills a buffer with the radio's initial
// words, patches bit fields in it from EEPROM data and the current gain step, and writes it out;
// ath11abg_hw_channel then tunes the synthesizer. Gain control is a loop through ah_gain:
// ath11abg_hw_phy_calibrate requests a probe, ath11abg_hw_gainf_calibrate reads it and may move
// the step, and the next ath11abg_hw_rfregs_init applies that step. ath11abg_hw_rfgain_opt_init
// must have chosen the first step and thresholds before this loop can work.
FILE_NUMBER(FILENO_ath11abg);

namespace {

// Field ids.
enum : uint8_t {
	// These values are the keys by which ath11abg_rfb_op searches a radio's field table, so they
	// must agree with the ids stored there.
	F_OB_2GHZ = 0,
	F_OB_5GHZ = 1,
	F_DB_2GHZ = 2,
	F_DB_5GHZ = 3,
	F_PWD_XPD = 6,
	F_XPD_SEL = 7,
	F_XPD_GAIN = 8,
	F_PD_GAIN_LO = 9,
	F_PD_GAIN_HI = 10,
	F_HIGH_VC_CP = 11,
	F_MID_VC_CP = 12,
	// Ids 11 to 14 must stay consecutive, because ath11abg_hw_rfregs_init loops from F_HIGH_VC_CP
	// to F_PUSH_UP.
	F_LOW_VC_CP = 13,
	F_PUSH_UP = 14,
	F_PAD2GND = 15,
	F_XB2_LVL = 16,
	F_XB5_LVL = 17,
	F_PWD_ICLOBUF_2G = 18,
	F_RFGAIN_SEL = 19,
	F_WAIT_I = 20,
	F_MIXGAIN_OVR_5112 = 21,  // 21-26 and 38
	F_PWD_84 = 27,
	F_PWD_90 = 28,
	F_DERBY_CHAN_SEL_MODE = 29,
	F_I_GAIN = 30,
	F_PLO_SEL = 31,
	F_WAIT_Q = 32,
	F_RFGAIN_STEP = 33,
	F_MIXVGA_OVR = 37,
	F_MIXGAIN_OVR = 38,
	F_MIXGAIN_STEP = 39,
};

constexpr uint32_t PHY_ACT = 0x981c, PHY_AGC = 0x9860, PHY_NF = 0x9864, PHY_IQ = 0x9920, PHY_PAPD_PROBE = 0x9930;
constexpr uint32_t AGCCTL_CAL = 0x1, AGCCTL_NF = 0x2;
// With the 15 us pause its callers use, this allows about 300 ms of waiting.
constexpr unsigned int CAL_POLLS = 20000;
// Fields switched on only for an RF5112 whose PHY revision is at least 0x42.
constexpr uint8_t late_enables[] = { F_PAD2GND, F_XB2_LVL, F_XB5_LVL, F_PWD_90, F_PWD_84 };

// Polls until the bits of reg read clear: false when they never do.
bool wait_clear(ath11abg_hw* hw, uint32_t reg, uint32_t bits, unsigned int polls, unsigned int us) {
	// The bits are read before the first pause, so a flag that is already clear costs no delay.
	for (unsigned int i = 0; i < polls; i++) {
		if (!(ath11abg_reg_read(hw, reg) & bits))
			return true;
		timer_delay_us(us);
	}
	return false;
}

// Only the RF5111 and RF5112 have gain steps; for other radios the null result turns gain
// adjustment off.
const ath11abg_gain_opt* gain_opt(int radio) {
	if (radio == ATH11ABG_RF5111)
		return &ath11abg_rfgain_opt_5111;
	if (radio == ATH11ABG_RF5112)
		return &ath11abg_rfgain_opt_5112;
	return nullptr;
}

const ath11abg_gain_opt_step* current_step(ath11abg_hw* hw) {
	const ath11abg_gain_opt* go = gain_opt(hw->ah_radio);
	if (!go)
		return nullptr;
	// The step index lives in the record: keep it inside the table.
	if (hw->ah_gain.g_step_idx >= go->steps)
		hw->ah_gain.g_step_idx = go->default_step;
	return &go->step[hw->ah_gain.g_step_idx];
}

// The EEPROM keeps one set of values for B, one for G and one for A; modes not named here use the
// A set.
unsigned int eeprom_mode_of(unsigned int mode) {
	if (mode == ATH11ABG_MODE_B)
		return ATH11ABG_EEMODE_B;
	if (mode == ATH11ABG_MODE_G || mode == ATH11ABG_MODE_G_TURBO)
		return ATH11ABG_EEMODE_G;
	return ATH11ABG_EEMODE_A;
}

void set_field(ath11abg_hw* hw, const ath11abg_table<ath11abg_rf_field>* f, uint32_t v, uint8_t id) {
	(void)ath11abg_rfb_op(hw, f, v, id, 1);
}

unsigned int get_field(ath11abg_hw* hw, const ath11abg_table<ath11abg_rf_field>* f, uint8_t id) {
	return ath11abg_rfb_op(hw, f, 0, id, 0);
}

} // namespace

unsigned int ath11abg_rfb_op(ath11abg_hw* hw, const ath11abg_table<ath11abg_rf_field>* fields, uint32_t val,
	uint8_t id, int set) {
	// Failure is reported as 0, which on a read looks the same as a field holding 0. The wrappers
	// pass this on, so a field the radio lacks is silently skipped on a write.
	if (!fields || !hw->ah_rf_banks)
		return 0;
	const ath11abg_rf_field* f = nullptr;
	for (unsigned int i = 0; i < fields->count; i++)
		if (fields->rows[i].id == id) {
			f = &fields->rows[i];
			break;
		}
	if (!f)
		return 0;
	// Rejects table rows that would break the arithmetic below: positions count from 1, a word has
	// four byte columns, and the value must fit 32 bits.
	if (f->col > 3 || f->len > 32 || f->pos + f->len > 319 || f->pos == 0 || f->bank >= ATH11ABG_RF_BANKS)
		return 0;
	// A field lives in one byte column of consecutive words, eight bits to a word. Position 7 with
	// length 4 starts at bit 6 of the bank's first word.
	unsigned int offset = hw->ah_offset[f->bank] + (f->pos - 1) / 8;
	unsigned int position = (f->pos - 1) % 8;
	// Values are stored bit-reversed, so a write swaps before the loop and a read swaps after it.
	uint32_t data = set ? ath11abg_hw_bitswap(val, f->len) : 0;
	unsigned int shifted = 0;
	for (unsigned int left = f->len; left > 0; offset++) {
		// A field reaching past the buffer is cut off there.
		if (offset >= hw->ah_rf_banks_size)
			return 0;
		// Handles the part of the field inside this word. For position 7 and length 4, the first
		// pass covers bits 6 and 7 with mask 0xc0, the second bits 0 and 1 of the next word with
		// mask 0x03.
		unsigned int last = position + left < 8 ? position + left : 8;
		unsigned int width = last - position;
		uint32_t mask = ((1u << last) - 1) ^ ((1u << position) - 1);
		uint32_t col_mask = mask << (f->col * 8);
		if (set) {
			// Bits outside the mask are kept, since neighbouring fields share the same words.
			hw->ah_rf_banks[offset] = (hw->ah_rf_banks[offset] & ~col_mask) |
						  ((data << position) << (f->col * 8) & col_mask);
			data >>= width;
		} else {
			uint32_t entry = ((hw->ah_rf_banks[offset] & col_mask) >> (f->col * 8)) >> position;
			// Later words supply higher bits, so each piece goes in above those already gathered.
			data |= entry << shifted;
			shifted += width;
		}
		left -= width;
		// After the first word the field continues from bit 0.
		position = 0;
	}
	return set ? 1 : ath11abg_hw_bitswap(data, f->len);
}

// Sets the starting step and the two thresholds between which the measured gain is left alone.
// Radios without a gain table get EINVAL and ah_gain stays unchanged.
int ath11abg_hw_rfgain_opt_init(ath11abg_hw* hw) {
	ath11abg_gain_state& g = hw->ah_gain;
	if (hw->ah_radio == ATH11ABG_RF5111) {
		g.g_step_idx = ath11abg_rfgain_opt_5111.default_step;
		g.g_low = 20;
		g.g_high = 35;
	} else if (hw->ah_radio == ATH11ABG_RF5112) {
		g.g_step_idx = ath11abg_rfgain_opt_5112.default_step;
		g.g_low = 20;
		g.g_high = 85;
	} else {
		return ERR(EINVAL, 1);
	}
	g.g_state = ATH11ABG_RFGAIN_ACTIVE;
	return 0;
}

int ath11abg_hw_rfgain_init(ath11abg_hw* hw, unsigned int band) {
	if (hw->ah_radio <= ATH11ABG_RF5110 || hw->ah_radio > ATH11ABG_RADIO_MAX)
		return ERR(EINVAL, 2);
	// The band indexes val[], which is used here with two columns.
	if (band > 1)
		return ERR(EINVAL, 3);
	const auto* t = ath11abg_rf_gain(hw->ah_radio);
	// A radio without a table writes nothing and still succeeds.
	for (unsigned int i = 0; t && i < t->count; i++) {
		if (i)
			timer_delay_us(1);
		ath11abg_reg_write(hw, t->rows[i].val[band], t->rows[i].reg);
	}
	return 0;
}

int ath11abg_hw_rfregs_init(ath11abg_hw* hw, const wlan_channel* channel, unsigned int mode) {
	if (hw->ah_radio <= ATH11ABG_RF5110 || hw->ah_radio > ATH11ABG_RADIO_MAX || mode >= ATH11ABG_MODE_COUNT)
		return ERR(EINVAL, 4);
	// The field table and the initial words are chosen by radio and revision and are used
	// together: one says where a field sits, the other supplies the words it sits in.
	const auto* fields = ath11abg_rf_fields(hw->ah_radio, hw->ah_radio_5ghz_revision);
	const auto* ini = ath11abg_rf_buffer(hw->ah_radio, hw->ah_radio_5ghz_revision, hw->ah_mac_srev);
	if (!fields || !ini)
		return ERR(EINVAL, 5);
	// The buffer is sized for the radio's table once and kept; it has a
	// word even where no initial value is known.
	unsigned int words = ini->count ? ini->count : 1;
	if (!hw->ah_rf_banks) {
		hw->ah_rf_banks = static_cast<uint32_t*>(malloc_zeroed(words * sizeof(uint32_t)));
		if (!hw->ah_rf_banks)
			return ERR(ENOMEM, 1);
		hw->ah_rf_banks_size = words;
	}
	hw->ah_rf_regs_count = fields->count;
	// The buffer isn't grown on later calls, so a larger table has to be refused before the loop
	// writes past its end.
	if (hw->ah_rf_banks_size < ini->count)
		return ERR(EINVAL, 6);

	int bank = -1;
	for (unsigned int i = 0; i < ini->count; i++) {
		const ath11abg_ini_rfbuffer& e = ini->rows[i];
		if (e.bank >= ATH11ABG_RF_BANKS)
			return ERR(EINVAL, 7);
		// Records where each bank begins, which ath11abg_rfb_op adds to a field's position. This
		// relies on the rows of a bank being adjacent.
		if (e.bank != bank) {
			hw->ah_offset[e.bank] = static_cast<uint8_t>(i);
			bank = e.bank;
		}
		// Starts from fresh table values on each call, so patches from an earlier channel or mode
		// are gone and every field below must be set again.
		hw->ah_rf_banks[i] = e.val[mode];
	}

	const ath11abg_eeprom_info& ee = hw->ah_eeprom;
	unsigned int hwv = channel->hw_value;
	bool two_ghz = hwv & ATH11ABG_CHAN_2GHZ;
	if (two_ghz) {
		unsigned int m = (hwv & ATH11ABG_CHAN_CCK) ? ATH11ABG_EEMODE_B : ATH11ABG_EEMODE_G;
		// The RF5111 and RF5112 read the first of the stored 2.4 GHz values, the other radios the
		// second.
		unsigned int idx = (hw->ah_radio == ATH11ABG_RF5111 || hw->ah_radio == ATH11ABG_RF5112) ? 0 : 1;
		set_field(hw, fields, ee.ob[m][idx], F_OB_2GHZ);
		set_field(hw, fields, ee.db[m][idx], F_DB_2GHZ);
	}
	if (!two_ghz || hw->ah_radio == ATH11ABG_RF5111) {
		// Each 5 GHz sub-band has its own pair of values: 5180 MHz uses group 0, 5300 group 1,
		// 5500 group 2 and 5745 group 3.
		unsigned int f = channel->center_freq, idx;
		if (f >= 5725)
			idx = 3;
		else if (f >= 5500)
			idx = 2;
		else if (f >= 5260)
			idx = 1;
		else if (f > 4000 || two_ghz)
			idx = 0;  // an RF5111 on 2.4 GHz takes the lowest 5 GHz group
		else
			return ERR(EINVAL, 8);
		set_field(hw, fields, ee.ob[ATH11ABG_EEMODE_A][idx], F_OB_5GHZ);
		set_field(hw, fields, ee.db[ATH11ABG_EEMODE_A][idx], F_DB_5GHZ);
	}

	unsigned int m = eeprom_mode_of(mode);
	bool ofdm = hwv & ATH11ABG_CHAN_OFDM;
	if (hw->ah_radio == ATH11ABG_RF5111) {
		if (ofdm) {
			// Never null here, as the RF5111 has a step table. The step's first parameter goes to
			// a PHY register, the other three into the buffer.
			const ath11abg_gain_opt_step* s = current_step(hw);
			uint32_t reg = hw->ah_version == ATH11ABG_AR5210 ? 0x9804 : 0x9944;
			ath11abg_reg_write_bits(hw, reg, 0x38, static_cast<uint32_t>(s->params[0]));
			set_field(hw, fields, static_cast<uint32_t>(s->params[1]), F_WAIT_I);
			set_field(hw, fields, static_cast<uint32_t>(s->params[2]), F_RFGAIN_SEL);
			set_field(hw, fields, static_cast<uint32_t>(s->params[3]), F_WAIT_Q);
			// The chosen step is now in the buffer, so a pending change counts as done and the
			// next calibration may request a new probe. The RF5112 branch does the same.
			hw->ah_gain.g_state = ATH11ABG_RFGAIN_ACTIVE;
		}
		set_field(hw, fields, !ee.xpd[m], F_PWD_XPD);
		set_field(hw, fields, ee.x_gain[m], F_XPD_GAIN);
		set_field(hw, fields, ee.i_gain[m], F_I_GAIN);
		set_field(hw, fields, ee.xpd[m], F_PLO_SEL);
	}
	if (hw->ah_radio == ATH11ABG_RF5112) {
		if (ofdm) {
			const ath11abg_gain_opt_step* s = current_step(hw);
			// Pairs the step's seven parameters with field ids in order: the override first, then
			// 26 down to 21.
			static constexpr uint8_t ids[7] = { F_MIXGAIN_OVR, 26, 25, 24, 23, 22, F_MIXGAIN_OVR_5112 };
			for (unsigned int i = 0; i < 7; i++)
				set_field(hw, fields, static_cast<uint32_t>(s->params[i]), ids[i]);
			hw->ah_gain.g_state = ATH11ABG_RFGAIN_ACTIVE;
		}
		set_field(hw, fields, ee.xpd[m], F_XPD_SEL);
		// From revision 0x35 on, the single gain field gives way to a low and a high one, and both
		// receive the same EEPROM value.
		if (hw->ah_radio_5ghz_revision < 0x35) {
			set_field(hw, fields, ee.x_gain[m], F_XPD_GAIN);
		} else {
			set_field(hw, fields, ee.x_gain[m], F_PD_GAIN_LO);
			set_field(hw, fields, ee.x_gain[m], F_PD_GAIN_HI);
			for (uint8_t id = F_HIGH_VC_CP; id <= F_PUSH_UP; id++)
				set_field(hw, fields, 2, id);
			if (hw->ah_phy_revision >= 0x42)
				for (uint8_t id : late_enables)
					set_field(hw, fields, 1, id);
		}
		set_field(hw, fields, ee.i_gain[m], F_I_GAIN);
	}
	if (hw->ah_radio == ATH11ABG_RF5413 && two_ghz) {
		set_field(hw, fields, 1, F_DERBY_CHAN_SEL_MODE);
		if (hw->ah_mac_srev >= 0x90 && hw->ah_mac_srev <= 0xa3)
			set_field(hw, fields, 3, F_PWD_ICLOBUF_2G);
	}

	// Written only after all fields are patched, so the radio never sees half-prepared words. Row
	// i of the table supplies the register for word i of the buffer.
	for (unsigned int i = 0; i < ini->count; i++) {
		if (i % 64)
			timer_delay_us(1);
		ath11abg_reg_write(hw, hw->ah_rf_banks[i], ini->rows[i].reg);
	}
	return 0;
}

int ath11abg_hw_rfgain_adjust(ath11abg_hw* hw) {
	const ath11abg_gain_opt* go = gain_opt(hw->ah_radio);
	ath11abg_gain_state& g = hw->ah_gain;
	if (!go)
		return ATH11ABG_RFGAIN_ACTIVE;
	if (g.g_step_idx >= go->steps)
		g.g_step_idx = go->default_step;
	// Too much gain walks the step index down, too little walks it up, until the estimate is back
	// inside the thresholds or the table ends. Only the index and g_target change here; the radio
	// follows at the next ath11abg_hw_rfregs_init.
	if (g.g_current >= g.g_high) {
		if (g.g_step_idx > 0) {
			int target = g.g_current;
			while (target >= g.g_high && g.g_step_idx > 0) {
				unsigned int old = g.g_step_idx--;
				// Each move shifts the estimate by twice the difference in step gain: a new step 3
				// above the old one lowers the target by 6.
				target -= 2 * (go->step[g.g_step_idx].gain - go->step[old].gain);
			}
			g.g_target = static_cast<uint8_t>(target);
		}
		return ATH11ABG_RFGAIN_NEED_CHANGE;
	}
	if (g.g_current <= g.g_low) {
		if (g.g_step_idx < go->steps - 1) {
			int target = g.g_current;
			while (target <= g.g_low && g.g_step_idx < go->steps - 1) {
				unsigned int old = g.g_step_idx++;
				target -= 2 * (go->step[g.g_step_idx].gain - go->step[old].gain);
			}
			g.g_target = static_cast<uint8_t>(target);
		}
		return ATH11ABG_RFGAIN_NEED_CHANGE;
	}
	return ATH11ABG_RFGAIN_ACTIVE;
}

int ath11abg_hw_gainf_calibrate(ath11abg_hw* hw) {
	ath11abg_gain_state& g = hw->ah_gain;
	// Without the buffer the fields read below have no source.
	if (!hw->ah_rf_banks || g.g_state == ATH11ABG_RFGAIN_INACTIVE)
		return ATH11ABG_RFGAIN_INACTIVE;
	// Only a requested probe is worth reading; in other states the present state is simply
	// returned.
	if (g.g_state != ATH11ABG_RFGAIN_READ_REQUESTED)
		return g.g_state;
	uint32_t probe = ath11abg_reg_read(hw, PHY_PAPD_PROBE);
	// This bit was set with the request, and while it still reads set there is no result. The
	// state stays READ_REQUESTED, so a later call tries again.
	if (probe & 0x8000)
		return g.g_state;
	// The top seven bits are the measured gain, and the two below tell the frame kind. Kind 2 has
	// an offset added: the EEPROM's CCK to OFDM difference from revision 0x35 on, and 5 before.
	int current = static_cast<int>(probe >> 25);
	if (((probe >> 23) & 3) == 2)
		current += hw->ah_radio_5ghz_revision >= 0x35 ? hw->ah_eeprom.cck_ofdm_gain_delta : 5;

	const ath11abg_gain_opt_step* step = current_step(hw);
	if (hw->ah_radio == ATH11ABG_RF5112 && hw->ah_radio_5ghz_revision > 0x35 && step) {
		int corr = 0;
		// The mixer setting contributes to the reading only when its override is on. The
		// contribution is worked out from the step's first parameter and taken off, with the
		// result held at 0 or above.
		if (get_field(hw, ath11abg_rf_fields_5112a(), F_MIXVGA_OVR) == 1) {
			int s = static_cast<int>(get_field(hw, ath11abg_rf_fields_5112a(), F_MIXGAIN_STEP));
			switch (step->params[0]) {
			case 3:
				corr = 2 * s;
				break;
			case 2:
				corr = 2 * (s - 5);
				break;
			case 1:
				corr = s;
				break;
			default:
				corr = 0;
			}
		}
		g.g_f_corr = static_cast<uint8_t>(corr);
		current = current - corr < 0 ? 0 : current - corr;
	}
	g.g_current = static_cast<uint8_t>(current);

	bool valid = false;
	if (hw->ah_radio == ATH11ABG_RF5111) {
		int s = static_cast<int>(get_field(hw, ath11abg_rf_fields_5111(), F_RFGAIN_STEP));
		// Readings count only inside two ranges. A step of 63 merges them into 0 to 50 with
		// thresholds 20 and 35; a step of 10 gives 0 to 14 and 64 to 114 with thresholds 0 and
		// 119.
		int l0 = 0, l1 = s == 63 ? 50 : s + 4, l2 = s == 63 ? 0 : 64, l3 = l2 + 50;
		g.g_high = static_cast<uint8_t>(s == 63 ? l3 - 15 : l3 + 5);
		g.g_low = s == 63 ? 20 : 0;
		valid = (current >= l0 && current <= l1) || (current >= l2 && current <= l3);
	} else if (hw->ah_radio == ATH11ABG_RF5112) {
		int l1;
		if (get_field(hw, ath11abg_rf_fields_5112(), F_MIXVGA_OVR) == 1) {
			l1 = 83;
		} else {
			l1 = 107;
			g.g_high = 55;
		}
		valid = current >= 0 && current <= l1;
	}
	// An implausible reading is dropped rather than acted on; ACTIVE lets the next calibration ask
	// for another probe.
	if (valid && (current <= g.g_low || current >= g.g_high))
		g.g_state = static_cast<uint8_t>(ath11abg_hw_rfgain_adjust(hw));
	else
		g.g_state = ATH11ABG_RFGAIN_ACTIVE;
	return g.g_state;
}

unsigned int ath11abg_ieee_channel(unsigned int freq) {
	// Channel 14 is off the 5 MHz raster and needs its own case. The other rules give 1 for 2412
	// MHz, 15 for 2512 and 36 for 5180.
	if (freq == 2484)
		return 14;
	// The 2.4 GHz channels above 14 lie 20 MHz apart from 2512 MHz
	// (channel 15), as the channel list makes them.
	if (freq > 2484 && freq < 4800)
		return (freq - 2212) / 20;
	if (freq > 2484)
		return freq / 5 - 1000;
	return (freq - 2407) / 5;
}

int ath11abg_rf5111_channel_words(unsigned int freq, uint32_t* w989c, uint32_t* w98d0) {
	unsigned int n = ath11abg_ieee_channel(freq), c;
	uint32_t d0;
	// The 2.4 GHz channels are mapped to 5 GHz channel numbers that the common code below can
	// encode: 1 becomes 116, 14 becomes 124 and 15 becomes 136. d0 carries the extra 2.4 GHz
	// setting.
	if (freq < 4800) {
		uint32_t flags;
		if (n >= 1 && n <= 13) {
			c = 115 + n;
			flags = 0x46;
		} else if (n == 14) {
			c = 124;
			flags = 0x44;
		} else if (n >= 15 && n <= 26) {
			c = 4 * n + 76;
			flags = 0x46;
		} else {
			return ERR(EINVAL, 9);
		}
		d0 = ath11abg_hw_bitswap(flags, 8) << 5 | 0x10;
	} else {
		c = n;
		d0 = 0;
	}
	// Below 24 the unsigned subtraction that follows would wrap.
	if (c < 24)
		return ERR(EINVAL, 10);
	uint32_t d1;
	// Odd numbers from 145 up are sent at half the count with a different flag: 149 gives 125 / 2
	// = 62, whereas 36 gives plain 12.
	if (c >= 145 && (c & 1))
		d1 = ath11abg_hw_bitswap((c - 24) / 2, 8) << 2 | 0x401;
	else
		d1 = ath11abg_hw_bitswap(c - 24, 8) << 2 | 0x403;
	*w989c = (d1 & 0xff) | (d0 & 0xff) << 8;
	*w98d0 = (d1 >> 8 & 0xff) | (d0 & 0xff00);
	return 0;
}

namespace {

// The 5 GHz part of the single-chip and RF5112 synthesizers: d0, and the
// grid code d2 (20 MHz 3 or 0 below 5120 for RF2425, 10 MHz 1, 5 MHz 2).
int grid_5ghz(unsigned int freq, bool rf2425, uint32_t* d0, uint32_t* d2) {
	// All three branches yield the same count of 5 MHz steps above 4800 MHz: 5200 gives 20 << 2,
	// 40 << 1 or 80, each 80. The branch therefore decides only d2. Frequencies off the 5 MHz
	// raster are refused.
	if (freq % 20 == 0 && (rf2425 ? freq < 5120 : freq >= 5120)) {
		*d0 = ath11abg_hw_bitswap(((freq - 4800) / 20 << 2) & 0xff, 8);
		*d2 = rf2425 ? 2 : 3;
	} else if (freq % 10 == 0) {
		*d0 = ath11abg_hw_bitswap(((freq - 4800) / 10 << 1) & 0xff, 8);
		*d2 = rf2425 ? 2 : 1;
	} else if (freq % 5 == 0) {
		*d0 = ath11abg_hw_bitswap((freq - 4800) / 5 & 0xff, 8);
		*d2 = 2;
	} else {
		return ERR(EINVAL, 11);
	}
	return 0;
}

} // namespace

int ath11abg_rf5112_channel_word(unsigned int freq, uint32_t* word) {
	uint32_t d0, d1 = 0, d2;
	if (freq < 4800) {
		// Two rasters cover 2.4 GHz, and no frequency fits both. 2484 MHz lies on the one from
		// 2224, with count 52 and d1 = 1; 2412 lies on the one from 2192, with count 44 and d1 =
		// 0.
		if ((freq - 2224) % 5 == 0 && freq >= 2224) {
			d0 = (freq - 2224) / 5;
			d1 = 1;
		} else if ((freq - 2192) % 5 == 0 && freq >= 2192) {
			d0 = (freq - 2192) / 5;
			d1 = 0;
		} else {
			return ERR(EINVAL, 12);
		}
		d0 = ath11abg_hw_bitswap((d0 << 2) & 0xff, 8);
		d2 = 0;
	} else {
		int rc = grid_5ghz(freq, false, &d0, &d2);
		if (rc != 0)
			return rc;
	}
	*word = d0 << 4 | d1 << 1 | d2 << 2 | 0x1001;
	return 0;
}

int ath11abg_rf2425_channel_word(unsigned int freq, uint32_t* word) {
	uint32_t d0, d2;
	if (freq < 4800) {
		if (freq < 2272)
			return ERR(EINVAL, 13);
		// Here the count is in single MHz: 2412 gives 140.
		d0 = ath11abg_hw_bitswap((freq - 2272) & 0xff, 8);
		d2 = 0;
	} else {
		int rc = grid_5ghz(freq, true, &d0, &d2);
		if (rc != 0)
			return rc;
	}
	*word = d0 << 4 | d2 << 2 | 0x1001;
	return 0;
}

int ath11abg_hw_channel(ath11abg_hw* hw, wlan_channel* channel) {
	unsigned int f = channel->center_freq;
	unsigned int band = channel->hw_value & (ATH11ABG_CHAN_2GHZ | ATH11ABG_CHAN_5GHZ);
	// Errors from here to the register writes leave the synthesizer, ah_current_channel and
	// ah_turbo as they were.
	if (!ath11abg_hw_check_channel(hw, static_cast<uint16_t>(f), band))
		return ERR(EINVAL, 14);
	int rc;
	uint32_t w0, w1;
	switch (hw->ah_radio) {
	case ATH11ABG_RF5110: {
		unsigned int n = ath11abg_ieee_channel(f);
		if (n < 24)
			return ERR(EINVAL, 15);
		// Channel 36 gives (36 - 24) / 2 = 6, reversed over five bits and placed above the flag
		// bit.
		ath11abg_reg_write(hw, ath11abg_hw_bitswap((n - 24) / 2, 5) << 1 | 0x40 | 1, 0x989c);
		ath11abg_reg_write(hw, 0, 0x98c0);
		timer_delay_ms(1);
		break;
	}
	case ATH11ABG_RF5111:
		if ((rc = ath11abg_rf5111_channel_words(f, &w0, &w1)) != 0)
			return rc;
		ath11abg_reg_write(hw, w0, 0x989c);
		ath11abg_reg_write(hw, w1, 0x98d0);
		break;
	default:
		rc = hw->ah_radio == ATH11ABG_RF2425 ? ath11abg_rf2425_channel_word(f, &w0)
						     : ath11abg_rf5112_channel_word(f, &w0);
		if (rc != 0)
			return rc;
		// The word is split over two registers, low byte first, then the seven bits above it.
		ath11abg_reg_write(hw, w0 & 0xff, 0x989c);
		ath11abg_reg_write(hw, (w0 >> 8) & 0x7f, 0x98d8);
		break;
	}
	uint32_t v = ath11abg_reg_read(hw, 0xa204);
	if (f == 2484)
		v |= 0x10;
	ath11abg_reg_write(hw, v, 0xa204);
	// Recorded after tuning. ath11abg_hw_reset_tx_queue depends on both values for its windows and
	// timings, so it belongs after a channel change.
	hw->ah_current_channel = channel;
	hw->ah_turbo = channel->hw_value == ATH11ABG_CHAN_T;
	return 0;
}

int ath11abg_hw_noise_floor_calibration(ath11abg_hw* hw, uint16_t freq) {
	(void)freq;
	ath11abg_reg_enable_bits(hw, PHY_AGC, AGCCTL_NF);
	// The chip clears the request bit when the measurement ends; a timeout gives EAGAIN and keeps
	// the old noise floor.
	if (!wait_clear(hw, PHY_AGC, AGCCTL_NF, CAL_POLLS, 15))
		return ERR(EAGAIN, 1);
	for (unsigned int i = 0; i < 20; i++) {
		timer_delay_ms(1);
		// The reading has nine bits, and those without the top bit are passed over. For example
		// 0x1a0 gives 1 - 0x5f = -94, which is accepted; results above -72 are not, and the
		// register is read again a millisecond later.
		uint32_t v = (ath11abg_reg_read(hw, PHY_NF) >> 19) & 0x1ff;
		if (v & 0x100) {
			int value = 1 - static_cast<int>(~v & 0x1ff);
			if (value <= -72) {
				hw->ah_noise_floor = value;
				return 0;
			}
		}
	}
	return ERR(EAGAIN, 2);
}

namespace {

int calibrate_rf5110(ath11abg_hw* hw, wlan_channel* channel) {
	// Bit 0x40 is the one ath11abg_hw_stop_rx_pcu sets on the AR5210, so reception is off during
	// the calibration.
	ath11abg_reg_enable_bits(hw, 0x8068, 0x60);
	uint32_t beacon = ath11abg_reg_read(hw, 0x8024);
	ath11abg_reg_write(hw, beacon & ~0x00800000u, 0x8024);
	timer_delay_ms(2);
	ath11abg_reg_enable_bits(hw, 0x9808, 0x08000000);
	timer_delay_us(10);
	// The channel is set again while the bit in 0x9808 is held, and that bit is released before
	// the result is looked at.
	int rc = ath11abg_hw_channel(hw, channel);
	ath11abg_reg_write(hw, 1, PHY_ACT);
	timer_delay_ms(1);
	ath11abg_reg_disable_bits(hw, 0x9808, 0x08000000);
	if (rc != 0)
		return rc;
	// These three registers get temporary values for the calibration, so their contents are saved
	// first.
	uint32_t sig = ath11abg_reg_read(hw, 0x9858), agc = ath11abg_reg_read(hw, 0x985c),
		 rssi = ath11abg_reg_read(hw, 0x9868);
	ath11abg_reg_write(hw, sig | 0x03fc0000, 0x9858);
	ath11abg_reg_write(hw, (agc & 0xffc0007f) | 0x003fc080, 0x985c);
	ath11abg_reg_write(hw, (rssi & 0xfffe001f) | 0x1180, 0x9868);
	timer_delay_us(20);
	ath11abg_reg_enable_bits(hw, 0x9808, 0x08000000);
	timer_delay_us(10);
	ath11abg_reg_write(hw, 0x21, 0x98d4);
	ath11abg_reg_disable_bits(hw, 0x9808, 0x08000000);
	timer_delay_ms(1);
	ath11abg_reg_enable_bits(hw, PHY_AGC, AGCCTL_CAL);
	bool done = wait_clear(hw, PHY_AGC, AGCCTL_CAL, CAL_POLLS, 15);
	// Restored before the outcome is tested, so a timeout doesn't leave the temporary values
	// behind.
	ath11abg_reg_write(hw, sig, 0x9858);
	ath11abg_reg_write(hw, agc, 0x985c);
	ath11abg_reg_write(hw, rssi, 0x9868);
	if (!done)
		return ERR(EAGAIN, 3);
	(void)ath11abg_hw_noise_floor_calibration(hw, channel->center_freq);
	ath11abg_reg_disable_bits(hw, 0x8068, 0x60);
	ath11abg_reg_write(hw, beacon, 0x8024);
	return 0;
}

} // namespace

int ath11abg_hw_phy_calibrate(ath11abg_hw* hw, wlan_channel* channel) {
	if (hw->ah_radio == ATH11ABG_RF5110)
		return calibrate_rf5110(hw, channel);
	// Bit 0x10000 is set at the end of this block to start a measurement. While it still reads set
	// the results aren't ready, and the I/Q part is skipped this time.
	if (hw->ah_calibration && !(ath11abg_reg_read(hw, PHY_IQ) & 0x10000)) {
		uint32_t corr = 0, ipwr = 0, qpwr = 0;
		for (unsigned int i = 0; i <= 10; i++) {
			corr = ath11abg_reg_read(hw, 0x9c18);
			ipwr = ath11abg_reg_read(hw, 0x9c10);
			qpwr = ath11abg_reg_read(hw, 0x9c14);
		}
		// Each power is halved before the addition because the sum of two full words could
		// overflow 32 bits.
		uint32_t i_coff_d = ((ipwr >> 1) + (qpwr >> 1)) >> 7;
		uint32_t q_coff_d = qpwr >> 7;
		// Either divisor is zero when the measured power is too small, and dividing by it would be
		// undefined.
		if (i_coff_d && q_coff_d) {
			int32_t i_coff = (-static_cast<int32_t>(corr) / static_cast<int32_t>(i_coff_d)) & 0x3f;
			if (i_coff > 31)
				i_coff = 31;
			int32_t q_coff = (static_cast<int32_t>(ipwr) / static_cast<int32_t>(q_coff_d)) & 0x1f;
			if (q_coff > 15)
				q_coff = 15;
			ath11abg_reg_enable_bits(hw, PHY_IQ, static_cast<uint32_t>(q_coff | i_coff << 5) | 0x800);
			ath11abg_reg_enable_bits(hw, PHY_IQ, 0xf000);
			ath11abg_reg_enable_bits(hw, PHY_IQ, 0x10000);
		}
	}
	(void)ath11abg_hw_noise_floor_calibration(hw, channel->center_freq);
	// Requests a probe only when none is pending. Bit 0x8000 marks the request, which
	// ath11abg_hw_gainf_calibrate later finds cleared, and the six bits at 9 carry a power derived
	// from max_pwr.
	if (hw->ah_gain.g_state == ATH11ABG_RFGAIN_ACTIVE) {
		uint32_t p = static_cast<uint32_t>(hw->ah_txpower.max_pwr - 4);
		ath11abg_reg_write(hw, (p << 9 & 0x7e00) | 0x8000, PHY_PAPD_PROBE);
		hw->ah_gain.g_state = ATH11ABG_RFGAIN_READ_REQUESTED;
	}
	return 0;
}

int ath11abg_hw_phy_disable(ath11abg_hw* hw) {
	// The same register gets 1 in the RF5110 calibration, where the PHY is switched on.
	ath11abg_reg_write(hw, 2, PHY_ACT);
	return 0;
}

} // namespace nimb

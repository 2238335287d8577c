// Atheros a/b/g EEPROM: the board's serial EEPROM read word by word
// through the chip, parsed into the EEPROM information of the hardware
// record (analog settings per mode, power calibration curves at the
// calibration piers, target powers and conformance limits).  The layout
// moves with the EEPROM version; the power calibration also depends on the
// map type, which names the radio's curve format.
#include "drivers/wireless/ath11abg/ath11abg_hw.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/timer.h"

namespace nimb {

// Turns the serial EEPROM's words into the fields of hw->ah_eeprom. Initialization reads the
// header first, because the version found there decides where everything else lies and how wide
// its fields are. Antenna and mode settings for A, B and G follow, then calibration curves and
// target powers per mode, and the conformance limits last. The curve readers depend on the
// external gain bits, and in some formats the pier counts, that the mode pass stored, so that
// order must hold. Errors travel up as negative codes and leave the record partly filled, with
// curves allocated so far still owned by their piers until detach frees them.
FILE_NUMBER(FILENO_ath11abg);

// Reads one 16-bit word by starting the access, then polling a status register until the chip
// reports completion. The output is preset to 0xffff, so after an error or a timeout the caller's
// variable holds that value and not an old one.
int ath11abg_hw_eeprom_read(ath11abg_hw* hw, uint32_t offset, uint16_t* data) {
	*data = 0xffff;
	const bool ar5210 = hw->ah_version == ATH11ABG_AR5210;
	if (ar5210) {
		// On the AR5210 the access starts with a read in the EEPROM window at four bytes per word;
		// its result is dropped because the data is collected from a separate register once the
		// status says done.
		ath11abg_reg_enable_bits(hw, ATH11ABG_PCICFG, 0x1);
		(void)ath11abg_reg_read(hw, ATH11ABG_EEPROM_BASE + 4 * offset);
	} else {
		// Other chips take the word address first and the read command second; the command acts on
		// the address already set.
		ath11abg_reg_write(hw, offset, ATH11ABG_EEPROM_BASE);
		ath11abg_reg_enable_bits(hw, ATH11ABG_EEPROM_CMD, 0x1);
	}
	const uint32_t status_reg = ar5210 ? ATH11ABG_5210_EEPROM_STATUS : ATH11ABG_EEPROM_STATUS;
	// At most 20000 polls with a 15 microsecond delay each, so a chip that does not answer costs
	// about 300 ms before the timeout.
	for (int i = 0; i < 20000; i++) {
		uint32_t status = ath11abg_reg_read(hw, status_reg);
		// Bit 1 means the access has ended and bit 0 that it ended in error, so the error bit is
		// looked at only once bit 1 is set.
		if (status & 0x2) {
			if (status & 0x1)
				return ERR(EIO, 7);
			uint32_t value = ath11abg_reg_read(hw, ar5210 ? ATH11ABG_5210_EEPROM_DATA : ATH11ABG_EEPROM_DATA);
			*data = static_cast<uint16_t>(value & 0xffff);
			return 0;
		}
		timer_delay_us(15);
	}
	return ERR(ETIMEDOUT, 1);
}

// Converts a stored channel bin to MHz. The marker for no frequency passes through unchanged, so
// it must be tested before the arithmetic; callers compare the result with the same marker.
uint16_t ath11abg_eeprom_bin2freq(const ath11abg_eeprom_info* ee, uint16_t bin, unsigned int mode) {
	if (bin == ATH11ABG_EEPROM_FREQ_NONE)
		return ATH11ABG_EEPROM_FREQ_NONE;
	if (mode == ATH11ABG_EEMODE_A) {
		// After version 3.2 the 5 GHz scale is linear: bin 76 gives 4800 + 380 = 5180.
		if (ee->version > ATH11ABG_EEPROM_VERSION_3_2)
			return static_cast<uint16_t>(4800 + 5 * bin);
		// The older scale steps by 10 MHz up to bin 62 and by 5 MHz above, and the two parts join:
		// bin 62 gives 5720 and bin 63 gives 5725.
		return static_cast<uint16_t>(bin > 62 ? 5410 + 5 * bin : 5100 + 10 * bin);
	}
	// The 2.4 GHz base moved as well: 2412 is bin 112 on the newer scale and bin 12 on the older
	// one.
	if (ee->version > ATH11ABG_EEPROM_VERSION_3_2)
		return static_cast<uint16_t>(2300 + bin);
	return static_cast<uint16_t>(2400 + bin);
}

namespace {

// Needs a variable named hw in scope and returns from the enclosing function when the read fails.
// The offset is expanded once, which lets callers pass o++.
#define EE_READ(offset, value)                                      \
	do {                                                            \
		int rc_ = ath11abg_hw_eeprom_read(hw, (offset), &(value)); \
		if (rc_ < 0)                                                \
			return rc_;                                             \
	} while (0)

// Words read as one bit stream, most significant bit of the first word
// first.
struct msb_stream {
	const uint16_t* words;
	unsigned int bit;
	// Takes the next field of up to 32 bits, moving one bit at a time so that a field may cross a
	// word boundary. The stream does not know its length; the caller must have read enough words.
	uint32_t take(unsigned int bits) {
		uint32_t v = 0;
		for (unsigned int i = 0; i < bits; i++, bit++)
			v = v << 1 | (words[bit / 16] >> (15 - bit % 16) & 1);
		return v;
	}
};

// The same, least significant bit of the first word first.
struct lsb_stream {
	const uint16_t* words;
	unsigned int bit;
	// The first bit taken becomes bit 0 of the result, so a field crossing into the next word gets
	// its upper bits from there. As above, the length is the caller's concern.
	uint32_t take(unsigned int bits) {
		uint32_t v = 0;
		for (unsigned int i = 0; i < bits; i++, bit++)
			v |= static_cast<uint32_t>(words[bit / 16] >> (bit % 16) & 1) << i;
		return v;
	}
};

int read_words(ath11abg_hw* hw, uint32_t offset, uint16_t* words, unsigned int count) {
	for (unsigned int i = 0; i < count; i++)
		EE_READ(offset + i, words[i]);
	return 0;
}

ath11abg_calib_pier* mode_piers(ath11abg_eeprom_info* ee, unsigned int mode, unsigned int* max) {
	*max = mode == ATH11ABG_EEMODE_A ? ATH11ABG_EEPROM_N_PIER_A : ATH11ABG_EEPROM_N_PIER_BG;
	return mode == ATH11ABG_EEMODE_A ? ee->pier_a : mode == ATH11ABG_EEMODE_B ? ee->pier_b : ee->pier_g;
}

// The table is indexed by mode number, so its order must match the numbering of the modes.
bool mode_present(const ath11abg_eeprom_info* ee, unsigned int mode) {
	static const uint16_t bit[] = { ATH11ABG_EEPROM_HDR_A, ATH11ABG_EEPROM_HDR_B, ATH11ABG_EEPROM_HDR_G };
	return ee->header & bit[mode];
}

// The word behind this is read only from version 4.0 on; callers check the version before they act
// on the type.
unsigned int map_type(const ath11abg_eeprom_info* ee) { return ee->misc[0] >> 14 & 0x3; }

// ---------------------------------------------------------------- header and modes

int read_header(ath11abg_hw* hw) {
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	uint16_t w;
	EE_READ(0x3d, ee->magic);
	EE_READ(0x3f, ee->protect);
	EE_READ(0xbf, ee->regdomain);
	EE_READ(0xc1, ee->version);
	EE_READ(0xc2, ee->header);
	const uint16_t v = ee->version;
	if (v < ATH11ABG_EEPROM_VERSION_3_0)
		return 0;

	EE_READ(v < ATH11ABG_EEPROM_VERSION_3_3 ? 0xc4 : 0xc3, ee->ant_gain);
	if (v >= ATH11ABG_EEPROM_VERSION_4_0) {
		EE_READ(0xc4, ee->misc[0]);
		EE_READ(0xc5, ee->misc[1]);
		EE_READ(0xc6, ee->misc[2]);
	}
	if (v >= ATH11ABG_EEPROM_VERSION_4_3)
		EE_READ(0xc7, ee->misc[3]);
	if (v >= ATH11ABG_EEPROM_VERSION_5_0) {
		EE_READ(0xc8, ee->misc[4]);
		EE_READ(0xc9, ee->misc[5]);
		EE_READ(0xca, ee->misc[6]);
	}
	// Before version 3.3 the first bias pair of modes B and G sits in the header area; from 3.3 on
	// read_modes takes it from the mode's own section.
	if (v < ATH11ABG_EEPROM_VERSION_3_3) {
		EE_READ(0xec, w);
		ee->ob[ATH11ABG_EEMODE_B][0] = w & 0x7;
		ee->db[ATH11ABG_EEMODE_B][0] = w >> 3 & 0x7;
		EE_READ(0xed, w);
		ee->ob[ATH11ABG_EEMODE_G][0] = w & 0x7;
		ee->db[ATH11ABG_EEMODE_G][0] = w >> 3 & 0x7;
	}
	EE_READ(0x0b, w);
	ee->board_flag = hw->ah_mac_version == 0xe && w != 0;
	EE_READ(0x0f, w);
	ee->rfkill_pol = w >> 1 & 0x1;
	ee->rfkill_pin = static_cast<uint8_t>(w >> 2 & 0x7);
	return 0;
}

// Five words hold two settings and eleven 6-bit antenna control values packed without regard to
// word boundaries. The offset moves past them, to where read_modes must continue.
int read_antennas(ath11abg_hw* hw, uint32_t* offset, unsigned int mode) {
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	uint16_t w[5];
	int rc = read_words(hw, *offset, w, 5);
	if (rc < 0)
		return rc;
	*offset += 5;
	uint16_t* c = ee->ant_control[mode];
	ee->switch_settling[mode] = w[0] >> 8 & 0x7f;
	ee->atn_tx_rx[mode] = w[0] >> 2 & 0x3f;
	// The value is split: the two low bits of the first word are its upper bits, the four top bits
	// of the second word the rest. With 2 and 5 there, the result is 2 * 16 + 5 = 37.
	c[0] = w[0] << 4 & 0x3f;
	c[0] |= w[1] >> 12 & 0xf;
	c[1] = w[1] >> 6 & 0x3f;
	c[2] = w[1] & 0x3f;
	c[3] = w[2] >> 10 & 0x3f;
	c[4] = w[2] >> 4 & 0x3f;
	c[5] = w[2] << 2 & 0x3f;
	c[5] |= w[3] >> 14 & 0x3;
	c[6] = w[3] >> 8 & 0x3f;
	c[7] = w[3] >> 2 & 0x3f;
	c[8] = w[3] << 4 & 0x3f;
	c[8] |= w[4] >> 12 & 0xf;
	c[9] = w[4] >> 6 & 0x3f;
	c[10] = w[4] & 0x3f;

	hw->ah_antenna[mode][0] = static_cast<uint32_t>(c[0]) << 4;
	hw->ah_antenna[mode][1] = 0;
	hw->ah_antenna[mode][2] = 0;
	// Values 1 to 5 and 6 to 10 are packed into two register images, six bits each, so each group
	// fills bits 0 to 29.
	for (unsigned int i = 0; i < 5; i++) {
		hw->ah_antenna[mode][1] |= static_cast<uint32_t>(c[1 + i]) << (6 * i);
		hw->ah_antenna[mode][2] |= static_cast<uint32_t>(c[6 + i]) << (6 * i);
	}
	return 0;
}

// A bin of a pier frequency read in the mode settings, counted unless none.
void set_mode_pier(ath11abg_eeprom_info* ee, unsigned int mode, unsigned int pier, uint16_t bin) {
	ath11abg_calib_pier* p = mode == ATH11ABG_EEMODE_B ? ee->pier_b : ee->pier_g;
	p[pier].freq = ath11abg_eeprom_bin2freq(ee, bin, mode);
	if (bin != ATH11ABG_EEPROM_FREQ_NONE)
		ee->n_piers[mode]++;
}

// Walks the mode's section with a running offset, where each version adds words or fields. The
// last word read stays in w and later steps take further fields from it, so moving or adding a
// read changes what those steps decode. The caller's offset is updated only on success.
int read_modes(ath11abg_hw* hw, uint32_t* offset, unsigned int mode) {
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	const uint16_t v = ee->version;
	const bool old = v < ATH11ABG_EEPROM_VERSION_3_3;
	uint16_t w;
	uint32_t o = *offset;

	EE_READ(o++, w);
	ee->adc_desired_size[mode] = static_cast<int8_t>(w >> 8 & 0xff);
	if (mode == ATH11ABG_EEMODE_A) {
		ee->ob[mode][3] = w >> 5 & 0x7;
		ee->db[mode][3] = w >> 2 & 0x7;
		// This 3-bit value straddles two words: its upper two bits are here and its lowest is the
		// top bit of the next word.
		ee->ob[mode][2] = w << 1 & 0x7;
		EE_READ(o++, w);
		ee->ob[mode][2] |= w >> 15 & 0x1;
		ee->db[mode][2] = w >> 12 & 0x7;
		ee->ob[mode][1] = w >> 9 & 0x7;
		ee->db[mode][1] = w >> 6 & 0x7;
		ee->ob[mode][0] = w >> 3 & 0x7;
		ee->db[mode][0] = w & 0x7;
	} else {
		ee->ob[mode][1] = w >> 4 & 0x7;
		ee->db[mode][1] = w & 0x7;
	}

	EE_READ(o++, w);
	ee->tx_end2xlna_enable[mode] = w >> 8 & 0xff;
	// Versions before 3.3 do not supply this threshold, so fixed values per band stand in for the
	// low byte.
	ee->thr_62[mode] = old ? (mode == ATH11ABG_EEMODE_A ? 15 : 28) : (w & 0xff);

	EE_READ(o++, w);
	ee->tx_end2xpa_disable[mode] = w >> 8 & 0xff;
	ee->tx_frm2xpa_enable[mode] = w & 0xff;

	EE_READ(o++, w);
	ee->pga_desired_size[mode] = static_cast<int8_t>(w >> 8 & 0xff);
	ee->noise_floor_thr[mode] = old ? (mode == ATH11ABG_EEMODE_A ? -54 : -1) : static_cast<int8_t>(w & 0xff);

	EE_READ(o++, w);
	ee->xlna_gain[mode] = w >> 5 & 0xff;
	ee->x_gain[mode] = w >> 1 & 0xf;
	ee->xpd[mode] = w & 0x1;
	if (v >= ATH11ABG_EEPROM_VERSION_4_0)
		ee->fixed_bias[mode] = w >> 13 & 0x1;

	if (v >= ATH11ABG_EEPROM_VERSION_3_3) {
		EE_READ(o++, w);
		ee->false_detect[mode] = w >> 6 & 0x7f;
		if (mode == ATH11ABG_EEMODE_A) {
			ee->xr_power[mode] = w & 0x3f;
		} else {
			ee->ob[mode][0] = w & 0x7;
			ee->db[mode][0] = w >> 3 & 0x7;
		}
	}

	if (v < ATH11ABG_EEPROM_VERSION_3_4) {
		ee->i_gain[mode] = 10;
		ee->cck_ofdm_power_delta = 15;
	} else {
		// Here w still holds the word read for version 3.3 and later, whose top three bits are the
		// low half of the gain. The next word gives the high half: 5 here and 2 there make 2 * 8 +
		// 5 = 21.
		ee->i_gain[mode] = w >> 13 & 0x7;
		EE_READ(o++, w);
		ee->i_gain[mode] |= w << 3 & 0x38;
		if (mode == ATH11ABG_EEMODE_G) {
			ee->cck_ofdm_power_delta = static_cast<int16_t>(w >> 3 & 0xff);
			if (v >= ATH11ABG_EEPROM_VERSION_4_6)
				ee->scaled_cck_delta = static_cast<int16_t>(w >> 11 & 0x1f);
		}
	}

	// For mode A the I/Q correction shares the word that gave the upper gain bits, so no new read
	// happens. Mode G has a word of its own for it further down.
	if (v >= ATH11ABG_EEPROM_VERSION_4_0 && mode == ATH11ABG_EEMODE_A) {
		ee->i_cal[mode] = w >> 8 & 0x3f;
		ee->q_cal[mode] = w >> 3 & 0x1f;
	}

	if (v >= ATH11ABG_EEPROM_VERSION_4_0) {
		switch (mode) {
		case ATH11ABG_EEMODE_A:
			if (v >= ATH11ABG_EEPROM_VERSION_4_1) {
				EE_READ(o++, w);
				ee->margin_tx_rx[mode] = w & 0x3f;
			}
			break;
		case ATH11ABG_EEMODE_B:
			EE_READ(o++, w);
			set_mode_pier(ee, mode, 0, w & 0xff);
			set_mode_pier(ee, mode, 1, w >> 8 & 0xff);
			EE_READ(o++, w);
			set_mode_pier(ee, mode, 2, w & 0xff);
			if (v >= ATH11ABG_EEPROM_VERSION_4_1)
				ee->margin_tx_rx[mode] = w >> 8 & 0x3f;
			break;
		case ATH11ABG_EEMODE_G:
			EE_READ(o++, w);
			set_mode_pier(ee, mode, 0, w & 0xff);
			set_mode_pier(ee, mode, 1, w >> 8 & 0xff);
			EE_READ(o++, w);
			ee->turbo_max_power[mode] = w & 0x7f;
			ee->xr_power[mode] = w >> 7 & 0x3f;
			EE_READ(o++, w);
			set_mode_pier(ee, mode, 2, w & 0xff);
			if (v >= ATH11ABG_EEPROM_VERSION_4_1)
				ee->margin_tx_rx[mode] = w >> 8 & 0x3f;
			EE_READ(o++, w);
			ee->i_cal[mode] = w >> 8 & 0x3f;
			ee->q_cal[mode] = w >> 3 & 0x1f;
			if (v >= ATH11ABG_EEPROM_VERSION_4_2) {
				EE_READ(o++, w);
				ee->cck_ofdm_gain_delta = static_cast<int16_t>(w & 0xff);
			}
			break;
		}
	}

	if (v >= ATH11ABG_EEPROM_VERSION_5_0) {
		switch (mode) {
		case ATH11ABG_EEMODE_A:
			EE_READ(o++, w);
			ee->switch_settling_turbo[mode] = w >> 6 & 0x7f;
			ee->atn_tx_rx_turbo[mode] = w >> 13 & 0x7;
			EE_READ(o++, w);
			// The turbo fields also cross words: three low bits came from the previous word and
			// three high bits come from this one. Mode G splits the same field as one and five
			// bits.
			ee->atn_tx_rx_turbo[mode] |= (w & 0x7) << 3;
			ee->margin_tx_rx_turbo[mode] = w >> 3 & 0x3f;
			ee->adc_desired_size_turbo[mode] = w >> 9 & 0x7f;
			EE_READ(o++, w);
			ee->adc_desired_size_turbo[mode] |= (w & 0x1) << 7;
			ee->pga_desired_size_turbo[mode] = static_cast<uint8_t>(w >> 1 & 0xff);
			if (map_type(ee) >= 2)
				ee->pd_gain_overlap = w >> 9 & 0xf;
			break;
		case ATH11ABG_EEMODE_B:
			EE_READ(o++, w);
			break;
		case ATH11ABG_EEMODE_G:
			EE_READ(o++, w);
			ee->switch_settling_turbo[mode] = w >> 8 & 0x7f;
			ee->atn_tx_rx_turbo[mode] = w >> 15 & 0x1;
			EE_READ(o++, w);
			ee->atn_tx_rx_turbo[mode] |= (w & 0x1f) << 1;
			ee->margin_tx_rx_turbo[mode] = w >> 5 & 0x3f;
			ee->adc_desired_size_turbo[mode] = w >> 11 & 0x1f;
			EE_READ(o++, w);
			ee->adc_desired_size_turbo[mode] |= (w & 0x7) << 5;
			ee->pga_desired_size_turbo[mode] = static_cast<uint8_t>(w >> 3 & 0xff);
			break;
		}
	}
	*offset = o;
	return 0;
}

// ---------------------------------------------------------------- pier frequencies

// Two bins a word, low byte first; a zero bin ends the list.
int read_freq_list(ath11abg_hw* hw, uint32_t* offset, unsigned int max, ath11abg_calib_pier* pc,
                   unsigned int mode, uint8_t* count) {
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	unsigned int n = 0;
	uint32_t o = *offset;
	while (n < max) {
		uint16_t w;
		EE_READ(o++, w);
		uint16_t bin = w & 0xff;
		if (!bin)
			break;
		pc[n++].freq = ath11abg_eeprom_bin2freq(ee, bin, mode);
		// With an odd maximum the last word carries only one pier, so its high byte must not be
		// stored past the end of the array.
		if (n >= max)
			break;
		bin = w >> 8 & 0xff;
		if (!bin)
			break;
		pc[n++].freq = ath11abg_eeprom_bin2freq(ee, bin, mode);
	}
	*offset = o;
	*count = static_cast<uint8_t>(n);
	return 0;
}

// From version 3.3 the piers are a list of bytes that may end early; before that they are 7-bit
// bins packed back to back, and the full number is counted. The offset is passed by value, so the
// caller skips the fixed five-word area itself.
int init_11a_pcal_freq(ath11abg_hw* hw, uint32_t offset) {
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	if (ee->version >= ATH11ABG_EEPROM_VERSION_3_3)
		return read_freq_list(hw, &offset, ATH11ABG_EEPROM_N_PIER_A, ee->pier_a, ATH11ABG_EEMODE_A,
		                      &ee->n_piers[ATH11ABG_EEMODE_A]);
	uint16_t w[5];
	int rc = read_words(hw, offset, w, 5);
	if (rc < 0)
		return rc;
	msb_stream s{ w, 0 };
	for (unsigned int i = 0; i < ATH11ABG_EEPROM_N_PIER_A; i++)
		ee->pier_a[i].freq = ath11abg_eeprom_bin2freq(ee, static_cast<uint16_t>(s.take(7)), ATH11ABG_EEMODE_A);
	ee->n_piers[ATH11ABG_EEMODE_A] = ATH11ABG_EEPROM_N_PIER_A;
	return 0;
}

int init_11bg_pcal_freq(ath11abg_hw* hw, unsigned int mode, uint32_t offset) {
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	if (mode != ATH11ABG_EEMODE_B && mode != ATH11ABG_EEMODE_G)
		return ERR(EINVAL, 10);
	unsigned int max;
	ath11abg_calib_pier* pc = mode_piers(ee, mode, &max);
	return read_freq_list(hw, &offset, max, pc, mode, &ee->n_piers[mode]);
}

// ---------------------------------------------------------------- curves

int alloc_curve(ath11abg_calib_pier* pier, unsigned int slot, unsigned int points, ath11abg_pd_curve** out) {
	if (!pier->curves) {
		pier->curves = static_cast<ath11abg_pd_curve*>(malloc_zeroed(ATH11ABG_EEPROM_N_PD_CURVES * sizeof(ath11abg_pd_curve)));
		if (!pier->curves)
			return ERR(ENOMEM, 8);
	}
	ath11abg_pd_curve* c = &pier->curves[slot];
	free(c->index);
	free(c->power);
	// The point count stays zero until both buffers exist, so a failed allocation leaves an empty
	// curve and not a count with null pointers.
	c->points = 0;
	c->index = static_cast<uint8_t*>(malloc_zeroed(points));
	c->power = static_cast<int16_t*>(malloc_zeroed(points * sizeof(int16_t)));
	if (!c->index || !c->power) {
		free(c->index);
		free(c->power);
		c->index = nullptr;
		c->power = nullptr;
		return ERR(ENOMEM, 9);
	}
	c->points = static_cast<uint8_t>(points);
	*out = c;
	return 0;
}

void free_piers(ath11abg_calib_pier* piers, unsigned int count) {
	for (unsigned int i = 0; i < count; i++) {
		ath11abg_calib_pier* p = &piers[i];
		if (!p->curves)
			continue;
		for (unsigned int c = 0; c < ATH11ABG_EEPROM_N_PD_CURVES; c++) {
			free(p->curves[c].index);
			free(p->curves[c].power);
		}
		free(p->curves);
		// Clearing the pointer makes a second pass skip this pier and lets alloc_curve start over.
		p->curves = nullptr;
	}
}

uint32_t group_start(const ath11abg_eeprom_info* ee) {
	return ee->version < ATH11ABG_EEPROM_VERSION_3_3 ? 0x100 : 0x150;
}

// ---------------------------------------------------------------- RF5111

int read_pcal_rf5111(ath11abg_hw* hw, unsigned int mode) {
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	static const uint16_t pcdac_pct_new[] = { 0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100 };
	static const uint16_t pcdac_pct_old[] = { 0, 5, 10, 20, 30, 50, 70, 85, 90, 95, 100 };
	uint32_t offset = group_start(ee);
	unsigned int max;
	ath11abg_calib_pier* piers = mode_piers(ee, mode, &max);
	unsigned int n;

	switch (mode) {
	case ATH11ABG_EEMODE_A: {
		if (!(ee->header & ATH11ABG_EEPROM_HDR_A))
			return 0;
		int rc = init_11a_pcal_freq(hw, offset);
		if (rc < 0)
			return rc;
		offset += 5;
		n = ee->n_piers[mode];
		break;
	}
	case ATH11ABG_EEMODE_B:
		// Mode B is filled when just the G bit is set too, so the header alone does not tell which
		// piers hold curves.
		if (!(ee->header & (ATH11ABG_EEPROM_HDR_B | ATH11ABG_EEPROM_HDR_G)))
			return 0;
		piers[0].freq = 2412;
		piers[1].freq = 2447;
		piers[2].freq = 2484;
		n = ee->n_piers[mode] = 3;
		// Five frequency words and ten A piers of five words come first, 55 in all; the three B
		// piers take 15 more, which puts G at 70. These places are fixed even when a mode is
		// absent.
		offset += 55;
		break;
	default:
		if (!(ee->header & ATH11ABG_EEPROM_HDR_G))
			return 0;
		piers[0].freq = 2312;
		piers[1].freq = 2412;
		piers[2].freq = 2484;
		n = ee->n_piers[mode] = 3;
		offset += 70;
		break;
	}

	// The curve goes into the first slot the external gain leaves free;
	// a gain with all four bits set leaves none and takes the last.
	unsigned int slot = 0;
	// Gain bits 0011 select slot 2, and bits 0000 select slot 0.
	while (slot < ATH11ABG_EEPROM_N_PD_CURVES - 1 && (ee->x_gain[mode] >> slot & 1))
		slot++;
	ee->pd_gains[mode] = 1;
	ee->pdc_to_idx[mode][0] = static_cast<uint8_t>(slot);

	const uint16_t* pct = ee->version >= ATH11ABG_EEPROM_VERSION_3_2 ? pcdac_pct_new : pcdac_pct_old;
	for (unsigned int i = 0; i < n && i < max; i++, offset += 5) {
		uint16_t w[5];
		int rc = read_words(hw, offset, w, 5);
		if (rc < 0)
			return rc;
		ath11abg_pier_rf5111* raw = &piers[i].raw.rf5111;
		msb_stream s{ w, 0 };
		raw->pcdac_max = static_cast<uint8_t>(s.take(6));
		raw->pcdac_min = static_cast<uint8_t>(s.take(6));
		for (unsigned int j = 0; j < ATH11ABG_EEPROM_RF5111_POINTS; j++) {
			raw->power[j] = static_cast<uint8_t>(s.take(6));
			// Integer interpolation that rounds down: with limits 10 and 60, the 30 percent point
			// is (30 * 60 + 70 * 10) / 100 = 25.
			raw->pcdac[j] = static_cast<uint8_t>((pct[j] * raw->pcdac_max + (100 - pct[j]) * raw->pcdac_min) / 100);
		}

		ath11abg_pd_curve* c;
		rc = alloc_curve(&piers[i], slot, ATH11ABG_EEPROM_RF5111_POINTS, &c);
		if (rc < 0)
			return rc;
		for (unsigned int j = 0; j < ATH11ABG_EEPROM_RF5111_POINTS; j++) {
			c->power[j] = static_cast<int16_t>(2 * raw->power[j]);
			c->index[j] = raw->pcdac[j];
		}
		piers[i].min_pwr = c->power[0];
		piers[i].max_pwr = c->power[ATH11ABG_EEPROM_RF5111_POINTS - 1];
	}
	return 0;
}

// ---------------------------------------------------------------- RF5112

int read_pcal_rf5112(ath11abg_hw* hw, unsigned int mode) {
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	if (!mode_present(ee, mode))
		return 0;

	unsigned int gains = 0;
	for (unsigned int i = 0; i < ATH11ABG_EEPROM_N_PD_CURVES; i++) {
		if (!(ee->x_gain[mode] >> i & 1))
			continue;
		// Only two indexes are kept but counting goes on, so that three or more gains are noticed
		// and rejected below.
		if (gains < 2)
			ee->pdc_to_idx[mode][gains] = static_cast<uint8_t>(i);
		gains++;
	}
	if (gains != 1 && gains != 2)
		return ERR(EINVAL, 11);
	ee->pd_gains[mode] = static_cast<uint8_t>(gains);

	uint32_t offset = group_start(ee);
	const uint16_t header = ee->header;
	switch (mode) {
	case ATH11ABG_EEMODE_A: {
		int rc = init_11a_pcal_freq(hw, offset);
		if (rc < 0)
			return rc;
		offset += 5;
		break;
	}
	case ATH11ABG_EEMODE_B:
		// Unlike the RF5111 layout, the place depends on the modes present: without A, the B data
		// begins the group.
		if (header & ATH11ABG_EEPROM_HDR_A)
			offset += 55;
		break;
	default:
		if (header & ATH11ABG_EEPROM_HDR_A)
			offset += 70;
		else if (header & ATH11ABG_EEPROM_HDR_B)
			offset += 5;
		break;
	}

	unsigned int max;
	ath11abg_calib_pier* piers = mode_piers(ee, mode, &max);
	static const uint8_t pcdac_high[3] = { 20, 35, 63 };
	for (unsigned int i = 0; i < ee->n_piers[mode] && i < max; i++, offset += 5) {
		uint16_t w[5];
		int rc = read_words(hw, offset, w, 5);
		if (rc < 0)
			return rc;
		ath11abg_pier_rf5112* raw = &piers[i].raw.rf5112;
		raw->power_low[0] = static_cast<int8_t>(w[0] & 0xff);
		raw->power_low[1] = static_cast<int8_t>(w[0] >> 8 & 0xff);
		raw->power_low[2] = static_cast<int8_t>(w[1] & 0xff);
		raw->power_low[3] = static_cast<int8_t>(w[1] >> 8 & 0xff);
		const uint8_t step1 = w[2] & 0x1f, step2 = w[2] >> 5 & 0x1f, step3 = w[2] >> 10 & 0x1f;
		raw->power_high[0] = static_cast<int8_t>(w[3] & 0xff);
		raw->power_high[1] = static_cast<int8_t>(w[3] >> 8 & 0xff);
		raw->power_high[2] = static_cast<int8_t>(w[4] & 0xff);
		memcpy(raw->pcdac_high, pcdac_high, sizeof(pcdac_high));
		// The upper byte of the last word changes meaning at version 4.3. From then on it holds
		// the first PCDAC value, and the highest power is the last low-gain point; before, it is
		// the highest power itself and the PCDAC values start at 1.
		if (ee->version >= ATH11ABG_EEPROM_VERSION_4_3) {
			raw->pcdac_low[0] = w[4] >> 8 & 0x3f;
			piers[i].max_pwr = raw->power_low[3];
		} else {
			raw->pcdac_low[0] = 1;
			piers[i].max_pwr = static_cast<int16_t>(w[4] >> 8 & 0xff);
		}
		// The steps are cumulative: a start of 1 with steps 5, 8 and 10 gives 1, 6, 14 and 24.
		raw->pcdac_low[1] = static_cast<uint8_t>(raw->pcdac_low[0] + step1);
		raw->pcdac_low[2] = static_cast<uint8_t>(raw->pcdac_low[1] + step2);
		raw->pcdac_low[3] = static_cast<uint8_t>(raw->pcdac_low[2] + step3);

		ath11abg_pd_curve* c;
		rc = alloc_curve(&piers[i], ee->pdc_to_idx[mode][0], 4, &c);
		if (rc < 0)
			return rc;
		for (unsigned int j = 0; j < 4; j++) {
			c->power[j] = raw->power_low[j];
			c->index[j] = raw->pcdac_low[j];
		}
		piers[i].min_pwr = c->power[0];
		if (gains == 2) {
			rc = alloc_curve(&piers[i], ee->pdc_to_idx[mode][1], 3, &c);
			if (rc < 0)
				return rc;
			for (unsigned int j = 0; j < 3; j++) {
				c->power[j] = raw->power_high[j];
				c->index[j] = raw->pcdac_high[j];
			}
			// With two gains the lowest power comes from the second curve, replacing the value set
			// from the first.
			piers[i].min_pwr = c->power[0];
		}
	}
	return 0;
}

// ---------------------------------------------------------------- RF2413 and its successors

unsigned int rf2413_pier_words(unsigned int gains) {
	static const uint8_t words[] = { 4, 6, 9, 12 };
	return gains >= 1 && gains <= 4 ? words[gains - 1] : 0;
}

// Handles up to four gains per pier, each stored as a start point plus differences. The modes lie
// one after another with sizes that depend on their piers and gains, so A must be processed before
// B, and B before G.
int read_pcal_rf2413(ath11abg_hw* hw, unsigned int mode) {
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	if (!mode_present(ee, mode))
		return 0;

	unsigned int gains = 0;
	// Gains are listed from the highest bit down, the reverse of the RF5112 reader, so the first
	// curve in the data belongs to the highest gain bit set.
	for (int i = ATH11ABG_EEPROM_N_PD_CURVES - 1; i >= 0; i--)
		if (ee->x_gain[mode] >> i & 1)
			ee->pdc_to_idx[mode][gains++] = static_cast<uint8_t>(i);
	if (!gains)
		return ERR(EINVAL, 12);
	ee->pd_gains[mode] = static_cast<uint8_t>(gains);
	const unsigned int size = rf2413_pier_words(gains);

	uint32_t offset = ee->misc[4] >> 4 & 0xfff;
	// Skips what mode A occupies: ten piers with two gains take 10 * 6 words plus 5 for the
	// frequency list, 65 in all. The counts used were set when mode A itself was read.
	if (mode != ATH11ABG_EEMODE_A && mode_present(ee, ATH11ABG_EEMODE_A))
		offset += ee->n_piers[ATH11ABG_EEMODE_A] * rf2413_pier_words(ee->pd_gains[ATH11ABG_EEMODE_A]) + 5;
	if (mode == ATH11ABG_EEMODE_G && mode_present(ee, ATH11ABG_EEMODE_B))
		offset += ee->n_piers[ATH11ABG_EEMODE_B] * rf2413_pier_words(ee->pd_gains[ATH11ABG_EEMODE_B]) + 2;

	int rc;
	if (mode == ATH11ABG_EEMODE_A) {
		rc = init_11a_pcal_freq(hw, offset);
		offset += 5;
	} else {
		rc = init_11bg_pcal_freq(hw, mode, offset);
		offset += 2;
	}
	if (rc < 0)
		return rc;

	unsigned int max;
	ath11abg_calib_pier* piers = mode_piers(ee, mode, &max);
	for (unsigned int i = 0; i < ee->n_piers[mode] && i < max; i++, offset += size) {
		// Twelve words is the largest pier, the one with four gains.
		uint16_t w[12];
		rc = read_words(hw, offset, w, size);
		if (rc < 0)
			return rc;
		ath11abg_pier_rf2413* raw = &piers[i].raw.rf2413;
		lsb_stream s{ w, 0 };
		for (unsigned int g = 0; g < gains; g++) {
			const unsigned int steps = g == gains - 1 ? 4 : 3;
			raw->start_power[g] = static_cast<uint8_t>(s.take(5));
			raw->start_pdadc[g] = static_cast<uint8_t>(s.take(7));
			for (unsigned int k = 0; k < steps; k++) {
				raw->power_step[g][k] = static_cast<uint8_t>(s.take(4));
				raw->pdadc_step[g][k] = static_cast<uint8_t>(s.take(6));
			}

			ath11abg_pd_curve* c;
			rc = alloc_curve(&piers[i], ee->pdc_to_idx[mode][g], steps + 1, &c);
			if (rc < 0)
				return rc;
			c->power[0] = static_cast<int16_t>(raw->start_power[g] * 4);
			c->index[0] = raw->start_pdadc[g];
			// Each point adds its step to the one before. A start power of 3 with steps 2 and 1
			// becomes 12, 16 and 18; a start index of 10 with steps 5 and 7 becomes 10, 15 and 22.
			for (unsigned int k = 0; k < steps; k++) {
				c->power[k + 1] = static_cast<int16_t>(c->power[k] + 2 * raw->power_step[g][k]);
				c->index[k + 1] = static_cast<uint8_t>(c->index[k] + raw->pdadc_step[g][k]);
			}
			if (g == 0)
				piers[i].min_pwr = c->power[0];
			if (g == gains - 1)
				piers[i].max_pwr = c->power[steps];
		}
	}
	return 0;
}

// ---------------------------------------------------------------- target powers and limits

int read_target_powers(ath11abg_hw* hw, unsigned int mode) {
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	static const uint8_t start[] = { 0, 16, 20 };
	static const uint8_t count[] = { 10, 2, 3 };
	const bool old = ee->version < ATH11ABG_EEPROM_VERSION_3_3;
	ath11abg_target_power* rp = mode == ATH11ABG_EEMODE_A ? ee->rate_tpwr_a
	                            : mode == ATH11ABG_EEMODE_B ? ee->rate_tpwr_b
	                                                        : ee->rate_tpwr_g;
	uint32_t offset = (ee->misc[1] & 0xfff) + (old ? 341 : 0) + start[mode];
	ee->rate_target_pwr_num[mode] = count[mode];

	for (unsigned int i = 0; i < count[mode]; i++) {
		uint16_t w0, w1;
		EE_READ(offset++, w0);
		EE_READ(offset++, w1);
		ath11abg_target_power t{};
		// Both layouts put a frequency bin and four 6-bit powers into two words, and the second
		// power crosses the boundary. In the newer one, 2 in the low bits of the first word and 9
		// in the top bits of the second make 2 * 16 + 9 = 41.
		if (old) {
			t.freq = ath11abg_eeprom_bin2freq(ee, w0 >> 9 & 0x7f, mode);
			t.target[0] = w0 >> 3 & 0x3f;
			t.target[1] = static_cast<uint16_t>((w0 & 0x7) << 3 | (w1 >> 13 & 0x7));
			t.target[2] = w1 >> 7 & 0x3f;
			t.target[3] = w1 >> 1 & 0x3f;
		} else {
			t.freq = ath11abg_eeprom_bin2freq(ee, w0 >> 8 & 0xff, mode);
			t.target[0] = w0 >> 2 & 0x3f;
			t.target[1] = static_cast<uint16_t>((w0 & 0x3) << 4 | (w1 >> 12 & 0xf));
			t.target[2] = w1 >> 6 & 0x3f;
			t.target[3] = w1 & 0x3f;
		}
		// The first entry without a frequency, or with an empty second word, ends the list. It is
		// not stored, and the count drops from the full number to the entries before it.
		if (t.freq == ATH11ABG_EEPROM_FREQ_NONE || w1 == 0) {
			ee->rate_target_pwr_num[mode] = static_cast<uint8_t>(i);
			break;
		}
		rp[i] = t;
	}
	return 0;
}

// Reads the list of limit codes, two per word with the high byte first, then one block of band
// edges for each code.
int read_ctls(ath11abg_hw* hw) {
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	const uint16_t v = ee->version;
	const bool old = v < ATH11ABG_EEPROM_VERSION_3_3;
	const unsigned int n = old ? 16 : 32;
	ee->ctls = static_cast<uint8_t>(n);

	uint32_t offset = old ? 0xe4 : 0x128;
	for (unsigned int i = 0; i < n; i += 2) {
		uint16_t w;
		EE_READ(offset++, w);
		ee->ctl[i] = static_cast<uint8_t>(w >> 8);
		ee->ctl[i + 1] = static_cast<uint8_t>(w & 0xff);
	}

	// From version 4.0 the edges follow the target powers, whose G part starts at 20 and holds
	// three entries of two words, hence 26. The old address is the same sum: 341 + 26 = 0x16f.
	if (old)
		offset = 0x16f;
	else if (v < ATH11ABG_EEPROM_VERSION_4_0)
		offset = 0x1bf;
	else
		offset = (ee->misc[1] & 0xfff) + 26;

	for (unsigned int i = 0; i < n; i++) {
		const unsigned int words = old ? 7 : 8;
		// An unused code still has its block in the EEPROM, so the offset must move on or every
		// later limit would be read from the wrong place.
		if (!ee->ctl[i]) {
			offset += words;
			continue;
		}
		const unsigned int nibble = ee->ctl[i] & 0xf;
		// The low four bits of the code select the frequency scale. Modes B and G convert bins
		// alike, so G serves for both.
		const unsigned int mode = (nibble == 0 || nibble == 3) ? ATH11ABG_EEMODE_A : ATH11ABG_EEMODE_G;
		uint16_t w[8];
		int rc = read_words(hw, offset, w, words);
		if (rc < 0)
			return rc;
		offset += words;
		ath11abg_edge_power* e = ee->ctl_pwr[i];
		if (old) {
			msb_stream s{ w, 0 };
			// All frequencies come before all edge powers in the stream, which is why two loops
			// are needed.
			for (unsigned int k = 0; k < ATH11ABG_EEPROM_N_EDGES; k++)
				e[k].freq = ath11abg_eeprom_bin2freq(ee, static_cast<uint16_t>(s.take(7)), mode);
			for (unsigned int k = 0; k < ATH11ABG_EEPROM_N_EDGES; k++) {
				e[k].edge = static_cast<uint16_t>(s.take(6));
				e[k].flag = 0;
			}
		} else {
			for (unsigned int k = 0; k < 4; k++) {
				e[2 * k].freq = ath11abg_eeprom_bin2freq(ee, w[k] >> 8 & 0xff, mode);
				e[2 * k + 1].freq = ath11abg_eeprom_bin2freq(ee, w[k] & 0xff, mode);
			}
			for (unsigned int k = 0; k < 4; k++) {
				// Each byte holds a 6-bit power with a flag above it: 0x5e28 gives power 30 with
				// flag 1, then power 40 with flag 0.
				const uint16_t x = w[4 + k];
				e[2 * k].edge = x >> 8 & 0x3f;
				e[2 * k].flag = x >> 14 & 0x1;
				e[2 * k + 1].edge = x & 0x3f;
				e[2 * k + 1].flag = x >> 6 & 0x1;
			}
		}
	}
	return 0;
}

} // namespace

int ath11abg_eeprom_init(ath11abg_hw* hw) {
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	int rc = read_header(hw);
	if (rc < 0)
		return rc;

	const bool old = ee->version < ATH11ABG_EEPROM_VERSION_3_3;
	static const uint16_t start_old[] = { 0xc5, 0xd0, 0xda };
	static const uint16_t start_new[] = { 0xd4, 0xf2, 0x10d };
	ee->turbo_max_power[ATH11ABG_EEMODE_A] = ee->header >> 4 & 0x7f;
	// Settings of all three modes are read whatever the header says, and before any curves, since
	// the curve readers need the gain bits. The offset passes from the antenna reader to the mode
	// reader.
	for (unsigned int mode = 0; mode < ATH11ABG_EEMODE_COUNT; mode++) {
		uint32_t offset = old ? start_old[mode] : start_new[mode];
		rc = read_antennas(hw, &offset, mode);
		if (rc < 0)
			return rc;
		rc = read_modes(hw, &offset, mode);
		if (rc < 0)
			return rc;
	}
	if (old) {
		ee->thr_62[ATH11ABG_EEMODE_A] = 15;
		ee->thr_62[ATH11ABG_EEMODE_B] = 28;
		ee->thr_62[ATH11ABG_EEMODE_G] = 28;
	}

	const unsigned int map = map_type(ee);
	for (unsigned int mode = 0; mode < ATH11ABG_EEMODE_COUNT; mode++) {
		// The map type counts only from the version that introduced its format; every other
		// combination uses the RF5111 reader.
		if (ee->version >= ATH11ABG_EEPROM_VERSION_4_0 && map == 1)
			rc = read_pcal_rf5112(hw, mode);
		else if (ee->version >= ATH11ABG_EEPROM_VERSION_5_0 && map == 2)
			rc = read_pcal_rf2413(hw, mode);
		else
			rc = read_pcal_rf5111(hw, mode);
		if (rc < 0)
			return rc;
		rc = read_target_powers(hw, mode);
		if (rc < 0)
			return rc;
	}
	return read_ctls(hw);
}

void ath11abg_eeprom_detach(ath11abg_hw* hw) {
	// Every pier that holds curves is freed, whatever the header says: a
	// reader may have filled a mode the header lacks.
	ath11abg_eeprom_info* ee = &hw->ah_eeprom;
	free_piers(ee->pier_a, ATH11ABG_EEPROM_N_PIER_A);
	free_piers(ee->pier_b, ATH11ABG_EEPROM_N_PIER_BG);
	free_piers(ee->pier_g, ATH11ABG_EEPROM_N_PIER_BG);
}

// The address is stored backwards by word, from 0x1f down to 0x1d, with the high byte first in
// each: 0x0011, 0x2233, 0x4455 become 00 11 22 33 44 55. The caller's buffer is written only on
// success.
int ath11abg_eeprom_read_mac(ath11abg_hw* hw, uint8_t* mac) {
	uint16_t w;
	EE_READ(0x20, w);
	uint8_t bytes[6];
	uint32_t sum = 0;
	for (unsigned int i = 0; i < 3; i++) {
		EE_READ(0x1f - i, w);
		sum += w;
		bytes[2 * i] = static_cast<uint8_t>(w >> 8);
		bytes[2 * i + 1] = static_cast<uint8_t>(w & 0xff);
	}
	// The 32-bit sum cannot wrap, so it is zero only when all three words are zero and 3 * 0xffff
	// only when all are 0xffff, the two patterns rejected as blank.
	if (sum == 0 || sum == 3 * 0xffffu)
		return ERR(EINVAL, 13);
	memcpy(mac, bytes, sizeof(bytes));
	return 0;
}

// Reads the word again and does not use the parsed record, so it does not depend on
// ath11abg_eeprom_init having run.
int ath11abg_eeprom_has_board_flag(ath11abg_hw* hw) {
	uint16_t w;
	(void)ath11abg_hw_eeprom_read(hw, 0x0b, &w);
	return w != 0 && hw->ah_mac_version == 0xe;
}

} // namespace nimb

// The default EEPROM layout: 3256 bytes, three chains, both bands, one
// modal header per band (AR5416/AR5418, AR9100, AR9160, AR9280).
#include "drivers/wireless/ath11n/ath11n_eeprom.h"

#include "core/timer.h"

namespace nimb {

namespace {

// OFF_ values count bytes from the start of the image, while M_ values count from a modal header
// and need OFF_MODAL_5G or OFF_MODAL_2G added. The headers are 104 bytes each (128, 232, then the
// bins at 336). Piers take 40 bytes per chain: 3 chains * 8 piers * 40 = 960 for 5 GHz, so 348 +
// 960 = 1308 starts the 2 GHz block.
enum : uint32_t {
	IMAGE_WORDS = 1628,
	OFF_VERSION = 4,
	OFF_OP_FLAGS = 6,
	OFF_REG0 = 8,
	OFF_REG1 = 10,
	OFF_MAC = 12,
	OFF_RX_MASK = 18,
	OFF_TX_MASK = 19,
	OFF_RF_SILENT = 20,
	OFF_DEVICE_CAP = 24,
	OFF_PWRDN_CLOCK = 31,
	OFF_FAST_CLOCK_5G = 32,
	OFF_RX_GAIN_TYPE = 34,
	OFF_DAC_HIGH_POWER_5G = 35,
	OFF_OPEN_LOOP = 36,
	OFF_DAC_LOW_POWER = 37,
	OFF_TX_GAIN_TYPE = 38,
	OFF_RC_CHAIN_MASK = 39,
	OFF_CCK_SCALE = 40,
	OFF_PWR_TABLE_OFFSET = 41,
	OFF_FRAC_N_5G = 42,
	OFF_MODAL_5G = 128,
	OFF_MODAL_2G = 232,
	OFF_PIER_BINS_5G = 336,
	OFF_PIER_BINS_2G = 344,
	OFF_PIERS_5G = 348,
	OFF_PIERS_2G = 1308,
	OFF_OFDM_5G = 1788,
	OFF_HT20_5G = 1828,
	OFF_HT40_5G = 1900,
	OFF_CCK = 1972,
	OFF_OFDM_2G = 1987,
	OFF_HT20_2G = 2007,
	OFF_HT40_2G = 2043,
	OFF_CTL_INDEX = 2079,
	OFF_CTL_EDGES = 2103,

	// Modal header.
	M_ANT_CHAIN = 0,
	M_ANT_COMMON = 12,
	M_ANT_GAIN = 16,
	M_SWITCH_SETTLING = 19,
	M_TXRX_ATTEN = 20,
	M_RXTX_MARGIN = 23,
	M_ADC_DESIRED = 26,
	M_PGA_DESIRED = 27,
	M_TX_END_PA_OFF = 31,
	M_TX_END_RX_ON = 32,
	M_TX_FRAME_PA_ON = 33,
	M_THRESH62 = 34,
	M_NF_THRESH = 35,
	M_PD_GAIN_MASK = 38,
	M_IQ_I = 40,
	M_IQ_Q = 43,
	M_PD_OVERLAP = 46,
	M_OB0 = 47,
	M_DB0 = 48,
	M_PA_BIAS = 49,
	M_PWR_DEC_2 = 50,
	M_PWR_DEC_3 = 51,
	M_FRAME_DATA_START = 52,
	M_FRAME_PA_ON2 = 53,
	M_HT40_INC = 54,
	M_SW_ATTEN = 55,
	M_SW_MARGIN = 58,
	M_HT40_SETTLING = 61,
	M_ATTEN2_DB = 62,
	M_ATTEN2_MARGIN = 65,
	M_OB1 = 68,
	M_DB1 = 69,
	M_LNA_CTL = 70,
	M_MISC = 71,
	M_PA_BIAS_FREQ = 72,
	M_SPURS = 84,
};

// Each modal header contributes three bias words at +72 to +76 and five spur words 4 bytes apart
// from +84. check() takes the counts with sizeof, so an added entry is picked up without another
// edit.
constexpr uint16_t swap16_fields[] = {
	0, 2, 4, 8, 10, 20, 22, 24,
	OFF_MODAL_5G + 72, OFF_MODAL_5G + 74, OFF_MODAL_5G + 76, OFF_MODAL_5G + 84, OFF_MODAL_5G + 88,
	OFF_MODAL_5G + 92, OFF_MODAL_5G + 96, OFF_MODAL_5G + 100,
	OFF_MODAL_2G + 72, OFF_MODAL_2G + 74, OFF_MODAL_2G + 76, OFF_MODAL_2G + 84, OFF_MODAL_2G + 88,
	OFF_MODAL_2G + 92, OFF_MODAL_2G + 96, OFF_MODAL_2G + 100,
};
constexpr uint16_t swap32_fields[] = { OFF_MODAL_5G, OFF_MODAL_5G + 4, OFF_MODAL_5G + 8, OFF_MODAL_5G + 12,
				       OFF_MODAL_2G, OFF_MODAL_2G + 4, OFF_MODAL_2G + 8, OFF_MODAL_2G + 12 };

// A channel without the 2 GHz flag gets the 5 GHz header; there is no error case.
uint32_t modal(const ath11n_channel* chan) { return (chan->channel_flags & ATH11N_CHAN_2GHZ) ? OFF_MODAL_2G : OFF_MODAL_5G; }
bool is_2g(const ath11n_channel* chan) { return chan->channel_flags & ATH11N_CHAN_2GHZ; }
bool mac_at_least(const ath_hw_context* hw, uint32_t v) { return hw->hw_version.mac_version >= v; }
// AR5416 revision 1 and later, or AR9100 and later: chains beyond 0.
bool chains_beyond_0(const ath_hw_context* hw) {
	return (ath11n_is_ar5416(hw) && hw->hw_version.mac_revision >= 1) || mac_at_least(hw, ATH11N_MAC_AR9100);
}

// With chain mask 5 (chains 0 and 2) the register blocks of chains 1 and 2 trade places: chain 2
// is reached at 0x1000 and chain 1 at 0x2000. Otherwise chain c is at 0x1000 * c. EEPROM data is
// still indexed by the plain chain number, so the two must not be mixed.
uint32_t chain_offset(const ath_hw_context* hw, uint32_t c) {
	if (c && chains_beyond_0(hw) && (hw->rxchainmask == 5 || hw->txchainmask == 5))
		return c == 1 ? 0x2000 : 0x1000;
	return 0x1000 * c;
}

// Gives the channel in the units of the pier bins: 1 MHz steps above 2300, or 5 MHz steps above
// 4800. So 2437 becomes 137 and 5180 becomes 76. It uses the synthesizer centre, which for HT40
// lies 10 MHz from the control channel.
uint16_t synth_bin(ath_hw_context* hw, const ath11n_channel* chan) {
	ath11n_chan_centers c;
	ath11n_hw_channel_centers(hw, chan, &c);
	return is_2g(chan) ? static_cast<uint16_t>((c.synth_center - 2300) & 0xff)
			   : static_cast<uint16_t>((c.synth_center - 4800) / 5);
}

uint32_t get_param(ath_hw_context* hw, uint32_t param);

int check(ath_hw_context* hw) {
	ath_eep_swap_fields s = { swap16_fields, sizeof(swap16_fields) / 2, swap32_fields, sizeof(swap32_fields) / 2 };
	int rc = ath11n_eeprom_check_image(hw, IMAGE_WORDS, s, true);
	if (rc)
		return rc;
	// The fixups read or change the image, so they wait until ath11n_eeprom_check_image has
	// accepted it.
	if (hw->hw_version.devid == 0x29 && (eep16(hw, OFF_VERSION) & 0xff) > 0x0a && eep8(hw, OFF_PWRDN_CLOCK) == 0)
		hw->need_an_top2_fixup = true;
	// Clears the byte in the memory copy; later reads through eep8 then see 0 for the 5 GHz bias.
	if (ath11n_on_usb(hw) && ath11n_is_mac(hw, ATH11N_MAC_AR9280))
		hw->eeprom[OFF_MODAL_5G + M_PA_BIAS] = 0;
	return 0;
}

// Later fields are gated by minor revision, since older images do not define those bytes. "m >
// 0x12" means 0x13 and up.
uint32_t get_param(ath_hw_context* hw, uint32_t param) {
	uint32_t value;
	if (ath11n_eeprom_header_param(hw, param, &value))
		return value;
	uint32_t m = ath11n_eeprom_minor(hw);
	switch (param) {
	case ee_nf_thresh_5ghz: return eep8(hw, OFF_MODAL_5G + M_NF_THRESH);
	case ee_nf_thresh_2ghz: return eep8(hw, OFF_MODAL_2G + M_NF_THRESH);
	case ee_ob_5ghz: return eep8(hw, OFF_MODAL_5G + M_OB0);
	case ee_db_5ghz: return eep8(hw, OFF_MODAL_5G + M_DB0);
	case ee_ob_2ghz: return eep8(hw, OFF_MODAL_2G + M_OB0);
	case ee_db_2ghz: return eep8(hw, OFF_MODAL_2G + M_DB0);
	case ee_fast_clock_5ghz: return eep8(hw, OFF_FAST_CLOCK_5G);
	case ee_rx_gain_type: return eep8(hw, OFF_RX_GAIN_TYPE);
	case ee_open_loop_pwr: return m > 0x12 ? eep8(hw, OFF_OPEN_LOOP) : 0;
	case ee_tx_gain_type: return eep8(hw, OFF_TX_GAIN_TYPE);
	case ee_rc_chain_mask: return m > 0x12 ? eep8(hw, OFF_RC_CHAIN_MASK) : 0;
	case ee_dac_high_power_5ghz: return m > 0x13 ? eep8(hw, OFF_DAC_HIGH_POWER_5G) : 0;
	case ee_frac_n_5ghz: return m > 0x15 ? eep8(hw, OFF_FRAC_N_5G) : 0;
	// Sign-extended into the unsigned result, so callers cast it back to int. Older images get -5,
	// the base at which power_calibration leaves its tables unshifted.
	case ee_pwr_table_offset:
		return m > 0x14 ? static_cast<uint32_t>(static_cast<int8_t>(eep8(hw, OFF_PWR_TABLE_OFFSET)))
				: static_cast<uint32_t>(-5);
	default: return 0;
	}
}

bool fill(ath_hw_context* hw) { return ath11n_eeprom_fill_words(hw, 256, 256, IMAGE_WORDS); }

// Writes the band's modal header to the registers. Field positions differ between chips before the
// AR9280 and later ones, hence the new_mac branches. The power tables are left to txpower.
void board_values(ath_hw_context* hw, ath11n_channel* chan) {
	uint32_t m = modal(chan);
	bool new_mac = mac_at_least(hw, ATH11N_MAC_AR9280);
	ath11n_write(hw, 0x9964, eep32(hw, m + M_ANT_COMMON) & 0xffff);
	uint32_t chains = ath11n_is_mac(hw, ATH11N_MAC_AR9280) ? 2 : 3;
	for (uint32_t c = 0; c < chains; c++) {
		uint32_t off = chain_offset(hw, c);
		ath11n_write(hw, 0x9960 + off, eep32(hw, m + M_ANT_CHAIN + 4 * c));
		uint32_t iq = (ath11n_read(hw, 0x9920 + off) & 0xfffff800) |
			      (static_cast<uint32_t>(eep8(hw, m + M_IQ_I + c)) << 5 & 0x7e0) | (eep8(hw, m + M_IQ_Q + c) & 0x1fu);
		ath11n_write(hw, 0x9920 + off, iq);
		// On chips where chains_beyond_0 is false, the further chains take the antenna and IQ
		// values above but none of the attenuation set-up below.
		if (c && !chains_beyond_0(hw))
			continue;
		// Used when the image is older than minor revision 3: 23 for 2 GHz and 44 for 5 GHz.
		uint32_t atten = is_2g(chan) ? 23 : 44;
		if (ath11n_eeprom_minor(hw) >= 3) {
			atten = eep8(hw, m + M_TXRX_ATTEN + c);
			if (new_mac) {
				ath11n_rmw_field(hw, 0xa20c + off, 0x1f000, eep8(hw, m + M_SW_MARGIN + c));
				ath11n_rmw_field(hw, 0xa20c + off, 0x3f, eep8(hw, m + M_SW_ATTEN + c));
				ath11n_rmw_field(hw, 0xa20c + off, 0x3e0000, eep8(hw, m + M_ATTEN2_MARGIN + c));
				ath11n_rmw_field(hw, 0xa20c + off, 0xfc0, eep8(hw, m + M_ATTEN2_DB + c));
			} else {
				ath11n_rmw_field(hw, 0xa20c + off, 0x3c00, eep8(hw, m + M_SW_MARGIN + c));
				ath11n_rmw_field(hw, 0xa20c + off, 0x1f, eep8(hw, m + M_SW_ATTEN + c));
			}
		}
		if (new_mac) {
			ath11n_rmw_field(hw, 0x9848 + off, 0x3f80, atten);
			ath11n_rmw_field(hw, 0x9848 + off, 0x1fc000, eep8(hw, m + M_RXTX_MARGIN + c));
		} else {
			ath11n_rmw_field(hw, 0x9848 + off, 0x3f000, atten);
			ath11n_rmw_field(hw, 0xa20c + off, 0xfc0000, eep8(hw, m + M_RXTX_MARGIN + c));
		}
	}
	if (new_mac) {
		// The band picks both the registers and the place of the 3-bit fields: bits 25:23 and
		// 28:26 for 2 GHz, bits 18:16 and 21:19 for 5 GHz.
		uint32_t r0 = is_2g(chan) ? 0x7810 : 0x7818, r1 = is_2g(chan) ? 0x7834 : 0x783c;
		uint32_t ob_lo = is_2g(chan) ? 23 : 16, db_lo = is_2g(chan) ? 26 : 19;
		ath11n_analog_shift_bits(hw, r0, ob_lo, ob_lo + 2, eep8(hw, m + M_OB0));
		ath11n_analog_shift_bits(hw, r0, db_lo, db_lo + 2, eep8(hw, m + M_DB0));
		ath11n_analog_shift_bits(hw, r1, ob_lo, ob_lo + 2, eep8(hw, m + M_OB1));
		ath11n_analog_shift_bits(hw, r1, db_lo, db_lo + 2, eep8(hw, m + M_DB1));
		ath11n_analog_shift_bits(hw, 0x7894, 30, 31, eep8(hw, m + M_PA_BIAS));
		// One byte feeds two places: bit 5 goes to this analog register and bit 6 to 0xa3d8.
		ath11n_analog_shift_bits(hw, 0x7894, 21, 21, eep8(hw, m + M_LNA_CTL) >> 5 & 1u);
		ath11n_rmw_field(hw, 0xa3d8, 0x1, eep8(hw, m + M_LNA_CTL) >> 6 & 1u);
	}
	ath11n_rmw_field(hw, 0x9844, 0x3f80, eep8(hw, m + M_SWITCH_SETTLING));
	ath11n_rmw_field(hw, 0x9850, 0xff, eep8(hw, m + M_ADC_DESIRED));
	if (!new_mac)
		ath11n_rmw_field(hw, 0x9850, 0xff00, eep8(hw, m + M_PGA_DESIRED));
	ath11n_eeprom_timing_set(hw, eep8(hw, m + M_TX_END_PA_OFF), eep8(hw, m + M_TX_FRAME_PA_ON),
				 eep8(hw, m + M_TX_END_RX_ON), new_mac, eep8(hw, m + M_THRESH62));
	if (!new_mac) {
		ath11n_rmw_field(hw, 0x9864, 0x7f000, eep8(hw, m + M_THRESH62));
		ath11n_rmw_field(hw, 0x99bc, 0x7f0000, eep8(hw, m + M_THRESH62));
	}
	if (ath11n_eeprom_minor(hw) >= 2) {
		ath11n_rmw_field(hw, 0x9824, 0xff, eep8(hw, m + M_FRAME_DATA_START));
		ath11n_rmw_field(hw, 0x9824, 0xff00, eep8(hw, m + M_FRAME_PA_ON2));
	}
	// Overwrites the settling time written to the same field above, so it has to stay after that
	// write.
	if (ath11n_eeprom_minor(hw) >= 3 && ath11n_chan_is_ht40(chan))
		ath11n_rmw_field(hw, 0x9844, 0x3f80, eep8(hw, m + M_HT40_SETTLING));
	if (new_mac && ath11n_eeprom_minor(hw) > 0x12)
		ath11n_rmw_field(hw, 0xa204, 0xc, eep8(hw, m + M_MISC) & 3u);
	if (ath11n_is_mac(hw, ATH11N_MAC_AR9280) && ath11n_eeprom_minor(hw) > 0x13) {
		// The 5 GHz high-power flag forces the low-power bit to 0; on 2 GHz, or without the flag,
		// bit 0 of the image's byte decides.
		uint32_t low = (!is_2g(chan) && eep8(hw, OFF_DAC_HIGH_POWER_5G)) ? 0 : eep8(hw, OFF_DAC_LOW_POWER) & 1u;
		ath11n_rmw_field(hw, 0x7890, 1u << 18, low);
		timer_delay_us(100);
		ath11n_rmw_field(hw, 0x9944, 0x38, eep8(hw, m + M_MISC) >> 2 & 7u);
		ath11n_rmw_field(hw, 0xa27c, 0x7c00, eep8(hw, OFF_CCK_SCALE) & 0x1fu);
	}
}

// Patches the bias level into the ADDAC table in memory and writes no register, so it takes effect
// when that table is next written to the chip.
void addac(ath_hw_context* hw, ath11n_channel* chan) {
	if (!ath11n_is_mac(hw, ATH11N_MAC_AR9160) || ath11n_eeprom_minor(hw) < 7)
		return;
	uint32_t m = modal(chan);
	uint32_t level = eep8(hw, m + M_PA_BIAS);
	// 0xff means the level depends on frequency. Each of three words holds a level in its top two
	// bits and a starting bin in its low byte.
	if (level == 0xff) {
		uint16_t bin = synth_bin(hw, chan);
		level = eep16(hw, m + M_PA_BIAS_FREQ) >> 14;
		// Entry 0 has no lower limit; later ones apply from their bin upwards and must be in
		// rising order, because the walk stops at the first that is empty or too high. With words
		// 0x4000 and 0x8089, bin 136 keeps level 1 and bin 137 gets level 2.
		for (uint32_t i = 1; i < 3; i++) {
			uint16_t w = eep16(hw, m + M_PA_BIAS_FREQ + 2 * i);
			if (!w || bin < (w & 0xff))
				break;
			level = w >> 14;
		}
	}
	// The code below touches rows 6 and 7 in column 1, so a missing or smaller table is left
	// alone.
	if (!hw->ini_addac || hw->ini_addac_rows <= 7 || hw->ini_addac_columns <= 1)
		return;
	if (is_2g(chan)) {
		uint32_t& v = hw->ini_addac[7 * hw->ini_addac_columns + 1];
		v = (v & ~0x18u) | (level << 3 & 0x18);
	} else {
		uint32_t& v = hw->ini_addac[6 * hw->ini_addac_columns + 1];
		v = (v & ~0xc0u) | (level << 6 & 0xc0);
	}
}

// Fills each active chain's PDADC table, either interpolated from the measured piers or, in open
// loop, as a single step. txpower decides open_loop and calls this before its test exit, so a test
// run programs these registers too.
void power_calibration(ath_hw_context* hw, ath11n_channel* chan, bool open_loop) {
	uint32_t m = modal(chan);
	bool g2 = is_2g(chan);
	uint16_t overlap = ath11n_eeprom_minor(hw) >= 2 ? eep8(hw, m + M_PD_OVERLAP) : static_cast<uint16_t>(ath11n_read(hw, 0xa26c) & 0xf);
	uint16_t gains[4];
	uint16_t n = ath11n_pd_gains(eep8(hw, m + M_PD_GAIN_MASK), 4, gains);
	ath11n_rmw_field(hw, 0xa258, 0xc000, static_cast<uint32_t>(n - 1));
	ath11n_rmw_field(hw, 0xa258, 0x30000, gains[0]);
	ath11n_rmw_field(hw, 0xa258, 0xc0000, gains[1]);
	ath11n_rmw_field(hw, 0xa258, 0x300000, gains[2]);
	if (g2 && open_loop)
		hw->init_pdadc = eep8(hw, OFF_PIERS_2G + 10);
	const uint8_t* bins = hw->eeprom + (g2 ? OFF_PIER_BINS_2G : OFF_PIER_BINS_5G);
	unsigned int npiers = g2 ? 4 : 8;
	bool new_mac = mac_at_least(hw, ATH11N_MAC_AR9280);
	int offset = static_cast<int>(get_param(hw, ee_pwr_table_offset));
	for (uint32_t c = 0; c < 3; c++) {
		if (!(hw->txchainmask >> c & 1))
			continue;
		uint32_t off = chain_offset(hw, c);
		// Chains follow one another, each with npiers blocks of 40 bytes: chain 1 on 5 GHz starts
		// at 348 + 320 = 668.
		uint32_t data = (g2 ? OFF_PIERS_2G : OFF_PIERS_5G) + c * npiers * 40;
		uint8_t pdadc[128] = {};
		uint16_t b[4] = {};
		if (open_loop) {
			uint16_t count = 0;
			// Unused piers are marked 0xff and must not take part in the search; the bound on
			// count stops the scan when the list is full.
			while (count < npiers && bins[count] != 0xff)
				count++;
			uint16_t l, r;
			bool exact = ath11n_find_bracket(static_cast<uint8_t>(synth_bin(hw, chan)), bins, count, &l, &r);
			uint32_t power, pcdac;
			if (exact) {
				power = eep8(hw, data + 40 * l);
				pcdac = eep8(hw, data + 40 * l + 20);
			} else {
				// Between piers the power is the average of both, but the gain setting at +20
				// comes from the upper pier.
				power = (static_cast<uint32_t>(eep8(hw, data + 40 * l)) + eep8(hw, data + 40 * r)) >> 1;
				pcdac = eep8(hw, data + 40 * r + 20);
			}
			// Finds the first gain entry that reaches pcdac. If none of the 21 does, the index
			// stays 21, one past the last entry.
			uint32_t index = 21;
			for (uint32_t i = 0; i < 21; i++)
				if (pcdac <= hw->original_gain[i]) {
					index = i;
					break;
				}
			ath11n_set_bits(hw, 0xa270, 0x3000000);
			ath11n_set_bits(hw, 0xb270, 0x3000000);
			ath11n_rmw_field(hw, 0xa274, 0x1f80000, index);
			// Builds a step: a power of 40 leaves entries 0 to 19 at zero and sets the rest to
			// 0xff.
			for (uint32_t k = 0; k < 128; k++)
				pdadc[k] = k < power / 2 ? 0 : 0xff;
		} else {
			ath_pier_data piers = { hw->eeprom + data, bins, npiers, 40, 4, 5 };
			ath11n_pdadc_build(hw, chan, piers, g2, overlap, n, b, pdadc);
		}
		if (new_mac) {
			// Boundaries move down with the table shift below, or they would mark the wrong
			// entries. An offset of 0 gives d = 10, so a boundary of 20 becomes 10. The cap of 63
			// - overlap applies even when d is 0; an overlap of 6 allows 57.
			int d = offset != -5 ? 2 * (offset + 5) : 0;
			// Boundaries stay within the field: never below 0.
			for (uint16_t i = 0; i < n; i++) {
				int v = b[i] - d;
				int cap = 63 - overlap;
				if (v > cap)
					v = cap;
				b[i] = static_cast<uint16_t>(v < 0 ? 0 : v);
			}
		}
		// Open loop never fills b, so a fixed word takes its place.
		if (c == 0 || chains_beyond_0(hw))
			ath11n_write(hw, 0xa26c + off, open_loop ? 0xe38e386 : ath11n_pdadc_boundaries_word(overlap, b));
		if (new_mac && offset != -5)
			ath11n_pdadc_shift(pdadc, 2 * (offset + 5));
		ath11n_pdadc_write(hw, 0xa280 + off, pdadc);
	}
}

void txpower(ath_hw_context* hw, ath11n_channel* chan, uint16_t cfg_ctl, uint8_t antenna_reduction,
	     uint8_t twice_max_regulatory, uint8_t power_limit, bool test) {
	uint32_t m = modal(chan);
	bool g2 = is_2g(chan);
	int gain = 0;
	// Uses the largest gain of the three chains, and never less than 0, so the limit suits the
	// strongest antenna.
	for (uint32_t c = 0; c < 3; c++)
		if (eep8(hw, m + M_ANT_GAIN + c) > gain)
			gain = eep8(hw, m + M_ANT_GAIN + c);
	uint16_t scaled = ath11n_scaled_power(hw, gain, antenna_reduction, twice_max_regulatory, power_limit);
	unsigned int chains = ath11n_tx_chains(hw->txchainmask);
	// Takes off the share of the additional chains, stopping at 0 because the unsigned value would
	// wrap.
	if (chains == 2)
		scaled = scaled > 6 ? static_cast<uint16_t>(scaled - 6) : 0;
	else if (chains == 3)
		scaled = scaled > 9 ? static_cast<uint16_t>(scaled - 9) : 0;
	// The top four bits are the major number and the low twelve the minor: 0xe002 meets the
	// layout's last condition, 0xe003 does not.
	uint16_t ver = eep16(hw, OFF_VERSION);
	// The "4u : 8u" suffixes are needed: a choice made at run time between plain ints would be a
	// narrowing conversion inside these braces.
	ath_power_layout layout = {
		{ hw->eeprom + OFF_CCK, 3, 4 },
		{ hw->eeprom + (g2 ? OFF_OFDM_2G : OFF_OFDM_5G), g2 ? 4u : 8u, 4 },
		{ hw->eeprom + (g2 ? OFF_HT20_2G : OFF_HT20_5G), g2 ? 4u : 8u, 8 },
		{ hw->eeprom + (g2 ? OFF_HT40_2G : OFF_HT40_5G), g2 ? 4u : 8u, 8 },
		hw->eeprom + OFF_CTL_INDEX, hw->eeprom + OFF_CTL_EDGES, 24, 8, 3,
		(ver >> 12) == 14 && (ver & 0xfff) <= 2,
	};
	ath_rate_powers r;
	ath11n_rate_powers_fill(hw, chan, layout, cfg_ctl, scaled, &r);
	bool open_loop = mac_at_least(hw, ATH11N_MAC_AR9280) && get_param(hw, ee_open_loop_pwr);
	power_calibration(hw, chan, open_loop);
	int16_t top = 0;
	for (int16_t& v : r.rate) {
		if (v > 63)
			v = 63;
		if (v > top)
			top = v;
	}
	// The rates are per chain, while the reported level is for the chains together. With two
	// chains a rate of 34 is reported as 40.
	int increase = chains == 2 ? 6 : chains == 3 ? 10 : 0;
	if (test) {
		hw->common.regulatory.max_power_level = static_cast<uint16_t>(top + increase);
		return;
	}
	unsigned int first = ath11n_chan_is_ht40(chan) ? RATE_HT40_0 : ath11n_chan_is_ht20(chan) ? RATE_HT20_0 : RATE_OFDM6;
	hw->common.regulatory.max_power_level = static_cast<uint16_t>(r.rate[first] + increase);
	// Done after the level is reported, since it moves the rates onto the table's base: an offset
	// of -5 adds 10. Earlier chips take the rates unshifted.
	if (mac_at_least(hw, ATH11N_MAC_AR9280)) {
		int offset = static_cast<int>(get_param(hw, ee_pwr_table_offset));
		for (int16_t& v : r.rate)
			v = static_cast<int16_t>(v - 2 * offset);
	}
	if (open_loop) {
		// Open loop lowers the CCK rates by 2; the duplicate and extension CCK rates follow on 2
		// GHz.
		for (unsigned int i = RATE_CCK1L; i <= RATE_CCK11S; i++)
			r.rate[i] = static_cast<int16_t>(r.rate[i] - 2);
		if (g2) {
			r.rate[RATE_DUP_CCK] = static_cast<int16_t>(r.rate[RATE_DUP_CCK] - 2);
			r.rate[RATE_EXT_CCK] = static_cast<int16_t>(r.rate[RATE_EXT_CCK] - 2);
		}
	}
	uint32_t inc = ath11n_eeprom_minor(hw) >= 2 ? eep8(hw, m + M_HT40_INC) : 2;
	ath11n_rate_registers_write(hw, chan, r, inc, g2);
	// Two 6-bit fields share the register, the three-chain byte in bits 11:6 and the two-chain
	// byte in bits 5:0.
	ath11n_write(hw, 0xa3c8,
		     (static_cast<uint32_t>(eep8(hw, m + M_PWR_DEC_3)) << 6 & 0xfc0) | (eep8(hw, m + M_PWR_DEC_2) & 0x3fu));
}

uint16_t spur(ath_hw_context* hw, uint16_t i, bool is_2ghz) {
	return ath11n_eeprom_spur(hw, (is_2ghz ? OFF_MODAL_2G : OFF_MODAL_5G) + M_SPURS, i, is_2ghz);
}

} // namespace

// Positional like its AR9287 counterpart: the order must follow ath_eeprom_operations.
constinit const ath_eeprom_operations eeprom_def_ops = {
	check, get_param, fill, ath11n_eeprom_version_of, ath11n_eeprom_revision_of, board_values, addac, txpower, spur, {},
};

} // namespace nimb

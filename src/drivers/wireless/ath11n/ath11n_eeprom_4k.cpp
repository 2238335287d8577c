// The 4K EEPROM layout: 376 bytes, one chain, 2 GHz only (AR9285, AR9271).
#include "drivers/wireless/ath11n/ath11n_eeprom.h"

namespace nimb {

namespace {

// Byte offsets into the image. The lists are packed without padding, so a start plus its records
// gives the next start: three CCK records of one bin and four powers take 15 bytes, 183 to 198,
// and three HT20 records of 1 + 8 bytes take 27, 213 to 240. A changed record size therefore moves
// all that follow.
enum : uint32_t {
	IMAGE_WORDS = 188,
	OFF_VERSION = 4,
	OFF_OP_FLAGS = 6,
	OFF_REG0 = 8,
	OFF_REG1 = 10,
	OFF_MAC = 12,
	OFF_RX_MASK = 18,
	OFF_TX_MASK = 19,
	OFF_RF_SILENT = 20,
	OFF_DEVICE_CAP = 24,
	OFF_TX_GAIN_TYPE = 31,
	OFF_ANT_CTRL_CHAIN = 52,
	OFF_ANT_CTRL_COMMON = 56,
	OFF_ANT_GAIN = 60,
	OFF_SWITCH_SETTLING = 61,
	OFF_TXRX_ATTEN = 62,
	OFF_RXTX_MARGIN = 63,
	OFF_ADC_DESIRED = 64,
	OFF_TX_END_PA_OFF = 67,
	OFF_TX_END_RX_ON = 68,
	OFF_TX_FRAME_PA_ON = 69,
	OFF_THRESH62 = 70,
	OFF_NF_THRESH = 71,
	OFF_PD_GAIN_MASK = 72,
	OFF_IQ_I = 74,
	OFF_IQ_Q = 75,
	OFF_PD_OVERLAP = 76,
	OFF_OB01 = 77,
	OFF_DB1_01 = 78,
	OFF_PA_BIAS = 79,
	OFF_FRAME_DATA_START = 80,
	OFF_FRAME_PA_ON2 = 81,
	OFF_HT40_INC = 82,
	OFF_SW_ATTEN = 83,
	OFF_SW_MARGIN = 84,
	OFF_HT40_SETTLING = 85,
	OFF_ATTEN2_DB = 86,
	OFF_ATTEN2_MARGIN = 87,
	OFF_DB2_01 = 88,
	OFF_MODAL_VERSION = 89,
	OFF_OB23 = 90,
	OFF_OB4_ANTDIV1 = 91,
	OFF_DB1_23 = 92,
	OFF_DB1_4_ANTDIV2 = 93,
	OFF_DB2_23 = 94,
	OFF_DB2_4 = 95,
	OFF_BB_SCALE = 98,
	OFF_SPURS = 100,
	OFF_PIER_BINS = 120,
	OFF_PIER_DATA = 123,
	OFF_CCK = 183,
	OFF_OFDM = 198,
	OFF_HT20 = 213,
	OFF_HT40 = 240,
	OFF_CTL_INDEX = 267,
	OFF_CTL_EDGES = 279,
};

// Offsets of the 16-bit fields the image check swaps when the byte order differs. Those from 100
// to 116 step by four, one per spur record. The lengths of both arrays are repeated as literals in
// check() and must change with them.
constexpr uint16_t swap16_fields[] = { 0, 2, 4, 8, 10, 20, 22, 24, 100, 104, 108, 112, 116 };
constexpr uint16_t swap32_fields[] = { 52, 56 };

// Many board bytes pack two values: 0x53 gives 3 from lo() and 5 from hi().
uint8_t lo(ath_hw_context* hw, uint32_t off) { return eep8(hw, off) & 0xf; }
uint8_t hi(ath_hw_context* hw, uint32_t off) { return eep8(hw, off) >> 4; }

int check(ath_hw_context* hw) {
	ath_eep_swap_fields s = { swap16_fields, 13, swap32_fields, 2 };
	return ath11n_eeprom_check_image(hw, IMAGE_WORDS, s, false);
}

uint32_t get_param(ath_hw_context* hw, uint32_t param) {
	uint32_t value;
	// The shared header parameters are answered first; value is used only when the call returns
	// true, as it is not initialised here.
	if (ath11n_eeprom_header_param(hw, param, &value))
		return value;
	switch (param) {
	case ee_nf_thresh_2ghz: return eep8(hw, OFF_NF_THRESH);
	case ee_ob_2ghz: return lo(hw, OFF_OB01);
	case ee_db_2ghz: return hi(hw, OFF_DB1_01);
	// Images with a minor revision of 0x12 or lower report type 0 whatever the byte holds, and
	// board_values() relies on that when it decides on the scale writes.
	case ee_tx_gain_type: return ath11n_eeprom_minor(hw) > 0x12 ? eep8(hw, OFF_TX_GAIN_TYPE) : 0;
	// Negative, carried in an unsigned return, so a caller has to convert it back to a signed
	// type.
	case ee_pwr_table_offset: return static_cast<uint32_t>(-5);
	case ee_modal_version: return eep8(hw, OFF_MODAL_VERSION);
	case ee_antdiv_ctl1: return hi(hw, OFF_OB4_ANTDIV1);
	default: return 0;
	}
}

bool fill(ath_hw_context* hw) { return ath11n_eeprom_fill_words(hw, 64, 64, IMAGE_WORDS); }

void board_values(ath_hw_context* hw, ath11n_channel* chan) {
	ath11n_write(hw, 0x9964, eep32(hw, OFF_ANT_CTRL_COMMON));
	ath11n_write(hw, 0x9960, eep32(hw, OFF_ANT_CTRL_CHAIN));
	uint32_t iq = (ath11n_read(hw, 0x9920) & 0xfffff800) | (static_cast<uint32_t>(eep8(hw, OFF_IQ_I)) << 5 & 0x7e0) |
		      (eep8(hw, OFF_IQ_Q) & 0x1fu);
	ath11n_write(hw, 0x9920, iq);
	// Used for images below minor revision 3, which also skip the four switch and second
	// attenuator fields.
	uint32_t atten = 23;
	if (ath11n_eeprom_minor(hw) >= 3) {
		atten = eep8(hw, OFF_TXRX_ATTEN);
		static constexpr uint32_t regs1[] = { 0xa20c, 0xb20c };
	for (uint32_t reg : regs1) {
			ath11n_rmw_field(hw, reg, 0x1f000, eep8(hw, OFF_SW_MARGIN));
			ath11n_rmw_field(hw, reg, 0x3f, eep8(hw, OFF_SW_ATTEN));
			ath11n_rmw_field(hw, reg, 0x3e0000, eep8(hw, OFF_ATTEN2_MARGIN));
			ath11n_rmw_field(hw, reg, 0xfc0, eep8(hw, OFF_ATTEN2_DB));
		}
	}
	static constexpr uint32_t regs2[] = { 0x9848, 0xa848 };
	for (uint32_t reg : regs2) {
		ath11n_rmw_field(hw, reg, 0x3f80, atten);
		ath11n_rmw_field(hw, reg, 0x1fc000, eep8(hw, OFF_RXTX_MARGIN));
	}
	uint8_t modal = eep8(hw, OFF_MODAL_VERSION);
	if (modal >= 3) {
		// The two control nibbles are scattered over bits 24-30, which the mask clears first. With
		// c1 = 5 and c2 = 9 the bits added are 0x53000000; bit 3 of c1 goes to 0xa208 instead.
		uint32_t c1 = hi(hw, OFF_OB4_ANTDIV1), c2 = hi(hw, OFF_DB1_4_ANTDIV2);
		uint32_t v = (ath11n_read(hw, 0x99ac) & 0x80ffffff) | (c1 & 1) << 24 | (c2 & 3) << 25 | (c2 >> 2 & 3) << 27 |
			     (c1 >> 1 & 1) << 29 | (c1 >> 2 & 1) << 30;
		ath11n_write(hw, 0x99ac, v);
		ath11n_rmw_field(hw, 0xa208, 0x2000, c1 >> 3 & 1);
	}
	// The modal version decides how many distinct drive values the image holds, but five of each
	// are always filled in, so the register writes below need no version test.
	uint8_t ob[5], db1[5], db2[5];
	if (modal >= 2) {
		const uint8_t o[5] = { lo(hw, OFF_OB01), hi(hw, OFF_OB01), lo(hw, OFF_OB23), hi(hw, OFF_OB23), lo(hw, OFF_OB4_ANTDIV1) };
		const uint8_t d1[5] = { lo(hw, OFF_DB1_01), hi(hw, OFF_DB1_01), lo(hw, OFF_DB1_23), hi(hw, OFF_DB1_23),
					lo(hw, OFF_DB1_4_ANTDIV2) };
		const uint8_t d2[5] = { lo(hw, OFF_DB2_01), hi(hw, OFF_DB2_01), lo(hw, OFF_DB2_23), hi(hw, OFF_DB2_23),
					lo(hw, OFF_DB2_4) };
		for (unsigned int i = 0; i < 5; i++) {
			ob[i] = o[i];
			db1[i] = d1[i];
			db2[i] = d2[i];
		}
	} else if (modal == 1) {
		// Version 1 holds two values: the low nibble is for entry 0 and the high one is repeated
		// for entries 1 to 4. A byte of 0x53 gives 3, 5, 5, 5, 5.
		ob[0] = lo(hw, OFF_OB01);
		db1[0] = lo(hw, OFF_DB1_01);
		db2[0] = lo(hw, OFF_DB2_01);
		for (unsigned int i = 1; i < 5; i++) {
			ob[i] = hi(hw, OFF_OB01);
			db1[i] = hi(hw, OFF_DB1_01);
			db2[i] = hi(hw, OFF_DB2_01);
		}
	} else {
		// Version 0 has a single value for each, and db2 takes its value from db1.
		for (unsigned int i = 0; i < 5; i++) {
			ob[i] = lo(hw, OFF_OB01);
			db1[i] = db2[i] = lo(hw, OFF_DB1_01);
		}
	}
	// The AR9271 places these fields at different bits and takes just three ob values and one each
	// of db1 and db2.
	if (ath11n_is_mac(hw, ATH11N_MAC_AR9271)) {
		ath11n_analog_shift_bits(hw, 0x7828, 18, 20, ob[0]);
		ath11n_analog_shift_bits(hw, 0x7828, 15, 17, ob[1]);
		ath11n_analog_shift_bits(hw, 0x7828, 12, 14, ob[2]);
		ath11n_analog_shift_bits(hw, 0x7828, 21, 23, db1[0]);
		ath11n_analog_shift_bits(hw, 0x782c, 29, 31, db2[0]);
	} else {
		ath11n_analog_shift_bits(hw, 0x7828, 21, 23, ob[0]);
		ath11n_analog_shift_bits(hw, 0x7828, 18, 20, ob[1]);
		ath11n_analog_shift_bits(hw, 0x7828, 15, 17, ob[2]);
		ath11n_analog_shift_bits(hw, 0x7828, 12, 14, ob[3]);
		ath11n_analog_shift_bits(hw, 0x7828, 9, 11, ob[4]);
		ath11n_analog_shift_bits(hw, 0x7828, 6, 8, db1[0]);
		ath11n_analog_shift_bits(hw, 0x7828, 3, 5, db1[1]);
		ath11n_analog_shift_bits(hw, 0x7828, 0, 2, db1[2]);
		ath11n_analog_shift_bits(hw, 0x782c, 29, 31, db1[3]);
		ath11n_analog_shift_bits(hw, 0x782c, 26, 28, db1[4]);
		ath11n_analog_shift_bits(hw, 0x782c, 23, 25, db2[0]);
		ath11n_analog_shift_bits(hw, 0x782c, 20, 22, db2[1]);
		ath11n_analog_shift_bits(hw, 0x782c, 17, 19, db2[2]);
		ath11n_analog_shift_bits(hw, 0x782c, 14, 16, db2[3]);
		ath11n_analog_shift_bits(hw, 0x782c, 11, 13, db2[4]);
	}
	ath11n_rmw_field(hw, 0x9844, 0x3f80, eep8(hw, OFF_SWITCH_SETTLING));
	ath11n_rmw_field(hw, 0x9850, 0xff, eep8(hw, OFF_ADC_DESIRED));
	ath11n_eeprom_timing_set(hw, eep8(hw, OFF_TX_END_PA_OFF), eep8(hw, OFF_TX_FRAME_PA_ON), eep8(hw, OFF_TX_END_RX_ON), true, eep8(hw, OFF_THRESH62));
	if (ath11n_eeprom_minor(hw) >= 2) {
		ath11n_rmw_field(hw, 0x9824, 0xff, eep8(hw, OFF_FRAME_DATA_START));
		ath11n_rmw_field(hw, 0x9824, 0xff00, eep8(hw, OFF_FRAME_PA_ON2));
	}
	// Overwrites the settling field written to 0x9844 above, so it must stay after that write.
	if (ath11n_eeprom_minor(hw) >= 3 && ath11n_chan_is_ht40(chan))
		ath11n_rmw_field(hw, 0x9844, 0x3f80, eep8(hw, OFF_HT40_SETTLING));
	// A zero scale leaves the registers as they are. Otherwise the multipliers copy the five-bit
	// value into adjacent fields: 0x21 makes two copies, so 3 becomes 0x63, and 0x2108421 makes
	// six, filling 30 bits. 0x8021 puts copies at bits 0, 5 and 15, matching its mask with the
	// gap.
	uint32_t s = eep8(hw, OFF_BB_SCALE) & 0x1f;
	if ((ath11n_is_mac(hw, ATH11N_MAC_AR9285) || ath11n_is_mac(hw, ATH11N_MAC_AR9271)) &&
	    get_param(hw, ee_tx_gain_type) == 0 && s) {
		static constexpr uint32_t regs3[] = { 0xa278, 0xa394, 0xa3dc };
	for (uint32_t reg : regs3)
			ath11n_rmw_field(hw, reg, 0x3fffffff, s * 0x2108421);
		ath11n_rmw_field(hw, 0xa27c, 0xf83ff, s * 0x8021);
		static constexpr uint32_t regs4[] = { 0xa398, 0xa3e0 };
	for (uint32_t reg : regs4)
			ath11n_rmw_field(hw, reg, 0x3ff, s * 0x21);
	}
}

void addac(ath_hw_context* hw, ath11n_channel*) {
	uint8_t bias = eep8(hw, OFF_PA_BIAS);
	if (!ath11n_is_mac(hw, ATH11N_MAC_AR9160) || ath11n_eeprom_minor(hw) < 7 || bias == 0xff)
		return;
	if (!hw->ini_addac || hw->ini_addac_rows <= 7 || hw->ini_addac_columns <= 1)
		return;
	// Row 7, column 1 of the flat table, hence the size checks above. This changes the table in
	// memory, not a register, so it affects later writes of the table. Clearing bits 3-4 first
	// makes repeated calls harmless.
	uint32_t& v = hw->ini_addac[7 * hw->ini_addac_columns + 1];
	v = (v & ~0x18u) | (static_cast<uint32_t>(bias) << 3 & 0x18);
}

void txpower(ath_hw_context* hw, ath11n_channel* chan, uint16_t cfg_ctl, uint8_t antenna_reduction,
	     uint8_t twice_max_regulatory, uint8_t power_limit, bool test) {
	uint16_t scaled = ath11n_scaled_power(hw, eep8(hw, OFF_ANT_GAIN), antenna_reduction, twice_max_regulatory, power_limit);
	uint16_t ver = eep16(hw, OFF_VERSION);
	// The last member restarts the edge limit per mode for version 14 up to minor revision 2:
	// 0xe002 sets it, 0xe003 does not.
	ath_power_layout layout = {
		{ hw->eeprom + OFF_CCK, 3, 4 }, { hw->eeprom + OFF_OFDM, 3, 4 },
		{ hw->eeprom + OFF_HT20, 3, 8 }, { hw->eeprom + OFF_HT40, 3, 8 },
		hw->eeprom + OFF_CTL_INDEX, hw->eeprom + OFF_CTL_EDGES, 12, 4, 1,
		(ver >> 12) == 14 && (ver & 0xfff) <= 2,
	};
	ath_rate_powers r;
	ath11n_rate_powers_fill(hw, chan, layout, cfg_ctl, scaled, &r);

	// Older images have no overlap byte, so the register's current value is kept; it must be read
	// before 0xa26c is rewritten below.
	uint16_t overlap = ath11n_eeprom_minor(hw) >= 2 ? eep8(hw, OFF_PD_OVERLAP) : static_cast<uint16_t>(ath11n_read(hw, 0xa26c) & 0xf);
	uint16_t gains[4];
	uint16_t n = ath11n_pd_gains(eep8(hw, OFF_PD_GAIN_MASK), 2, gains);
	ath11n_rmw_field(hw, 0xa258, 0xc000, static_cast<uint32_t>(n - 1));
	ath11n_rmw_field(hw, 0xa258, 0x30000, gains[0]);
	ath11n_rmw_field(hw, 0xa258, 0xc0000, gains[1]);
	ath11n_rmw_field(hw, 0xa258, 0x300000, 0);
	// Zeroed because the words and the table are written even when chain 0 is not in the transmit
	// mask.
	uint16_t b[4] = {};
	uint8_t pdadc[128] = {};
	if (hw->txchainmask & 1) {
		ath_pier_data piers = { hw->eeprom + OFF_PIER_DATA, hw->eeprom + OFF_PIER_BINS, 3, 20, 2, 5 };
		ath11n_pdadc_build(hw, chan, piers, true, overlap, n, b, pdadc);
	}
	ath11n_write(hw, 0xa26c, ath11n_pdadc_boundaries_word(overlap, b));
	ath11n_pdadc_write(hw, 0xa280, pdadc);

	// Caps each rate at 63 and finds the highest, never below 0. A test call reports this level
	// and stops before the rate registers, although the gain and PDADC registers have been written
	// by then.
	int16_t top = 0;
	for (int16_t& v : r.rate) {
		if (v > 63)
			v = 63;
		if (v > top)
			top = v;
	}
	hw->common.regulatory.max_power_level = static_cast<uint16_t>(top);
	if (test)
		return;
	// A real call replaces the level with the first rate of the widest mode in use. It is taken
	// before the offset below is added, so the reported level excludes it.
	unsigned int first = ath11n_chan_is_ht40(chan) ? RATE_HT40_0 : ath11n_chan_is_ht20(chan) ? RATE_HT20_0 : RATE_OFDM6;
	hw->common.regulatory.max_power_level = static_cast<uint16_t>(r.rate[first]);
	// These chips have a power table starting at -5, as ee_pwr_table_offset reports; the rates are
	// in half steps, so the shift is 10 and a rate of 30 is written as 40.
	if (hw->hw_version.mac_version >= ATH11N_MAC_AR9280)
		for (int16_t& v : r.rate)
			v = static_cast<int16_t>(v + 10);
	uint32_t inc = ath11n_eeprom_minor(hw) >= 2 ? eep8(hw, OFF_HT40_INC) : 2;
	ath11n_rate_registers_write(hw, chan, r, inc, true);
}

uint16_t spur(ath_hw_context* hw, uint16_t i, bool is_2ghz) { return ath11n_eeprom_spur(hw, OFF_SPURS, i, is_2ghz); }

} // namespace

// The entries are positional and must follow the member order of ath_eeprom_operations.
constinit const ath_eeprom_operations eeprom_4k_ops = {
	check, get_param, fill, ath11n_eeprom_version_of, ath11n_eeprom_revision_of, board_values, addac, txpower, spur, {},
};

} // namespace nimb

// The AR9287 EEPROM layout: 726 bytes, two chains, 2 GHz, with open-loop
// transmit power control.
#include "drivers/wireless/ath11n/ath11n_eeprom.h"

namespace nimb {

namespace {

// Byte offsets into the image at hw->eeprom, apart from IMAGE_WORDS, which counts 16-bit words
// (363 words are 726 bytes). One-byte settings kept per chain sit side by side, so chain c is read
// at offset + c. The blocks abut: the pier data takes 2 chains * 3 piers * 40 bytes = 240, and 198
// + 240 = 438, where OFF_CCK begins.
enum : uint32_t {
	IMAGE_WORDS = 363,
	OFF_OP_FLAGS = 6,
	OFF_REG0 = 8,
	OFF_REG1 = 10,
	OFF_MAC = 12,
	OFF_RX_MASK = 18,
	OFF_TX_MASK = 19,
	OFF_RF_SILENT = 20,
	OFF_DEVICE_CAP = 24,
	OFF_DEVICE_TYPE = 30,
	OFF_OPEN_LOOP = 31,
	OFF_PWR_TABLE_OFFSET = 32,
	OFF_TEMP_SLOPE = 33,
	OFF_TEMP_SLOPE_PAL_ON = 34,
	OFF_ANT_CTRL_CHAIN = 96,
	OFF_ANT_CTRL_COMMON = 104,
	OFF_ANT_GAIN = 108,
	OFF_SWITCH_SETTLING = 110,
	OFF_TXRX_ATTEN = 111,
	OFF_RXTX_MARGIN = 113,
	OFF_ADC_DESIRED = 115,
	OFF_TX_END_PA_OFF = 116,
	OFF_TX_END_RX_ON = 117,
	OFF_TX_FRAME_PA_ON = 118,
	OFF_THRESH62 = 119,
	OFF_NF_THRESH = 120,
	OFF_PD_GAIN_MASK = 122,
	OFF_IQ_I = 124,
	OFF_IQ_Q = 126,
	OFF_PD_OVERLAP = 128,
	OFF_PA_BIAS = 129,
	OFF_FRAME_DATA_START = 130,
	OFF_FRAME_PA_ON2 = 131,
	OFF_HT40_INC = 132,
	OFF_SW_ATTEN = 133,
	OFF_SW_MARGIN = 135,
	OFF_HT40_SETTLING = 137,
	OFF_DB1 = 139,
	OFF_DB2 = 140,
	OFF_OB_CCK = 141,
	OFF_OB_PSK = 142,
	OFF_OB_QAM = 143,
	OFF_OB_PAL_OFF = 144,
	OFF_SPURS = 175,
	OFF_PIER_BINS = 195,
	OFF_PIER_DATA = 198,
	OFF_CCK = 438,
	OFF_OFDM = 453,
	OFF_HT20 = 468,
	OFF_HT40 = 495,
	OFF_CTL_INDEX = 522,
	OFF_CTL_EDGES = 534,
};

// Starts of the 16-bit fields handed to ath11n_eeprom_check_image. The count of 13 in check() is
// written by hand and must follow this list. The last five are spur entries, 4 bytes apart from
// OFF_SPURS and at odd offsets, so an aligned uint16_t access does not fit them.
constexpr uint16_t swap16_fields[] = { 0, 2, 4, 8, 10, 20, 22, 24, 175, 179, 183, 187, 191 };
constexpr uint16_t swap32_fields[] = { 96, 100, 104 };

// Widens through int8_t so that the sign survives in the unsigned result: a byte of 0xb0 comes
// back as 0xffffffb0, which a caller casts to -80.
uint32_t signed8(ath_hw_context* hw, uint32_t off) { return static_cast<uint32_t>(static_cast<int8_t>(eep8(hw, off))); }

int check(ath_hw_context* hw) {
	ath_eep_swap_fields s = { swap16_fields, 13, swap32_fields, 3 };
	return ath11n_eeprom_check_image(hw, IMAGE_WORDS, s, false);
}

// The shared header fields are tried first, and this switch sees what they do not cover. The
// temperature slopes depend on the minor revision: an image older than the field yields 0 instead
// of whatever the byte holds.
uint32_t get_param(ath_hw_context* hw, uint32_t param) {
	uint32_t value;
	if (ath11n_eeprom_header_param(hw, param, &value))
		return value;
	switch (param) {
	case ee_nf_thresh_2ghz: return signed8(hw, OFF_NF_THRESH);
	case ee_open_loop_pwr: return eep8(hw, OFF_OPEN_LOOP);
	case ee_device_type: return eep8(hw, OFF_DEVICE_TYPE);
	case ee_temp_slope: return ath11n_eeprom_minor(hw) >= 2 ? signed8(hw, OFF_TEMP_SLOPE) : 0;
	case ee_temp_slope_pal_on: return ath11n_eeprom_minor(hw) >= 3 ? signed8(hw, OFF_TEMP_SLOPE_PAL_ON) : 0;
	default: return 0;
	}
}

bool fill(ath_hw_context* hw) { return ath11n_eeprom_fill_words(hw, 128, 256, IMAGE_WORDS); }

// Copies the board's settings into baseband and analog registers for both chains, whatever the
// chain masks say. Chain 1 repeats the chain 0 registers 0x1000 higher.
void board_values(ath_hw_context* hw, ath11n_channel* chan) {
	ath11n_write(hw, 0x9964, eep32(hw, OFF_ANT_CTRL_COMMON));
	for (uint32_t c = 0; c < 2; c++) {
		uint32_t off = 0x1000 * c;
		ath11n_write(hw, 0x9960 + off, eep32(hw, OFF_ANT_CTRL_CHAIN + 4 * c));
		uint32_t iq = (ath11n_read(hw, 0x9920 + off) & 0xfffff800) |
			      (static_cast<uint32_t>(eep8(hw, OFF_IQ_I + c)) << 5 & 0x7e0) | (eep8(hw, OFF_IQ_Q + c) & 0x1fu);
		ath11n_write(hw, 0x9920 + off, iq);
		ath11n_rmw_field(hw, 0xa20c + off, 0x1f000, eep8(hw, OFF_SW_MARGIN + c));
		ath11n_rmw_field(hw, 0xa20c + off, 0x3f, eep8(hw, OFF_SW_ATTEN + c));
		ath11n_rmw_field(hw, 0x9848 + off, 0x3f80, eep8(hw, OFF_TXRX_ATTEN + c));
		ath11n_rmw_field(hw, 0x9848 + off, 0x1fc000, eep8(hw, OFF_RXTX_MARGIN + c));
	}
	ath11n_rmw_field(hw, 0x9844, 0x3f80,
			 eep8(hw, ath11n_chan_is_ht40(chan) ? OFF_HT40_SETTLING : OFF_SWITCH_SETTLING));
	ath11n_rmw_field(hw, 0x9850, 0xff, eep8(hw, OFF_ADC_DESIRED));
	ath11n_eeprom_timing_set(hw, eep8(hw, OFF_TX_END_PA_OFF), eep8(hw, OFF_TX_FRAME_PA_ON), eep8(hw, OFF_TX_END_RX_ON), true, eep8(hw, OFF_THRESH62));
	static constexpr uint32_t regs1[] = { 0x7808, 0x785c };
	for (uint32_t reg : regs1) {
		// Packs six 3-bit drive values into bits 31:14 and keeps the low 14 bits. OFF_DB1 needs no
		// mask, since a shift by 29 pushes its upper bits out of the 32-bit word.
		uint32_t v = (ath11n_read(hw, reg) & 0x3fff) | static_cast<uint32_t>(eep8(hw, OFF_DB1)) << 29 |
			     (static_cast<uint32_t>(eep8(hw, OFF_DB2)) << 26 & 0x1c000000) |
			     (static_cast<uint32_t>(eep8(hw, OFF_OB_CCK)) << 23 & 0x3800000) |
			     (static_cast<uint32_t>(eep8(hw, OFF_OB_PSK)) << 20 & 0x700000) |
			     (static_cast<uint32_t>(eep8(hw, OFF_OB_QAM)) << 17 & 0xe0000) |
			     (static_cast<uint32_t>(eep8(hw, OFF_OB_PAL_OFF)) << 14 & 0x1c000);
		ath11n_analog_shift_write(hw, reg, v);
	}
	ath11n_rmw_field(hw, 0x9824, 0xff, eep8(hw, OFF_FRAME_DATA_START));
	ath11n_rmw_field(hw, 0x9824, 0xff00, eep8(hw, OFF_FRAME_PA_ON2));
	ath11n_analog_shift_rmw(hw, 0x78b4, 0xc0000000, 30, eep8(hw, OFF_PA_BIAS));
}

// Nothing to adjust in this layout; the empty body keeps the slot in the operations table
// callable.
void addac(ath_hw_context*, ath11n_channel*) {}

// Programs the gain selection and then, for each chain in the transmit mask, either the open-loop
// index or a PDADC table. txpower calls it even for a test run, so a test still touches these
// registers.
void power_calibration(ath_hw_context* hw, ath11n_channel* chan) {
	// Images before minor revision 2 have no overlap field, so the value already in the register's
	// low four bits is used.
	uint16_t overlap = ath11n_eeprom_minor(hw) >= 2 ? eep8(hw, OFF_PD_OVERLAP) : static_cast<uint16_t>(ath11n_read(hw, 0xa26c) & 0xf);
	bool open_loop = eep8(hw, OFF_OPEN_LOOP);
	if (!(chan->channel_flags & ATH11N_CHAN_2GHZ))
		return;
	const uint8_t* bins = hw->eeprom + OFF_PIER_BINS;
	if (open_loop)
		hw->init_pdadc = eep8(hw, OFF_PIER_DATA + 10);
	uint16_t gains[4];
	uint16_t n = ath11n_pd_gains(eep8(hw, OFF_PD_GAIN_MASK), 4, gains);
	// The field has two bits and holds the gain count less one, so two gains are written as 1.
	ath11n_rmw_field(hw, 0xa258, 0xc000, static_cast<uint32_t>(n - 1));
	ath11n_rmw_field(hw, 0xa258, 0x30000, gains[0]);
	ath11n_rmw_field(hw, 0xa258, 0xc0000, gains[1]);
	ath11n_rmw_field(hw, 0xa258, 0x300000, gains[2]);
	int offset = static_cast<int8_t>(eep8(hw, OFF_PWR_TABLE_OFFSET));
	for (uint32_t c = 0; c < 2; c++) {
		if (!(hw->txchainmask >> c & 1))
			continue;
		// A chain's block is 3 piers of 40 bytes, which puts chain 1 at 198 + 120 = 318.
		uint32_t chain = OFF_PIER_DATA + 120 * c;
		uint8_t pdadc[128] = {};
		if (open_loop) {
			ath11n_chan_centers cc;
			ath11n_hw_channel_centers(hw, chan, &cc);
			uint16_t l, r;
			// Pier bins are compared in MHz above 2300: a synthesizer centre of 2437 is looked up
			// as 137.
			bool exact = ath11n_find_bracket(static_cast<uint8_t>(cc.synth_center - 2300), bins, 3, &l, &r);
			int left = static_cast<int8_t>(eep8(hw, chain + 40 * l));
			int right = static_cast<int8_t>(eep8(hw, chain + 40 * r));
			// Between two piers the plain midpoint is taken, not a value weighted by distance: 10
			// and 14 give 12 anywhere in between.
			int index = exact ? left : (left + right) / 2;
			ath11n_set_bits(hw, 0xa270, 0x3000000);
			ath11n_set_bits(hw, 0xb270, 0x3000000);
			ath11n_rmw_field(hw, c ? 0xb398 : 0xa398, 0xff0000, static_cast<uint32_t>(index) & 0xff);
		} else {
			uint16_t b[4];
			ath_pier_data piers = { hw->eeprom + chain, bins, 3, 8, 4, 1 };
			ath11n_pdadc_build(hw, chan, piers, true, overlap, n, b, pdadc);
			// The boundary register is written from chain 0's result alone; chain 1 contributes
			// just its table.
			if (c == 0)
				ath11n_write(hw, 0xa26c, ath11n_pdadc_boundaries_word(overlap, b));
		}
		// The tables are based on -5, so another offset moves the table by two entries per unit:
		// an offset of 0 shifts it by 10. txpower adds a fixed 10 to the rates to match this base.
		if (offset != -5)
			ath11n_pdadc_shift(pdadc, 2 * (offset + 5));
		if (!open_loop)
			ath11n_pdadc_write(hw, 0xa280 + 0x1000 * c, pdadc);
	}
}

void txpower(ath_hw_context* hw, ath11n_channel* chan, uint16_t cfg_ctl, uint8_t antenna_reduction,
	     uint8_t twice_max_regulatory, uint8_t power_limit, bool test) {
	int g0 = static_cast<int8_t>(eep8(hw, OFF_ANT_GAIN)), g1 = static_cast<int8_t>(eep8(hw, OFF_ANT_GAIN + 1));
	uint16_t scaled = ath11n_scaled_power(hw, g0 > g1 ? g0 : g1, antenna_reduction, twice_max_regulatory, power_limit);
	unsigned int chains = ath11n_tx_chains(hw->txchainmask);
	// Lowers the limit for the combined output of several chains. The clamp matters because scaled
	// is unsigned: 4 - 6 would wrap to 65534 and lift the limit altogether.
	if (chains == 2)
		scaled = scaled > 6 ? static_cast<uint16_t>(scaled - 6) : 0;
	else if (chains == 3)
		scaled = scaled > 10 ? static_cast<uint16_t>(scaled - 10) : 0;
	bool is_2ghz = chan->channel_flags & ATH11N_CHAN_2GHZ;
	unsigned int piers = is_2ghz ? 3 : 0;
	ath_power_layout layout = {
		{ hw->eeprom + OFF_CCK, piers, 4 }, { hw->eeprom + OFF_OFDM, piers, 4 },
		{ hw->eeprom + OFF_HT20, piers, 8 }, { hw->eeprom + OFF_HT40, piers, 8 },
		hw->eeprom + OFF_CTL_INDEX, hw->eeprom + OFF_CTL_EDGES, 12, 4, 2, false,
	};
	ath_rate_powers r;
	ath11n_rate_powers_fill(hw, chan, layout, cfg_ctl, scaled, &r);
	power_calibration(hw, chan);
	// The cap comes before the +10 below, so it limits the power itself and not the register
	// value.
	for (int16_t& v : r.rate)
		if (v > 63)
			v = 63;
	// A test run ends with this level. A real run replaces it with the first rate of the channel's
	// own mode, read before the +10 so that the level stays free of the table base.
	hw->common.regulatory.max_power_level = static_cast<uint16_t>(is_2ghz ? r.rate[RATE_CCK1L] : r.rate[RATE_OFDM6]);
	if (test)
		return;
	unsigned int first = ath11n_chan_is_ht40(chan) ? RATE_HT40_0 : ath11n_chan_is_ht20(chan) ? RATE_HT20_0 : RATE_OFDM6;
	hw->common.regulatory.max_power_level = static_cast<uint16_t>(r.rate[first]);
	for (int16_t& v : r.rate)
		v = static_cast<int16_t>(v + 10);
	// Open loop gets no HT40 increment; otherwise the image supplies it from minor revision 2 on,
	// and 2 stands in for older images.
	uint32_t inc = eep8(hw, OFF_OPEN_LOOP) ? 0 : ath11n_eeprom_minor(hw) >= 2 ? eep8(hw, OFF_HT40_INC) : 2;
	ath11n_rate_registers_write(hw, chan, r, inc, true);
}

uint16_t spur(ath_hw_context* hw, uint16_t i, bool is_2ghz) { return ath11n_eeprom_spur(hw, OFF_SPURS, i, is_2ghz); }

} // namespace

// The entries are positional, so their order must match the members of ath_eeprom_operations.
constinit const ath_eeprom_operations eeprom_ar9287_ops = {
	check, get_param, fill, ath11n_eeprom_version_of, ath11n_eeprom_revision_of, board_values, addac, txpower, spur, {},
};

} // namespace nimb

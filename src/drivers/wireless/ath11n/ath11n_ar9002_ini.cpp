// The initialisation arrays of the AR5008 and AR9002 chips: which of them
// each chip has, with their shapes, and the choice of the gain, SerDes,
// CCK FIR and AR9271 ANI arrays.  The arrays' values are vendor data this
// driver does not carry: every array has its columns and no rows, so the
// writers run over them and write nothing; the shape the chip's table has
// is kept beside it.
#include "drivers/wireless/ath11n/ath11n_hw.h"

#include "core/format.h"

namespace nimb {

namespace {


bool in(uint32_t mac, uint32_t low, uint32_t high) { return mac >= low && mac <= high; }

uint32_t eeprom_param(ath_hw_context* hw, uint32_t param) {
	return hw->eep_ops && hw->eep_ops->eeprom_get ? hw->eep_ops->eeprom_get(hw, param) : 0;
}

// The EEPROM parameters the gain choice reads.
enum : uint32_t {
	EEP_MINOR_REV = 14,
	EEP_RX_GAIN_TYPE = 18,
	EEP_TX_GAIN_TYPE = 20,
};

// The analog register whose low three bits pick the second table of a
// transmit gain pair (and the PCIe power-save bit).
constexpr uint32_t AN_TOP2 = 0x7868;

void rf_banks_shapes(ath_hw_context* hw) {
	hw->ini_bank0 = ath_ini_shape(2, 2);
	hw->ini_bb_rfgain = ath_ini_shape(64, 3);
	hw->ini_bank1 = ath_ini_shape(2, 2);
	hw->ini_bank2 = ath_ini_shape(2, 2);
	hw->ini_bank3 = ath_ini_shape(1, 3);
	hw->ini_bank6 = ath_ini_shape(33, 3);
	hw->ini_bank6_tpc = ath_ini_shape(33, 3);
	hw->ini_bank7 = ath_ini_shape(2, 2);
}

// Two SerDes tables; the one for the PCIe clock-request setting is used.
void pcie_serdes_shapes(ath_hw_context* hw) { hw->ini_pcie_serdes = ath_ini_shape(10, 2, hw->config.pcie_clock_req ? 2 : 1); }

} // namespace

void ath11n_ini_vendor_note() {
	printf("ath11n: the chip's initialisation arrays are vendor data not carried here; it is programmed without "
	       "them\n");
}

void ar9002_ini_mode_regs_select(ath_hw_context* hw) {
	uint32_t mac = hw->hw_version.mac_version;
	if (mac == ATH11N_MAC_AR5416_PCIE || mac == ATH11N_MAC_AR5416_PCI) {
		hw->ini_modes = ath_ini_shape(63, 6);
		hw->ini_common = ath_ini_shape(374, 2);
		rf_banks_shapes(hw);
		hw->ini_addac_table = ath_ini_shape(37, 2);
	} else if (in(mac, 0x14, 0x3f)) {
		hw->ini_modes = ath_ini_shape(66, 6);
		hw->ini_common = ath_ini_shape(371, 2);
		rf_banks_shapes(hw);
		hw->ini_addac_table = ath_ini_shape(32, 2);
	} else if (in(mac, 0x40, 0x7f)) {
		hw->ini_modes = ath_ini_shape(64, 6);
		hw->ini_common = ath_ini_shape(374, 2);
		rf_banks_shapes(hw);
		hw->ini_addac_table = ath_ini_shape(32, 2, hw->hw_version.mac_revision == 1 ? 1 : 2);
	} else if (in(mac, 0x80, 0xbf)) {
		hw->ini_modes = ath_ini_shape(46, 6);
		hw->ini_common = ath_ini_shape(340, 2);
		pcie_serdes_shapes(hw);
		hw->ini_modes_additional = ath_ini_shape(13, 3);
	} else if (mac == ATH11N_MAC_AR9271) {
		hw->ini_modes = ath_ini_shape(303, 6);
		hw->ini_common = ath_ini_shape(325, 2);
		hw->ini_modes_ar9271_1_0_only = ath_ini_shape(2, 6);
		hw->ini_cckfir_normal = ath_ini_shape(3, 2);
		hw->ini_cckfir_japan2484 = ath_ini_shape(3, 2);
		hw->ini_ar9271_ani_reg = ath_ini_shape(8, 6);
		hw->ini_modes_high_power_tx_gain_ar9271 = ath_ini_shape(33, 6);
		hw->ini_modes_normal_power_tx_gain_ar9271 = ath_ini_shape(33, 6);
	} else if (in(mac, 0xc0, 0x17f)) {
		hw->ini_modes = ath_ini_shape(302, 6);
		hw->ini_common = ath_ini_shape(316, 2);
		pcie_serdes_shapes(hw);
	} else if (in(mac, 0x180, 0x1bf)) {
		hw->ini_modes = ath_ini_shape(43, 6);
		hw->ini_common = ath_ini_shape(365, 2);
		pcie_serdes_shapes(hw);
	}
}

void ar9002_ini_gain_regs_select(ath_hw_context* hw) {
	uint32_t mac = hw->hw_version.mac_version;
	if (in(mac, 0x180, 0x1bf)) {
		hw->ini_modes_rxgain = ath_ini_shape(258, 6);
		hw->ini_modes_txgain = ath_ini_shape(45, 6);
	} else if (in(mac, 0x80, 0xbf)) {
		uint32_t minor = eeprom_param(hw, EEP_MINOR_REV);
		uint32_t rx = 3;
		if (minor > 16) {
			uint32_t type = eeprom_param(hw, EEP_RX_GAIN_TYPE);
			rx = type == 0 ? 1 : type == 1 ? 2 : 3;
		}
		hw->ini_modes_rxgain = ath_ini_shape(130, 6, rx);
		uint32_t tx = minor > 18 && eeprom_param(hw, EEP_TX_GAIN_TYPE) == 1 ? 2 : 1;
		hw->ini_modes_txgain = ath_ini_shape(31, 6, tx);
	} else if (in(mac, 0xc0, 0x17f)) {
		uint32_t pair = eeprom_param(hw, EEP_TX_GAIN_TYPE) == 1 ? 3 : 1;
		uint32_t second = (ath11n_read(hw, AN_TOP2) & 0x7) == 1 ? 1 : 0;
		hw->ini_modes_txgain = ath_ini_shape(37, 6, pair + second);
	}
}

void ar9002_ini_cck_fir_select(ath_hw_context* hw) {
	if (hw->hw_version.mac_version < ATH11N_MAC_AR9287)
		return;
	hw->ini_cckfir_normal = ath_ini_shape(3, 2);
	hw->ini_cckfir_japan2484 = ath_ini_shape(3, 2);
}

uint32_t ath11n_ini_mode_column(uint32_t chanmode) {
	switch (chanmode) {
	case ATH11N_MODE_A_HT20:
	case ATH11N_MODE_A:
		return 1;
	case ATH11N_MODE_A_HT40PLUS:
	case ATH11N_MODE_A_HT40MINUS:
		return 2;
	case ATH11N_MODE_G_HT40PLUS:
	case ATH11N_MODE_G_HT40MINUS:
		return 3;
	case ATH11N_MODE_G_HT20:
	case ATH11N_MODE_G:
	case ATH11N_MODE_B:
		return 4;
	default:
		return 0;
	}
}

void ar9002_ani_regs_load(ath_hw_context* hw, ath11n_channel* chan) {
	uint32_t column = ath11n_ini_mode_column(chan->chanmode);
	const ath_ini_array& a = hw->ini_ar9271_ani_reg;
	if (!column || column >= a.columns)
		return;
	for (uint32_t r = 0; r < a.count; r++) {
		const uint32_t* row = a.rows + r * a.columns;
		uint32_t value = row[column];
		// The low six bits of 0xa208 belong to the array; the rest stay.
		if (row[0] == 0xa208)
			value = (ath11n_read(hw, 0xa208) & ~0x3fu) | (value & 0x3f);
		ath11n_write(hw, row[0], value);
	}
}

} // namespace nimb

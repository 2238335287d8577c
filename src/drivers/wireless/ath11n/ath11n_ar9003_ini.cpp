// The initialisation arrays of the AR9003 chips: the MAC, baseband, radio
// and SoC groups by stage (pre, core, post), the additional arrays, the
// PCIe SerDes pair and the gain tables the EEPROM's gain types choose.  As
// for the older chips the values are vendor data not carried: each array
// has its columns, no rows, and the shape of the chip's table beside it.
#include "drivers/wireless/ath11n/ath11n_eeprom.h"
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace nimb {

namespace {

enum : uint32_t { PRE = 0, CORE = 1, POST = 2 };

// Core and pre arrays are (register, value); post arrays carry four mode
// columns.
constexpr ath_ini_array two(uint32_t rows) { return ath_ini_shape(rows, 2); }
constexpr ath_ini_array five(uint32_t rows) { return ath_ini_shape(rows, 5); }

bool ar9485_1(const ath_hw_context* hw) {
	return ath11n_is_mac(hw, ATH11N_MAC_AR9485) && hw->hw_version.mac_revision == 1;
}

} // namespace

void ar9003_ini_mode_regs_select(ath_hw_context* hw) {
	for (uint32_t s = PRE; s <= POST; s++)
		hw->ini_mac[s] = hw->ini_bb[s] = hw->ini_radio[s] = hw->ini_soc[s] = {};
	if (ath11n_is_ar9340(hw)) {
		hw->ini_mac[CORE] = two(160);
		hw->ini_mac[POST] = five(8);
		hw->ini_bb[CORE] = two(172);
		hw->ini_bb[POST] = five(43);
		hw->ini_radio[CORE] = two(102);
		hw->ini_radio[POST] = five(5);
		hw->ini_soc[PRE] = two(5);
		hw->ini_soc[POST] = five(1);
		hw->ini_modes_additional = ath_ini_shape(9, 3);
		hw->ini_modes_additional_40m = two(3);
	} else if (ar9485_1(hw)) {
		hw->ini_mac[CORE] = two(158);
		hw->ini_mac[POST] = five(8);
		hw->ini_bb[PRE] = two(16);
		hw->ini_bb[CORE] = two(133);
		hw->ini_bb[POST] = five(41);
		hw->ini_radio[CORE] = two(61);
		hw->ini_radio[POST] = two(5);
		hw->ini_soc[PRE] = two(8);
		hw->ini_pcie_serdes = two(3);
		hw->ini_pcie_serdes_low_power = two(3);
	} else {
		hw->ini_mac[CORE] = two(155);
		hw->ini_mac[POST] = five(8);
		hw->ini_bb[CORE] = two(159);
		hw->ini_bb[POST] = five(52);
		hw->ini_radio[CORE] = two(140);
		hw->ini_radio[POST] = five(9);
		hw->ini_soc[PRE] = two(6);
		hw->ini_soc[POST] = five(1);
		hw->ini_modes_additional = ath_ini_shape(9, 3);
		hw->ini_pcie_serdes = two(3);
		hw->ini_pcie_serdes_low_power = two(3);
	}
}

void ar9003_ini_gain_regs_select(ath_hw_context* hw) {
	uint32_t tx = ar9300_tx_gain_index(hw);
	uint32_t rx = ar9300_rx_gain_index(hw);
	// Types beyond the four tables take type 0's.
	uint32_t tx_table = tx <= 3 ? tx + 1 : 1;
	if (ath11n_is_ar9340(hw)) {
		hw->ini_modes_txgain = five(69);
		hw->ini_modes_rxgain = ath_ini_shape(256, 2, rx == 1 ? 1 : 2);
	} else if (ar9485_1(hw)) {
		hw->ini_modes_txgain = ath_ini_shape(69, 5, tx_table);
		hw->ini_modes_rxgain = two(128);
	} else {
		hw->ini_modes_txgain = ath_ini_shape(102, 5, tx_table);
		hw->ini_modes_rxgain = ath_ini_shape(256, 2, rx == 1 ? 1 : 2);
	}
}

} // namespace nimb

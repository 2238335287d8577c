// The AR5008 and AR9002 families (MAC versions below 0x1c0): their attach
// routine and the steps of initialisation and reset that are theirs.  The
// attach fills the PHY and calibration operations; the descriptor code and
// the family's own reset steps are not built yet, so initialisation still
// refuses these chips after identifying them.
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace nimb {

namespace {

void ar9002_hw_ops_attach(ath_hw_context* hw) {
	hw->priv_ops.ini_mode_regs_select = ar9002_ini_mode_regs_select;
	hw->priv_ops.ini_gain_regs_select = ar9002_ini_gain_regs_select;
	ath11n_ini_vendor_note();
	ar5008_phy_attach(hw);
	if (hw->hw_version.mac_version >= ATH11N_MAC_AR9280)
		ar9002_phy_attach(hw);
	ar9002_cal_attach(hw);
}

} // namespace

constinit const ath11n_family ath11n_ar9002_family = {
	.name = "AR5008/AR9002",
	.hw_ops_attach = ar9002_hw_ops_attach,
	.ini_cck_fir_select = ar9002_ini_cck_fir_select,
	.ani_regs_load = ar9002_ani_regs_load,
};

} // namespace nimb

// The AR9003 family (MAC version 0x1c0 and above): its attach routine and
// the steps of initialisation and reset that are its own.  The attach fills
// the PHY and calibration operations, and the PHY restart step is the
// PHY's; the descriptor code and the other steps are not built yet, so
// initialisation still refuses these chips after identifying them.
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace nimb {

namespace {

void ar9003_hw_ops_attach(ath_hw_context* hw) {
	hw->priv_ops.ini_mode_regs_select = ar9003_ini_mode_regs_select;
	hw->priv_ops.ini_gain_regs_select = ar9003_ini_gain_regs_select;
	ath11n_ini_vendor_note();
	ar9003_phy_ops_attach(hw);
	ar9003_cal_attach(hw);
}

} // namespace

constinit const ath11n_family ath11n_ar9003_family = {
	.name = "AR9003",
	.hw_ops_attach = ar9003_hw_ops_attach,
	.phy_restart_disable = ar9003_phy_restart_disable,
};

} // namespace nimb

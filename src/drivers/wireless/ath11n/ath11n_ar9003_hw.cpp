// The AR9003 family (MAC version 0x1c0 and above): its attach routine and
// the steps of initialisation and reset that are its own: PCIe power save,
// the receive buffer size, the transmit status ring and the PHY restart
// step (the PHY's).  The attach fills the PHY, calibration and MAC
// operations.
#include "drivers/wireless/ath11n/ath11n_hw.h"

#include "drivers/wireless/ath11n/ath11n_mac.h"

namespace nimb {

namespace {

void ar9003_hw_ops_attach(ath_hw_context* hw) {
	hw->priv_ops.ini_mode_regs_select = ar9003_ini_mode_regs_select;
	hw->priv_ops.ini_gain_regs_select = ar9003_ini_gain_regs_select;
	ath11n_ini_vendor_note();
	hw->ops.pcie_powersave_config = ar9003_pcie_powersave_config;
	ar9003_phy_ops_attach(hw);
	ar9003_cal_attach(hw);
	ar9003_mac_ops_attach(hw);
}

} // namespace

void ar9003_pcie_powersave_config(ath_hw_context* hw, int restore, int power_off) {
	if (!hw->is_pciexpress || hw->config.pcie_powersave_enable == 2)
		return;
	bool ar9340 = ath11n_is_ar9340(hw);
	if (!restore) {
		ath11n_set_bits(hw, ar9340 ? 0x4004 : 0x4014, 0x80000);
		uint32_t waen = hw->config.pcie_waen;
		ath11n_write(hw, ar9340 ? 0x40c4 : 0x4004, waen ? waen : hw->wa_reg_value);
	}
	if (hw->config.pcie_serdes_write) {
		unsigned int writes = 0;
		ath11n_hw_ini_write_column(hw, power_off ? &hw->ini_pcie_serdes : &hw->ini_pcie_serdes_low_power, 1,
					   &writes);
	}
}

constinit const ath11n_family ath11n_ar9003_family = {
	.name = "AR9003",
	.hw_ops_attach = ar9003_hw_ops_attach,
	.rx_data_buffer_size_set = ar9003_rx_buffer_size_set,
	.tx_status_ring_reset = ar9003_tx_status_ring_reset,
	.phy_restart_disable = ar9003_phy_restart_disable,
};

} // namespace nimb

// The AR5008 and AR9002 families (MAC versions below 0x1c0): their attach
// routine and the steps of initialisation and reset that are theirs.  Not
// built yet: every slot is empty, so initialisation refuses these chips
// after identifying them.
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace nimb {

constinit const ath11n_family ath11n_ar9002_family = {
	.name = "AR5008/AR9002",
	.hw_ops_attach = nullptr,
	.ini_cck_fir_select = nullptr,
	.radio_claim = nullptr,
	.async_fifo_enable = nullptr,
	.fifo_aggr_settings = nullptr,
	.ani_regs_load = nullptr,
	.rx_data_buffer_size_set = nullptr,
	.tx_status_ring_reset = nullptr,
	.phy_restart_disable = nullptr,
};

} // namespace nimb

// The AR9003 family (MAC version 0x1c0 and above): its attach routine and
// the steps of initialisation and reset that are its own.  Not built yet:
// every slot is empty, so initialisation refuses these chips after
// identifying them.
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace nimb {

constinit const ath11n_family ath11n_ar9003_family = {
	.name = "AR9003",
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

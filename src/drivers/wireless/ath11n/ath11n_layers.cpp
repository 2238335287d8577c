// The routines of the layers above the hardware record that initialisation
// and reset call: the EEPROM layout's attach, ANI and the noise floor.
#include "drivers/wireless/ath11n/ath11n_eeprom.h"
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace nimb {

constinit const ath11n_layer_operations ath11n_layers = {
	.eeprom_attach = ath11n_eeprom_attach,
	.ani_setup = ath11n_hw_ani_setup,
	.ani_init = ath11n_hw_ani_init,
	.ani_reset = ath11n_ani_reset,
	.getnf = ath11n_hw_getnf,
	.nfcal_hist_init = ath11n_init_nfcal_hist_buffer,
	.loadnf = ath11n_hw_loadnf,
	.start_nfcal = ath11n_hw_start_nfcal,
};

} // namespace nimb

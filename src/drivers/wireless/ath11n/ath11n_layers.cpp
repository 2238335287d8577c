// The routines of the layers above the hardware record that initialisation
// and reset call: the EEPROM layout's attach, ANI and the noise floor.  ANI
// and the noise floor are not built yet: their slots are empty and
// initialisation refuses every chip.
#include "drivers/wireless/ath11n/ath11n_eeprom.h"

namespace nimb {

constinit const ath11n_layer_operations ath11n_layers = {
	ath11n_eeprom_attach, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
};

} // namespace nimb

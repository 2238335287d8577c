// The routines of the layers above the hardware record that initialisation
// and reset call: the EEPROM layout's attach, ANI and the noise floor.  Not
// built yet: the slots are empty and initialisation refuses every chip.
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace nimb {

constinit const ath11n_layer_operations ath11n_layers = {};

} // namespace nimb

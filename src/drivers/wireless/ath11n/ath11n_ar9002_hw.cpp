// The AR5008 and AR9002 families (MAC versions below 0x1c0): their attach
// routine and the steps of initialisation and reset that are theirs.  Not
// built yet: every slot is empty, so initialisation refuses these chips
// after identifying them.
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace nimb {

constinit const ath11n_family ath11n_ar9002_family = { .name = "AR5008/AR9002" };

} // namespace nimb

// The AR9003 family (MAC version 0x1c0 and above): its attach routine and
// the steps of initialisation and reset that are its own.  Not built yet:
// every slot is empty, so initialisation refuses these chips after
// identifying them.
#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace nimb {

constinit const ath11n_family ath11n_ar9003_family = { .name = "AR9003" };

} // namespace nimb

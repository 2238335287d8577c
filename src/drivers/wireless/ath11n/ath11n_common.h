// The routines of the common part of the hardware record that the Atheros
// layers share: BSSID mask, cycle counters and listen time, key-cache
// entries, the conformance-test-limit selector of a band.
#pragma once

#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace nimb {

void ath_bssid_mask_write(ath_common* common);
void ath_cycle_counters_update(ath_common* common);
uint32_t ath_listen_time_get(ath_common* common);
// false for an entry at or beyond key_cache_size (nothing written).
bool ath_key_reset(ath_common* common, uint32_t entry);
// Band 0 is 2.4 GHz, 1 is 5 GHz; 0xff for any other (or no pair record).
uint16_t ath_band_ctl_get(const ath_regulatory* reg, uint32_t band);

} // namespace nimb

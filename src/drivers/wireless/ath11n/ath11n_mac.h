// The chip-independent MAC of the Atheros 802.11n chips: the hardware
// transmit queue, receive DMA and PCU controls, the transmit FIFO trigger
// level and the interrupt masks, plus the decoded receive and transmit
// status records the families' descriptor code fills.
#pragma once

#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace nimb {

struct ath11n_rx_status {
	uint32_t rs_tstamp;
	uint16_t rs_datalen;
	uint8_t rs_status;
	uint8_t rs_phyerr;
	int8_t rs_rssi;
	uint8_t rs_keyix;
	uint8_t rs_rate;
	uint8_t rs_antenna;
	uint8_t rs_more;
	int8_t rs_rssi_ctl[3];
	int8_t rs_rssi_ext[3];
	uint8_t rs_isaggr;
	uint8_t rs_moreaggr;
	uint8_t rs_spare;
	uint8_t rs_flags;
	uint32_t evm[3];
};

struct ath11n_tx_status {
	uint32_t ts_tstamp;
	uint16_t ts_seqnum;
	uint8_t ts_status;
	uint8_t ts_rateindex;
	int8_t ts_rssi;
	uint8_t ts_shortretry;
	uint8_t ts_longretry;
	uint8_t ts_virtcol;
	uint8_t ts_flags;
	int8_t ts_rssi_ctl[3];
	int8_t ts_rssi_ext[3];
	uint8_t qid;
	uint16_t desc_id;
	uint8_t tid;
	uint32_t ba_low;
	uint32_t ba_high;
	uint32_t evm[3];
};

// Receive filter bits (register 0x803c).
enum : uint32_t {
	ATH11N_RX_FILTER_UCAST = 0x1,
	ATH11N_RX_FILTER_MCAST = 0x2,
	ATH11N_RX_FILTER_BCAST = 0x4,
	ATH11N_RX_FILTER_BEACON = 0x10,
	ATH11N_RX_FILTER_PHYERR = 0x100,
	ATH11N_RX_FILTER_PHYRADAR = 0x2000,
};

// Returns queue 0, or -1 when it is in use.
int ath11n_mac_txq_setup(ath_hw_context* hw, uint32_t type, const ath11n_txq_info* qinfo);
bool ath11n_mac_txq_props_set(ath_hw_context* hw, uint32_t q, const ath11n_txq_info* qinfo);
bool ath11n_mac_txq_release(ath_hw_context* hw, uint32_t q);
bool ath11n_mac_txq_reset(ath_hw_context* hw, uint32_t q);
void ath11n_mac_txq_interrupts_set(ath_hw_context* hw, const ath11n_txq_info* qi);
void ath11n_mac_tx_buf_put(ath_hw_context* hw, uint32_t q, uint32_t txdp);
void ath11n_mac_tx_start(ath_hw_context* hw, uint32_t q);
uint32_t ath11n_mac_tx_pending(ath_hw_context* hw, uint32_t q);
void ath11n_mac_tx_dma_abort(ath_hw_context* hw);
void ath11n_mac_tx_intr_queues(ath_hw_context* hw, uint32_t* txqs);
bool ath11n_mac_tx_trigger_update(ath_hw_context* hw, bool increase);

void ath11n_mac_rx_buf_put(ath_hw_context* hw, uint32_t rxdp);
void ath11n_mac_pcu_receive_start(ath_hw_context* hw, bool scanning);
void ath11n_mac_pcu_receive_stop(ath_hw_context* hw);
bool ath11n_mac_rx_dma_stop(ath_hw_context* hw, bool* reset_needed);
bool ath11n_mac_rx_abort_set(ath_hw_context* hw, bool set);

void ath11n_mac_interrupts_set(ath_hw_context* hw, uint32_t ints);
void ath11n_mac_interrupts_enable(ath_hw_context* hw);
void ath11n_mac_interrupts_disable(ath_hw_context* hw);
bool ath11n_mac_intr_pending(ath_hw_context* hw);
// The masks a full reset leaves (written by ath11n_hw_reset).
void ath11n_mac_interrupts_reset(ath_hw_context* hw);

} // namespace nimb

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

// The chip families' descriptor, interrupt-status and hardware steps
// (ath11n_ar9002_mac.cpp and ath11n_ar9002_hw.cpp below MAC version 0x1c0,
// ath11n_ar9003_mac.cpp and ath11n_ar9003_hw.cpp from it on).

// One of the four rate series of a frame.
struct ath11n_rate_series {
	uint32_t tries;
	uint32_t rate;
	uint32_t pkt_duration;
	uint32_t chain_sel;
	uint32_t rate_flags;
};

enum : uint32_t {
	ATH11N_RATE_SERIES_RTSCTS = 0x1,
	ATH11N_RATE_SERIES_2040 = 0x2,
	ATH11N_RATE_SERIES_HALFGI = 0x4,
	ATH11N_RATE_SERIES_STBC = 0x8,

	// Transmit descriptor flags.
	ATH11N_TXDESC_CLRDMASK = 0x1,
	ATH11N_TXDESC_NOACK = 0x2,
	ATH11N_TXDESC_RTSENA = 0x4,
	ATH11N_TXDESC_CTSENA = 0x8,
	ATH11N_TXDESC_INTREQ = 0x10,
	ATH11N_TXDESC_VEOL = 0x20,
	ATH11N_TXDESC_EXT_ONLY = 0x40,
	ATH11N_TXDESC_EXT_AND_CTL = 0x80,
	ATH11N_TXDESC_VMF = 0x100,
	ATH11N_TXDESC_LOWRXCHAIN = 0x400,
	ATH11N_TXDESC_LDPC = 0x10000,

	// Receive descriptor set-up flag.
	ATH11N_RXDESC_INTREQ = 0x20,

	ATH11N_KEYIX_INVALID = 0xffffffff,

	// Decoded status bits.
	ATH11N_RXERR_CRC = 0x1,
	ATH11N_RXERR_PHY = 0x2,
	ATH11N_RXERR_DECRYPT = 0x8,
	ATH11N_RXERR_MIC = 0x10,
	ATH11N_RX_GI = 0x4,
	ATH11N_RX_2040 = 0x8,
	ATH11N_RX_DELIM_CRC_PRE = 0x10,
	ATH11N_RX_DELIM_CRC_POST = 0x20,
	ATH11N_RX_DECRYPT_BUSY = 0x40,
	ATH11N_TXERR_XRETRY = 0x1,
	ATH11N_TXERR_FILT = 0x2,
	ATH11N_TXERR_FIFO = 0x4,
	ATH11N_TXERR_XTXOP = 0x8,
	ATH11N_TXERR_TIMER_EXPIRED = 0x10,
	ATH11N_TX_ACKED = 0x20,
	ATH11N_TX_BA = 0x1,
	ATH11N_TX_DESC_CFG_ERR = 0x4,
	ATH11N_TX_DATA_UNDERRUN = 0x8,
	ATH11N_TX_DELIM_UNDERRUN = 0x10,
};

// AR5008/AR9002.  The MAC slots of the hardware operations, in order.
void ar9002_mac_ops_attach(ath_hw_context* hw);
void ar9002_pcie_powersave_config(ath_hw_context* hw, int restore, int power_off);
// 0, or EOPNOTSUPP for an analog revision the driver does not know.
int ar9002_radio_claim(ath_hw_context* hw);
// The AR9287 (revision 3 on) FIFO steps of every full reset; other chips
// are left alone.
void ar9002_async_fifo_enable(ath_hw_context* hw);
void ar9002_async_fifo_update(ath_hw_context* hw);
void ar9002_wep_aggregation_enable(ath_hw_context* hw);
// Receive descriptors (AR5416 format, every chip below 0x1c0).
void ar9002_rx_desc_setup(ath_hw_context* hw, void* ds, uint32_t size, uint32_t flags);
// 0, or EINPROGRESS while the chip has not completed the descriptor.
int ath11n_mac_rx_desc_process(ath_hw_context* hw, void* ds, ath11n_rx_status* rs);
// The same over the nine AR5416 receive status words (descriptor words
// 4-12), wherever they are: the AR9003 chips write them into the buffer.
int ath11n_mac_rx_status_decode(ath_hw_context* hw, const volatile uint32_t* status, ath11n_rx_status* rs);

// AR9003.
void ar9003_mac_ops_attach(ath_hw_context* hw);
void ar9003_pcie_powersave_config(ath_hw_context* hw, int restore, int power_off);
void ar9003_rx_buffer_size_set(ath_hw_context* hw, uint32_t size);
void ar9003_tx_status_ring_reset(ath_hw_context* hw);
// The low 16 bits are the checksum of descriptor words 0-9.
uint32_t ar9003_tx_desc_checksum(const void* ds);

// What the two transmit descriptors share: the AR9003 descriptor repeats
// the AR5416 control words 2-9 from its word 11 on, and its status ring
// entry the AR5416 status words, so both families' routines work on a
// control block `ctl` (AR5416 word 2 / AR9003 word 11).
void ath11n_desc_rate_scenario(volatile uint32_t* ctl, volatile uint32_t* last_ctl, uint32_t dur_update,
			       uint32_t rtscts_rate, const ath11n_rate_series* series, uint32_t nseries, uint32_t flags);
void ath11n_desc_11n_words(volatile uint32_t* ctl, uint32_t pkt_len, uint32_t type, uint32_t txpower, uint32_t key_ix,
			   uint32_t key_type, uint32_t flags);
void ath11n_desc_aggr_first(volatile uint32_t* ctl, uint32_t aggr_len);
void ath11n_desc_aggr_middle(volatile uint32_t* ctl, uint32_t num_delims);
void ath11n_desc_aggr_last(volatile uint32_t* ctl);
void ath11n_desc_aggr_clear(volatile uint32_t* ctl);
void ath11n_desc_clear_dest_mask(volatile uint32_t* ctl, bool val);
// The transmit status both layouts share: `s` the six words from the
// control RSSI on (AR5416 words 14-19, ring words 2-7), `done` the word
// with the done bit (AR5416 word 23, ring word 8).  `ar5416`: the status
// has the transmitted-OK and TXOP bits.  Underruns raise the trigger level.
void ath11n_tx_status_fill(ath_hw_context* hw, const volatile uint32_t* s, uint32_t done, bool ar5416,
			   ath11n_tx_status* ts);

// The aggregation and clear-destination-mask slots of both families, over
// the control block at descriptor word CTL.
template <unsigned int CTL> void ath11n_aggr_first_set(ath_hw_context*, void* ds, uint32_t aggr_len, uint32_t) {
	ath11n_desc_aggr_first(static_cast<volatile uint32_t*>(ds) + CTL, aggr_len);
}
template <unsigned int CTL> void ath11n_aggr_middle_set(ath_hw_context*, void* ds, uint32_t num_delims) {
	ath11n_desc_aggr_middle(static_cast<volatile uint32_t*>(ds) + CTL, num_delims);
}
template <unsigned int CTL> void ath11n_aggr_last_set(ath_hw_context*, void* ds) {
	ath11n_desc_aggr_last(static_cast<volatile uint32_t*>(ds) + CTL);
}
template <unsigned int CTL> void ath11n_aggr_clear(ath_hw_context*, void* ds) {
	ath11n_desc_aggr_clear(static_cast<volatile uint32_t*>(ds) + CTL);
}
template <unsigned int CTL> void ath11n_clear_dest_mask_set(ath_hw_context*, void* ds, bool val) {
	ath11n_desc_clear_dest_mask(static_cast<volatile uint32_t*>(ds) + CTL, val);
}

// The interrupt causes both families read first: false when there is
// nothing to report (mask 0).  See the families' isr_get.
struct ath11n_isr_causes {
	uint32_t primary;
	uint32_t sync;
};
bool ath11n_isr_causes_read(ath_hw_context* hw, ath11n_isr_causes* causes);
// Reads the generic-timer word (0xd8 or 0xdc), records its trigger and
// threshold, adds the generic-timer bit to `mask` when a timer triggered;
// returns the word.
uint32_t ath11n_isr_gen_timer(ath_hw_context* hw, uint32_t reg, uint32_t* mask);
// Acknowledges the synchronous causes; a host-interface error (0x1000)
// resets the host interface.  Returns the fatal bit when one of
// `fatal_bits` (or 0x1000) is set.
uint32_t ath11n_isr_sync_ack(ath_hw_context* hw, uint32_t sync, uint32_t fatal_bits);

} // namespace nimb

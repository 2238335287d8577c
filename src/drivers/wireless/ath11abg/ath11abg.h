// Atheros AR5210/AR5211/AR5212 802.11a/b/g driver: the driver core on the
// 802.11 stack (ath11abg.cpp), the reset, power, protocol control unit,
// transmit queue and GPIO (ath11abg_reset.cpp, ath11abg_pcu.cpp) and the
// PHY (ath11abg_phy.cpp).  The hardware record, descriptors, DMA,
// interrupts, EEPROM and transmit power are in ath11abg_hw.h.
#pragma once

#include "drivers/wireless/ath11abg/ath11abg_hw.h"
#include "drivers/wireless/ath11abg/ath11abg_tables.h"

namespace nimb {

// ---------------------------------------------------------------- driver core

struct ath11abg_rate {
	uint16_t bitrate;  // 100 kbit/s
	uint8_t flags;     // 1 long preamble, 2 short, 3 either
	uint8_t code;
};
enum : unsigned int { ATH11ABG_NR_RATES = 15 };
extern const ath11abg_rate ath11abg_rates[ATH11ABG_NR_RATES];

int ath11abg_bitrate_to_hw_code(int bitrate);
int ath11abg_hw_code_to_bitrate(int code);
int ath11abg_probe(pci_device* pci);
void ath11abg_remove(pci_device* pci);

// ---------------------------------------------------------------- reset

int ath11abg_hw_write_initvals(ath11abg_hw* hw, unsigned int mode, int change_channel);
// The delta-slope coefficient register value's fields for a centre
// frequency (turbo doubles the clock): mantissa and exponent, or EINVAL.
int ath11abg_delta_slope(unsigned int freq, int turbo, uint32_t* mantissa, uint32_t* exponent);

// ---------------------------------------------------------------- transmit queue

enum : unsigned int { ATH11ABG_CW_MIN = 15, ATH11ABG_CW_MAX = 1023 };
int ath11abg_hw_setup_tx_queue(ath11abg_hw* hw, uint32_t type, const ath11abg_txq_info* info);
int ath11abg_hw_set_tx_queueprops(ath11abg_hw* hw, const ath11abg_txq_info* info);
void ath11abg_hw_release_tx_queue(ath11abg_hw* hw);
int ath11abg_hw_reset_tx_queue(ath11abg_hw* hw);
// The contention windows the queue reset programs for the current channel.
void ath11abg_txq_windows(ath11abg_hw* hw, int* aifs, uint32_t* cw_min, uint32_t* cw_max);

// ---------------------------------------------------------------- protocol control unit

enum : uint32_t {
	ATH11ABG_RX_FILTER_UCAST = 0x01,
	ATH11ABG_RX_FILTER_MCAST = 0x02,
	ATH11ABG_RX_FILTER_BCAST = 0x04,
	ATH11ABG_RX_FILTER_CONTROL = 0x08,
	ATH11ABG_RX_FILTER_BEACON = 0x10,
	ATH11ABG_RX_FILTER_PROM = 0x20,
	ATH11ABG_RX_FILTER_XRPOLL = 0x40,
	ATH11ABG_RX_FILTER_PROBEREQ = 0x80,
	ATH11ABG_RX_FILTER_PHYERR = 0x100,
	ATH11ABG_RX_FILTER_RADARERR = 0x200,
};

void ath11abg_hw_set_lladdr(ath11abg_hw* hw, const uint8_t* mac);
int ath11abg_hw_set_bssid_mask(ath11abg_hw* hw, const uint8_t* mask);
void ath11abg_hw_set_ack_bitrate_high(ath11abg_hw* hw, int high);
void ath11abg_hw_start_rx_pcu(ath11abg_hw* hw);
void ath11abg_hw_stop_rx_pcu(ath11abg_hw* hw);
void ath11abg_hw_set_mcast_filter(ath11abg_hw* hw, uint32_t filter0, uint32_t filter1);
void ath11abg_hw_set_rx_filter(ath11abg_hw* hw, uint32_t filter);
int ath11abg_hw_reset_key(ath11abg_hw* hw, uint16_t entry);

// ---------------------------------------------------------------- GPIO and RF-kill

enum : uint32_t { ATH11ABG_NUM_GPIO = 6 };
int ath11abg_hw_set_gpio_input(ath11abg_hw* hw, uint32_t gpio);
int ath11abg_hw_set_gpio_output(ath11abg_hw* hw, uint32_t gpio);
uint32_t ath11abg_hw_get_gpio(ath11abg_hw* hw, uint32_t gpio);
int ath11abg_hw_set_gpio(ath11abg_hw* hw, uint32_t gpio, uint32_t value);
void ath11abg_hw_set_gpio_intr(ath11abg_hw* hw, unsigned int gpio, uint32_t interrupt_level);
void ath11abg_rfkill_hw_start(ath11abg_hw* hw);
void ath11abg_rfkill_hw_stop(ath11abg_hw* hw);

// ---------------------------------------------------------------- PHY

unsigned int ath11abg_rfb_op(ath11abg_hw* hw, const ath11abg_table<ath11abg_rf_field>* fields, uint32_t val,
	uint8_t id, int set);
int ath11abg_hw_rfgain_init(ath11abg_hw* hw, unsigned int band);
int ath11abg_hw_rfregs_init(ath11abg_hw* hw, const wlan_channel* channel, unsigned int mode);
int ath11abg_hw_gainf_calibrate(ath11abg_hw* hw);
// Step 5 of the gain measurement: move the gain step towards the limits.
int ath11abg_hw_rfgain_adjust(ath11abg_hw* hw);
int ath11abg_hw_channel(ath11abg_hw* hw, wlan_channel* channel);
int ath11abg_hw_phy_calibrate(ath11abg_hw* hw, wlan_channel* channel);
int ath11abg_hw_noise_floor_calibration(ath11abg_hw* hw, uint16_t freq);
int ath11abg_hw_phy_disable(ath11abg_hw* hw);

// The synthesizer words of a channel: registers 0x989c and 0x98d0 for
// RF5111 (AR5211/AR5212 two-chip), 0x989c and 0x98d8 for the others.
// EINVAL off the synthesizer's grid.
int ath11abg_rf5111_channel_words(unsigned int freq, uint32_t* w989c, uint32_t* w98d0);
int ath11abg_rf5112_channel_word(unsigned int freq, uint32_t* word);
int ath11abg_rf2425_channel_word(unsigned int freq, uint32_t* word);
unsigned int ath11abg_ieee_channel(unsigned int freq);

} // namespace nimb

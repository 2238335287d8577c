// The PHY, calibration, ANI and noise-floor layers of the Atheros 802.11n
// chips: the state they keep in the hardware record and in each channel,
// and their routines.  The AR5008/AR9002 PHY is in ath11n_ar5008_phy.cpp,
// its calibration in ath11n_ar9002_calib.cpp, the AR9003 PHY and
// calibration in ath11n_ar9003_phy.cpp and ath11n_ar9003_calib.cpp, ANI in
// ath11n_ani.cpp and the noise floor in ath11n_calib.cpp.
#pragma once

#include "core/compiler.h"

namespace nimb {

struct ath_hw_context;
struct ath11n_channel;
struct wlan_channel;
struct wlan_device;

struct ath11n_ani_state {
	uint8_t noise_immunity_level;
	uint8_t ofdm_noise_immunity_level;
	uint8_t cck_noise_immunity_level;
	uint32_t ofdms_turn;
	uint8_t mrc_cck_off;
	uint8_t spur_immunity_level;
	uint8_t firstep_level;
	uint8_t ofdm_weak_sig_detect_on;
	uint8_t cck_weak_sig_threshold;
	uint32_t listen_time;
	int32_t rssi_thr_low;
	int32_t rssi_thr_high;
	int32_t noise_floor;
	uint32_t ofdm_phy_err_count;
	uint32_t cck_phy_err_count;
	uint16_t ini_def[14];
};

struct ath11n_mib_stats {
	uint32_t ackrcv_bad;
	uint32_t rts_bad;
	uint32_t rts_good;
	uint32_t fcs_bad;
	uint32_t beacons;
};

struct ath11n_ani_stats {
	// ofdm noise up/down, spur up/down, weak-signal on/off, MRC-CCK
	// off/on (the AR9003 order), first step up/down: one counter each.
	uint32_t level_counters[10];
	uint32_t ofdm_errors;
	uint32_t cck_errors;
	uint32_t reset_count;
	uint32_t lzero;
	uint32_t lneg;
	int32_t avg_beacon_rssi;
	ath11n_mib_stats mib;
};

struct ath_nf_band_limits {
	int16_t max;
	int16_t min;
	int16_t nominal;
};

struct ath_nf_limits {
	ath_nf_band_limits band_2ghz;
	ath_nf_band_limits band_5ghz;
};

struct ath_radar_config {
	uint32_t pulse_inband;
	uint32_t pulse_inband_step;
	uint32_t pulse_height;
	uint32_t pulse_rssi;
	uint32_t pulse_maxlen;
	uint32_t radar_rssi;
	uint32_t radar_inband;
	int32_t fir_power;
	uint32_t ext_channel;
};

struct ath_antdiv_config {
	uint8_t main_lna_conf;
	uint8_t alt_lna_conf;
	uint8_t fast_div_bias;
	uint8_t main_gaintb;
	uint8_t alt_gaintb;
	int32_t lna1_lna2_delta;
	uint8_t div_group;
};

struct ath_cal_record {
	uint32_t cal_type;
	uint32_t cal_num_samples;
	uint32_t cal_count_max;
	void (*collect)(ath_hw_context* hw);
	void (*post_process)(ath_hw_context* hw, uint8_t chains);
};

enum : uint32_t {
	ATH11N_CAL_WAITING = 1,
	ATH11N_CAL_RUNNING = 2,
	ATH11N_CAL_DONE = 3,

	ATH11N_CAL_ADC_GAIN = 1,
	ATH11N_CAL_ADC_DC = 2,
	ATH11N_CAL_IQ = 4,
	ATH11N_CAL_AR9003_IQ = 1,
};

struct ath_cal_entry {
	const ath_cal_record* record;
	uint32_t state;
	ath_cal_entry* next;
};

struct ath_pa_cal_state {
	uint32_t prev_offset;
	uint8_t max_skipcount;
	uint8_t skipcount;
};

struct ath11n_nf_history {
	int16_t nf_cal_buffer[5];
	uint8_t curr_index;
	int16_t priv_nf;
	uint8_t invalid_nf_count;
	uint8_t pad;
};
static_assert(sizeof(ath11n_nf_history) == 16);

// The EEPROM parameters these layers read through eeprom_get.
enum : uint32_t {
	ATH11N_EEPARAM_NFTHRESH_5GHZ = 0,
	ATH11N_EEPARAM_NFTHRESH_2GHZ = 1,
	ATH11N_EEPARAM_OB_5GHZ = 10,
	ATH11N_EEPARAM_DB_5GHZ = 11,
	ATH11N_EEPARAM_OB_2GHZ = 12,
	ATH11N_EEPARAM_DB_2GHZ = 13,
	ATH11N_EEPARAM_MINOR_REV = 14,
	ATH11N_EEPARAM_OPEN_LOOP_PWR = 19,
	ATH11N_EEPARAM_TX_GAIN_TYPE = 20,
	ATH11N_EEPARAM_DAC_HIPWR_5GHZ = 22,
	ATH11N_EEPARAM_FRAC_N_5GHZ = 23,
	ATH11N_EEPARAM_TEMP_SLOPE = 25,
};

// The AR5008 RF banks: one word per row of banks 0, 1, 2, 3, 6, 6-TPC and
// 7 and the bank-6 scratch (rows of bank 6), on the heap; `count` words
// each.  The ADDAC copy is the record's `ini_addac`.
struct ath_rf_bank_buffer {
	uint32_t* words;
	uint32_t count;
};
struct ath_rf_banks {
	ath_rf_bank_buffer bank0;
	ath_rf_bank_buffer bank1;
	ath_rf_bank_buffer bank2;
	ath_rf_bank_buffer bank3;
	ath_rf_bank_buffer bank6;
	ath_rf_bank_buffer bank6_tpc;
	ath_rf_bank_buffer bank7;
	ath_rf_bank_buffer bank6_temp;
};

// What these layers keep in the hardware record.
struct ath11n_phy_layer {
	ath_nf_limits nf_limits;
	uint32_t nf_regs[6];
	ath_radar_config radar_conf;
	// Calibration list and accumulators.
	uint32_t supp_cals;
	ath_cal_entry iq_caldata;
	ath_cal_entry adcgain_caldata;
	ath_cal_entry adcdc_caldata;
	ath_cal_entry* cal_list;
	ath_cal_entry* cal_list_last;
	ath_cal_entry* cal_list_curr;
	uint32_t meas0[3];
	uint32_t meas1[3];
	uint32_t meas2[3];
	uint32_t meas3[3];
	uint16_t cal_samples;
	ath_pa_cal_state pacal;
	uint32_t pdadc_delta;
	// ANI.
	ath11n_ani_stats stats;
	int32_t total_size_desired[5];
	int32_t coarse_high[5];
	int32_t coarse_low[5];
	int32_t firpwr[5];
	uint32_t ani_processing;
	uint32_t ani_period;
	bool ani_tables_warned;
};

// ath11n_ar5008_phy.cpp
void ar5008_phy_attach(ath_hw_context* hw);
// Shared by both families' PHY and calibration code: a field's value
// under its mask, a 9-bit two's-complement value, the channel's
// synthesizer centre in MHz, the number of chains in a mask, and the
// delta-slope coefficients written to the two registers (mantissa in
// 0xfffe0000 and exponent in 0x1e000 of the first; 0x7fff0 and 0xf of
// the second, for nine tenths of the coefficient).
uint32_t ath11n_field_get(uint32_t value, uint32_t mask);
int16_t ath11n_sign9(uint32_t value);
uint32_t ath11n_synth_center(ath_hw_context* hw, const ath11n_channel* chan);
uint8_t ath11n_chain_count(uint8_t mask);
// The antenna-diversity word both families share (main LNA in bits
// 27-28, alternate in 25-26, bias in 9-14): read into a configuration
// with the family's delta and group, and the three fields for a write.
void ath11n_antdiv_read(ath_hw_context* hw, uint32_t reg, int32_t delta, uint8_t group, ath_antdiv_config* c);
uint32_t ath11n_antdiv_fields(const ath_antdiv_config* c);
void ath11n_delta_slope_write(ath_hw_context* hw, const ath11n_channel* chan, uint32_t reg, uint32_t reg_short);
void ar9002_phy_attach(ath_hw_context* hw);
// The RF bank routines (AR5008 family): the array's column into the
// buffer, a 3-bit field stored bit-reversed from `first_bit` (counting
// from 1) in byte `column` of the words, and the buffer written to the
// array's registers on the caller's running write counter.
struct ath_ini_array;
void ar5008_rf_bank_fill(ath_rf_bank_buffer* bank, const ath_ini_array* array, uint32_t column);
void ar5008_rf_bank_put_bits(ath_rf_bank_buffer* bank, uint32_t value, uint32_t first_bit, uint32_t column);
void ar5008_rf_bank_write(ath_hw_context* hw, const ath_ini_array* array, const ath_rf_bank_buffer* bank,
			  unsigned int* writecnt);
// The transmit power both families' array processing ends with: the
// channel's regulatory limit selector, twice its maximum power and the
// power limit (at most 63).
void ath11n_ini_txpower_set(ath_hw_context* hw, ath11n_channel* chan);
// The switch that picks the relative ANI scheme on the older chips.
extern bool ani_force_new;

// ath11n_ar9003_phy.cpp
void ar9003_phy_ops_attach(ath_hw_context* hw);
void ar9003_chain_masks_set(ath_hw_context* hw, uint8_t rx, uint8_t tx);
void ar9003_phy_restart_disable(ath_hw_context* hw);
void ar9003_ini_array_write(ath_hw_context* hw, const ath_ini_array* array, uint32_t column);

// ath11n_ar9002_ini.cpp, ath11n_ar9003_ini.cpp: the choice of each chip's
// initialisation arrays, the AR9287's CCK FIR arrays and the AR9271's ANI
// array after a fast channel change.
void ar9002_ini_mode_regs_select(ath_hw_context* hw);
void ar9002_ini_gain_regs_select(ath_hw_context* hw);
void ar9002_ini_cck_fir_select(ath_hw_context* hw);
void ar9002_ani_regs_load(ath_hw_context* hw, ath11n_channel* chan);
void ar9003_ini_mode_regs_select(ath_hw_context* hw);
void ar9003_ini_gain_regs_select(ath_hw_context* hw);
// The value column of the modes arrays for a channel mode (1 A and
// A-HT20, 2 A-HT40, 3 G-HT40, 4 G, B and G-HT20), 0 for any other mode.
uint32_t ath11n_ini_mode_column(uint32_t chanmode);
// Said once per adapter by each family's attach.
void ath11n_ini_vendor_note();

// ath11n_ar9002_calib.cpp
void ar9002_cal_attach(ath_hw_context* hw);
// One step of the calibration list (both families); busy_reg holds the
// pass-busy bit 0x10000.
bool ath11n_cal_list_step(ath_hw_context* hw, uint8_t rxchainmask, uint32_t busy_reg);
// ath11n_ar9003_calib.cpp
void ar9003_cal_attach(ath_hw_context* hw);
void ar9003_coeff_outlier_fix(int32_t* values, uint32_t count, int32_t limit);

// ath11n_ani.cpp
bool ath11n_use_new_ani(uint32_t mac_version);
void ath11n_hw_ani_setup(ath_hw_context* hw);
void ath11n_hw_ani_init(ath_hw_context* hw);
void ath11n_ani_reset(ath_hw_context* hw, bool scanning);
void ath11n_hw_ani_monitor(ath_hw_context* hw, ath11n_channel* chan);
bool ath11n_hw_ani_control(ath_hw_context* hw, uint32_t cmd, int param);

// ath11n_calib.cpp
void ath11n_hw_reset_calibration(ath_hw_context* hw, ath_cal_entry* entry);
bool ath11n_hw_reset_calvalid(ath_hw_context* hw);
void ath11n_hw_start_nfcal(ath_hw_context* hw, bool update);
void ath11n_hw_loadnf(ath_hw_context* hw, ath11n_channel* chan);
bool ath11n_hw_getnf(ath_hw_context* hw, ath11n_channel* chan);
void ath11n_init_nfcal_hist_buffer(ath_hw_context* hw, ath11n_channel* chan);
int16_t ath11n_default_nf(ath_hw_context* hw, const ath11n_channel* chan);
void ath11n_cmn_update_ichannel(ath11n_channel* ichan, wlan_channel* chan);
// The record's channel for the device's current channel (none when its
// hardware value is not one of the record's 38).
ath11n_channel* ath11n_cmn_get_curchannel(wlan_device* dev, ath_hw_context* hw);
void ath11n_cmn_update_txpow(ath_hw_context* hw, uint16_t cur, uint16_t new_limit, uint16_t* out);

} // namespace nimb

// The EEPROM layer of the Atheros 802.11n chips: the layout choice at
// attach, the numbered parameters every layout answers, the arithmetic the
// three older layouts share (ath11n_eeprom.cpp), and the four layouts:
// 4K (ath11n_eeprom_4k.cpp), AR9287 (ath11n_eeprom_ar9287.cpp), default
// (ath11n_eeprom_def.cpp) and AR9003 (ath11n_ar9003_eeprom.cpp).
//
// The image lives in `ath_hw_context::eeprom` and is read by byte offset:
// every layout is a table of offsets, little-endian.
#pragma once

#include "drivers/wireless/ath11n/ath11n_hw.h"

namespace nimb {

enum ath_eeprom_param : uint32_t {
	ee_nf_thresh_5ghz = 0,
	ee_nf_thresh_2ghz,
	ee_mac_high,
	ee_mac_mid,
	ee_mac_low,
	ee_reg_domain_0,
	ee_reg_domain_1,
	ee_device_cap,
	ee_op_flags,
	ee_rf_silent,
	ee_ob_5ghz,
	ee_db_5ghz,
	ee_ob_2ghz,
	ee_db_2ghz,
	ee_minor_rev,
	ee_tx_mask,
	ee_rx_mask,
	ee_fast_clock_5ghz,
	ee_rx_gain_type,
	ee_open_loop_pwr,
	ee_tx_gain_type,
	ee_rc_chain_mask,
	ee_dac_high_power_5ghz,
	ee_frac_n_5ghz,
	ee_device_type,
	ee_temp_slope,
	ee_temp_slope_pal_on,
	ee_pwr_table_offset,
	ee_drive_strength,
	ee_internal_regulator,
	ee_swreg,
	ee_paprd,
	ee_modal_version,
	ee_antdiv_ctl1,
	ee_chain_mask_reduce,
};

extern const ath_eeprom_operations eeprom_4k_ops;
extern const ath_eeprom_operations eeprom_ar9287_ops;
extern const ath_eeprom_operations eeprom_def_ops;
extern const ath_eeprom_operations eeprom_ar9300_ops;

int ath11n_eeprom_attach(ath_hw_context* hw);
bool ath11n_eeprom_read_word(ath_hw_context* hw, uint32_t offset, uint16_t* value);
void ath11n_eeprom_read_multi(ath_hw_context* hw, uint16_t* words, uint32_t offset, uint32_t count);
void ath11n_analog_shift_write(ath_hw_context* hw, uint32_t reg, uint32_t value);
void ath11n_analog_shift_rmw(ath_hw_context* hw, uint32_t reg, uint32_t mask, uint32_t shift, uint32_t value);
// The same for the field of bits first to last.
void ath11n_analog_shift_bits(ath_hw_context* hw, uint32_t reg, uint32_t first, uint32_t last, uint32_t value);

// Image access by byte offset (little-endian).
inline uint8_t eep8(const ath_hw_context* hw, uint32_t off) { return hw->eeprom[off]; }
inline uint16_t eep16(const ath_hw_context* hw, uint32_t off) {
	return static_cast<uint16_t>(hw->eeprom[off] | hw->eeprom[off + 1] << 8);
}
inline uint32_t eep32(const ath_hw_context* hw, uint32_t off) {
	return static_cast<uint32_t>(eep16(hw, off)) | static_cast<uint32_t>(eep16(hw, off + 2)) << 16;
}

// The shared arithmetic of the 4K, AR9287 and default layouts.
uint16_t ath11n_fbin2freq(uint8_t bin, bool is_2ghz);
int16_t ath11n_interpolate(uint16_t x, uint16_t x_left, uint16_t x_right, int16_t y_left, int16_t y_right);
bool ath11n_find_bracket(uint8_t target, const uint8_t* list, uint16_t size, uint16_t* left, uint16_t* right);
// Fills at most 64 entries.
void ath11n_fill_vpd_table(uint8_t pmin, uint8_t pmax, const uint8_t* powers, const uint8_t* vpds, uint16_t n,
			   uint8_t* out);
// A target-power list in the image: `count` records of a bin and `rates`
// power bytes.
struct ath_target_list {
	const uint8_t* records;
	unsigned int count;
	unsigned int rates;
};
void ath11n_target_power(ath_hw_context* hw, const ath11n_channel* chan, const ath_target_list& list, bool extension,
			 bool is_2ghz, uint8_t* powers);
uint16_t ath11n_max_edge_power(uint16_t freq, const uint8_t* edges, bool is_2ghz, unsigned int n);
// Pier data: `count` records of `stride` bytes; each holds powers
// [record_gains][intercepts] then VPDs [record_gains][intercepts].
struct ath_pier_data {
	const uint8_t* records;
	const uint8_t* bins;
	unsigned int count;
	unsigned int stride;
	unsigned int record_gains;
	unsigned int intercepts;
};
void ath11n_pdadc_build(ath_hw_context* hw, const ath11n_channel* chan, const ath_pier_data& piers, bool is_2ghz,
			uint16_t overlap, uint16_t gains, uint16_t boundaries[4], uint8_t pdadc[128]);

// The transmit-power pipeline's shared steps.
enum : unsigned int { RATE_OFDM6 = 0, RATE_CCK1L = 8, RATE_CCK2L = 9, RATE_CCK2S = 10, RATE_CCK5L = 11,
		      RATE_CCK5S = 12, RATE_CCK11L = 13, RATE_CCK11S = 14, RATE_XR = 15, RATE_HT20_0 = 16,
		      RATE_HT40_0 = 24, RATE_DUP_CCK = 32, RATE_DUP_OFDM = 33, RATE_EXT_CCK = 34,
		      RATE_EXT_OFDM = 35, RATE_COUNT = 36 };
struct ath_rate_powers {
	int16_t rate[RATE_COUNT];
};
// What a layout tells the pipeline: its target lists per band, its CTL
// list and edges, and whether the edge limit restarts per mode.
struct ath_power_layout {
	ath_target_list cck, ofdm, ht20, ht40;
	const uint8_t* ctl_index;
	const uint8_t* ctl_edges;
	unsigned int ctl_count;
	unsigned int edges;        // per chain count
	unsigned int ctl_chains;   // chain counts per CTL record
	bool edge_reset_per_mode;
};
// The CTL modes of a band (1, 2, 5 and for HT40 0x8001, 0x8002, 7 at
// 2 GHz; 0, 6 and for HT40 0x8000, 8 at 5 GHz).
const uint16_t* ath11n_ctl_modes(bool is_2ghz, bool ht40, unsigned int* count);
// One mode's band-edge limit from a CTL list: `limit` is the value the
// previous mode left; `edges(ctx, i, out)` gives entry i's edges as
// {bin, control} pairs, `n` of them.
struct ath_ctl_list {
	const uint8_t* index;
	unsigned int count;
	unsigned int n;
	void (*edges)(const void* ctx, unsigned int i, uint8_t* out);
	const void* ctx;
};
uint16_t ath11n_ctl_mode_limit(ath_hw_context* hw, const ath11n_channel* chan, uint16_t cfg_ctl, uint16_t mode,
			       uint16_t limit, bool is_2ghz, const ath_ctl_list& list);
// The base-header parameters the 4K, AR9287 and default layouts share
// (same offsets in all three); false for any other parameter.
bool ath11n_eeprom_header_param(ath_hw_context* hw, uint32_t param, uint32_t* value);
// Their version word (byte 4): the version in bits 12-15, the minor
// revision below; the layouts' `eeprom_version` and `eeprom_revision`.
uint32_t ath11n_eeprom_minor(const ath_hw_context* hw);
int ath11n_eeprom_version_of(ath_hw_context* hw);
int ath11n_eeprom_revision_of(ath_hw_context* hw);
// The transmit timing words of the board values: 0x9834 (PA off, PA on),
// the receive-on field of 0x9828, and threshold 62 in 0x9864 and 0x99b8.
void ath11n_eeprom_timing_set(ath_hw_context* hw, uint8_t pa_off, uint8_t pa_on, uint8_t rx_on, bool thresh,
			      uint8_t thresh62);
uint16_t ath11n_scaled_power(ath_hw_context* hw, int antenna_gain, uint8_t antenna_reduction,
			     uint8_t twice_max_regulatory, uint8_t power_limit);
unsigned int ath11n_tx_chains(uint32_t mask);
bool ath11n_chan_is_ht40(const ath11n_channel* chan);
bool ath11n_chan_is_ht20(const ath11n_channel* chan);
// Target powers capped by the CTL limits, into the rate table.
void ath11n_rate_powers_fill(ath_hw_context* hw, const ath11n_channel* chan, const ath_power_layout& layout,
			     uint16_t cfg_ctl, uint16_t scaled, ath_rate_powers* out);
// Writes the rate registers (CCK ones only when `cck`).
void ath11n_rate_registers_write(ath_hw_context* hw, const ath11n_channel* chan, const ath_rate_powers& r,
				 uint32_t ht40_increment, bool cck);
// Gains from the PD gain mask, highest first, at most `max`.
uint16_t ath11n_pd_gains(uint8_t mask, uint16_t max, uint16_t gains[4]);
uint32_t ath11n_pdadc_boundaries_word(uint16_t overlap, const uint16_t b[4]);
void ath11n_pdadc_write(ath_hw_context* hw, uint32_t base, const uint8_t pdadc[128]);
// Shifts the table down by d entries, the last d repeating entry 128 - d.
void ath11n_pdadc_shift(uint8_t pdadc[128], int d);
// The 4K layout's check, shared by the AR9287 and default layouts:
// magic, byte order, checksum over `words`, version.
struct ath_eep_swap_fields {
	const uint16_t* words16;
	unsigned int n16;
	const uint16_t* words32;
	unsigned int n32;
};
int ath11n_eeprom_check_image(ath_hw_context* hw, unsigned int words, const ath_eep_swap_fields& swaps,
			      bool read_magic_always);
bool ath11n_eeprom_fill_words(ath_hw_context* hw, uint32_t start, uint32_t usb_start, unsigned int words);
uint16_t ath11n_eeprom_spur(ath_hw_context* hw, uint32_t list_off, uint16_t i, bool is_2ghz);

// The AR9003 layout's accessors for its family code.
uint32_t ar9300_tx_gain_index(ath_hw_context* hw);
uint32_t ar9300_rx_gain_index(ath_hw_context* hw);
const uint8_t* ar9300_spur_list(bool is_2ghz, ath_hw_context* hw);
int ar9300_power_interpolate(int x, const int* xs, const int* ys, int n);
// The board templates and the restore, for the tests and the fuzzer.
inline constexpr unsigned int AR9300_IMAGE = 1088;
inline constexpr unsigned int AR9300_TEMPLATES = 5;
const uint8_t* ar9300_board_template(unsigned int i);

} // namespace nimb

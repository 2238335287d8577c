// Atheros 802.11n chips (AR5416/AR5418 to AR9485 and AR9340): the hardware
// record every layer of the driver shares, its register access, the chip
// families' and layers' operation tables, and the routines of the
// hardware layer itself: identification and one-time initialisation
// (ath11n_hw.cpp), reset, power and channel programming (ath11n_reset.cpp),
// the MAC's queues, receive control and interrupts (ath11n_mac.cpp) and the
// routines shared with the other Atheros drivers (ath11n_common.cpp).
//
// A slot of an operation table that no code fills yet is empty; callers
// check it: optional slots are skipped, and initialisation and reset refuse
// with EOPNOTSUPP while a slot every family fills is still empty.
#pragma once

#include "core/compiler.h"
#include "drivers/wireless/ath11n/ath11n_phy.h"

namespace nimb {

struct wlan_device;
struct wlan_channel;
struct ath_hw_context;
struct ath_common;
struct ath11n_channel;
struct ath11n_cal_data;
struct ath_cal_entry;
struct ath_radar_config;
struct ath11n_tx_status;
struct ath11n_rx_status;
struct ath11n_rate_series;

// MAC versions, compared numerically; 0x1c0 and above is the AR9003 family.
enum : uint32_t {
	ATH11N_MAC_AR5416_PCIE = 0x0c,
	ATH11N_MAC_AR5416_PCI = 0x0d,
	ATH11N_MAC_AR9100 = 0x14,
	ATH11N_MAC_AR9160 = 0x40,
	ATH11N_MAC_AR9280 = 0x80,
	ATH11N_MAC_AR9285 = 0xc0,
	ATH11N_MAC_AR9271 = 0x140,
	ATH11N_MAC_AR9287 = 0x180,
	ATH11N_MAC_AR9300 = 0x1c0,
	ATH11N_MAC_AR9485 = 0x240,
	ATH11N_MAC_AR9340 = 0x300,
};

// hw_caps bits.
enum : uint32_t {
	ATH11N_CAP_HT = 0x1,
	ATH11N_CAP_RFSILENT = 0x2,
	ATH11N_CAP_CST = 0x4,
	ATH11N_CAP_AUTOSLEEP = 0x10,
	ATH11N_CAP_4KB_SPLITTRANS = 0x20,
	ATH11N_CAP_EDMA = 0x80,
	ATH11N_CAP_LDPC = 0x100,
	ATH11N_CAP_FASTCLOCK = 0x200,
	ATH11N_CAP_SGI_20 = 0x400,
	ATH11N_CAP_PAPRD = 0x800,
	ATH11N_CAP_ANT_DIV_COMB = 0x1000,
	ATH11N_CAP_2GHZ = 0x2000,
	ATH11N_CAP_5GHZ = 0x4000,
	ATH11N_CAP_APM = 0x8000,
};

// Channel flags and modes.
enum : uint32_t {
	ATH11N_CHAN_INTERFERENCE = 0x2,
	ATH11N_CHAN_CCK = 0x20,
	ATH11N_CHAN_OFDM = 0x40,
	ATH11N_CHAN_2GHZ = 0x80,
	ATH11N_CHAN_5GHZ = 0x100,
	ATH11N_CHAN_HALF = 0x4000,
	ATH11N_CHAN_QUARTER = 0x8000,
	ATH11N_CHAN_HT20 = 0x10000,
	ATH11N_CHAN_HT40PLUS = 0x20000,
	ATH11N_CHAN_HT40MINUS = 0x40000,

	ATH11N_MODE_B = 0xa0,
	ATH11N_MODE_G = 0xc0,
	ATH11N_MODE_A = 0x140,
	ATH11N_MODE_G_HT20 = 0x10080,
	ATH11N_MODE_A_HT20 = 0x10100,
	ATH11N_MODE_G_HT40PLUS = 0x20080,
	ATH11N_MODE_G_HT40MINUS = 0x40080,
	ATH11N_MODE_A_HT40PLUS = 0x20100,
	ATH11N_MODE_A_HT40MINUS = 0x40100,
};

enum : uint32_t {
	ATH11N_POWER_AWAKE = 0,
	ATH11N_POWER_FULL_SLEEP = 1,
	ATH11N_POWER_NETWORK_SLEEP = 2,
	ATH11N_POWER_UNDEFINED = 3,

	ATH11N_RESET_POWER_ON = 0,
	ATH11N_RESET_WARM = 1,
	ATH11N_RESET_COLD = 2,

	ATH11N_BUS_PCI = 0,
	ATH11N_BUS_USB = 2,
};

// Driver interrupt mask bits (imask, and the status isr_get returns).
enum : uint32_t {
	ATH11N_INT_RX = 0x1,
	ATH11N_INT_RXDESC = 0x2,
	ATH11N_INT_RXNOFRM = 0x8,
	ATH11N_INT_RXEOL = 0x10,
	ATH11N_INT_RXORN = 0x20,
	ATH11N_INT_TX = 0x40,
	ATH11N_INT_TXDESC = 0x80,
	ATH11N_INT_TIM_TIMER = 0x100,
	ATH11N_INT_BB_WATCHDOG = 0x400,
	ATH11N_INT_TXURN = 0x800,
	ATH11N_INT_MIB = 0x1000,
	ATH11N_INT_RXPHY = 0x4000,
	ATH11N_INT_RXKCM = 0x8000,
	ATH11N_INT_SWBA = 0x10000,
	ATH11N_INT_BMISS = 0x40000,
	ATH11N_INT_BNR = 0x100000,
	ATH11N_INT_TIM = 0x200000,
	ATH11N_INT_DTIM = 0x400000,
	ATH11N_INT_DTIMSYNC = 0x800000,
	ATH11N_INT_GPIO = 0x1000000,
	ATH11N_INT_CABEND = 0x2000000,
	ATH11N_INT_TSFOOR = 0x4000000,
	ATH11N_INT_GENTIMER = 0x8000000,
	ATH11N_INT_CST = 0x10000000,
	ATH11N_INT_GTT = 0x20000000,
	ATH11N_INT_FATAL = 0x40000000,
	ATH11N_INT_GLOBAL = 0x80000000,
	ATH11N_INT_COMMON = 0x105d8ba,
};

// ath_register_operations: the write buffer routines are optional.
struct ath_register_operations {
	uint32_t (*read)(void* hw, uint32_t reg);
	void (*multi_read)(void* hw, uint32_t* addr, uint32_t* val, uint16_t count);
	void (*write)(void* hw, uint32_t value, uint32_t reg);
	void (*enable_write_buffer)(void* hw);
	void (*write_flush)(void* hw);
	uint32_t (*rmw)(void* hw, uint32_t reg, uint32_t set, uint32_t clr);
};

struct ath_bus_operations {
	uint32_t type;
	void (*read_cachesize)(ath_common* common, int* count);
	bool (*eeprom_read)(ath_common* common, uint32_t offset, uint16_t* value);
	void (*unused)();
	void (*extn_synch_en)(ath_common* common);
};

// The ANI timer record of the common part.
struct ath_ani_timer {
	uint32_t cal_done;
	uint32_t long_cal_stamp;
	uint32_t short_cal_stamp;
	uint32_t reset_cal_stamp;
	uint32_t check_stamp;
	uint32_t ani_timer_due;
};

struct ath_cycle_counters {
	uint32_t cycles;
	uint32_t rx_busy;
	uint32_t rx_frame;
	uint32_t tx_frame;
};

// The regulatory domain pair record: its two selectors at bytes 2 and 4.
struct ath_reg_pair {
	uint16_t reg_domain;
	uint16_t ctl_5ghz;
	uint16_t ctl_2ghz;
	uint16_t pad;
};

struct ath_regulatory {
	char alpha2[2];
	uint16_t country_code;
	uint16_t max_power_level;
	uint32_t power_scale;
	uint16_t reg_domain;
	uint16_t reg_domain_ext;
	int16_t power_limit;
	const ath_reg_pair* reg_pair;
};

struct ath_common {
	ath_hw_context* ah;
	void* priv;
	wlan_device* dev;
	uint32_t state;
	ath_ani_timer ani;
	uint16_t cache_line_size;
	uint16_t assoc_id;
	uint8_t mac_address[6];
	uint8_t bssid[6];
	uint8_t bssid_mask[6];
	uint8_t tx_chainmask;
	uint8_t rx_chainmask;
	uint32_t rx_buffer_size;
	uint32_t key_cache_size;
	uint32_t crypto_caps;
	uint32_t clock_rate;
	ath_cycle_counters ani_cycles;
	ath_regulatory regulatory;
	const ath_register_operations* ops;
	const ath_bus_operations* bus_ops;
};

struct ath11n_hw_version {
	uint32_t magic;
	uint16_t devid;
	uint16_t subvendorid;
	uint32_t mac_version;
	uint16_t mac_revision;
	uint16_t phy_revision;
	uint16_t analog_5ghz_revision;
	uint16_t analog_2ghz_revision;
	uint16_t subsysid;
	uint32_t usb_variant;
};

struct ath11n_hw_config {
	uint32_t dma_beacon_response_time;
	uint32_t sw_beacon_response_time;
	uint32_t additional_swba_backoff;
	uint32_t ack_6mb;
	uint32_t cwm_ignore_extcca;
	uint8_t pcie_powersave_enable;
	uint8_t pcie_serdes_write;
	uint8_t pcie_clock_req;
	uint32_t pcie_waen;
	uint8_t analog_shiftreg;
	uint8_t paprd_disable;
	uint32_t ofdm_trig_low;
	uint32_t ofdm_trig_high;
	uint32_t cck_trig_high;
	uint32_t cck_trig_low;
	uint32_t enable_ani;
	uint32_t serialize_regmode;
	uint32_t rx_intr_mitigation;
	uint32_t tx_intr_mitigation;
	uint16_t spurchans[5][2];
	uint8_t max_txtrig_level;
	uint16_t ani_poll_interval;
};

struct ath11n_hw_caps {
	uint32_t hw_caps;
	uint16_t rts_aggr_limit;
	uint8_t tx_chainmask;
	uint8_t rx_chainmask;
	uint8_t max_txchains;
	uint8_t max_rxchains;
	uint8_t num_gpio_pins;
	uint8_t rx_hp_qdepth;
	uint8_t rx_lp_qdepth;
	uint8_t rx_status_len;
	uint8_t tx_desc_len;
	uint8_t txs_len;
	uint16_t pcie_lcr_offset;
	uint32_t pcie_lcr_extsync_en;
};

// One per channel of the hardware description.  The ANI state and the
// per-channel calibration values belong to the layers that use them.
struct ath11n_channel {
	wlan_channel* chan;
	uint16_t channel;
	uint32_t channel_flags;
	uint32_t chanmode;
	int16_t noisefloor;
	ath11n_ani_state ani;
};

inline constexpr unsigned int ATH11N_CHANNELS = 38;
inline constexpr unsigned int ATH11N_TX_QUEUES = 10;

// The one transmit queue's properties.
struct ath11n_txq_info {
	uint32_t tqi_ver;
	uint32_t tqi_type;
	uint32_t tqi_subtype;
	uint32_t tqi_qflags;
	uint32_t tqi_priority;
	uint32_t tqi_aifs;
	uint32_t tqi_cwmin;
	uint32_t tqi_cwmax;
	uint16_t tqi_shretry;
	uint16_t tqi_lgretry;
	uint32_t tqi_cbr_period;
	uint32_t tqi_cbr_overflow_limit;
	uint32_t tqi_burst_time;
	uint32_t tqi_ready_time;
	uint32_t tqi_phys_comp_buf;
	uint32_t tqi_intr_flags;
};

enum : uint32_t {
	ATH11N_TXQ_INACTIVE = 0,
	ATH11N_TXQ_DATA = 1,
	ATH11N_TXQ_DEFAULT = 0xffffffff,

	ATH11N_TXQ_TXOK_INT = 0x1,
	ATH11N_TXQ_TXDESC_INT = 0x2,
	ATH11N_TXQ_TXEOL_INT = 0x4,
	ATH11N_TXQ_TXURN_INT = 0x8,
	ATH11N_TXQ_BACKOFF_DISABLE = 0x10,
	ATH11N_TXQ_RDYTIME_EXP_POLICY = 0x40,
	ATH11N_TXQ_FRAG_BURST_BACKOFF = 0x80,
};

// The calibration, family and PHY routines behind the hardware record.
struct ath11n_priv_operations {
	void (*cal_init_settings)(ath_hw_context* hw);
	bool (*cal_init)(ath_hw_context* hw, ath11n_channel* chan);
	void (*ini_mode_regs_select)(ath_hw_context* hw);
	void (*ini_gain_regs_select)(ath_hw_context* hw);
	void (*cal_setup)(ath_hw_context* hw, ath_cal_entry* entry);
	int (*rf_set_frequency)(ath_hw_context* hw, ath11n_channel* chan);
	void (*spur_mitigate)(ath_hw_context* hw, ath11n_channel* chan);
	int (*rf_banks_alloc)(ath_hw_context* hw);
	void (*rf_banks_free)(ath_hw_context* hw);
	bool (*rf_regs_set)(ath_hw_context* hw, ath11n_channel* chan, uint16_t modesIndex);
	void (*channel_regs_set)(ath_hw_context* hw, ath11n_channel* chan);
	void (*baseband_init)(ath_hw_context* hw, ath11n_channel* chan);
	int (*ini_process)(ath_hw_context* hw, ath11n_channel* chan);
	void (*open_loop_power_init)(ath_hw_context* hw);
	void (*rf_mode_set)(ath_hw_context* hw, ath11n_channel* chan);
	void (*phy_mark_inactive)(ath_hw_context* hw);
	void (*delta_slope_set)(ath_hw_context* hw, ath11n_channel* chan);
	bool (*rf_bus_request)(ath_hw_context* hw);
	void (*rf_bus_done)(ath_hw_context* hw);
	void (*chainmask_restore)(ath_hw_context* hw);
	void (*diversity_set)(ath_hw_context* hw, bool enable);
	uint32_t (*pll_control_compute)(ath_hw_context* hw, ath11n_channel* chan);
	bool (*ani_control)(ath_hw_context* hw, uint32_t cmd, int param);
	void (*noise_floor_read)(ath_hw_context* hw, int16_t nfarray[6]);
	void (*radar_params_set)(ath_hw_context* hw, ath_radar_config* conf);
	void (*ani_ini_regs_cache)(ath_hw_context* hw);
};

struct ath11n_hw_operations {
	void (*pcie_powersave_config)(ath_hw_context* hw, int restore, int power_off);
	void (*rx_enable)(ath_hw_context* hw);
	void (*desc_link_set)(void* ds, uint32_t link);
	uint32_t* (*desc_link_get)(void* ds);
	bool (*calibrate)(ath_hw_context* hw, ath11n_channel* chan, uint8_t rxchainmask, bool longcal);
	bool (*isr_get)(ath_hw_context* hw, uint32_t* masked);
	void (*tx_desc_fill)(ath_hw_context* hw, void* ds, uint32_t seglen, bool first, bool last, const void* ds0, uint32_t buf_addr, uint32_t qcu);
	int (*tx_desc_process)(ath_hw_context* hw, void* ds, ath11n_tx_status* ts);
	void (*tx_desc_11n_set)(ath_hw_context* hw, void* ds, uint32_t pkt_len, uint32_t type, uint32_t txpower, uint32_t key_ix, uint32_t key_type, uint32_t flags);
	void (*tx_rate_scenario_set)(ath_hw_context* hw, void* ds, void* lastds, uint32_t durUpdateEn, uint32_t rtsctsRate, uint32_t rtsctsDuration, ath11n_rate_series* series, uint32_t nseries, uint32_t flags);
	void (*aggr_first_set)(ath_hw_context* hw, void* ds, uint32_t aggr_len, uint32_t num_delims);
	void (*aggr_middle_set)(ath_hw_context* hw, void* ds, uint32_t num_delims);
	void (*aggr_last_set)(ath_hw_context* hw, void* ds);
	void (*aggr_clear)(ath_hw_context* hw, void* ds);
	void (*clear_dest_mask_set)(ath_hw_context* hw, void* ds, bool val);
	void (*antdiv_conf_get)(ath_hw_context* hw, void* conf);
	void (*antdiv_conf_set)(ath_hw_context* hw, void* conf);
};

// An EEPROM layout's operations (twelve slots, the last three empty).
struct ath_eeprom_operations {
	int (*eeprom_check)(ath_hw_context* hw);
	uint32_t (*eeprom_get)(ath_hw_context* hw, uint32_t param);
	bool (*eeprom_fill)(ath_hw_context* hw);
	int (*eeprom_version)(ath_hw_context* hw);
	int (*eeprom_revision)(ath_hw_context* hw);
	void (*board_values_set)(ath_hw_context* hw, ath11n_channel* chan);
	void (*addac_set)(ath_hw_context* hw, ath11n_channel* chan);
	void (*txpower_set)(ath_hw_context* hw, ath11n_channel* chan, uint16_t cfg_ctl, uint8_t antenna_reduction, uint8_t twice_max_regulatory, uint8_t power_limit, bool test);
	uint16_t (*spur_channel_get)(ath_hw_context* hw, uint16_t i, bool is_2ghz);
	void (*unused[3])();
};

// EEPROM parameter numbers read through eeprom_get.
enum : uint32_t {
	ATH11N_EEP_MAC_LSW = 2,
	ATH11N_EEP_MAC_MID = 3,
	ATH11N_EEP_MAC_MSW = 4,
	ATH11N_EEP_REG_0 = 5,
	ATH11N_EEP_REG_1 = 6,
	ATH11N_EEP_OP_CAP = 7,
	ATH11N_EEP_OP_MODE = 8,
	ATH11N_EEP_RF_SILENT = 9,
	ATH11N_EEP_MINOR_REV = 14,
	ATH11N_EEP_TX_MASK = 15,
	ATH11N_EEP_RX_MASK = 16,
	ATH11N_EEP_FSTCLK_5G = 17,
	ATH11N_EEP_OL_PWRCTRL = 19,
	ATH11N_EEP_PAPRD = 31,
	ATH11N_EEP_MODAL_VER = 32,
	ATH11N_EEP_ANT_DIV_CTL1 = 33,
	ATH11N_EEP_CHAIN_MASK_REDUCE = 34,
};

// What a chip family adds beyond the operation tables: the attach routine
// that fills them and the family's own steps in initialisation and reset.
// One record per family (ath11n_ar9002_hw.cpp for the AR5008 and AR9002
// chips, ath11n_ar9003_hw.cpp for the AR9003 chips); a step not yet built
// is an empty slot.
struct ath11n_family {
	const char* name;
	void (*hw_ops_attach)(ath_hw_context* hw);
	void (*ini_cck_fir_select)(ath_hw_context* hw);
	int (*radio_claim)(ath_hw_context* hw);
	void (*async_fifo_enable)(ath_hw_context* hw);
	void (*fifo_aggr_settings)(ath_hw_context* hw);
	void (*ani_regs_load)(ath_hw_context* hw, ath11n_channel* chan);
	void (*rx_data_buffer_size_set)(ath_hw_context* hw, uint32_t size);
	void (*tx_status_ring_reset)(ath_hw_context* hw);
	void (*phy_restart_disable)(ath_hw_context* hw);
};
extern const ath11n_family ath11n_ar9002_family;
extern const ath11n_family ath11n_ar9003_family;

// The layers above the hardware record that initialisation and reset call:
// the EEPROM layout's attach, ANI's set-up and reset, and the noise floor
// (ath11n_layers.cpp).  Empty slots until those layers are built.
struct ath11n_layer_operations {
	int (*eeprom_attach)(ath_hw_context* hw);
	void (*ani_setup)(ath_hw_context* hw);
	void (*ani_init)(ath_hw_context* hw);
	void (*ani_reset)(ath_hw_context* hw, bool scanning);
	bool (*getnf)(ath_hw_context* hw, ath11n_channel* chan);
	void (*nfcal_hist_init)(ath_hw_context* hw, ath11n_channel* chan);
	void (*loadnf)(ath_hw_context* hw, ath11n_channel* chan);
	void (*start_nfcal)(ath_hw_context* hw, bool update);
};
extern const ath11n_layer_operations ath11n_layers;

// The calibration record of the current channel: its first fields (the rest
// belongs to the calibration layers) inside its fixed 420 bytes.
struct ath11n_cal_data {
	uint16_t channel;
	uint32_t channel_flags;
	uint32_t cal_valid;
	uint32_t nfcal_pending;
	uint32_t nfcal_interference;
	uint8_t rest[420 - 20 - 6 * 16];
	ath11n_nf_history nfcal_hist[6];
};
static_assert(sizeof(ath11n_cal_data) == 420);

// A table of rows, `columns` 32-bit words each, column 0 the register.
// `shape_rows` is the row count the chip's table has (its values are vendor
// data not carried, so `count` stays 0), and `shape_table` tells apart
// tables of one shape that are alternatives: 1, 2, ... in the order they
// are listed; the AR9285/AR9271 transmit gain pairs are 1-2 (normal power)
// and 3-4 (high power).
struct ath_ini_array {
	const uint32_t* rows;
	uint32_t count;
	uint32_t columns;
	uint32_t shape_rows;
	uint32_t shape_table;
};
// An array of the chip's shape whose values are not carried.
constexpr ath_ini_array ath_ini_shape(uint32_t rows, uint32_t columns, uint32_t table = 1) {
	return { nullptr, 0, columns, rows, table };
}

// The AR9003 transmit status ring: entries of 36 bytes the chip writes
// from `start` on, wrapping at `end` (the bus address past the last).
struct ath11n_ts_ring {
	void* ring;
	uint32_t start;
	uint32_t end;
	uint16_t tail;
	uint8_t count;
};

struct ath_hw_context {
	ath_register_operations reg_ops;
	wlan_device* dev;
	ath_common common;
	ath11n_hw_version hw_version;
	ath11n_hw_config config;
	ath11n_hw_caps caps;
	ath11n_channel channels[ATH11N_CHANNELS];
	ath11n_channel* curchan;
	const ath_eeprom_operations* eep_ops;
	uint32_t sw_mgmt_crypto;
	uint32_t is_pciexpress;
	uint32_t is_monitoring;
	uint16_t tx_trig_level;
	uint16_t rfsilent;
	uint32_t rfkill_gpio;
	uint32_t rfkill_polarity;
	uint32_t ah_flags;
	uint32_t ar9271_reset_seq;
	uint32_t power_mode;
	ath11n_cal_data* caldata;
	ath11n_txq_info txq;
	uint32_t ier_wanted;
	uint32_t imask;
	uint32_t imrs2;
	uint32_t txok_interrupt_mask;
	uint32_t txerr_interrupt_mask;
	uint32_t txdesc_interrupt_mask;
	uint32_t txeol_interrupt_mask;
	uint32_t txurn_interrupt_mask;
	uint32_t chip_fullsleep;
	uint32_t atim_window;
	uint32_t sta_id1_defaults;
	uint32_t misc_mode;
	uint32_t enable_32kHz_clock;
	ath11n_priv_operations priv_ops;
	ath11n_hw_operations ops;
	uint32_t coverage_class;
	uint32_t slottime;
	uint32_t globaltxtimeout;
	uint32_t ani_function;
	uint32_t intr_txqs;
	uint8_t txchainmask;
	uint8_t rxchainmask;
	int32_t led_pin;
	uint32_t gpio_mask;
	uint32_t gpio_val;
	// The generic timers' trigger and threshold bits of the last
	// interrupt status, and the AR9003 transmit status ring.
	uint32_t gen_timer_trigger;
	uint32_t gen_timer_thresh;
	ath11n_ts_ring ts_ring;
	uint32_t paprd_table_written;
	uint32_t wa_reg_value;
	uint32_t ent_mode;
	uint32_t is_clk_25mhz;
	// The PHY, calibration, ANI and noise-floor layers' state.
	ath11n_phy_layer phy;
	// The family record chosen by MAC version at initialisation, and the
	// layers' routines (ath11n_layers).
	const ath11n_family* family;
	const ath11n_layer_operations* layers;
	// The register window the probe mapped.
	volatile uint8_t* regs;
	// The EEPROM layer's state: the image of whichever layout the chip
	// has (filled once at attach), the power cap of the AR9003 transmit
	// descriptor, the open-loop reference PDADC, the AR9280 analog fix-up
	// flag, the spur mode (1 configured list, 2 EEPROM list), the ADDAC
	// initialisation values the PHY layer owns (rows of `ini_addac_columns`
	// words), and the PHY's saved transmit gain table.
	alignas(4) uint8_t eeprom[3256];
	uint8_t txpower_cap;
	uint8_t init_pdadc;
	bool need_an_top2_fixup;
	uint32_t spur_mode;
	uint32_t* ini_addac;
	uint32_t ini_addac_rows;
	uint32_t ini_addac_columns;
	uint32_t original_gain[22];
	// The initialisation arrays: the ones the family's selection chose for
	// this chip (shapes only), the AR9003 groups by stage (pre, core,
	// post), and the AR5008 RF bank buffers.
	ath_ini_array ini_modes;
	ath_ini_array ini_common;
	ath_ini_array ini_bank0;
	ath_ini_array ini_bb_rfgain;
	ath_ini_array ini_bank1;
	ath_ini_array ini_bank2;
	ath_ini_array ini_bank3;
	ath_ini_array ini_bank6;
	ath_ini_array ini_bank6_tpc;
	ath_ini_array ini_bank7;
	ath_ini_array ini_addac_table;
	ath_ini_array ini_pcie_serdes;
	ath_ini_array ini_pcie_serdes_low_power;
	ath_ini_array ini_modes_additional;
	ath_ini_array ini_modes_additional_40m;
	ath_ini_array ini_modes_rxgain;
	ath_ini_array ini_modes_txgain;
	ath_ini_array ini_cckfir_normal;
	ath_ini_array ini_cckfir_japan2484;
	ath_ini_array ini_modes_ar9271_1_0_only;
	ath_ini_array ini_ar9271_ani_reg;
	ath_ini_array ini_modes_high_power_tx_gain_ar9271;
	ath_ini_array ini_modes_normal_power_tx_gain_ar9271;
	ath_ini_array ini_mac[3];
	ath_ini_array ini_bb[3];
	ath_ini_array ini_radio[3];
	ath_ini_array ini_soc[3];
	ath_rf_banks rf_banks;
};

// Chip tests.
inline bool ath11n_is_ar9100(const ath_hw_context* hw) { return hw->hw_version.mac_version == ATH11N_MAC_AR9100; }
inline bool ath11n_is_ar9340(const ath_hw_context* hw) { return hw->hw_version.mac_version == ATH11N_MAC_AR9340; }
inline bool ath11n_is_ar9003(const ath_hw_context* hw) { return hw->hw_version.mac_version >= ATH11N_MAC_AR9300; }
inline bool ath11n_is_ar5416(const ath_hw_context* hw) {
	return hw->hw_version.mac_version == ATH11N_MAC_AR5416_PCIE || hw->hw_version.mac_version == ATH11N_MAC_AR5416_PCI;
}
inline bool ath11n_is_mac(const ath_hw_context* hw, uint32_t version) { return hw->hw_version.mac_version == version; }
inline bool ath11n_on_usb(const ath_hw_context* hw) {
	return hw->common.bus_ops && hw->common.bus_ops->type == ATH11N_BUS_USB;
}

inline bool ath11n_chan_ht40(const ath11n_channel* chan) {
	return (chan->chanmode & (ATH11N_CHAN_HT40PLUS | ATH11N_CHAN_HT40MINUS)) != 0;
}
inline bool ath11n_chan_2ghz(const ath11n_channel* chan) { return (chan->channel_flags & ATH11N_CHAN_2GHZ) != 0; }
inline bool ath11n_chan_5ghz(const ath11n_channel* chan) { return (chan->channel_flags & ATH11N_CHAN_5GHZ) != 0; }

// Register access through the record's routines.
inline uint32_t ath11n_read(ath_hw_context* hw, uint32_t reg) { return hw->reg_ops.read(hw, reg); }
inline void ath11n_write(ath_hw_context* hw, uint32_t reg, uint32_t value) { hw->reg_ops.write(hw, value, reg); }
// Writes between these two may be buffered, on a bus that offers it.
inline void ath11n_write_buffer_on(ath_hw_context* hw) {
	if (hw->reg_ops.enable_write_buffer)
		hw->reg_ops.enable_write_buffer(hw);
}
inline void ath11n_write_flush(ath_hw_context* hw) {
	if (hw->reg_ops.write_flush)
		hw->reg_ops.write_flush(hw);
}
inline uint32_t ath11n_rmw(ath_hw_context* hw, uint32_t reg, uint32_t set, uint32_t clr) {
	return hw->reg_ops.rmw(hw, reg, set, clr);
}
inline void ath11n_set_bits(ath_hw_context* hw, uint32_t reg, uint32_t bits) { ath11n_rmw(hw, reg, bits, 0); }
inline void ath11n_clear_bits(ath_hw_context* hw, uint32_t reg, uint32_t bits) { ath11n_rmw(hw, reg, 0, bits); }
// Replaces the field under mask with value shifted to the mask's low bit.
void ath11n_rmw_field(ath_hw_context* hw, uint32_t reg, uint32_t mask, uint32_t value);

// ath11n_hw.cpp
uint32_t ath11n_mmio_read(void* hw, uint32_t reg);
void ath11n_mmio_write(void* hw, uint32_t value, uint32_t reg);
uint32_t ath11n_mmio_rmw(void* hw, uint32_t reg, uint32_t set, uint32_t clr);
// The record's register routines over a mapped window.
void ath11n_hw_regs_attach(ath_hw_context* hw, volatile uint8_t* window);
int ath11n_hw_init(ath_hw_context* hw);
int ath11n_hw_caps_fill(ath_hw_context* hw);
void ath11n_hw_deinit(ath_hw_context* hw);
bool ath11n_hw_wait(ath_hw_context* hw, uint32_t reg, uint32_t mask, uint32_t value, uint32_t timeout_us);

void ath11n_hw_ini_write_column(ath_hw_context* hw, const ath_ini_array* array, uint32_t column, unsigned int* writecnt);
uint32_t ath11n_hw_bits_reverse(uint32_t value, uint32_t n);
struct ath11n_chan_centers {
	uint16_t synth_center;
	uint16_t ctl_center;
	uint16_t ext_center;
};
void ath11n_hw_channel_centers(ath_hw_context* hw, const ath11n_channel* chan, ath11n_chan_centers* centers);
// The baseband's activation delay in µs from the 14-bit field of reg
// (CCK: 22 per 4 µs; else 10 per µs).
uint32_t ath11n_hw_activation_delay(ath_hw_context* hw, const ath11n_channel* chan, uint32_t reg);
void ath11n_hw_delta_slope_values(ath_hw_context* hw, uint32_t coef_scaled, uint32_t* coef_mantissa, uint32_t* coef_exponent);
uint16_t ath11n_hw_channel_ctl(const ath_regulatory* reg, const ath11n_channel* chan);
void ath11n_hw_gpio_input_config(ath_hw_context* hw, uint32_t gpio);
void ath11n_hw_gpio_output_config(ath_hw_context* hw, uint32_t gpio, uint32_t type);
uint32_t ath11n_hw_gpio_read(ath_hw_context* hw, uint32_t gpio);
void ath11n_hw_gpio_write(ath_hw_context* hw, uint32_t gpio, uint32_t val);
// The steps of initialisation that stand alone: identification from the
// device ID and the revision register, the register self-test, the MAC
// address from the EEPROM, and whether every slot a family must fill is.
int ath11n_hw_identify(ath_hw_context* hw);
int ath11n_hw_register_test(ath_hw_context* hw);
int ath11n_hw_mac_address_read(ath_hw_context* hw);
bool ath11n_hw_ops_complete(const ath_hw_context* hw);
// The regulatory pair of a domain (never none).
const ath_reg_pair* ath11n_reg_pair_find(uint16_t reg_domain);

// ath11n_reset.cpp
bool ath11n_hw_power_set(ath_hw_context* hw, uint32_t mode);
bool ath11n_hw_reset_reg_set(ath_hw_context* hw, uint32_t type);
bool ath11n_hw_mac_reset(ath_hw_context* hw, uint32_t type);
void ath11n_hw_pll_init(ath_hw_context* hw, ath11n_channel* chan);
// The AR9485's PLL measurement (bits 3-22 of 0x16188), or ETIMEDOUT when
// its done bit stays clear for 10 ms.
int ath11n_hw_pll_measure(ath_hw_context* hw, uint32_t* value);
int ath11n_hw_reset(ath_hw_context* hw, ath11n_channel* chan, ath11n_cal_data* caldata, bool fastcc);
bool ath11n_hw_phy_disable(ath_hw_context* hw);
bool ath11n_hw_disable(ath_hw_context* hw);
void ath11n_hw_global_settings_init(ath_hw_context* hw);
void ath11n_hw_clock_rate_set(ath_hw_context* hw);
uint32_t ath11n_hw_tx_time(ath_hw_context* hw, uint32_t phy, uint32_t kbps, uint32_t frame_len, uint16_t rateix, bool shortPreamble);
void ath11n_hw_station_mode_set(ath_hw_context* hw);
void ath11n_hw_opmode_set(ath_hw_context* hw);
void ath11n_hw_assoc_id_write(ath_hw_context* hw);
uint32_t ath11n_hw_antenna_get(ath_hw_context* hw);
void ath11n_hw_antenna_set(ath_hw_context* hw, uint32_t antenna);
uint32_t ath11n_hw_rx_filter_get(ath_hw_context* hw);
void ath11n_hw_rx_filter_set(ath_hw_context* hw, uint32_t bits);
void ath11n_hw_mcast_filter_set(ath_hw_context* hw, uint32_t filter0, uint32_t filter1);
void ath11n_hw_mode_2040_write(ath_hw_context* hw);
void ath11n_hw_txpower_limit_set(ath_hw_context* hw, uint32_t limit, bool test);

} // namespace nimb

// Atheros AR5210, AR5211 and AR5212 802.11a/b/g chips: the hardware record
// shared by every layer of the driver, the descriptor layouts of the three
// families, the EEPROM information, the transmit power state and the
// routines each layer offers the others.
//
// Registers are 32 bits wide and memory-mapped; a write is forced out by
// reading the register once more (ath11abg_reg_flush).  Descriptors are
// 32 bytes of little-endian words.
#pragma once

#include "core/compiler.h"
#include "core/list.h"
#include "drivers/bus/io.h"

namespace nimb {

// Defines the record, tables and register helpers through which the driver's layers work on one
// chip. The private area and the hardware record point at each other: the former holds the buffers
// and network state, the latter what was learned about the chip and what was last programmed into
// it. Calibration data passes from the EEPROM structures to the transmit power state, and
// descriptors are handled through function pointers in the hardware record. Register access goes
// through the base address in that record, so attach sets it before anything else touches the
// chip.
struct io_buffer;
struct pci_device;
struct wlan_device;
struct wlan_channel;
struct wlan_hw_caps;
struct ath11abg_hw;

// ---------------------------------------------------------------- identity

// MAC families (the PCI id's driver data).
enum : int { ATH11ABG_AR5210 = 0, ATH11ABG_AR5211 = 1, ATH11ABG_AR5212 = 2 };

// Radio types.
enum : int {
	ATH11ABG_RF5110 = 0,
	ATH11ABG_RF5111 = 1,
	ATH11ABG_RF5112 = 2,
	ATH11ABG_RF2413 = 3,
	ATH11ABG_RF5413 = 4,
	ATH11ABG_RF2316 = 5,
	ATH11ABG_RF2317 = 6,
	ATH11ABG_RF2425 = 7,
	// Equal to the last radio type, not to their number; an array indexed by radio needs one entry
	// more.
	ATH11ABG_RADIO_MAX = 7,
};

// Modes: the bit numbers of the mode set and the initial-value columns.
enum : int {
	// The record's ah_modes holds 1u << mode, so A and A turbo together are 0x03.
	ATH11ABG_MODE_A = 0,
	ATH11ABG_MODE_A_TURBO = 1,
	ATH11ABG_MODE_B = 2,
	// G is 3 here but 2 among the EEPROM modes, so a mode number must not be used to index the
	// EEPROM's per-mode arrays.
	ATH11ABG_MODE_G = 3,
	ATH11ABG_MODE_G_TURBO = 4,
	ATH11ABG_MODE_COUNT = 5,
};

// EEPROM modes (the per-mode arrays of the EEPROM information).
enum : int { ATH11ABG_EEMODE_A = 0, ATH11ABG_EEMODE_B = 1, ATH11ABG_EEMODE_G = 2, ATH11ABG_EEMODE_COUNT = 3 };

// Channel hardware values (wlan_channel::hw_value) and their combinations.
enum : uint16_t {
	ATH11ABG_CHAN_TURBO = 0x0010,
	ATH11ABG_CHAN_CCK = 0x0020,
	ATH11ABG_CHAN_OFDM = 0x0040,
	ATH11ABG_CHAN_2GHZ = 0x0080,
	ATH11ABG_CHAN_5GHZ = 0x0100,
	ATH11ABG_CHAN_XR = 0x0800,
	// Combinations of a band with a modulation, and for the last two with turbo: B is 0x80 | 0x20,
	// G is 0x80 | 0x40, A is 0x100 | 0x40. Test for a band with a mask, as comparing for equality
	// fails on these.
	ATH11ABG_CHAN_B = 0x00a0,
	ATH11ABG_CHAN_G = 0x00c0,
	ATH11ABG_CHAN_A = 0x0140,
	ATH11ABG_CHAN_T = 0x0150,
	ATH11ABG_CHAN_TG = 0x00d0,
};

// ---------------------------------------------------------------- registers

enum : uint16_t {
	ATH11ABG_5210_TXDP0 = 0x0000,
	ATH11ABG_CR = 0x0008,
	ATH11ABG_RXDP = 0x000c,
	// The AR5210 has its own status and mask registers; the later families use the primary and
	// secondary ones from 0x00a0 on.
	ATH11ABG_5210_ISR = 0x001c,
	ATH11ABG_5210_IMR = 0x0020,
	ATH11ABG_IER = 0x0024,
	ATH11ABG_TXCFG = 0x0030,
	ATH11ABG_RXCFG_NOFRM = 0x0048,
	ATH11ABG_PIMR = 0x00a0,
	ATH11ABG_SIMR2 = 0x00ac,
	ATH11ABG_PISR = 0x00c0,
	ATH11ABG_SISR0 = 0x00c4,
	ATH11ABG_SISR1 = 0x00c8,
	// Besides its own events this register carries the details of the TIM interrupt, and reading
	// it clears them, so a value still needed has to be saved first.
	ATH11ABG_SISR2 = 0x00cc,
	ATH11ABG_SISR3 = 0x00d0,
	ATH11ABG_SISR4 = 0x00d4,
	// First of a row of registers, one per queue and 4 bytes apart: queue n is at 0x0800 + 4 * n.
	// The status registers from 0x0a00 are laid out in the same way.
	ATH11ABG_QCU_TXDP_BASE = 0x0800,
	// Holds one bit per queue, as does the disable register; the bit for queue 0 is 0x01.
	ATH11ABG_QCU_TXE = 0x0840,
	ATH11ABG_QCU_TXD = 0x0880,
	ATH11ABG_QCU_STS_BASE = 0x0a00,
	ATH11ABG_INTPEND = 0x4008,
	ATH11ABG_PCICFG = 0x4010,
	ATH11ABG_SREV = 0x4020,
	ATH11ABG_PCIE_SERDES = 0x4080,
	ATH11ABG_PCIE_SERDES_RESET = 0x4084,
	ATH11ABG_EEPROM_BASE = 0x6000,
	ATH11ABG_EEPROM_DATA = 0x6004,
	ATH11ABG_EEPROM_CMD = 0x6008,
	ATH11ABG_EEPROM_STATUS = 0x600c,
	ATH11ABG_5210_EEPROM_DATA = 0x6800,
	ATH11ABG_5210_EEPROM_STATUS = 0x6c00,
	ATH11ABG_STA_ID0 = 0x8000,
	ATH11ABG_STA_ID1 = 0x8004,
	ATH11ABG_DIAG_SW = 0x8048,
	ATH11ABG_TSF_L32 = 0x804c,
	ATH11ABG_5210_TRIG_LVL = 0x8064,
	ATH11ABG_QUIET_CTL1 = 0x80fc,
	ATH11ABG_QUIET_CTL2 = 0x8100,
	ATH11ABG_MISC_MODE = 0x8120,
	ATH11ABG_BSS_IDM0 = 0x80e0,
	ATH11ABG_BSS_IDM1 = 0x80e4,
	ATH11ABG_TPC = 0x80e8,
	ATH11ABG_PHY_BASE = 0x9800,
	ATH11ABG_PHY_CHIP_ID = 0x9818,
	ATH11ABG_PHY_SELFTEST = 0x9820,
	ATH11ABG_PHY_SHIFT_5210 = 0x9880,
	ATH11ABG_PHY_RADIO_SEL = 0x98d0,
	ATH11ABG_PHY_TXPOWER_RATE1 = 0x9934,
	ATH11ABG_PHY_TXPOWER_RATE2 = 0x9938,
	ATH11ABG_PHY_TXPOWER_RATE_MAX = 0x993c,
	ATH11ABG_PHY_RADIO_REV = 0x9c00,
	ATH11ABG_PHY_PCDAC_TXPOWER_BASE = 0xa180,
	ATH11ABG_PHY_TXPOWER_RATE3 = 0xa234,
	ATH11ABG_PHY_TXPOWER_RATE4 = 0xa238,
	ATH11ABG_PHY_TPC_RG1 = 0xa258,
	ATH11ABG_PHY_TPC_RG5 = 0xa26c,
	ATH11ABG_PHY_PDADC_TXPOWER_BASE = 0xa280,
};

// Command register bits.
enum : uint32_t {
	ATH11ABG_CR_TXE0 = 0x01,
	// Serves as command and as status: after a stop request the bit stays readable until the
	// receiver has halted.
	ATH11ABG_CR_RXE = 0x04,
	ATH11ABG_CR_TXD0 = 0x08,
	ATH11ABG_CR_RXD = 0x20,
};

// ---------------------------------------------------------------- descriptors

// Both directions: word 0 link, word 1 buffer, then control and status.
struct ath11abg_desc {
	// Shared with the chip, so the order and width of the fields are fixed; the meaning of the six
	// words after the first two depends on direction and chip family.
	uint32_t link;
	uint32_t buffer;
	uint32_t word[6];
};
// The ring's memory is sized as a number of descriptors times this size, so padding would shift
// every descriptor after the first.
static_assert(sizeof(ath11abg_desc) == 32, "descriptors are 32 bytes");

// Receive control 1.
enum : uint32_t { ATH11ABG_RXDESC_SIZE = 0x00000fff, ATH11ABG_RXDESC_INTREQ = 0x00002000 };
// Receive set-up flag asking for the interrupt-request bit.
enum : unsigned int { ATH11ABG_RXDESC_FLAG_INTREQ = 0x20 };

// Transmit request flags (argument of the transmit set-up).
enum : unsigned int {
	// Separate bits that may be combined. They are the driver's request, not the descriptor's bit
	// positions.
	ATH11ABG_TXDESC_CLRDMASK = 0x01,
	ATH11ABG_TXDESC_NOACK = 0x02,
	ATH11ABG_TXDESC_RTSENA = 0x04,
	ATH11ABG_TXDESC_CTSENA = 0x08,
	// The receive set-up's interrupt flag is 0x20, which here means VEOL, so the two sets must not
	// be mixed up.
	ATH11ABG_TXDESC_INTREQ = 0x10,
	ATH11ABG_TXDESC_VEOL = 0x20,
};

// One bit per cause, so that several errors can be reported for one frame.
enum : uint8_t {
	ATH11ABG_RXERR_CRC = 0x01,
	ATH11ABG_RXERR_PHY = 0x02,
	ATH11ABG_RXERR_FIFO = 0x04,
	ATH11ABG_RXERR_DECRYPT = 0x08,
	ATH11ABG_RXERR_MIC = 0x10,
};

enum : uint8_t { ATH11ABG_TXERR_XRETRY = 0x01, ATH11ABG_TXERR_FILT = 0x02, ATH11ABG_TXERR_FIFO = 0x04 };

// The key index is 8 bits wide and 0xff is set aside for no valid key, so it must be tested before
// the index is used.
enum : uint8_t { ATH11ABG_RXKEYIX_INVALID = 0xff };

// Family-independent result of a received descriptor, filled through the record's ah_proc_rx_desc
// so that callers need not know the word layout.
struct ath11abg_rx_status {
	uint16_t data_len;
	uint16_t tstamp;
	uint8_t status;
	uint8_t phyerr;
	// Signed, unlike its neighbours, so a weak signal can be reported below zero.
	int8_t rssi;
	uint8_t keyix;
	uint8_t rate;
	uint8_t antenna;
	uint8_t more;
};

// The transmit counterpart, filled through ah_proc_tx_desc.
struct ath11abg_tx_status {
	uint16_t seqnum;
	uint16_t tstamp;
	uint8_t status;
	// Runs parallel to retry: entry i of both arrays belongs to the same one of up to four rate
	// attempts.
	uint8_t rate[4];
	uint8_t retry[4];
	uint8_t final_idx;
	int8_t ack_rssi;
	uint8_t short_retry;
	uint8_t long_retry;
	uint8_t spare;
	uint8_t antenna;
};

// ---------------------------------------------------------------- interrupts

// The driver's abstract interrupt set.  Bits 0-18, 24 and 31 are those of
// the AR5211/AR5212 primary status register.
enum : uint32_t {
	ATH11ABG_INT_RXOK = 0x00000001,
	ATH11ABG_INT_RXDESC = 0x00000002,
	ATH11ABG_INT_RXERR = 0x00000004,
	ATH11ABG_INT_RXNOFRM = 0x00000008,
	ATH11ABG_INT_RXEOL = 0x00000010,
	ATH11ABG_INT_RXORN = 0x00000020,
	ATH11ABG_INT_TXOK = 0x00000040,
	ATH11ABG_INT_TXDESC = 0x00000080,
	ATH11ABG_INT_TXERR = 0x00000100,
	ATH11ABG_INT_TXNOFRM = 0x00000200,
	ATH11ABG_INT_TXEOL = 0x00000400,
	ATH11ABG_INT_TXURN = 0x00000800,
	ATH11ABG_INT_MIB = 0x00001000,
	ATH11ABG_INT_SWI = 0x00002000,
	ATH11ABG_INT_RXPHY = 0x00004000,
	ATH11ABG_INT_RXKCM = 0x00008000,
	ATH11ABG_INT_SWBA = 0x00010000,
	ATH11ABG_INT_BRSSI = 0x00020000,
	ATH11ABG_INT_BMISS = 0x00040000,
	// From here on the positions are the driver's own, apart from a few that coincide. TIM is bit
	// 21 here and bit 23 in the chip, and the Doppler event is bit 27 here and bit 22 there. These
	// values must therefore go through set_imr and get_isr and never straight to a register.
	ATH11ABG_INT_FATAL = 0x00080000,
	ATH11ABG_INT_BNR = 0x00100000,
	ATH11ABG_INT_TIM = 0x00200000,
	ATH11ABG_INT_DTIM = 0x00400000,
	ATH11ABG_INT_DTIM_SYNC = 0x00800000,
	ATH11ABG_INT_GPIO = 0x01000000,
	ATH11ABG_INT_BCN_TIMEOUT = 0x02000000,
	ATH11ABG_INT_CAB_TIMEOUT = 0x04000000,
	ATH11ABG_INT_RX_DOPPLER = 0x08000000,
	ATH11ABG_INT_QCBRORN = 0x10000000,
	ATH11ABG_INT_QCBRURN = 0x20000000,
	ATH11ABG_INT_QTRIG = 0x40000000,
	// Not an event but the master switch: set_imr enables delivery in the interrupt enable
	// register only when this bit is in the requested set.
	ATH11ABG_INT_GLOBAL = 0x80000000,
	// The bits that pass unchanged between driver and chip: 0 to 18 (0x0007ffff), 24 (0x01000000)
	// and 31 (0x80000000). Adding an event here is right only if its position is the same on both
	// sides.
	ATH11ABG_INT_COMMON = 0x8107ffff,
	// Has every bit set, so a test for any single event succeeds on it; check for this value
	// before looking at individual bits.
	ATH11ABG_INT_NOCARD = 0xffffffff,
};

// ---------------------------------------------------------------- EEPROM

enum : uint16_t {
	// Bits of the header word that say which modes the card is built for; set_capabilities turns
	// them into mode bits and frequency ranges.
	ATH11ABG_EEPROM_HDR_A = 0x0001,
	ATH11ABG_EEPROM_HDR_B = 0x0002,
	ATH11ABG_EEPROM_HDR_G = 0x0004,
	ATH11ABG_EEPROM_HDR_RFKILL = 0x4000,
};

enum : uint16_t {
	// The major number is in the top nibble and the minor below it, so plain comparison orders
	// versions correctly: 3.4 is 0x3004 and less than 4.0, 0x4000.
	ATH11ABG_EEPROM_VERSION_3_0 = 0x3000,
	ATH11ABG_EEPROM_VERSION_3_2 = 0x3002,
	ATH11ABG_EEPROM_VERSION_3_3 = 0x3003,
	ATH11ABG_EEPROM_VERSION_3_4 = 0x3004,
	ATH11ABG_EEPROM_VERSION_4_0 = 0x4000,
	ATH11ABG_EEPROM_VERSION_4_1 = 0x4001,
	ATH11ABG_EEPROM_VERSION_4_2 = 0x4002,
	ATH11ABG_EEPROM_VERSION_4_3 = 0x4003,
	ATH11ABG_EEPROM_VERSION_4_6 = 0x4006,
	ATH11ABG_EEPROM_VERSION_5_0 = 0x5000,
};

enum : unsigned int {
	// The upper limits of the arrays below. A count read from the EEPROM has to stay within them,
	// as the arrays have no room beyond.
	ATH11ABG_EEPROM_N_PIER_A = 10,
	ATH11ABG_EEPROM_N_PIER_BG = 4,
	ATH11ABG_EEPROM_N_PD_CURVES = 4,
	ATH11ABG_EEPROM_N_CTLS = 32,
	ATH11ABG_EEPROM_N_EDGES = 8,
	ATH11ABG_EEPROM_N_ANT_CTL = 11,
	ATH11ABG_EEPROM_N_BIAS = 4,
	ATH11ABG_EEPROM_RF5111_POINTS = 11,
	// A marker value for an unused frequency entry, not a size like the others in this list.
	ATH11ABG_EEPROM_FREQ_NONE = 0xff,
};

// One power-detector curve: powers in quarter dB against PCDAC or PDADC
// index values, point count entries each (allocated).
struct ath11abg_pd_curve {
	// The number of entries in both arrays, where index[i] and power[i] form one point. Copying
	// the structure copies only the pointers, so both copies then share the same arrays and just
	// one may free them.
	uint8_t points;
	uint8_t* index;
	// Signed quarter dB, so 80 stands for 20 dB and -6 for -1.5 dB.
	int16_t* power;
};

// The radio's raw calibration data of a pier, as read.
struct ath11abg_pier_rf5111 {
	uint8_t pcdac_max;
	uint8_t pcdac_min;
	uint8_t pcdac[ATH11ABG_EEPROM_RF5111_POINTS];
	uint8_t power[ATH11ABG_EEPROM_RF5111_POINTS];
};

// The low set has four points and the high set three; within each set, power and PCDAC entries
// with the same index belong together. Powers are signed here, unlike those of the RF5111.
struct ath11abg_pier_rf5112 {
	int8_t power_low[4];
	uint8_t pcdac_low[4];
	int8_t power_high[3];
	uint8_t pcdac_high[3];
};

// The first index selects the power-detector curve in all four arrays, so a curve's start values
// and its four steps are found under the same number.
struct ath11abg_pier_rf2413 {
	uint8_t start_power[ATH11ABG_EEPROM_N_PD_CURVES];
	uint8_t start_pdadc[ATH11ABG_EEPROM_N_PD_CURVES];
	uint8_t power_step[ATH11ABG_EEPROM_N_PD_CURVES][4];
	uint8_t pdadc_step[ATH11ABG_EEPROM_N_PD_CURVES][4];
};

// One calibrated frequency with its power limits, its raw data and the curves in a form common to
// all radios.
struct ath11abg_calib_pier {
	uint16_t freq;
	int16_t max_pwr;
	int16_t min_pwr;
	// Nothing in the pier tells which member is in use. Readers have to choose by the record's
	// ah_radio, and reading another member yields the same bytes in the wrong layout.
	union {
		ath11abg_pier_rf5111 rf5111;
		ath11abg_pier_rf5112 rf5112;
		ath11abg_pier_rf2413 rf2413;
	} raw;
	ath11abg_pd_curve* curves;  // ATH11ABG_EEPROM_N_PD_CURVES, or none
};

struct ath11abg_target_power {
	uint16_t freq;
	// The first entry serves all the rates up to 24 Mbit/s, so 36 Mbit/s is target[1] and 54
	// Mbit/s is target[3].
	uint16_t target[4];  // 6-24, 36, 48 and 54 Mbit/s
};

// A power limit that holds at one frequency near a band edge.
struct ath11abg_edge_power {
	uint16_t freq;
	uint16_t edge;
	uint32_t flag;
};

// The decoded EEPROM contents. Arrays with ATH11ABG_EEMODE_COUNT entries are indexed by EEPROM
// mode: A is 0, B is 1 and G is 2.
struct ath11abg_eeprom_info {
	uint16_t magic;
	uint16_t protect;
	uint16_t regdomain;
	uint16_t version;
	uint16_t header;
	uint16_t ant_gain;
	uint8_t rfkill_pin;
	uint32_t rfkill_pol;
	uint32_t board_flag;
	uint16_t misc[7];
	int16_t cck_ofdm_gain_delta;
	int16_t cck_ofdm_power_delta;
	int16_t scaled_cck_delta;

	uint16_t i_cal[ATH11ABG_EEMODE_COUNT];
	uint16_t q_cal[ATH11ABG_EEMODE_COUNT];
	uint16_t fixed_bias[ATH11ABG_EEMODE_COUNT];
	uint16_t turbo_max_power[ATH11ABG_EEMODE_COUNT];
	uint16_t xr_power[ATH11ABG_EEMODE_COUNT];
	uint16_t switch_settling[ATH11ABG_EEMODE_COUNT];
	uint16_t atn_tx_rx[ATH11ABG_EEMODE_COUNT];
	uint16_t ant_control[ATH11ABG_EEMODE_COUNT][ATH11ABG_EEPROM_N_ANT_CTL];
	uint16_t ob[ATH11ABG_EEMODE_COUNT][ATH11ABG_EEPROM_N_BIAS];
	uint16_t db[ATH11ABG_EEMODE_COUNT][ATH11ABG_EEPROM_N_BIAS];
	uint16_t tx_end2xlna_enable[ATH11ABG_EEMODE_COUNT];
	uint16_t tx_end2xpa_disable[ATH11ABG_EEMODE_COUNT];
	uint16_t tx_frm2xpa_enable[ATH11ABG_EEMODE_COUNT];
	uint16_t thr_62[ATH11ABG_EEMODE_COUNT];
	uint16_t xlna_gain[ATH11ABG_EEMODE_COUNT];
	uint16_t xpd[ATH11ABG_EEMODE_COUNT];
	uint16_t x_gain[ATH11ABG_EEMODE_COUNT];
	uint16_t i_gain[ATH11ABG_EEMODE_COUNT];
	uint16_t margin_tx_rx[ATH11ABG_EEMODE_COUNT];
	uint16_t switch_settling_turbo[ATH11ABG_EEMODE_COUNT];
	uint16_t margin_tx_rx_turbo[ATH11ABG_EEMODE_COUNT];
	uint16_t atn_tx_rx_turbo[ATH11ABG_EEMODE_COUNT];
	uint16_t false_detect[ATH11ABG_EEMODE_COUNT];

	uint8_t pd_gains[ATH11ABG_EEMODE_COUNT];
	uint8_t pdc_to_idx[ATH11ABG_EEMODE_COUNT][ATH11ABG_EEPROM_N_PD_CURVES];
	// Tells how many entries of the mode's pier array are in use: at most 10 for A and 4 for B and
	// G. The three modes have separate arrays because of these different limits.
	uint8_t n_piers[ATH11ABG_EEMODE_COUNT];
	ath11abg_calib_pier pier_a[ATH11ABG_EEPROM_N_PIER_A];
	ath11abg_calib_pier pier_b[ATH11ABG_EEPROM_N_PIER_BG];
	ath11abg_calib_pier pier_g[ATH11ABG_EEPROM_N_PIER_BG];

	// Plays the same part for the target power arrays that follow, within the same limits.
	uint8_t rate_target_pwr_num[ATH11ABG_EEMODE_COUNT];
	ath11abg_target_power rate_tpwr_a[ATH11ABG_EEPROM_N_PIER_A];
	ath11abg_target_power rate_tpwr_b[ATH11ABG_EEPROM_N_PIER_BG];
	ath11abg_target_power rate_tpwr_g[ATH11ABG_EEPROM_N_PIER_BG];

	uint8_t ctls;
	uint8_t ctl[ATH11ABG_EEPROM_N_CTLS];
	// Row i goes with ctl[i]. At 8 bytes an edge the table takes 32 * 8 * 8 = 2048 bytes, one
	// reason why the hardware record is allocated on the heap and not put on the stack.
	ath11abg_edge_power ctl_pwr[ATH11ABG_EEPROM_N_CTLS][ATH11ABG_EEPROM_N_EDGES];

	int16_t noise_floor_thr[ATH11ABG_EEMODE_COUNT];
	int8_t adc_desired_size[ATH11ABG_EEMODE_COUNT];
	int8_t pga_desired_size[ATH11ABG_EEMODE_COUNT];
	uint8_t adc_desired_size_turbo[ATH11ABG_EEMODE_COUNT];
	uint8_t pga_desired_size_turbo[ATH11ABG_EEMODE_COUNT];
	uint8_t pd_gain_overlap;
};

// ---------------------------------------------------------------- transmit queue

enum : uint32_t {
	// Zero on purpose or not, this value is what a freshly zeroed record contains, so the queue
	// refuses to start or stop until a type has been set.
	ATH11ABG_TX_QUEUE_INACTIVE = 0,
	ATH11ABG_TX_QUEUE_DATA = 1,
	ATH11ABG_TX_QUEUE_CAB = 4,
	ATH11ABG_TX_QUEUE_UAPSD = 5,
};

enum : uint32_t {
	// Numbered by rising priority, from background to voice; note that best effort is 1 and not 0.
	ATH11ABG_WME_AC_BK = 0,
	ATH11ABG_WME_AC_BE = 1,
	ATH11ABG_WME_AC_VI = 2,
	ATH11ABG_WME_AC_VO = 3,
};

enum : uint16_t {
	// The flags whose names end in INT_ENABLE fill bits 0 to 8, and each has its counterpart among
	// the ah_txq_imr fields of the record.
	ATH11ABG_TXQ_FLAG_TXOKINT_ENABLE = 0x0001,
	ATH11ABG_TXQ_FLAG_TXERRINT_ENABLE = 0x0002,
	ATH11ABG_TXQ_FLAG_TXEOLINT_ENABLE = 0x0004,
	ATH11ABG_TXQ_FLAG_TXDESCINT_ENABLE = 0x0008,
	ATH11ABG_TXQ_FLAG_TXURNINT_ENABLE = 0x0010,
	ATH11ABG_TXQ_FLAG_CBRORNINT_ENABLE = 0x0020,
	ATH11ABG_TXQ_FLAG_CBRURNINT_ENABLE = 0x0040,
	ATH11ABG_TXQ_FLAG_QTRIGINT_ENABLE = 0x0080,
	ATH11ABG_TXQ_FLAG_TXNOFRMINT_ENABLE = 0x0100,
	ATH11ABG_TXQ_FLAG_BACKOFF_DISABLE = 0x0200,
	ATH11ABG_TXQ_FLAG_FRAG_BURST_BACKOFF_ENABLE = 0x0800,
	ATH11ABG_TXQ_FLAG_POST_FR_BKOFF_DIS = 0x1000,
};

// The one transmit queue the chip is driven with (number 0).
struct ath11abg_txq_info {
	uint32_t tqi_type;
	uint32_t tqi_subtype;
	uint16_t tqi_flags;
	int32_t tqi_aifs;
	int32_t tqi_cw_min;
	int32_t tqi_cw_max;
	uint32_t tqi_cbr_period;
	uint32_t tqi_cbr_overflow_limit;
	uint32_t tqi_burst_time;
	uint32_t tqi_ready_time;
};

// ---------------------------------------------------------------- RF gain optimisation

enum : uint8_t {
	// Zero, so a newly attached chip starts with no gain optimisation running.
	ATH11ABG_RFGAIN_INACTIVE = 0,
	ATH11ABG_RFGAIN_ACTIVE = 1,
	ATH11ABG_RFGAIN_READ_REQUESTED = 2,
	ATH11ABG_RFGAIN_NEED_CHANGE = 3,
};

struct ath11abg_gain_state {
	uint8_t g_step_idx;
	uint8_t g_current;
	uint8_t g_target;
	uint8_t g_low;
	uint8_t g_high;
	uint8_t g_f_corr;
	// Holds one of the ATH11ABG_RFGAIN values above.
	uint8_t g_state;
};

// ---------------------------------------------------------------- transmit power

// Rate power table index.
enum : unsigned int {
	// Covers indexes 0 to 4, the five rates 6, 9, 12, 18 and 24 Mbit/s, which is why 36 Mbit/s
	// starts at 5.
	ATH11ABG_RATE_6_24 = 0,
	ATH11ABG_RATE_36 = 5,
	ATH11ABG_RATE_48 = 6,
	ATH11ABG_RATE_54 = 7,
	// L and S stand for long and short preamble. The 1 Mbit/s rate exists with the long one only,
	// so the CCK entries do not pair up evenly from the start.
	ATH11ABG_RATE_CCK_1L = 8,
	ATH11ABG_RATE_CCK_2L = 9,
	ATH11ABG_RATE_CCK_2S = 10,
	ATH11ABG_RATE_CCK_5L = 11,
	ATH11ABG_RATE_CCK_5S = 12,
	ATH11ABG_RATE_CCK_11L = 13,
	ATH11ABG_RATE_CCK_11S = 14,
	ATH11ABG_RATE_XR = 15,
};

enum : unsigned int {
	ATH11ABG_TXPOWER_MAX = 63,
	ATH11ABG_TXPOWER_DEFAULT = 25,
	ATH11ABG_TXPOWER_CURVE = 64,
	ATH11ABG_TXPOWER_TABLE = 128,
	// Larger than the highest index named above, 15, so indexes 16 to 31 are within bounds but
	// have no name here.
	ATH11ABG_TXPOWER_RATES = 32,
};

// Power curve types.
enum : int { ATH11ABG_PCDAC_CURVE = 0, ATH11ABG_LINEAR_PCDAC_CURVE = 1, ATH11ABG_PDADC_CURVE = 2 };

// The working state from which the power tables of the current channel are written; it is derived
// data, while the EEPROM information stays as read.
struct ath11abg_txpower {
	// One curve of 64 values for each power-detector curve. The left and right sets have the same
	// shape, so a value at the same two indexes can be interpolated between them.
	uint8_t tmpl_left[ATH11ABG_EEPROM_N_PD_CURVES][ATH11ABG_TXPOWER_CURVE];
	uint8_t tmpl_right[ATH11ABG_EEPROM_N_PD_CURVES][ATH11ABG_TXPOWER_CURVE];
	uint8_t txpw[ATH11ABG_TXPOWER_TABLE];
	// Indexed by the ATH11ABG_RATE numbers above.
	uint16_t rates[ATH11ABG_TXPOWER_RATES];
	uint8_t min_idx;
	uint32_t tpc;
	int16_t min_pwr;
	int16_t max_pwr;
	int16_t offset;
	int16_t ofdm;
	int16_t cck_ofdm_pwr_delta;
	int16_t cck_ofdm_gain_delta;
};

// ---------------------------------------------------------------- the record

enum : unsigned int { ATH11ABG_RF_BANKS = 8 };

struct ath11abg_priv;

// Everything known about one chip. Attach allocates it zeroed and detach frees it together with
// the RF banks and the EEPROM data, so no pointer into it may be kept beyond that.
struct ath11abg_hw {
	ath11abg_priv* ah_sc;
	// Copied from the private area once, at attach; changing the private area's iobase afterwards
	// has no effect on register access.
	void* ah_iobase;
	// The interrupt set last given to set_imr, in the driver's numbering. Change it only through
	// that function, or it no longer matches the chip's masks.
	uint32_t ah_imr;
	// The word that set_imr writes to the interrupt enable register when the global bit is
	// requested.
	uint32_t ah_ier;
	int ah_single_chip;
	// Set at attach for silicon revisions from 0x70 on, along with a bit in the chip's misc mode
	// register.
	int ah_combined_mic;
	uint32_t ah_mac_srev;
	uint16_t ah_mac_version;
	uint16_t ah_mac_revision;
	uint16_t ah_phy_revision;
	// The high nibble is the radio class. For a radio that gives no known class, identify may
	// replace the value read with one that fits the radio it settled on.
	uint16_t ah_radio_5ghz_revision;
	// Read only for the RF5111 and RF5112 branches of identify; it stays 0 for the other radios.
	uint16_t ah_radio_2ghz_revision;
	// The family given to attach, 0 to 2, not to be confused with ah_mac_version, which is read
	// from the chip.
	int ah_version;
	int ah_radio;
	uint32_t ah_phy;
	int ah_aifs;
	int ah_cw_min;
	int ah_cw_max;
	int ah_software_retry;
	int ah_limit_tx_retries;
	uint32_t ah_antenna[ATH11ABG_EEMODE_COUNT][3];  // default, fixed A, fixed B
	int ah_ant_diversity;
	uint32_t ah_sta_id0;
	uint16_t ah_sta_id1;
	uint8_t ah_bssid[6];
	uint32_t ah_bssid_mask0;
	uint16_t ah_bssid_mask1;
	uint16_t ah_modes;
	// Lowest and highest frequency in MHz, both included. Two zeros mean that the band is absent.
	uint16_t ah_range_2ghz[2];
	uint16_t ah_range_5ghz[2];
	ath11abg_eeprom_info ah_eeprom;

	// Transmit queue and its interrupt bit sets.
	ath11abg_txq_info ah_txq;
	uint32_t ah_txq_status;
	uint32_t ah_txq_imr_txok;
	uint32_t ah_txq_imr_txerr;
	uint32_t ah_txq_imr_txurn;
	uint32_t ah_txq_imr_txdesc;
	uint32_t ah_txq_imr_txeol;
	uint32_t ah_txq_imr_cbrorn;
	uint32_t ah_txq_imr_cbrurn;
	uint32_t ah_txq_imr_qtrig;
	uint32_t ah_txq_imr_nofrm;
	unsigned int ah_cap_tx_queues;  // 6
	int ah_cap_tx_queue_flags;      // 1

	// RF banks and gain optimisation.
	uint32_t* ah_rf_banks;
	// Counted in 32-bit words, so the allocation is four times this many bytes.
	unsigned int ah_rf_banks_size;  // words
	unsigned int ah_rf_regs_count;  // fields of the radio's table
	uint8_t ah_offset[ATH11ABG_RF_BANKS];
	ath11abg_gain_state ah_gain;

	// Reset and calibration state.
	wlan_channel* ah_current_channel;
	int ah_turbo;
	int ah_calibration;  // I/Q calibration pending
	int ah_noise_floor;

	// Its table offset (half dB) is added to every AR5212 descriptor's power.
	ath11abg_txpower ah_txpower;

	// These pointers hide the families' different descriptor layouts. They are null in a new
	// record, and attach fills them in as its first step.
	int (*ah_setup_rx_desc)(ath11abg_hw* hw, ath11abg_desc* desc, uint32_t size, unsigned int flags);
	int (*ah_setup_tx_desc)(ath11abg_hw* hw, ath11abg_desc* desc, unsigned int pkt_len, unsigned int hdr_len,
	                        unsigned int type, unsigned int tx_power, unsigned int rate, unsigned int tries,
	                        unsigned int key_index, unsigned int antenna_mode, unsigned int flags,
	                        unsigned int rtscts_rate, unsigned int rtscts_duration);
	int (*ah_proc_tx_desc)(ath11abg_hw* hw, ath11abg_desc* desc, ath11abg_tx_status* ts);
	int (*ah_proc_rx_desc)(ath11abg_hw* hw, ath11abg_desc* desc, ath11abg_rx_status* rs);
};

// ---------------------------------------------------------------- driver private area

enum : unsigned int {
	ATH11ABG_RXBUF = 16,
	ATH11ABG_TXBUF = 16,
	// Comes to 33, one more than the receive and transmit buffers together, so the descriptor
	// block is 33 * 32 = 1056 bytes.
	ATH11ABG_NBUFS = ATH11ABG_RXBUF + ATH11ABG_TXBUF + 1,
	ATH11ABG_DESC_BLOCK = ATH11ABG_NBUFS * sizeof(ath11abg_desc),
	ATH11ABG_RX_BUF_LEN = 2352,
	// 64 KiB; every register offset in the list above falls inside it.
	ATH11ABG_REG_WINDOW = 0x10000,
};

enum : int { ATH11ABG_STAT_INVALID = 0x01 };

// Ties a descriptor to the packet buffer it describes. Both are kept with two addresses, the
// pointer for the CPU and the 32-bit bus address for the chip, and these must not be exchanged.
struct ath11abg_buf {
	list_head list;
	unsigned int flags;  // bit 0: hold (receive ring)
	ath11abg_desc* desc;
	uint32_t daddr;
	io_buffer* iob;
	uint32_t iobaddr;
};

// The driver's side of the one hardware queue, while ath11abg_txq_info holds its chip parameters.
struct ath11abg_txq {
	unsigned int qnum;
	uint32_t* link;
	list_head q;
	int setup;
};

// State of one card as the network layer and the PCI bus see it.
struct ath11abg_priv {
	pci_device* pdev;
	void* iobase;
	wlan_device* dev;
	// Points to the hardware record, whose ah_sc points back here; attach sets only the latter and
	// hands the record out through its last argument.
	ath11abg_hw* ah;
	wlan_hw_caps* hwinfo;
	int curband;
	int irq_ena;
	ath11abg_buf* bufptr;
	// The CPU's view of the descriptor block; desc_daddr is the bus address of the same memory and
	// desc_len its size in bytes.
	ath11abg_desc* desc;
	uint32_t desc_daddr;
	size_t desc_len;
	uint16_t cachelsz;
	int status;
	uint32_t filter_flags;
	wlan_channel* curchan;
	uint32_t imask;
	uint8_t bssidmask[6];
	uint32_t rxbufsize;
	list_head rxbuf;
	uint32_t* rxlink;
	list_head txbuf;
	unsigned int txbuf_len;
	ath11abg_txq txq;
	uint16_t rf_kill_gpio;
	int rf_kill_polarity;
	int last_calib_ticks;
	int power_level;
	int assoc;
	int hw_rate;
	int hw_rtscts_rate;
};

// ---------------------------------------------------------------- register access

inline uint32_t ath11abg_reg_read(ath11abg_hw* hw, uint32_t reg) {
	// The base is cast to a byte pointer because register offsets are counted in bytes.
	return readl(static_cast<uint8_t*>(hw->ah_iobase) + reg);
}

// The value comes before the register here, whereas the bit helpers below take the register first.
// Both are plain integers, so the compiler does not catch a swap.
inline void ath11abg_reg_write(ath11abg_hw* hw, uint32_t value, uint32_t reg) {
	writel(value, static_cast<uint8_t*>(hw->ah_iobase) + reg);
}

// Forces the posted writes out.
inline void ath11abg_reg_flush(ath11abg_hw* hw, uint32_t reg) { (void)ath11abg_reg_read(hw, reg); }

// A read followed by a write, not one atomic step: a change made to the same register in between
// is lost. It also suits only registers that can be read without side effects.
inline void ath11abg_reg_enable_bits(ath11abg_hw* hw, uint32_t reg, uint32_t bits) {
	ath11abg_reg_write(hw, ath11abg_reg_read(hw, reg) | bits, reg);
}

// The same read and write sequence as above, with the same limits.
inline void ath11abg_reg_disable_bits(ath11abg_hw* hw, uint32_t reg, uint32_t bits) {
	ath11abg_reg_write(hw, ath11abg_reg_read(hw, reg) & ~bits, reg);
}

// Replaces the bits of mask with value shifted into place.
inline void ath11abg_reg_write_bits(ath11abg_hw* hw, uint32_t reg, uint32_t mask, uint32_t value) {
	// The position of the mask's lowest set bit. With mask 0x3f0 the shift is 4, so a value of 20
	// is stored as 0x140.
	uint32_t shift = 0;
	while (mask && !(mask >> shift & 1))
		shift++;
	// Bits of value that do not fit the field are cut off by the mask and cannot spill into
	// neighbouring fields. With an empty mask the register is written back as it was read.
	ath11abg_reg_write(hw, (ath11abg_reg_read(hw, reg) & ~mask) | (value << shift & mask), reg);
}

// ---------------------------------------------------------------- hardware record, DMA, interrupts

int ath11abg_hw_attach(ath11abg_priv* priv, int family, ath11abg_hw** hw_out);
// Also used by attach itself to undo a partly finished attach.
void ath11abg_hw_detach(ath11abg_hw* hw);
int ath11abg_hw_set_capabilities(ath11abg_hw* hw);
int ath11abg_hw_get_capability(ath11abg_hw* hw, int type, uint32_t feature, uint32_t* result);
// Has to run before any descriptor is set up or processed, since it provides the function pointers
// for that.
int ath11abg_hw_init_desc_functions(ath11abg_hw* hw);
uint16_t ath11abg_hw_radio_revision(ath11abg_hw* hw, unsigned int band);
// Attach's steps after the wake-up: identity and radio, then the register
// self test.
int ath11abg_hw_identify(ath11abg_hw* hw);
int ath11abg_hw_self_test(ath11abg_hw* hw);
uint32_t ath11abg_hw_bitswap(uint32_t value, unsigned int bits);
// 1 when the frequency lies in the chip's range of the band the flags name.
int ath11abg_hw_check_channel(ath11abg_hw* hw, uint16_t freq, unsigned int flags);

int ath11abg_hw_start_rx_dma(ath11abg_hw* hw);
int ath11abg_hw_stop_rx_dma(ath11abg_hw* hw);
void ath11abg_hw_set_rxdp(ath11abg_hw* hw, uint32_t phys);
int ath11abg_hw_start_tx_dma(ath11abg_hw* hw, unsigned int queue);
int ath11abg_hw_stop_tx_dma(ath11abg_hw* hw, unsigned int queue);
int ath11abg_hw_set_txdp(ath11abg_hw* hw, unsigned int queue, uint32_t phys);
int ath11abg_hw_is_intr_pending(ath11abg_hw* hw);
int ath11abg_hw_get_isr(ath11abg_hw* hw, uint32_t* interrupt_mask);
uint32_t ath11abg_hw_set_imr(ath11abg_hw* hw, uint32_t new_mask);
int ath11abg_hw_update_tx_triglevel(ath11abg_hw* hw, int increase);

// ---------------------------------------------------------------- EEPROM

int ath11abg_hw_eeprom_read(ath11abg_hw* hw, uint32_t offset, uint16_t* data);
int ath11abg_eeprom_init(ath11abg_hw* hw);
// Called for records whose EEPROM was never loaded as well, so it has to cope with zeroed EEPROM
// information.
void ath11abg_eeprom_detach(ath11abg_hw* hw);
int ath11abg_eeprom_read_mac(ath11abg_hw* hw, uint8_t* mac);
int ath11abg_eeprom_has_board_flag(ath11abg_hw* hw);
uint16_t ath11abg_eeprom_bin2freq(const ath11abg_eeprom_info* ee, uint16_t bin, unsigned int mode);

// ---------------------------------------------------------------- transmit power

int ath11abg_hw_txpower(ath11abg_hw* hw, const wlan_channel* channel, uint8_t ee_mode, unsigned int txpower);
int16_t ath11abg_get_interpolated_value(int16_t target, int16_t x_left, int16_t x_right, int16_t y_left, int16_t y_right);
void ath11abg_create_power_curve(int16_t pmin, int16_t pmax, const int16_t* pwr, const uint8_t* vpd, uint8_t num_points,
                                 uint8_t* vint, int type);
void ath11abg_write_pcdac_table(ath11abg_hw* hw);

// ---------------------------------------------------------------- reset, power, PCU, queue, GPIO

int ath11abg_hw_reset(ath11abg_hw* hw, wlan_channel* channel, int change_channel);
int ath11abg_hw_nic_wakeup(ath11abg_hw* hw, unsigned int flags, int initial);
int ath11abg_hw_nic_reset(ath11abg_hw* hw, uint32_t val);
int ath11abg_hw_set_power(ath11abg_hw* hw);
void ath11abg_hw_set_associd(ath11abg_hw* hw, const uint8_t* bssid, uint16_t assoc_id);
void ath11abg_hw_set_opmode(ath11abg_hw* hw);

// ---------------------------------------------------------------- PHY

int ath11abg_hw_rfgain_opt_init(ath11abg_hw* hw);

} // namespace nimb

// Power modes, the three reset types, the PLL, the reset onto a channel
// (fast channel change or full reset) and the small register routines of
// the MAC's protocol unit (see ath11n_hw.h).
#include "core/errno.h"
#include "core/string.h"
#include "core/timer.h"
#include "drivers/wireless/ath11n/ath11n_common.h"
#include "drivers/wireless/ath11n/ath11n_hw.h"
#include "drivers/wireless/ath11n/ath11n_mac.h"
#include "net/wireless/net80211.h"

namespace nimb {

// Wakes the chip, resets it and puts it onto a channel. ath11n_hw_reset first makes sure of the
// awake state, then tries fast_channel_change where the old and new channels allow it, and
// otherwise runs full_reset, which saves a few registers, resets, programs the PLL and rebuilds
// the register state step by step. Every reset goes through ath11n_hw_reset_reg_set, which ends in
// ath11n_hw_mac_reset. The calls share state in hw: power_mode caches the last mode requested,
// chip_fullsleep rules out the fast path after a sleep, and clock_rate must be current before
// ath11n_hw_global_settings_init turns microseconds into clock ticks.
FILE_NUMBER(FILENO_ath11n);

namespace {

enum : uint32_t {
	REG_RC = 0x4000,
	REG_WA = 0x4004,
	REG_WA_AR9340 = 0x40c4,
	REG_CONFIG = 0x14,
	CONFIG_AP_ADHOC = 0x20,
	REG_TXCFG = 0x30,
	REG_RXCFG = 0x34,
	RXCFG_ZLFDMA = 0x10,
	REG_GTXTO = 0x64,
	REG_ISR = 0x80,
	REG_RXBP_THRESH = 0x18,
	REG_TXMIT = 0x28,
	REG_RIMT = 0x2c,
	REG_PCU_MISC = 0x4024,
	REG_QCU_MAP = 0x1000,
	REG_SLOT = 0x1070,
	REG_LED = 0x1f04,
	REG_STA_ID0 = 0x8000,
	// The low 16 bits hold the last two bytes of the station's address and the flags below sit
	// above them, so code that changes a flag must keep the low half.
	REG_STA_ID1 = 0x8004,
	STA_ID1_PWR_SAV = 0x40000,
	STA_ID1_STA_AP_MASK = 0x30000,
	STA_ID1_KSRCH_MODE = 0x10000000,
	STA_ID1_PRESERVE_SEQNUM = 0x20000000,
	STA_ID1_BASE_RATE_11B = 0x2000000,
	STA_ID1_RTS_USE_DEF = 0x800000,
	STA_ID1_ACKCTS_6MB = 0x1000000,
	REG_BSS_ID0 = 0x8008,
	REG_BSS_ID1 = 0x800c,
	REG_TIME_OUT = 0x8014,
	REG_RSSI_THR = 0x8018,
	REG_RX_FILTER = 0x803c,
	REG_MCAST0 = 0x8040,
	REG_MCAST1 = 0x8044,
	REG_DEF_ANTENNA = 0x8058,
	REG_MFP = 0x8060,
	REG_FIFO_RX = 0x8114,
	REG_PCU_MISC_MODE = 0x8120,
	REG_PHY_ERR = 0x810c,
	REG_2040 = 0x8318,
	REG_TXBUF_CTRL = 0x8340,
	REG_MFP_OLD = 0x8344,
	REG_AR9271_RESET = 0x50044,
	REG_AR9271_MISC = 0x50040,

	BB_PLL_CTL = 0x16180,
	BB_PLL2 = 0x16184,
	BB_PLL3 = 0x16188,
	BB_PLL4 = 0x1618c,

	// Both channels must agree in all of these flag bits before ath11n_hw_reset tries a retune
	// without a reset.
	CHAN_FASTCC_MASK = 0x701e0,
};

// The registers whose offsets move on the AR9100 and the AR9340.
struct host_regs {
	uint32_t rtc_rc, rtc_pll, rtc_derived_clk, rtc_reset, rtc_status, rtc_sleep_clk, rtc_force_wake;
	// Bits of rtc_status that take part in the comparison with the RTC_STATUS values; the AR9100
	// has a wider field than the rest.
	uint32_t rtc_status_mask;
	uint32_t sync_cause, sync_enable, wa;
};

// Starts from the common offsets and overrides them per chip. The initialiser is positional, so
// its order must follow the order of the fields in host_regs.
host_regs regs_of(const ath_hw_context* hw) {
	host_regs r = { 0x7000, 0x7014, 0x7038, 0x7040, 0x7044, 0x7048, 0x704c, 0xf, 0x4028, 0x402c, REG_WA };
	if (ath11n_is_ar9100(hw)) {
		r.rtc_rc = 0x20000;
		r.rtc_pll = 0x20014;
		r.rtc_derived_clk = 0x20038;
		r.rtc_reset = 0x20040;
		r.rtc_status = 0x20044;
		r.rtc_sleep_clk = 0x20048;
		r.rtc_force_wake = 0x2004c;
		r.rtc_status_mask = 0x3f;
	}
	if (ath11n_is_ar9340(hw)) {
		r.sync_cause = 0x4010;
		r.sync_enable = 0x4014;
		r.wa = REG_WA_AR9340;
	}
	return r;
}

enum : uint32_t {
	RTC_STATUS_SHUTDOWN = 1,
	RTC_STATUS_ON = 2,
	FORCE_WAKE_EN = 0x1,
	FORCE_WAKE_ON_INT = 0x2,
	// In microseconds: a reset that has not finished after 100 ms counts as failed.
	RESET_TIMEOUT_US = 100000,
	// With the 50 us pause in each round, a wake-up is given about 10 ms.
	WAKE_TRIES = 200,
};

bool is_mac(const ath_hw_context* hw, uint32_t v) { return hw->hw_version.mac_version == v; }
bool below_ar9003(const ath_hw_context* hw) { return !ath11n_is_ar9003(hw); }

uint32_t rtc_state(ath_hw_context* hw) {
	host_regs r = regs_of(hw);
	return ath11n_read(hw, r.rtc_status) & r.rtc_status_mask;
}

// Restores the full workaround value on the AR9003 family and does nothing elsewhere.
// set_power_full_sleep writes the same register with bit 0x4000 cleared, so waking and resetting
// both begin with this call.
void workaround_write(ath_hw_context* hw) {
	if (ath11n_is_ar9003(hw)) {
		ath11n_write(hw, regs_of(hw).wa, hw->wa_reg_value);
		timer_delay_us(10);
	}
}

bool set_power_awake(ath_hw_context* hw) {
	host_regs r = regs_of(hw);
	workaround_write(hw);
	// A chip that has shut down needs a power-on reset before it can answer the wake request. That
	// reset does not call back into the power code, so there is no recursion here.
	if (rtc_state(hw) == RTC_STATUS_SHUTDOWN) {
		if (!ath11n_hw_reset_reg_set(hw, ATH11N_RESET_POWER_ON))
			return false;
		// No channel is known at this point, hence the null channel; the AR9003 family gets its
		// PLL set up later, by the callers that reset it.
		if (below_ar9003(hw))
			ath11n_hw_pll_init(hw, nullptr);
	}
	if (ath11n_is_ar9100(hw))
		ath11n_set_bits(hw, r.rtc_reset, 1);
	ath11n_set_bits(hw, r.rtc_force_wake, FORCE_WAKE_EN);
	timer_delay_us(50);
	for (unsigned int i = 0; i < WAKE_TRIES; i++) {
		if (rtc_state(hw) == RTC_STATUS_ON) {
			// The power-save flag set on the way to sleep is removed only once the chip reports
			// that it is on.
			ath11n_clear_bits(hw, REG_STA_ID1, STA_ID1_PWR_SAV);
			return true;
		}
		timer_delay_us(50);
		// The request is repeated in each round, in case the earlier one was not taken.
		ath11n_set_bits(hw, r.rtc_force_wake, FORCE_WAKE_EN);
	}
	return false;
}

void set_power_full_sleep(ath_hw_context* hw) {
	host_regs r = regs_of(hw);
	// The MAC is told about power saving before the forced wake is withdrawn, while its registers
	// can still be reached.
	ath11n_set_bits(hw, REG_STA_ID1, STA_ID1_PWR_SAV);
	ath11n_clear_bits(hw, r.rtc_force_wake, FORCE_WAKE_EN);
	if (!ath11n_is_ar9100(hw) && !ath11n_is_ar9003(hw))
		ath11n_write(hw, REG_RC, 0x101);
	if (!ath11n_is_ar5416(hw) && !is_mac(hw, ATH11N_MAC_AR9271))
		ath11n_clear_bits(hw, r.rtc_reset, 1);
	if (ath11n_is_ar9003(hw))
		ath11n_write(hw, r.wa, hw->wa_reg_value & ~0x4000u);
	// Stays set after a later wake-up, until full_reset clears it, so the first ath11n_hw_reset
	// after a sleep cannot take the fast path.
	hw->chip_fullsleep = 1;
}

bool chan_is_ofdm(const ath11n_channel* chan) {
	return chan->channel_flags & (ATH11N_CHAN_OFDM | ATH11N_CHAN_HT20 | ATH11N_CHAN_HT40PLUS | ATH11N_CHAN_HT40MINUS);
}

// The 802.11 layer's channel decides the band where there is one; the driver's own flag is the
// fallback.
bool chan_is_5ghz(const ath11n_channel* chan) {
	if (chan->chan)
		return chan->chan->band == WLAN_BAND_5GHZ;
	return chan->channel_flags & ATH11N_CHAN_5GHZ;
}

// Twice the channel's limit, so a maxpower of 20 gives 40. Without an 802.11 channel the result is
// 0.
uint8_t twice_max_power(const ath11n_channel* chan) { return static_cast<uint8_t>(chan->chan ? 2 * chan->chan->maxpower : 0); }

void txpower_set(ath_hw_context* hw, ath11n_channel* chan, uint32_t limit, bool test) {
	hw->eep_ops->txpower_set(hw, chan, ath11n_hw_channel_ctl(&hw->common.regulatory, chan), 0, twice_max_power(chan),
				 static_cast<uint8_t>(limit), test);
}

// Retunes without a reset; false sends the caller to the full reset.
bool fast_channel_change(ath_hw_context* hw, ath11n_channel* chan) {
	// Retuning under a queue that still holds frames would disturb them, so one busy queue is
	// enough to give up. Nothing has been changed at this point.
	for (uint32_t q = 0; q < ATH11N_TX_QUEUES; q++) {
		if (ath11n_mac_tx_pending(hw, q))
			return false;
	}
	// The RF bus must be granted before the channel registers are touched; rf_bus_done below gives
	// it back once frequency and power are set.
	if (!hw->priv_ops.rf_bus_request(hw))
		return false;
	hw->priv_ops.channel_regs_set(hw, chan);
	if (hw->priv_ops.rf_set_frequency(hw, chan))
		return false;
	ath11n_hw_clock_rate_set(hw);
	int16_t limit = hw->common.regulatory.power_limit;
	// The regulatory limit is capped at 63 again here, as it may have been stored by code other
	// than ath11n_hw_txpower_limit_set.
	txpower_set(hw, chan, static_cast<uint32_t>(limit < 63 ? limit : 63), false);
	hw->priv_ops.rf_bus_done(hw);
	if (chan_is_ofdm(chan))
		hw->priv_ops.delta_slope_set(hw, chan);
	hw->priv_ops.spur_mitigate(hw, chan);
	hw->layers->loadnf(hw, hw->curchan);
	hw->layers->start_nfcal(hw, true);
	if (is_mac(hw, ATH11N_MAC_AR9271))
		hw->family->ani_regs_load(hw, chan);
	return true;
}

int full_reset(ath_hw_context* hw, ath11n_channel* chan) {
	const ath11n_priv_operations& p = hw->priv_ops;
	bool old = below_ar9003(hw);
	uint32_t v = hw->hw_version.mac_version;

	// The reset wipes the registers, so antenna, station flags and LED state are read first and
	// written back further down. An antenna value of 0 is replaced by 1.
	uint32_t saved_antenna = ath11n_read(hw, REG_DEF_ANTENNA);
	if (!saved_antenna)
		saved_antenna = 1;
	uint32_t saved_sta_id1 = ath11n_read(hw, REG_STA_ID1);
	uint32_t saved_led = ath11n_read(hw, REG_LED);
	p.phy_mark_inactive(hw);
	hw->paprd_table_written = 0;

	// A one-time sequence in two halves around the reset. Both test the flag, so it is cleared in
	// the second half, after the PLL and RF mode have been set.
	if (is_mac(hw, ATH11N_MAC_AR9271) && hw->ar9271_reset_seq) {
		ath11n_write(hw, REG_AR9271_RESET, 0x20);
		timer_delay_us(50);
	}
	// An AR9280 whose EEPROM reports OL_PWRCTRL gets the power-on reset; a warm reset is enough
	// for the others.
	bool power_on = is_mac(hw, ATH11N_MAC_AR9280) && hw->eep_ops->eeprom_get(hw, ATH11N_EEP_OL_PWRCTRL);
	if (!ath11n_hw_reset_reg_set(hw, power_on ? ATH11N_RESET_POWER_ON : ATH11N_RESET_WARM))
		return ERR(EINVAL, 10);
	if (!ath11n_hw_power_set(hw, ATH11N_POWER_AWAKE))
		return ERR(EINVAL, 11);
	hw->chip_fullsleep = 0;
	ath11n_hw_pll_init(hw, chan);
	p.rf_mode_set(hw, chan);
	if (is_mac(hw, ATH11N_MAC_AR9271) && hw->ar9271_reset_seq) {
		hw->ar9271_reset_seq = 0;
		ath11n_write(hw, REG_AR9271_RESET, 0x4000);
		timer_delay_us(50);
	}
	if (v >= ATH11N_MAC_AR9280) {
		uint32_t gpio_in_en = ath11n_is_ar9340(hw) ? 0x403c : ath11n_is_ar9003(hw) ? 0x405c : 0x4054;
		ath11n_set_bits(hw, gpio_in_en, 0x20000);
	}
	if (old)
		hw->family->async_fifo_enable(hw);

	// Writes the chip's initial register values, so the individual settings must come after it or
	// they could be overwritten.
	int rc = p.ini_process(hw, chan);
	if (rc)
		return rc;

	// Picks who encrypts management frames: from the AR9280 on sw_mgmt_crypto is 0, and on the
	// older chips it is 1, with the AR9160 also needing a register change.
	if (v >= ATH11N_MAC_AR9280) {
		ath11n_rmw_field(hw, REG_MFP, 0xffff0000, 0xc7ff);
		hw->sw_mgmt_crypto = 0;
	} else if (v >= ATH11N_MAC_AR9160) {
		ath11n_rmw(hw, REG_MFP_OLD, 0x4, 0x2);
		hw->sw_mgmt_crypto = 1;
	} else {
		hw->sw_mgmt_crypto = 1;
	}
	if (chan_is_ofdm(chan))
		p.delta_slope_set(hw, chan);
	p.spur_mitigate(hw, chan);
	hw->eep_ops->board_values_set(hw, chan);

	const uint8_t* mac = hw->common.mac_address;
	// The address goes in low byte first: bytes 1 2 3 4 5 6 give 0x04030201 here and 0x0605 in the
	// low half of STA_ID1.
	ath11n_write(hw, REG_STA_ID0,
		     static_cast<uint32_t>(mac[0]) | static_cast<uint32_t>(mac[1]) << 8 | static_cast<uint32_t>(mac[2]) << 16 |
			     static_cast<uint32_t>(mac[3]) << 24);
	// Builds the whole register anew; of the old value only the 11b base rate bit survives. Flags
	// set by later steps are therefore added with read-modify-write calls.
	ath11n_write(hw, REG_STA_ID1,
		     static_cast<uint32_t>(mac[4]) | static_cast<uint32_t>(mac[5]) << 8 | hw->sta_id1_defaults |
			     (saved_sta_id1 & STA_ID1_BASE_RATE_11B) | STA_ID1_RTS_USE_DEF |
			     (hw->config.ack_6mb ? STA_ID1_ACKCTS_6MB : 0));
	ath_bssid_mask_write(&hw->common);
	ath11n_write(hw, REG_DEF_ANTENNA, saved_antenna);
	ath11n_hw_assoc_id_write(hw);
	ath11n_write(hw, REG_ISR, 0xffffffff);
	ath11n_write(hw, REG_RSSI_THR, 0x700);
	ath11n_hw_station_mode_set(hw);

	rc = p.rf_set_frequency(hw, chan);
	if (rc)
		return rc;
	// The rate depends on the current channel and has to be right before
	// ath11n_hw_global_settings_init multiplies by it.
	ath11n_hw_clock_rate_set(hw);

	// Maps each queue to the bit of its own number: queue 3, at 0x100c, gets 0x8.
	for (uint32_t i = 0; i < ATH11N_TX_QUEUES; i++)
		ath11n_write(hw, REG_QCU_MAP + 4 * i, 1u << i);
	hw->intr_txqs = 0;
	ath11n_mac_txq_reset(hw, 0);
	ath11n_mac_interrupts_reset(hw);

	// This routine and chainmask_restore are optional, so they are tested for null; the other PHY
	// routines used here are called without a test.
	if (p.ani_ini_regs_cache)
		p.ani_ini_regs_cache(hw);
	if (hw->caps.hw_caps & ATH11N_CAP_RFSILENT)
		ath11n_hw_gpio_input_config(hw, hw->rfkill_gpio);

	ath11n_hw_global_settings_init(hw);
	if (old)
		hw->family->fifo_aggr_settings(hw);

	// Must follow the full write of STA_ID1 above, which would otherwise drop this bit unless the
	// defaults held it.
	ath11n_set_bits(hw, REG_STA_ID1, STA_ID1_PRESERVE_SEQNUM);
	if (old)
		ath11n_set_bits(hw, REG_PCU_MISC, 0x4);
	ath11n_rmw_field(hw, REG_TXCFG, 0x7, 5);
	if (old)
		ath11n_rmw_field(hw, REG_TXCFG, 0x3f0, hw->tx_trig_level);
	ath11n_rmw_field(hw, REG_RXCFG, 0x7, 5);
	ath11n_write(hw, REG_FIFO_RX, 0x200);

	if (ath11n_is_ar9003(hw)) {
		ath11n_rmw_field(hw, REG_RXBP_THRESH, 0xf, 1);
		ath11n_rmw_field(hw, REG_RXBP_THRESH, 0x3f00, 1);
		// The size programmed leaves out the receive status: a buffer of 4096 bytes with a status
		// of 48 is announced as 4048.
		hw->family->rx_data_buffer_size_set(hw, hw->common.rx_buffer_size - hw->caps.rx_status_len);
	}
	// The AR9285 gets half the value of the others, and the AR9271 keeps what it has.
	if (is_mac(hw, ATH11N_MAC_AR9285))
		ath11n_write(hw, REG_TXBUF_CTRL, 0x380);
	else if (!is_mac(hw, ATH11N_MAC_AR9271))
		ath11n_write(hw, REG_TXBUF_CTRL, 0x700);
	if (ath11n_is_ar9003(hw))
		hw->family->tx_status_ring_reset(hw);
	ath11n_write(hw, ath11n_is_ar9340(hw) ? 0x405c : ath11n_is_ar9003(hw) ? 0x4088 : 0x4080, 8);
	if (hw->config.rx_intr_mitigation) {
		ath11n_rmw_field(hw, REG_RIMT, 0xffff, 500);
		ath11n_rmw_field(hw, REG_RIMT, 0xffff0000, 2000);
	}
	if (hw->config.tx_intr_mitigation) {
		ath11n_rmw_field(hw, REG_TXMIT, 0xffff, 300);
		ath11n_rmw_field(hw, REG_TXMIT, 0xffff0000, 750);
	}

	// Calibration needs a running baseband, so the order of these two calls matters. A failed
	// calibration makes the whole reset fail with EIO.
	p.baseband_init(hw, chan);
	if (!p.cal_init(hw, chan))
		return ERR(EIO, 12);
	if (p.chainmask_restore)
		p.chainmask_restore(hw);
	// Keeps bits 3 to 11 of the LED state saved before the reset and sets the two lowest bits.
	ath11n_write(hw, REG_LED, (saved_led & 0xff8) | 3);

	if (ath11n_is_ar9100(hw)) {
		if (!(ath11n_read(hw, REG_CONFIG) & 0x1a))
			ath11n_write(hw, REG_CONFIG, 0xa);
	} else if (ath11n_on_usb(hw)) {
		ath11n_write(hw, REG_CONFIG, is_mac(hw, ATH11N_MAC_AR9271) ? 0xa : 0x5);
	}
	if (ath11n_is_ar9003(hw))
		hw->family->phy_restart_disable(hw);
	// Pins named in gpio_mask are made outputs again and then driven to their remembered level in
	// gpio_val; the others are left alone.
	for (uint32_t pin = 0; pin < 32; pin++) {
		if (hw->gpio_mask >> pin & 1) {
			ath11n_hw_gpio_output_config(hw, pin, 0);
			ath11n_hw_gpio_write(hw, pin, hw->gpio_val >> pin & 1);
		}
	}
	return 0;
}

} // namespace

bool ath11n_hw_power_set(ath_hw_context* hw, uint32_t mode) {
	// Asking for the current mode is answered from the cached value without touching the chip.
	if (mode == hw->power_mode)
		return true;
	bool ok;
	switch (mode) {
	case ATH11N_POWER_AWAKE:
		ok = set_power_awake(hw);
		break;
	case ATH11N_POWER_FULL_SLEEP:
		set_power_full_sleep(hw);
		ok = true;
		break;
	// Modes other than these two are refused and power_mode stays as it was.
	default:
		return false;
	}
	hw->power_mode = mode;
	return ok;
}

bool ath11n_hw_mac_reset(ath_hw_context* hw, uint32_t type) {
	host_regs r = regs_of(hw);
	bool ar9100 = ath11n_is_ar9100(hw);
	if (ar9100) {
		// The read after the write makes sure that the new clock divider has reached the chip
		// before the reset starts.
		ath11n_rmw_field(hw, r.rtc_derived_clk, 0xfffe, 1);
		(void)ath11n_read(hw, r.rtc_derived_clk);
	}
	workaround_write(hw);
	ath11n_write(hw, r.rtc_force_wake, FORCE_WAKE_EN | FORCE_WAKE_ON_INT);
	if (!ar9100) {
		// With either of these causes pending, the synchronous interrupts are turned off and the
		// host side is reset as well, through bit 0x100. Otherwise only chips before the AR9003
		// hold REG_RC during the reset.
		if (ath11n_read(hw, r.sync_cause) & 0x3000) {
			ath11n_write(hw, r.sync_enable, 0);
			ath11n_write(hw, REG_RC, ath11n_is_ar9003(hw) ? 0x100 : 0x101);
		} else if (below_ar9003(hw)) {
			ath11n_write(hw, REG_RC, 1);
		}
	}
	// A warm reset raises one line. Other types raise two, or four on the AR9100.
	uint32_t flags = type == ATH11N_RESET_WARM ? 1 : ar9100 ? 0xf : 3;
	ath11n_write(hw, r.rtc_rc, flags);
	timer_delay_us(50);
	ath11n_write(hw, r.rtc_rc, 0);
	// Writing 0 releases the reset, but the chip needs time to follow; the bits must read back as
	// 0 before other registers are used.
	if (!ath11n_hw_wait(hw, r.rtc_rc, 0x3, 0, RESET_TIMEOUT_US))
		return false;
	if (!ar9100)
		ath11n_write(hw, REG_RC, 0);
	else
		timer_delay_us(50);
	return true;
}

// Makes the chip reachable, then runs the requested reset. Warm and cold go straight to
// ath11n_hw_mac_reset; power-on first cycles the RTC and then finishes with a warm reset of the
// MAC.
bool ath11n_hw_reset_reg_set(ath_hw_context* hw, uint32_t type) {
	if (type > ATH11N_RESET_COLD)
		return false;
	host_regs r = regs_of(hw);
	workaround_write(hw);
	ath11n_write(hw, r.rtc_force_wake, FORCE_WAKE_EN | FORCE_WAKE_ON_INT);
	if (type != ATH11N_RESET_POWER_ON)
		return ath11n_hw_mac_reset(hw, type);
	workaround_write(hw);
	ath11n_write(hw, r.rtc_force_wake, FORCE_WAKE_EN | FORCE_WAKE_ON_INT);
	bool ar9100 = ath11n_is_ar9100(hw);
	if (!ar9100 && !ath11n_is_ar9003(hw))
		ath11n_write(hw, REG_RC, 1);
	// The RTC is held in reset by 0 and let go by 1. It must report the on state before the warm
	// reset that follows.
	ath11n_write(hw, r.rtc_reset, 0);
	if (below_ar9003(hw)) {
		timer_delay_us(2);
		if (!ar9100)
			ath11n_write(hw, REG_RC, 0);
	}
	ath11n_write(hw, r.rtc_reset, 1);
	if (!ath11n_hw_wait(hw, r.rtc_status, r.rtc_status_mask, RTC_STATUS_ON, RESET_TIMEOUT_US))
		return false;
	return ath11n_hw_mac_reset(hw, ATH11N_RESET_WARM);
}

// Sets up the clocks and is needed after each reset. A null channel is passed on to the PHY's
// routine and means that no channel is chosen yet.
void ath11n_hw_pll_init(ath_hw_context* hw, ath11n_channel* chan) {
	host_regs r = regs_of(hw);
	bool ar9485 = is_mac(hw, ATH11N_MAC_AR9485);
	bool ar9340 = ath11n_is_ar9340(hw);
	if (ar9485) {
		// Bit 0x10000 is held while the dividers change and released at the end, followed by a
		// millisecond to settle. The AR9340 branch keeps the same order.
		ath11n_rmw_field(hw, BB_PLL2, 0x10000, 1);
		ath11n_rmw_field(hw, BB_PLL2, 0x3f80000, 0x40);
		ath11n_rmw_field(hw, BB_PLL2, 0x3c000000, 4);
		ath11n_rmw_field(hw, BB_PLL_CTL, 0xf8000000, 5);
		ath11n_rmw_field(hw, BB_PLL_CTL, 0x7fc0000, 0x58);
		ath11n_rmw_field(hw, BB_PLL_CTL, 0x3ffff, 0);
		ath11n_rmw_field(hw, BB_PLL2, 0xe000, 1);
		ath11n_rmw_field(hw, BB_PLL2, 0x40000000, 1);
		ath11n_rmw_field(hw, BB_PLL2, 0x40000, 1);
		ath11n_rmw_field(hw, BB_PLL3, 0x3f800000, 6);
		ath11n_rmw_field(hw, BB_PLL2, 0x10000, 0);
		timer_delay_us(1000);
	}
	if (ar9340) {
		ath11n_write(hw, r.rtc_pll, 0x1142c);
		timer_delay_us(1000);
		ath11n_set_bits(hw, BB_PLL2, 0x10000);
		timer_delay_us(100);
		uint32_t div = 5, nint = 0x58, frac = 0;
		if (hw->is_clk_25mhz) {
			div = 3;
			nint = 0x54;
			frac = 0x1eb85;
		}
		ath11n_write(hw, BB_PLL2, ath11n_read(hw, BB_PLL2) | 0x10000);
		timer_delay_us(100);
		// Packs the three parts into one word. With the 25 MHz clock, 3, 0x54 and 0x1eb85 make
		// 0x1951eb85; otherwise 5, 0x58 and 0 make 0x29600000.
		ath11n_write(hw, BB_PLL_CTL, div << 27 | nint << 18 | frac);
		timer_delay_us(100);
		ath11n_write(hw, BB_PLL2, (ath11n_read(hw, BB_PLL2) & 0x80071fff) | 0x50c02000);
		ath11n_clear_bits(hw, BB_PLL2, 0x10000);
		timer_delay_us(1000);
	}
	// Without the PHY's routine (initialisation before the completeness
	// check) the PLL word is not known and is left as it is.
	if (hw->priv_ops.pll_control_compute)
		ath11n_write(hw, r.rtc_pll, hw->priv_ops.pll_control_compute(hw, chan));
	if (ar9485 || ar9340)
		timer_delay_us(1000);
	if (is_mac(hw, ATH11N_MAC_AR9271)) {
		timer_delay_us(500);
		ath11n_write(hw, REG_AR9271_MISC, 0x304);
	}
	// The new PLL setting must settle before the sleep clock is switched.
	timer_delay_us(ar9340 ? 1000 : 100);
	ath11n_write(hw, r.rtc_sleep_clk, 2);
	if (ar9340) {
		if (hw->is_clk_25mhz) {
			ath11n_write(hw, r.rtc_derived_clk, 0x2f8);
			ath11n_write(hw, 0x8244, 0x10f3d7);
			ath11n_write(hw, 0x824c, 0x1e7ae);
		} else {
			ath11n_write(hw, r.rtc_derived_clk, 0x4c2);
			ath11n_write(hw, 0x8244, 0x10f400);
			ath11n_write(hw, 0x824c, 0x1e800);
		}
		timer_delay_us(100);
	}
}

// Clearing and setting the bit starts a new measurement. The result is the 20-bit field from bit 3
// of PLL3 once PLL4 reports completion; on a timeout *value is left untouched.
int ath11n_hw_pll_measure(ath_hw_context* hw, uint32_t* value) {
	ath11n_clear_bits(hw, BB_PLL3, 0x40000000);
	timer_delay_us(100);
	ath11n_set_bits(hw, BB_PLL3, 0x40000000);
	// 100 polls of 100 us: the measurement takes well under a millisecond.
	for (unsigned int i = 0; i < 100; i++) {
		if (ath11n_read(hw, BB_PLL4) & 0x8) {
			*value = ath11n_read(hw, BB_PLL3) >> 3 & 0xfffff;
			return 0;
		}
		timer_delay_us(100);
	}
	return ERR(ETIMEDOUT, 13);
}

int ath11n_hw_reset(ath_hw_context* hw, ath11n_channel* chan, ath11n_cal_data* caldata, bool fastcc) {
	const ath_eeprom_operations* eep = hw->eep_ops;
	// The routines used below are called without further checks, so an incomplete set is refused
	// before the chip is touched.
	if (!ath11n_hw_ops_complete(hw) || !eep || !eep->eeprom_get || !eep->board_values_set || !eep->txpower_set)
		return ERR(EOPNOTSUPP, 14);
	hw->txchainmask = hw->common.tx_chainmask;
	hw->rxchainmask = hw->common.rx_chainmask;
	if (!ath11n_hw_power_set(hw, ATH11N_POWER_AWAKE))
		return ERR(EIO, 15);
	// Collected from the old channel before the retune or reset; a chip that has been in full
	// sleep has nothing useful to read.
	if (hw->curchan && !hw->chip_fullsleep)
		hw->layers->getnf(hw, hw->curchan);
	hw->caldata = caldata;
	// Calibration data belongs to one channel and mode. If either differs it is zeroed and started
	// afresh, but a change of the interference flag alone keeps it. A null caldata is allowed.
	if (caldata && (caldata->channel != chan->channel ||
			((caldata->channel_flags ^ chan->channel_flags) & ~ATH11N_CHAN_INTERFERENCE))) {
		memset(caldata, 0, sizeof(*caldata));
		hw->layers->nfcal_hist_init(hw, chan);
	}
	bool ar9280_pci = is_mac(hw, ATH11N_MAC_AR9280) && hw->hw_version.usb_variant != 1 && hw->hw_version.usb_variant != 2;
	// The fast path needs a different channel number, so a reset onto the same channel is a full
	// one. If the fast attempt fails, control falls through to full_reset, which rebuilds whatever
	// it had changed.
	if (fastcc && !hw->chip_fullsleep && hw->curchan && chan->channel != hw->curchan->channel &&
	    (chan->channel_flags & CHAN_FASTCC_MASK) == (hw->curchan->channel_flags & CHAN_FASTCC_MASK) && !ar9280_pci) {
		if (fast_channel_change(hw, chan))
			return 0;
	}
	return full_reset(hw, chan);
}

// Unlike ath11n_hw_disable, this does not wake the chip through the power code first, and it uses
// the gentler warm reset.
bool ath11n_hw_phy_disable(ath_hw_context* hw) {
	if (!ath11n_hw_reset_reg_set(hw, ATH11N_RESET_WARM))
		return false;
	ath11n_hw_pll_init(hw, nullptr);
	return true;
}

bool ath11n_hw_disable(ath_hw_context* hw) {
	if (!ath11n_hw_power_set(hw, ATH11N_POWER_AWAKE))
		return false;
	if (!ath11n_hw_reset_reg_set(hw, ATH11N_RESET_COLD))
		return false;
	ath11n_hw_pll_init(hw, nullptr);
	return true;
}

void ath11n_hw_global_settings_init(ath_hw_context* hw) {
	if (hw->misc_mode)
		ath11n_set_bits(hw, REG_PCU_MISC_MODE, hw->misc_mode);
	bool five = hw->curchan && chan_is_5ghz(hw->curchan);
	uint32_t sifs = five ? 16 : 10;
	// Worked out in microseconds and then turned into ticks. At 5 GHz with a slot of 9 and
	// coverage class 0 it is 9 + 16 = 25, or 1000 ticks at 40 per microsecond; at 2.4 GHz it is
	// 64, or 2816 ticks at 44.
	uint32_t acktimeout = five ? hw->slottime + sifs + 3 * hw->coverage_class : 64 + 3 * hw->coverage_class;
	uint32_t clock = hw->common.clock_rate;
	uint32_t slot = hw->slottime * clock;
	ath11n_write(hw, REG_SLOT, slot < 0xffff ? slot : 0xffff);
	uint32_t ack = acktimeout * clock;
	if (ack > 0x3fff)
		ack = 0x3fff;
	ath11n_rmw_field(hw, REG_TIME_OUT, 0x3fff, ack);
	ath11n_rmw_field(hw, REG_TIME_OUT, 0x3fff0000, ack);
	// All ones means that no timeout is set and the register stays alone. A value too large for
	// the 16-bit field is turned into that marker.
	if (hw->globaltxtimeout != 0xffffffff) {
		if (hw->globaltxtimeout > 0xffff)
			hw->globaltxtimeout = 0xffffffff;
		else
			ath11n_rmw_field(hw, REG_GTXTO, 0xffff0000, hw->globaltxtimeout);
	}
}

// Clock ticks per microsecond. Without a current channel the 11b rate of 22 is used.
void ath11n_hw_clock_rate_set(ath_hw_context* hw) {
	const ath11n_channel* c = hw->curchan;
	uint32_t rate;
	if (!c)
		rate = 22;
	else if (!chan_is_5ghz(c))
		rate = 44;
	else
		rate = (hw->caps.hw_caps & ATH11N_CAP_FASTCLOCK) ? 44 : 40;
	hw->common.clock_rate = rate;
}

// Airtime in microseconds. A CCK frame of 100 bytes at 1000 kbps with the long preamble takes 106
// + 96 + 800 = 1002. An unknown PHY or a zero rate gives 0.
uint32_t ath11n_hw_tx_time(ath_hw_context* hw, uint32_t phy, uint32_t kbps, uint32_t frame_len, uint16_t, bool shortPreamble) {
	if (!kbps)
		return 0;
	if (phy == 0x20)
		return 106 + (shortPreamble ? 0 : 96) + frame_len * 8 * 1000 / kbps;
	if (phy != 0x40)
		return 0;
	uint32_t flags = hw->curchan ? hw->curchan->channel_flags : 0;
	// OFDM adds 22 service and tail bits and rounds up to whole symbols. For 100 bytes at 6000
	// kbps, 822 bits at 24 per symbol make 35 symbols, so 4 * 35 + 36 = 176. Half and quarter
	// channels use longer symbols. Rates too low for one bit per symbol return 0 instead of
	// dividing by zero.
	uint32_t bits = 8 * frame_len + 22;
	if (flags & ATH11N_CHAN_QUARTER) {
		uint32_t b = kbps * 16 / 1000;
		return b ? 16 * ((bits + b - 1) / b + 9) : 0;
	}
	if (flags & ATH11N_CHAN_HALF) {
		uint32_t b = kbps / 125;
		return b ? 8 * ((bits + b - 1) / b) + 72 : 0;
	}
	uint32_t b = kbps / 250;
	return b ? 4 * ((bits + b - 1) / b) + 36 : 0;
}

void ath11n_hw_station_mode_set(ath_hw_context* hw) {
	ath11n_clear_bits(hw, REG_CONFIG, CONFIG_AP_ADHOC);
	// A read-modify-write, since the same register holds part of the station's address.
	ath11n_rmw(hw, REG_STA_ID1, STA_ID1_KSRCH_MODE, STA_ID1_STA_AP_MASK);
}

void ath11n_hw_opmode_set(ath_hw_context* hw) { ath11n_hw_station_mode_set(hw); }

void ath11n_hw_assoc_id_write(ath_hw_context* hw) {
	const uint8_t* b = hw->common.bssid;
	ath11n_write(hw, REG_BSS_ID0,
		     static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
			     static_cast<uint32_t>(b[3]) << 24);
	// The association ID shares the register with the last two BSSID bytes, and the mask keeps 14
	// bits of it: bytes 5 and 6 with ID 1 give 0x00010605.
	ath11n_write(hw, REG_BSS_ID1,
		     static_cast<uint32_t>(b[4]) | static_cast<uint32_t>(b[5]) << 8 |
			     ((static_cast<uint32_t>(hw->common.assoc_id) << 16) & 0x3fff0000));
}

uint32_t ath11n_hw_antenna_get(ath_hw_context* hw) { return ath11n_read(hw, REG_DEF_ANTENNA) & 7; }

void ath11n_hw_antenna_set(ath_hw_context* hw, uint32_t antenna) { ath11n_write(hw, REG_DEF_ANTENNA, antenna & 7); }

// The radar and PHY error bits are kept in a second register, so they are translated back here,
// the reverse of ath11n_hw_rx_filter_set. Either of the two PHY error bits is enough to report
// PHYERR.
uint32_t ath11n_hw_rx_filter_get(ath_hw_context* hw) {
	uint32_t bits = ath11n_read(hw, REG_RX_FILTER);
	uint32_t phybits = ath11n_read(hw, REG_PHY_ERR);
	if (phybits & 0x20)
		bits |= ATH11N_RX_FILTER_PHYRADAR;
	if (phybits & 0x2020000)
		bits |= ATH11N_RX_FILTER_PHYERR;
	return bits;
}

void ath11n_hw_rx_filter_set(ath_hw_context* hw, uint32_t bits) {
	ath11n_write(hw, REG_RX_FILTER, bits);
	uint32_t phybits = 0;
	if (bits & ATH11N_RX_FILTER_PHYRADAR)
		phybits |= 0x20;
	if (bits & ATH11N_RX_FILTER_PHYERR)
		phybits |= 0x2020000;
	ath11n_write(hw, REG_PHY_ERR, phybits);
	// Zero-length DMA is switched on together with PHY error reception and off again when neither
	// kind is wanted.
	if (phybits)
		ath11n_set_bits(hw, REG_RXCFG, RXCFG_ZLFDMA);
	else
		ath11n_clear_bits(hw, REG_RXCFG, RXCFG_ZLFDMA);
}

void ath11n_hw_mcast_filter_set(ath_hw_context* hw, uint32_t filter0, uint32_t filter1) {
	ath11n_write(hw, REG_MCAST0, filter0);
	ath11n_write(hw, REG_MCAST1, filter1);
}

void ath11n_hw_mode_2040_write(ath_hw_context* hw) { ath11n_write(hw, REG_2040, 0); }

// Stores the limit, capped at 63, even when no channel is set; fast_channel_change then applies it
// with the next retune. With a channel and a power routine present it takes effect at once.
void ath11n_hw_txpower_limit_set(ath_hw_context* hw, uint32_t limit, bool test) {
	hw->common.regulatory.power_limit = static_cast<int16_t>(limit < 63 ? limit : 63);
	if (hw->curchan && hw->eep_ops && hw->eep_ops->txpower_set)
		txpower_set(hw, hw->curchan, static_cast<uint32_t>(hw->common.regulatory.power_limit), test);
}

} // namespace nimb

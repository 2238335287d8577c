// Power, wake-up, unit resets, the initial values and the chip reset onto
// a channel.  Every poll is bounded; time-outs of the calibrations a reset
// starts are not failures (the periodic calibration finishes them).
#include "core/errno.h"
#include "core/timer.h"
#include "drivers/bus/pci.h"
#include "drivers/wireless/ath11abg/ath11abg.h"
#include "net/wireless/net80211.h"

namespace nimb {

// Brings the chip from any power state to running on one channel, and holds the steps other code
// can call alone. The full reset picks the mode, saves the registers it must keep, wakes and
// resets the chip, loads the initial values, tunes radio, power and EEPROM settings, then writes
// the saved values back. Last it sets the channel, starts the baseband and calibrates. The steps
// share the state in ath11abg_hw and depend on this order, since later writes refine the initial
// values. Errors are returned at once, leaving the chip as far as it got.
FILE_NUMBER(FILENO_ath11abg);

namespace {

constexpr uint32_t RESET_CTL = 0x4000, SLEEP_CTL = 0x4004, PCICFG = 0x4010, GPIOCR = 0x4014, GPIODO = 0x4018;
constexpr uint32_t STA_ID1_PWR_SV = 0x00040000, PCICFG_SPWR_DN = 0x00010000;

bool is_5210(const ath11abg_hw* hw) { return hw->ah_version == ATH11ABG_AR5210; }
bool is_5212(const ath11abg_hw* hw) { return hw->ah_version == ATH11ABG_AR5212; }

// Modes, EEPROM modes and gain bands of the channel hardware values.
int channel_mode(const ath11abg_hw* hw, uint16_t hw_value, unsigned int* mode, unsigned int* ee_mode,
	unsigned int* band) {
	// An AR5210 is given mode A and band 0 whatever the channel value says.
	if (is_5210(hw)) {
		*mode = ATH11ABG_MODE_A;
		*ee_mode = ATH11ABG_EEMODE_A;
		*band = 0;
		return 0;
	}
	// Just bits 4 to 8 pick the case. On an error the three outputs are left unwritten, so the
	// caller must test the result before using them.
	switch (hw_value & 0x01f0) {
	case ATH11ABG_CHAN_B:
		*mode = ATH11ABG_MODE_B, *ee_mode = ATH11ABG_EEMODE_B, *band = 1;
		return 0;
	case ATH11ABG_CHAN_G:
		*mode = ATH11ABG_MODE_G, *ee_mode = ATH11ABG_EEMODE_G, *band = 1;
		return 0;
	case ATH11ABG_CHAN_A:
		*mode = ATH11ABG_MODE_A, *ee_mode = ATH11ABG_EEMODE_A, *band = 0;
		return 0;
	// Turbo has its own column of initial values but shares the EEPROM data of plain A; G turbo
	// does the same with G.
	case ATH11ABG_CHAN_T:
		*mode = ATH11ABG_MODE_A_TURBO, *ee_mode = ATH11ABG_EEMODE_A, *band = 0;
		return 0;
	case ATH11ABG_CHAN_TG:
		if (hw->ah_version == ATH11ABG_AR5211)
			return ERR(EINVAL, 20);
		*mode = ATH11ABG_MODE_G_TURBO, *ee_mode = ATH11ABG_EEMODE_G, *band = 1;
		return 0;
	default:
		return ERR(EINVAL, 21);
	}
}

// Bit n of a row's known mask says that val[n] may be written. The AR5212 row for 0x8014 has 0x0d,
// bits 0, 2 and 3, so modes 1 and 4 skip it. The mode must already be checked, as it indexes val
// directly.
void write_modes(ath11abg_hw* hw, const ath11abg_table<ath11abg_ini_mode>& t, unsigned int mode) {
	bool first = true;
	for (unsigned int i = 0; i < t.count; i++) {
		const ath11abg_ini_mode& e = t.rows[i];
		if (!(e.known & (1u << mode)))
			continue;
		if (!first)
			timer_delay_us(1);
		first = false;
		ath11abg_reg_write(hw, e.val[mode], e.reg);
	}
}

// On a channel change, registers 0x8000 to 0x8fff are left alone, so what they hold at that point
// stays. Rows marked as reads are read for the access itself and the value is dropped.
void write_plain(ath11abg_hw* hw, const ath11abg_table<ath11abg_ini>& t, int change_channel) {
	for (unsigned int i = 0; i < t.count; i++) {
		const ath11abg_ini& e = t.rows[i];
		uint32_t reg = e.reg & 0xffff;
		if (change_channel && reg >= 0x8000 && reg <= 0x8fff)
			continue;
		if (e.kind == ATH11ABG_INI_READ) {
			(void)ath11abg_reg_read(hw, reg);
			continue;
		}
		// The pause follows the row index, not the writes made: rows 0, 64, 128 and so on go out
		// without one, and skipped rows still count.
		if (i % 64)
			timer_delay_us(1);
		ath11abg_reg_write(hw, e.val, reg);
	}
}

} // namespace

// Asks the chip to wake and polls until it no longer reports power-down, for about 10 ms at most.
// The request is repeated after each failed poll. On a time-out STA_ID1 is left unwritten.
int ath11abg_hw_set_power(ath11abg_hw* hw) {
	uint32_t sta1 = ath11abg_reg_read(hw, ATH11ABG_STA_ID1) & ~STA_ID1_PWR_SV;
	uint32_t sleep = ath11abg_reg_read(hw, SLEEP_CTL);
	// A value with any of the top ten bits set, such as a read of all ones, is not used and 0 is
	// written instead. Otherwise bits 16 and 17 are cleared and the rest kept.
	sleep = (sleep & 0xffc00000) ? 0 : sleep & ~0x00030000u;
	ath11abg_reg_write(hw, sleep, SLEEP_CTL);
	timer_delay_us(15);
	for (unsigned int i = 0; i < 50; i++) {
		if (!(ath11abg_reg_read(hw, PCICFG) & PCICFG_SPWR_DN)) {
			// The power-save bit is dropped once the chip is known to be awake, not before.
			ath11abg_reg_write(hw, sta1, ATH11ABG_STA_ID1);
			return 0;
		}
		timer_delay_us(200);
		ath11abg_reg_write(hw, sleep, SLEEP_CTL);
	}
	return ERR(EIO, 20);
}

// Writes the reset bits and waits until they read back, for about 300 ms at most. Passing 0
// releases the units, so a full reset takes two calls: one with bits, one with 0.
int ath11abg_hw_nic_reset(ath11abg_hw* hw, uint32_t bits) {
	(void)ath11abg_reg_read(hw, ATH11ABG_RXDP);
	ath11abg_reg_write(hw, bits, RESET_CTL);
	timer_delay_us(15);
	uint32_t limit = is_5210(hw) ? 0xf : 0x3;
	// Bits beyond the limit are written but not waited for. For 0x1f on an AR5210 both mask and
	// want are 0xf; for 0 the mask is the whole limit and want is 0, so the poll waits for every
	// unit in it to leave reset.
	uint32_t mask = (bits ? bits : 0xffffffff) & limit, want = bits & limit;
	bool done = false;
	for (unsigned int i = 0; i < 20000 && !done; i++) {
		if ((ath11abg_reg_read(hw, RESET_CTL) & mask) == want)
			done = true;
		else
			timer_delay_us(15);
	}
	if (!done)
		return ERR(EAGAIN, 20);
	if (!(bits & 0x1))
		ath11abg_reg_write(hw, 0, 0x0014);
	return 0;
}

// The flags are the channel's hardware value. Clock and mode values are worked out before the
// reset, so an unusable channel fails before any unit is reset. The registers are written after
// the release, when the reset can no longer undo them.
int ath11abg_hw_nic_wakeup(ath11abg_hw* hw, unsigned int flags, int initial) {
	(void)initial;
	int rc = ath11abg_hw_set_power(hw);
	if (rc != 0)
		return rc;
	uint32_t pll = 0, mode = 0, turbo = 0;
	if (!is_5210(hw)) {
		bool ar5211 = hw->ah_version == ATH11ABG_AR5211;
		// This relies on the order of the radio constants. An RF5112 on an AR5212 with a 2 GHz
		// OFDM channel gets pll 0xab | 0x40 = 0xeb and mode 0x08 | 0x6 = 0xe.
		bool late = hw->ah_radio >= ATH11ABG_RF5112;
		if (late)
			mode |= 0x08;
		if (flags & ATH11ABG_CHAN_2GHZ) {
			pll = ar5211 ? 0x19 : 0xab;
			if (late)
				pll |= 0x40;
			// CCK is tested first, so a channel with both flags gets the CCK setting.
			if (flags & ATH11ABG_CHAN_CCK)
				mode |= 0x3;
			else if (flags & ATH11ABG_CHAN_OFDM)
				mode |= ar5211 ? 0x2 : 0x6;
			else
				return ERR(EINVAL, 22);
		} else if (flags & ATH11ABG_CHAN_5GHZ) {
			if (hw->ah_radio == ATH11ABG_RF5413)
				pll = 0x04;
			else
				pll = (ar5211 ? 0x18 : 0xaa) | (late ? 0x40 : 0);
			if (!(flags & ATH11ABG_CHAN_OFDM))
				return ERR(EINVAL, 23);
		} else {
			return ERR(EINVAL, 24);
		}
		if (flags & ATH11ABG_CHAN_TURBO)
			turbo = 0x3;
	} else if (flags & ATH11ABG_CHAN_TURBO) {
		ath11abg_reg_write(hw, 1, 0x9804);
	}

	if (is_5210(hw)) {
		if (ath11abg_hw_nic_reset(hw, 0x1f) != 0)
			return ERR(EIO, 21);
		timer_delay_ms(2);
	} else {
		uint32_t bits = 0x3;
		pci_device* pci = hw->ah_sc ? hw->ah_sc->pdev : nullptr;
		// Capability 0x10 is PCI Express. Bit 0x10 is added for devices without it, and also when
		// no PCI device is attached to the state.
		if (!pci || !pci_capability_find(pci, 0x10))
			bits |= 0x10;
		if (ath11abg_hw_nic_reset(hw, bits) != 0)
			return ERR(EIO, 22);
	}
	// The chip is woken again after the reset and before the units are released.
	if ((rc = ath11abg_hw_set_power(hw)) != 0)
		return rc;
	if (ath11abg_hw_nic_reset(hw, 0) != 0)
		return ERR(EIO, 23);
	if (!is_5210(hw)) {
		// An unchanged clock skips both the write and the 300 us it needs to settle.
		if (ath11abg_reg_read(hw, 0x987c) != pll) {
			ath11abg_reg_write(hw, pll, 0x987c);
			timer_delay_us(300);
		}
		ath11abg_reg_write(hw, mode, 0xa200);
		ath11abg_reg_write(hw, turbo, 0x9804);
	}
	return 0;
}

// All checks come before the first write, so a refused mode or radio leaves the registers
// untouched. The radio rows follow the MAC rows of the same kind and win where both name a
// register.
int ath11abg_hw_write_initvals(ath11abg_hw* hw, unsigned int mode, int change_channel) {
	if (is_5212(hw) && (hw->ah_radio == ATH11ABG_RF5110 || hw->ah_radio > ATH11ABG_RADIO_MAX))
		return ERR(EINVAL, 25);
	if (hw->ah_version == ATH11ABG_AR5211 && mode > ATH11ABG_MODE_B)
		return ERR(EINVAL, 26);
	if (mode >= ATH11ABG_MODE_COUNT)
		return ERR(EINVAL, 27);
	const ath11abg_initvals* mac = ath11abg_mac_initvals(hw->ah_version);
	if (!mac)
		return ERR(EINVAL, 28);
	const ath11abg_initvals* radio = is_5212(hw) ? ath11abg_radio_initvals(hw->ah_radio) : nullptr;
	write_modes(hw, mac->modes, mode);
	if (radio)
		write_modes(hw, radio->modes, mode);
	write_plain(hw, mac->plain, change_channel);
	write_plain(hw, mac->bbgain, change_channel);
	if (radio) {
		write_plain(hw, radio->plain, change_channel);
		write_plain(hw, radio->bbgain, change_channel);
		// These two writes must follow the tables, so that they replace whatever the rows put
		// there.
		if (hw->ah_radio == ATH11ABG_RF2316) {
			ath11abg_reg_write(hw, 0x4000, 0x9808);
			ath11abg_reg_write(hw, 0x081b7caa, 0xa274);
		}
	}
	return 0;
}

// Splits a scaled clock-to-frequency ratio into a rounded mantissa and an exponent. For 2412 MHz
// without turbo, scaled is 695572 and its top bit is 19, so the mantissa is (695572 + 16) >> 5 =
// 21737 and the exponent 22 - 19 = 3.
int ath11abg_delta_slope(unsigned int freq, int turbo, uint32_t* mantissa, uint32_t* exponent) {
	if (!freq)
		return ERR(EINVAL, 29);
	uint32_t clock = turbo ? 80 : 40;
	// 32-bit unsigned throughout, as the chip's makers compute it.
	uint32_t scaled = (5 * (clock << 24) / 2) / freq;
	if (!scaled)
		return ERR(EINVAL, 30);
	// Finds the highest set bit; the zero check above guarantees that the loop ends.
	unsigned int e = 31;
	while (!(scaled >> e))
		e--;
	// The rounding shifts need e of 15 or more.
	if (e < 15 || e > 22)
		return ERR(EINVAL, 31);
	*mantissa = (scaled + (1u << (e - 15))) >> (e - 14);
	*exponent = 22 - e;
	return 0;
}

namespace {

// Applies the board's EEPROM data. Here m indexes the EEPROM arrays, while mode is the
// initial-value column; the two must not be swapped. The antenna argument is the value read from
// 0x8058 before the reset.
void eeprom_settings(ath11abg_hw* hw, const wlan_channel* channel, unsigned int mode, unsigned int m,
	uint32_t antenna) {
	const ath11abg_eeprom_info& ee = hw->ah_eeprom;
	if (hw->ah_radio == ATH11ABG_RF5111) {
		if (mode == ATH11ABG_MODE_B)
			ath11abg_reg_enable_bits(hw, ATH11ABG_TXCFG, 0x8);
		else
			ath11abg_reg_disable_bits(hw, ATH11ABG_TXCFG, 0x8);
	}
	// Entry 0 of the antenna table is the default control word, used further down. Setting 0
	// switches between entries 1 and 2; the others put one entry in both registers, which fixes
	// the antenna.
	unsigned int first, second;
	if (antenna == 0)
		first = 1, second = 2;
	else if (antenna == 1)
		first = 1, second = 1;
	else
		first = 2, second = 2;

	// The 2484 MHz correction comes off before the division, which truncates toward zero: 14 gives
	// 2 and -7 gives -1.
	int d = ee.cck_ofdm_power_delta;
	if (channel->center_freq == 2484)
		d -= ee.scaled_cck_delta;
	d /= 5;
	// Newer basebands take the deltas in a register, negated in six-bit fields: d = 2 becomes 0x3e
	// << 18 = 0x00f80000. Older ones get them through ah_txpower instead.
	if (hw->ah_phy_revision >= 0x42) {
		uint32_t v = 0;
		if (channel->hw_value == ATH11ABG_CHAN_G)
			v = (static_cast<uint32_t>(-d) << 18 & 0x00fc0000) |
			    (static_cast<uint32_t>(-ee.cck_ofdm_gain_delta) << 6 & 0x00000fc0);
		ath11abg_reg_write(hw, v, 0x994c);
	} else {
		hw->ah_txpower.cck_ofdm_pwr_delta = static_cast<int16_t>(d);
		hw->ah_txpower.cck_ofdm_gain_delta = ee.cck_ofdm_gain_delta;
	}

	uint32_t def = hw->ah_antenna[m][0];
	// Bits 1 to 5 of the control word move to bits 5 to 9, and bit 4 is set: 0x06 becomes 0x70.
	ath11abg_reg_write(hw, (ath11abg_reg_read(hw, 0x9910) & ~0x3f0u) | ((def >> 1) & 0x1f) << 5 | 0x10, 0x9910);
	ath11abg_reg_write(hw, hw->ah_antenna[m][first], 0x9960);
	ath11abg_reg_write(hw, hw->ah_antenna[m][second], 0x9964);
	ath11abg_reg_write(hw, (static_cast<uint32_t>(ee.noise_floor_thr[m]) & 0x1ff) | 0x200, 0x9968);

	// EEPROMs before version 5.0 use the plain values even in turbo mode.
	if (hw->ah_turbo && ee.version >= ATH11ABG_EEPROM_VERSION_5_0) {
		ath11abg_reg_write_bits(hw, 0x9844, 0x3f80, ee.switch_settling_turbo[m]);
		ath11abg_reg_write_bits(hw, 0x9848, 0x3f000, ee.atn_tx_rx_turbo[m]);
		ath11abg_reg_write_bits(hw, 0x9850, 0xff, ee.adc_desired_size_turbo[m]);
		ath11abg_reg_write_bits(hw, 0x9850, 0xff00, ee.pga_desired_size_turbo[m]);
		ath11abg_reg_write_bits(hw, 0xa20c, 0xfc0000, ee.margin_tx_rx_turbo[m]);
	} else {
		ath11abg_reg_write_bits(hw, 0x9844, 0x3f80, ee.switch_settling[m]);
		ath11abg_reg_write_bits(hw, 0x9848, 0x3f000, ee.atn_tx_rx[m]);
		ath11abg_reg_write_bits(hw, 0x9850, 0xff, static_cast<uint8_t>(ee.adc_desired_size[m]));
		ath11abg_reg_write_bits(hw, 0x9850, 0xff00, static_cast<uint8_t>(ee.pga_desired_size[m]));
		if (ee.version > ATH11ABG_EEPROM_VERSION_4_0)
			ath11abg_reg_write_bits(hw, 0xa20c, 0xfc0000, ee.margin_tx_rx[m]);
	}
	uint32_t pa_off = ee.tx_end2xpa_disable[m] & 0xff, pa_on = ee.tx_frm2xpa_enable[m] & 0xff;
	ath11abg_reg_write(hw, pa_off << 24 | pa_off << 16 | pa_on << 8 | pa_on, 0x9834);
	ath11abg_reg_write_bits(hw, 0x9828, 0xff00, ee.tx_end2xlna_enable[m]);
	ath11abg_reg_write_bits(hw, 0x9864, 0x7f000, ee.thr_62[m]);

	unsigned int div = (hw->ah_radio == ATH11ABG_RF5112 || hw->ah_radio == ATH11ABG_RF5413 ||
			    hw->ah_mac_version == 0xf) ? 40 : 32;
	// With a divisor of 40, 2412 MHz leaves 12 and gets the fixed value 4, while 2437 MHz leaves
	// 37 and gets twice the EEPROM value plus 4. Bit 0 of the register is preserved.
	unsigned int rest = channel->center_freq % div;
	uint32_t byte = (rest == 0 || (rest >= 10 && rest <= 22)) ? 4 : 2u * ee.false_detect[m] + 4;
	ath11abg_reg_write(hw, (ath11abg_reg_read(hw, 0x9924) & ~0xfeu) | (byte & 0xfe), 0x9924);
	ath11abg_reg_enable_bits(hw, 0x9920, static_cast<uint32_t>(ee.i_cal[m]) << 5 | ee.q_cal[m] | 0x800);
	if (ee.version > ATH11ABG_EEPROM_VERSION_5_0)
		ath11abg_reg_write(hw, 0, 0x99e0);
}

// Fills in the air time of a 14-byte frame, the size of an ACK, for the rates of band 0. Without a
// device or its rate list it does nothing.
void ack_durations(ath11abg_hw* hw) {
	ath11abg_priv* priv = hw->ah_sc;
	if (!priv || !priv->hwinfo || !priv->dev)
		return;
	const wlan_hw_caps* caps = priv->hwinfo;
	for (int i = 0; i < caps->nr_rates[0] && i < static_cast<int>(WLAN_MAX_RATES); i++) {
		int rate = caps->rates[0][i];
		uint32_t code = static_cast<uint32_t>(ath11abg_bitrate_to_hw_code(rate));
		uint32_t duration = wlan_frame_duration(priv->dev, 14, rate);
		ath11abg_reg_write(hw, duration, 0x8700 + 4 * code);
		// Rates are in units of 100 kbit/s, so these are 2, 5.5 and 11 Mbit/s, the ones that also
		// allow a short preamble. Their second slot is four codes on: code 0x1a uses 0x8768 and
		// 0x8778.
		if (rate == 20 || rate == 55 || rate == 110)
			ath11abg_reg_write(hw, duration, 0x8700 + 4 * code + 0x10);
	}
}

} // namespace

int ath11abg_hw_reset(ath11abg_hw* hw, wlan_channel* channel, int change_channel) {
	unsigned int mode, ee_mode, band;
	int rc = channel_mode(hw, channel->hw_value, &mode, &ee_mode, &band);
	if (rc != 0)
		return rc;
	uint32_t seqnum[10] = {}, antenna = 0;
	// MAC revisions up to 0x3f have ten sequence number registers to carry over, later ones a
	// single one.
	unsigned int nseq = hw->ah_mac_srev <= 0x3f ? 10 : 1;
	if (!is_5210(hw)) {
		if (change_channel)
			for (unsigned int i = 0; i < nseq; i++)
				seqnum[i] = ath11abg_reg_read(hw, 0x1140 + 4 * i);
		antenna = ath11abg_reg_read(hw, 0x8058);
		// This must run before the reset, while the radio still works with the banks loaded
		// earlier. Its result does not stop the reset.
		if (is_5212(hw) && change_channel && hw->ah_rf_banks)
			(void)ath11abg_hw_gainf_calibrate(hw);
	}
	// These are read before the wake-up resets the chip, and parts of them are written back below.
	uint32_t pcicfg = ath11abg_reg_read(hw, PCICFG), gpiocr = ath11abg_reg_read(hw, GPIOCR),
		 gpiodo = ath11abg_reg_read(hw, GPIODO), sta1 = ath11abg_reg_read(hw, ATH11ABG_STA_ID1);

	if ((rc = ath11abg_hw_nic_wakeup(hw, channel->hw_value, 0)) != 0)
		return rc;
	ath11abg_reg_write(hw, hw->ah_mac_srev > 0x3f ? 0x00000007 : 0x00000047, ATH11ABG_PHY_BASE);
	if ((rc = ath11abg_hw_write_initvals(hw, mode, change_channel)) != 0)
		return rc;

	// An AR5210 skips the radio, power and EEPROM steps of the other branch.
	if (is_5210(hw)) {
		timer_delay_ms(1);
		ath11abg_reg_write(hw, 2, 0x981c);
		timer_delay_ms(1);
	} else {
		if ((rc = ath11abg_hw_rfgain_init(hw, band)) != 0)
			return rc;
		timer_delay_ms(1);

		if (is_5212(hw) && hw->ah_phy_revision >= 0x42) {
			ath11abg_reg_write(hw, 0x0002a002, 0x982c);
			uint32_t v = ath11abg_reg_read(hw, 0xa228) & ~0x200u;
			ath11abg_reg_write(hw, (v & ~0x1fc00u) | 2u << 10, 0xa228);
			ath11abg_reg_write(hw, 0xf, 0x8060);
		}
		if (hw->ah_phy_revision >= 0x43) {
			ath11abg_reg_write(hw, 0, 0xa254);
			if (hw->ah_phy_revision > 0x43)
				ath11abg_reg_disable_bits(hw, ATH11ABG_TXCFG, 0x8000);
		}
		if (is_5212(hw)) {
			uint32_t v = hw->ah_mac_version == 0xf ? 0xa : ath11abg_eeprom_has_board_flag(hw) ? 0x32 : 0xe;
			ath11abg_reg_write(hw, v, 0x9878);
		}
		if (hw->ah_radio == ATH11ABG_RF5413 || hw->ah_mac_version == 0xf) {
			uint32_t fast = (channel->center_freq == 2462 || channel->center_freq == 2467) ? 0 : 1;
			if (ath11abg_reg_read(hw, 0xa24c) != fast)
				ath11abg_reg_write(hw, fast, 0xa24c);
		}
		if (hw->ah_radio == ATH11ABG_RF5112 && hw->ah_radio_5ghz_revision <= 0x34) {
			ath11abg_reg_write(hw, 0, 0xa204);
			ath11abg_reg_write(hw, (channel->hw_value & ATH11ABG_CHAN_5GHZ) ? 0xffb81020 : 0xffb80d20, 0x9944);
		}
		// This block must stay after the 0x9878 choice above, because it replaces that value with
		// 8 on these revisions.
		if (hw->ah_mac_srev <= 0x3f) {
			ath11abg_reg_write(hw, ath11abg_reg_read(hw, 0x801c) & 0x01ffffff, 0x801c);
			ath11abg_reg_write(hw, 0, 0x005c);
			ath11abg_reg_write(hw, 8, 0x9878);
			ath11abg_reg_enable_bits(hw, ATH11ABG_DIAG_SW, 0x400);
		}

		if ((rc = ath11abg_hw_txpower(hw, channel, static_cast<uint8_t>(ee_mode), ATH11ABG_TXPOWER_DEFAULT)) != 0)
			return rc;
		if (is_5212(hw))
			ack_durations(hw);
		if ((rc = ath11abg_hw_rfregs_init(hw, channel, mode)) != 0)
			return rc;
		if (is_5212(hw) && (channel->hw_value & ATH11ABG_CHAN_OFDM)) {
			uint32_t mantissa, exponent;
			if ((rc = ath11abg_delta_slope(channel->center_freq, channel->hw_value & ATH11ABG_CHAN_TURBO,
				     &mantissa, &exponent)) != 0)
				return rc;
			// The mantissa goes to bits 17 to 31 and the exponent to bits 13 to 16. The 2412 MHz
			// values 21737 and 3 give 0xa9d26000, and the low 13 bits are kept.
			uint32_t v = ath11abg_reg_read(hw, 0x9814) & ~0xffffe000u;
			ath11abg_reg_write(hw, v | (mantissa << 17 & 0xfffe0000) | (exponent << 13 & 0x1e000), 0x9814);
		}
		eeprom_settings(hw, channel, mode, ee_mode, antenna);
	}

	if (!is_5210(hw)) {
		// Sequence numbers continue across a channel change, as receivers use them to spot
		// repeated frames.
		if (change_channel)
			for (unsigned int i = 0; i < nseq; i++)
				ath11abg_reg_write(hw, seqnum[i], 0x1140 + 4 * i);
		ath11abg_reg_write(hw, antenna, 0x8058);
	}
	ath11abg_reg_enable_bits(hw, PCICFG, pcicfg & 0x00fe0060);
	ath11abg_reg_write(hw, gpiocr, GPIOCR);
	ath11abg_reg_write(hw, gpiodo, GPIODO);
	ath11abg_reg_write(hw, hw->ah_sta_id0, ATH11ABG_STA_ID0);
	// Bits 21 to 26 come from before the reset, the rest from the driver's own copy.
	ath11abg_reg_write(hw, hw->ah_sta_id1 | (sta1 & 0x07e00000), ATH11ABG_STA_ID1);

	ath11abg_hw_set_associd(hw, hw->ah_bssid, 0);
	ath11abg_hw_set_opmode(hw);

	if (!is_5210(hw))
		ath11abg_reg_write(hw, 0xffffffff, 0x0080);
	ath11abg_reg_write(hw, 0x781, 0x8018);
	if (hw->ah_mac_srev >= 0x78) {
		ath11abg_reg_write(hw, 0x000100aa, 0x8118);
		ath11abg_reg_write(hw, 0x00003210, 0x811c);
	}
	if (is_5212(hw))
		ath11abg_reg_write(hw, 0x52, 0x8108);

	if ((rc = ath11abg_hw_channel(hw, channel)) != 0)
		return rc;

	// The baseband is started after the channel is set, then given time to settle.
	ath11abg_reg_write(hw, 1, 0x981c);
	if (is_5210(hw)) {
		timer_delay_ms(1);
	} else {
		uint32_t d = ath11abg_reg_read(hw, 0x9914) & 0x3fff;
		// The register's count is scaled by modulation: 2000 gives 200 and a wait of 500 us for
		// OFDM, but 363 and 826 us for CCK.
		d = (channel->hw_value & ATH11ABG_CHAN_CCK) ? d * 4 / 22 : d / 10;
		timer_delay_us(100 + 2 * d);
	}

	// The register is borrowed for a test of at most about 4.2 ms and gets its old value back even
	// if the bit stays set.
	uint32_t rfbus = ath11abg_reg_read(hw, 0x9808);
	ath11abg_reg_write(hw, 0x3800, 0x9808);
	for (unsigned int i = 0; i < 21; i++) {
		if (!(ath11abg_reg_read(hw, 0x9c24) & 0x10))
			break;
		timer_delay_us(200);
	}
	ath11abg_reg_write(hw, rfbus, 0x9808);

	ath11abg_reg_enable_bits(hw, 0x9860, 0x1);
	// Mode B runs without the calibration started in the other branch, and ah_calibration records
	// which case applies.
	if (mode == ATH11ABG_MODE_B) {
		hw->ah_calibration = 0;
	} else {
		hw->ah_calibration = 1;
		ath11abg_reg_enable_bits(hw, 0x9920, 0xf000);
		ath11abg_reg_enable_bits(hw, 0x9920, 0x10000);
	}
	// Bit 0 clears when the calibration started above ends. The wait lasts about 300 ms at most,
	// and the noise floor calibration follows either way.
	for (unsigned int i = 0; i < 20000; i++) {
		if (!(ath11abg_reg_read(hw, 0x9860) & 0x1))
			break;
		timer_delay_us(15);
	}
	(void)ath11abg_hw_noise_floor_calibration(hw, channel->center_freq);

	if ((rc = ath11abg_hw_reset_tx_queue(hw)) != 0)
		return rc;
	// The interrupt mask is put back here, after the channel, calibration and transmit queues have
	// been dealt with.
	if (!is_5210(hw)) {
		ath11abg_reg_write_bits(hw, ATH11ABG_TXCFG, 0x7, 5);
		ath11abg_reg_write_bits(hw, 0x0034, 0x7, 5);
		(void)ath11abg_hw_set_imr(hw, hw->ah_imr);
	}
	ath11abg_reg_disable_bits(hw, is_5210(hw) ? 0x8024 : 0x8020, 0x01800000);
	return 0;
}

} // namespace nimb

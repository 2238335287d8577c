// The PHY of the AR5008 chips (AR5416/AR5418, AR9100, AR9160) and of the
// AR9002 family, which replaces a few of its routines: synthesizer, spur
// mitigation, the small baseband routines, the ANI controls, the noise
// floor read-out and the PLL word.
//
// The initialisation arrays and the analog RF banks: the arrays' values
// are vendor tables this driver does not carry (ath11n_ar9002_ini.cpp), so
// `ini_process` and the RF bank writer run over empty arrays and write
// what their steps write besides them.
#include "drivers/wireless/ath11n/ath11n_hw.h"

#include "core/errno.h"
#include "core/heap.h"
#include "core/string.h"
#include "core/timer.h"
#include "net/wireless/net80211.h"

namespace nimb {

// Fills the private and public operation tables in `hw` with register-level routines, which share
// only `hw`: its current channel, RF bank buffers and capability flags. `ar5008_phy_attach`
// installs a complete set, and `ar9002_phy_attach` then overwrites some entries, so it has to run
// second. The initialisation path writes the value arrays, then the channel registers, chain
// masks, transmit power and lastly the RF banks. Both channel setters program one synthesizer word
// and record the channel in `hw->curchan`, which the noise floor, RF bus release and ANI routines
// read afterwards.
FILE_NUMBER(FILENO_ath11n);

// Read once, in `ar5008_phy_attach`, to choose between the two ANI schemes; changing it later has
// no effect until the next attach.
bool ani_force_new = false;

namespace {


// 2484 MHz is the Japan-only channel 14, which needs its own CCK setting. The other branch has to
// clear the bit, or it would survive a move from channel 14 to another channel.
void cck_japan_bit(ath_hw_context* hw, uint32_t f) {
	if (f == 2484)
		ath11n_set_bits(hw, 0xa204, 0x10);
	else
		ath11n_clear_bits(hw, 0xa204, 0x10);
}

// Builds the synthesizer word for a centre frequency in MHz. A frequency that fits no grid returns
// EINVAL before any register or `hw->curchan` changes, so the previous channel stays in force.
int ar5008_phy_set_channel(ath_hw_context* hw, ath11n_channel* chan) {
	uint32_t f = ath11n_synth_center(hw, chan);
	uint32_t channel_sel, bmode = 0, aref = 0;
	uint32_t mac = hw->hw_version.mac_version;
	if (f < 4800) {
		uint32_t sel;
		// Two 5 MHz grids cover the low band. 2412 gives 220 / 5 = 44 on the first. 2484 misses it
		// (292 leaves 2) and lands on the second as 260 / 5 = 52, with `bmode` set.
		if ((f - 2192) % 5 == 0) {
			sel = (f - 2192) / 5;
		} else if ((f - 2224) % 5 == 0) {
			sel = (f - 2224) / 5;
			bmode = 1;
		} else {
			return ERR(EINVAL, 40);
		}
		channel_sel = ath11n_hw_bits_reverse((sel << 2) & 0xff, 8);
		// Reached only when a grid matched, so a rejected frequency leaves the CCK bit alone.
		cck_japan_bit(hw, f);
	} else if (f % 20 == 0 && f >= 5120) {
		// The three high-band branches all yield the offset from 4800 in 5 MHz units and differ in
		// `aref`: 5180 gives 19 << 2 = 76 here, 5190 gives 39 << 1 = 78 and 5185 gives 77. The
		// coarsest matching step must be tested first, since a multiple of 20 also passes the
		// tests for 10 and 5.
		channel_sel = ath11n_hw_bits_reverse(((f - 4800) / 20) << 2, 8);
		aref = ath11n_hw_bits_reverse(1, 2);
	} else if (f % 10 == 0) {
		channel_sel = ath11n_hw_bits_reverse(((f - 4800) / 10) << 1, 8);
		aref = ath11n_hw_bits_reverse(mac == ATH11N_MAC_AR9100 || mac >= ATH11N_MAC_AR9160 ? 2 : 1, 2);
	} else if (f % 5 == 0) {
		channel_sel = ath11n_hw_bits_reverse((f - 4800) / 5, 8);
		aref = ath11n_hw_bits_reverse(1, 2);
	} else {
		return ERR(EINVAL, 41);
	}
	if ((mac == ATH11N_MAC_AR5416_PCIE || mac == ATH11N_MAC_AR5416_PCI) && f < 3000) {
		// The early AR5416 radios take a forced bias in bank 6.
		uint32_t bias = f < 2412 ? 0 : f < 2422 ? 1 : 2;
		// The value is reversed here and again inside `ar5008_rf_bank_put_bits`, so the bias ends
		// up in plain bit order. Bit 181 is word 22, bit 4, and column 3 moves it to bits 28 to 30
		// of that word.
		ar5008_rf_bank_put_bits(&hw->rf_banks.bank6, ath11n_hw_bits_reverse(bias, 3), 181, 3);
		unsigned int writes = 0;
		// The buffer change reaches the chip only through this write, which sends the whole bank
		// and not just the altered word.
		ar5008_rf_bank_write(hw, &hw->ini_bank6, &hw->rf_banks.bank6, &writes);
	}
	ath11n_write(hw, 0x98dc, (channel_sel << 8) | (aref << 2) | (bmode << 1) | 0x21);
	hw->curchan = chan;
	return 0;
}

// Unlike the AR5008 setter this one has no failing path: a frequency off the integer grid takes
// the fractional divider.
int ar9002_phy_set_channel(ath_hw_context* hw, ath11n_channel* chan) {
	uint32_t f = ath11n_synth_center(hw, chan);
	// The top two bits of the synthesizer register are not part of the channel word, so they are
	// read first and merged back in the final write.
	uint32_t keep = ath11n_read(hw, 0x9874) & 0xc0000000;
	uint32_t sel, bmode, frac, ref = 0;
	if (f < 4800) {
		// Largest input here is below 4800, and 4800 << 16 still fits 32 bits. The 5 GHz formula
		// shifts by 15 instead, which keeps `sel` below the `ref` field at bit 26.
		sel = (f << 16) / 15;
		bmode = 1;
		frac = 1;
		if (hw->hw_version.mac_version >= ATH11N_MAC_AR9287) {
			unsigned int writes = 0;
			ath11n_hw_ini_write_column(hw, f == 2484 ? &hw->ini_cckfir_japan2484 : &hw->ini_cckfir_normal, 1,
						   &writes);
		} else {
			cck_japan_bit(hw, f);
		}
	} else {
		uint32_t frac_n = hw->eep_ops->eeprom_get(hw, ATH11N_EEPARAM_FRAC_N_5GHZ);
		bmode = 0;
		// Integer division is used only if the EEPROM does not ask for fractional mode and the
		// frequency is a multiple of 10.
		if (frac_n == 0 && (f % 20 == 0 || f % 10 == 0)) {
			ref = f % 20 == 0 ? 3 : 2;
			// Divides without remainder for both references: 5180 uses `ref` 3 and gives 5180 * 3
			// / 60 = 259, while 5190 uses `ref` 2 and gives 5190 * 6 / 60 = 519.
			uint32_t ndiv = f * (24 >> ref) / 60;
			// The low nine bits of the divider go to bit 17 and up, the rest sits just above bit
			// 9. For 519 that is 7 << 17 with 512 * 2 = 1024 beside it.
			sel = ((ndiv & 0x1ff) << 17) | ((ndiv & ~0x1ffu) * 2);
			frac = 0;
		} else {
			sel = (f << 15) / 15;
			frac = 1;
			ath11n_rmw_field(hw, 0x7868, 0xf8000000, 1);
		}
	}
	ath11n_write(hw, 0x9874, keep | (bmode << 29) | (frac << 28) | (ref << 26) | sel);
	hw->curchan = chan;
	return 0;
}

// The pilot, channel and Viterbi masks around a spur bin (in units of
// 1/32 of 100 kHz), shared by both spur routines.
void spur_masks_write(ath_hw_context* hw, int32_t bin) {
	// A step of 100 in `bin` is 312.5 kHz, one OFDM carrier. Each register pair covers 30
	// carriers, from -6000 up to 6000.
	static const uint32_t pilot[4] = { 0x9980, 0x9984, 0xa3b0, 0xa3b4 };
	static const uint32_t chanreg[4] = { 0x9998, 0x999c, 0x99d4, 0x99d8 };
	// The extra 100 after the second register skips carrier 0: the second ends at -100 and the
	// third starts at 100.
	static const int32_t inc[4] = { 0, 100, 0, 0 };
	int32_t cur = -6000;
	for (int k = 0; k < 4; k++) {
		uint32_t mask = 0;
		for (int b = 0; b < 30; b++) {
			int32_t bp = cur + 100 * b;
			// Strict bounds mark the one or two carriers next to the spur. For `bin` 320 these are
			// 300 and 400, bits 2 and 3 of the third mask.
			if (bin - 100 < bp && bp < bin + 100)
				mask |= 1u << b;
		}
		ath11n_write(hw, pilot[k], mask);
		ath11n_write(hw, chanreg[k], mask);
		cur += 3000 + inc[k];
	}

	// Magnitudes for carriers below zero go to `m`, the others to `p`, indexed by distance in
	// carriers; the highest index used is 61.
	uint8_t m[123] = {}, p[123] = {};
	for (int32_t v = 6100; v >= -6100; v -= 100) {
		if (bin - 120 < v && v < bin + 120) {
			int32_t d = v - bin;
			// Only carriers closer than 75 get a 1. With `bin` 320, carrier 300 is 20 away and is
			// marked, while 400 is 80 away and stays 0.
			uint8_t mark = (d < 0 ? -d : d) < 75 ? 1 : 0;
			if (v < 0)
				m[-v / 100] = mark;
			else
				p[v / 100] = mark;
		}
	}
	// Packs two-bit entries into a word, first entry at the highest shift. The caller must match
	// `top` to the length: 16 entries start at 30 and 15 entries at 28, so that the last one lands
	// at shift 0. Marking `p[3]` makes the word for 15 down to 1 equal to 0x10.
	auto run = [](const uint8_t* a, int first, int last, int top) {
		// entries first..last (up or down) from shift `top` in steps of 2
		uint32_t w = 0;
		int step = first <= last ? 1 : -1;
		int shift = top;
		for (int i = first;; i += step) {
			w |= static_cast<uint32_t>(a[i]) << shift;
			shift -= 2;
			if (i == last)
				break;
		}
		return w;
	};
	uint32_t w0 = run(m, 46, 61, 30);
	uint32_t w1 = run(m, 31, 45, 28);
	uint32_t w2 = 0;
	// This word does not advance one bin per slot: bins 16, 18, 20, 22 and 24 fill two slots each,
	// so `run` cannot build it and a table gives the pairs.
	static const struct {
		uint8_t bin, shift;
	} third[] = { { 16, 30 }, { 16, 28 }, { 18, 26 }, { 18, 24 }, { 20, 22 }, { 20, 20 }, { 22, 18 }, { 22, 16 },
		      { 24, 14 }, { 24, 12 }, { 25, 10 }, { 26, 8 },  { 27, 6 },  { 28, 4 },  { 29, 2 },  { 30, 0 } };
	for (const auto& t : third)
		w2 |= static_cast<uint32_t>(m[t.bin]) << t.shift;
	uint32_t w3 = run(m, 0, 15, 30);
	uint32_t w4 = run(p, 15, 1, 28);
	uint32_t w5 = run(p, 30, 16, 28);
	uint32_t w6 = run(p, 45, 31, 28);
	uint32_t w7 = run(p, 61, 46, 30);
	const uint32_t words[8][3] = { { 0x9900, 0xa3a0, w0 }, { 0x9904, 0xa3a4, w1 }, { 0x9908, 0xa3a8, w2 },
				       { 0x990c, 0xa3ac, w3 }, { 0x9988, 0xa3b8, w4 }, { 0x998c, 0xa3bc, w5 },
				       { 0x9990, 0xa3c0, w6 }, { 0x9994, 0xa3c4, w7 } };
	for (const auto& w : words) {
		ath11n_write(hw, w[0], w[2]);
		ath11n_write(hw, w[1], w[2]);
	}
}

// Looks for the first EEPROM spur within 9.4 MHz of the channel and programs the filter for it.
// Offsets here are in units of 100 kHz. With no spur in range nothing is written.
void ar5008_phy_spur_mitigate(ath_hw_context* hw, ath11n_channel* chan) {
	bool is2 = ath11n_chan_2ghz(chan);
	int32_t offset = 0;
	bool found = false;
	for (uint16_t i = 0; i < 5; i++) {
		uint16_t spur = hw->eep_ops->spur_channel_get(hw, i, is2);
		// 0x8000 marks the end of the spur list, so entries after it are not looked at.
		if (spur == 0x8000)
			break;
		int32_t off = static_cast<int32_t>(spur) - 10 * static_cast<int32_t>(chan->channel);
		if (off >= -94 && off <= 94) {
			offset = off;
			found = true;
			break;
		}
	}
	if (!found)
		return;
	ath11n_write(hw, 0x9920, ath11n_read(hw, 0x9920) | 0xf0000000);
	ath11n_write(hw, 0x994c, 0x3ffff28);
	int32_t d = is2 ? 440 : 400;
	// Negative offsets become two's complement in the 10-bit field. On 2 GHz an offset of 50 (5
	// MHz) gives 50 * 2048 / 440 = 232, and -50 gives -232, stored as 792. The window of 94 keeps
	// the result inside the signed range on both bands.
	uint32_t freq = static_cast<uint32_t>((offset * 2048) / d) & 0x3ff;
	// The 20-bit phase step follows the same rule: offset 50 gives 262144.
	uint32_t phase = static_cast<uint32_t>((offset * (1 << 19)) / 100) & 0xfffff;
	ath11n_write(hw, 0x99a0, 0x40000000 | freq << 20 | phase);
	spur_masks_write(hw, offset * 32);
}

// Works in whole MHz against the synthesizer centre, unlike the AR5008 routine with its 100 kHz
// units, and widens the window from 9 to 18 MHz on a 40 MHz channel.
void ar9002_phy_spur_mitigate(ath_hw_context* hw, ath11n_channel* chan) {
	bool is2 = ath11n_chan_2ghz(chan);
	bool ht40 = ath11n_chan_ht40(chan);
	int32_t center = static_cast<int32_t>(ath11n_synth_center(hw, chan));
	int32_t range = ht40 ? 18 : 9;
	hw->spur_mode = 2;
	int32_t offset = 0;
	bool found = false;
	for (uint16_t i = 0; i < 5; i++) {
		uint16_t s = hw->eep_ops->spur_channel_get(hw, i, is2);
		if (s == 0x8000)
			break;
		// The EEPROM stores tenths of a MHz above a band base, so 1400 on 2 GHz means 2440 MHz;
		// the division drops any fraction.
		int32_t mhz = s / 10 + (is2 ? 2300 : 4900);
		int32_t off = mhz - center;
		if (off >= -range && off <= range) {
			offset = off;
			found = true;
			break;
		}
	}
	// Cleared before the early return, so this happens whether or not a spur was found.
	ath11n_clear_bits(hw, 0xa22c, 0x40);
	if (!found)
		return;
	// The read comes before write buffering is switched on, leaving only writes between the switch
	// and the flush.
	uint32_t v = ath11n_read(hw, 0x9920);
	ath11n_write_buffer_on(hw);
	ath11n_write(hw, 0x9920, v | 0xf0000000);
	ath11n_write(hw, 0x994c, 0x3ffff28);
	int32_t freq_offset, sub = 0;
	if (ht40) {
		// On 40 MHz the spur is expressed relative to the centre of the half it falls in, 10 MHz
		// from the middle. An offset of -6 selects `sub` 1 and gives a `freq_offset` of 4, hence 4
		// * 2048 / 44 = 186 on 2 GHz.
		if (offset < 0) {
			sub = 1;
			freq_offset = offset + 10;
		} else {
			freq_offset = offset - 10;
		}
	} else {
		freq_offset = offset;
	}
	// The 40 MHz scale is half the 20 MHz one because the offset may be twice as large; the
	// largest values, 18 and 9, both give 471859, which still fits the signed 20-bit field.
	uint32_t phase = static_cast<uint32_t>(ht40 ? (offset * (1 << 18)) / 10 : (offset * (1 << 19)) / 10) & 0xfffff;
	int32_t d = is2 ? 44 : 40;
	uint32_t freq = static_cast<uint32_t>((freq_offset * 2048) / d) & 0x3ff;
	ath11n_write(hw, 0x99a0, 0x40000000 | freq << 20 | phase);
	ath11n_write(hw, 0x99c0, static_cast<uint32_t>(sub) << 28);
	// 1 MHz is ten units of 100 kHz, each 32 steps, so whole MHz are scaled by 320 to match the
	// mask routine's unit.
	spur_masks_write(hw, offset * 320);
	ath11n_write_flush(hw);
}

// Rebuilds the channel mode word from constants, so earlier 40 MHz bits vanish on a 20 MHz
// channel. From the AR9285 on, bit 0x800 is carried over from the register. Without that bit, an
// HT40PLUS channel gives 0x3d4 and another 40 MHz channel 0x3c4.
void ar5008_phy_set_channel_regs(ath_hw_context* hw, ath11n_channel* chan) {
	uint32_t v = 0x3c0;
	if (hw->hw_version.mac_version >= ATH11N_MAC_AR9285)
		v |= ath11n_read(hw, 0x9804) & 0x800;
	if (ath11n_chan_ht40(chan)) {
		v |= 0x4;
		if (chan->chanmode & ATH11N_CHAN_HT40PLUS)
			v |= 0x10;
	}
	ath11n_write(hw, 0x9804, v);
	ath11n_hw_mode_2040_write(hw);
	ath11n_write_buffer_on(hw);
	ath11n_write(hw, 0x64, 0x190000);
	ath11n_write(hw, 0x6c, 0xf0000);
	ath11n_write_flush(hw);
}

bool is_g_or_b(const ath11n_channel* chan) {
	switch (chan->chanmode) {
	case ATH11N_MODE_B:
	case ATH11N_MODE_G:
	case ATH11N_MODE_G_HT20:
	case ATH11N_MODE_G_HT40PLUS:
	case ATH11N_MODE_G_HT40MINUS:
		return true;
	default:
		return false;
	}
}

// A null channel leaves the register untouched. A 2 GHz B or G mode gives 4, or 6 before the
// AR9280; on 5 GHz the fast clock adds 0x104.
void ar5008_phy_set_rfmode(ath_hw_context* hw, ath11n_channel* chan) {
	if (!chan)
		return;
	uint32_t mode = is_g_or_b(chan) ? 4 : 0;
	if (hw->hw_version.mac_version < ATH11N_MAC_AR9280 && ath11n_chan_2ghz(chan))
		mode += 2;
	if (ath11n_chan_5ghz(chan) && (hw->caps.hw_caps & ATH11N_CAP_FASTCLOCK))
		mode += 0x104;
	ath11n_write(hw, 0xa200, mode);
}

void ar5008_phy_mark_inactive(ath_hw_context* hw) { ath11n_write(hw, 0x981c, 0); }

uint32_t activation_delay(ath_hw_context* hw, const ath11n_channel* chan) {
	return ath11n_hw_activation_delay(hw, chan, 0x9914);
}

void ar5008_phy_init_bb(ath_hw_context* hw, ath11n_channel* chan) {
	// The delay is worked out before the baseband is enabled, then waited out with 100 us added so
	// that it has settled before the caller goes on.
	uint32_t delay = activation_delay(hw, chan);
	ath11n_write(hw, 0x981c, 1);
	timer_delay_us(delay + 100);
}

// Asks the baseband to release the RF bus and returns false if the grant bit does not appear
// within the wait limit. `ar5008_phy_rfbus_done` is the counterpart that withdraws the request.
bool ar5008_phy_rfbus_req(ath_hw_context* hw) {
	ath11n_write(hw, 0x997c, 1);
	return ath11n_hw_wait(hw, 0x9c20, 1, 1, 100000);
}

void ar5008_phy_rfbus_done(ath_hw_context* hw) {
	// Takes the delay for `hw->curchan`, which the channel setters update, and waits before the
	// bus is handed back.
	uint32_t delay = activation_delay(hw, hw->curchan);
	timer_delay_us(delay + 100);
	ath11n_write(hw, 0x997c, 0);
}

void ar5008_phy_restore_chainmask(ath_hw_context* hw) {
	uint8_t r = hw->rxchainmask;
	// Only receive masks 3 and 5 are written back; with other masks both registers keep their
	// contents.
	if (r == 3 || r == 5) {
		ath11n_write(hw, 0x99a4, r);
		ath11n_write(hw, 0xa39c, r);
	}
}

void ar5008_phy_set_diversity(ath_hw_context* hw, bool enable) {
	if (enable)
		ath11n_set_bits(hw, 0xa208, 0x2000);
	else
		ath11n_clear_bits(hw, 0xa208, 0x2000);
}

void ar5008_phy_set_delta_slope(ath_hw_context* hw, ath11n_channel* chan) {
	ath11n_delta_slope_write(hw, chan, 0x9814, 0x99d0);
}

void ar5008_phy_set_radar(ath_hw_context* hw, ath_radar_config* conf) {
	// A null configuration disables detection by clearing the enable bit and leaves the thresholds
	// as they were.
	if (!conf) {
		ath11n_clear_bits(hw, 0x9954, 1);
		return;
	}
	// Each value is masked to its field width before shifting, so an oversized one is cut and
	// cannot spill into its neighbour. The cast lets a negative `fir_power` wrap into seven bits:
	// -33 is stored as 95.
	ath11n_write(hw, 0x9954,
		     0x80000001 | (conf->pulse_inband & 0x1f) << 1 | (conf->pulse_rssi & 0x3f) << 6 |
			     (conf->pulse_height & 0x3f) << 12 | (conf->radar_rssi & 0x3f) << 18 |
			     (static_cast<uint32_t>(conf->fir_power) & 0x7f) << 24);
	ath11n_write(hw, 0x9958,
		     0xc000 | (conf->pulse_maxlen & 0xff) | (conf->pulse_inband_step & 0x1f) << 8 |
			     (conf->radar_inband & 0x3f) << 16);
	if (conf->ext_channel)
		ath11n_set_bits(hw, 0x9940, 0x4000);
	else
		ath11n_clear_bits(hw, 0x9940, 0x4000);
}

// Entries 0 to 2 are the control readings of the three chains and 3 to 5 the extension ones.
// Outside 40 MHz the last three are not touched, so the caller has to preset the array.
void ar5008_phy_read_nf(ath_hw_context* hw, int16_t nf[6]) {
	static const uint32_t ctl[3] = { 0x9864, 0xa864, 0xb864 };
	static const uint32_t ext[3] = { 0x99bc, 0xa9bc, 0xb9bc };
	for (int i = 0; i < 3; i++)
		nf[i] = ath11n_sign9(ath11n_read(hw, ctl[i]) >> 19 & 0x1ff);
	if (hw->curchan && ath11n_chan_ht40(hw->curchan)) {
		// The reading occupies the top nine bits, so a signed shift extends the sign by itself:
		// 0xd0000000 becomes -96.
		for (int i = 0; i < 3; i++)
			nf[3 + i] = static_cast<int16_t>(static_cast<int32_t>(ath11n_read(hw, ext[i])) >> 23);
	}
}

// Same array layout as the AR5008 reader but with other bit positions. Entries 2 and 5 are not
// written here, and the extension entries only on 40 MHz, so the caller's preset values remain
// there.
void ar9002_phy_read_nf(ath_hw_context* hw, int16_t nf[6]) {
	bool ht40 = hw->curchan && ath11n_chan_ht40(hw->curchan);
	nf[0] = ath11n_sign9(ath11n_read(hw, 0x9864) >> 20 & 0x1ff);
	if (ht40)
		nf[3] = ath11n_sign9(ath11n_read(hw, 0x99bc) >> 16 & 0x1ff);
	uint32_t mac = hw->hw_version.mac_version;
	// These two chips are read on the first chain only, so entries 1 and 4 stay as the caller left
	// them.
	if (mac == ATH11N_MAC_AR9285 || mac == ATH11N_MAC_AR9271)
		return;
	nf[1] = ath11n_sign9(ath11n_read(hw, 0xa864) >> 20 & 0x1ff);
	if (ht40)
		nf[4] = ath11n_sign9(ath11n_read(hw, 0xa9bc) >> 16 & 0x1ff);
}

// With no channel given, the result is the full-rate 2 GHz word: 0xe0 + 0x0b = 0xeb. The half and
// quarter flags are exclusive here, with half winning if both are set.
uint32_t ar5008_compute_pll(ath_hw_context*, ath11n_channel* chan) {
	if (!chan)
		return 0xeb;
	uint32_t v = 0xe0;
	if (chan->channel_flags & ATH11N_CHAN_HALF)
		v += 0x100;
	else if (chan->channel_flags & ATH11N_CHAN_QUARTER)
		v += 0x200;
	return v + (ath11n_chan_5ghz(chan) ? 0x0a : 0x0b);
}

uint32_t ar9160_compute_pll(ath_hw_context*, ath11n_channel* chan) {
	if (!chan)
		return 0x1458;
	uint32_t v = 0x1400;
	if (chan->channel_flags & ATH11N_CHAN_HALF)
		v += 0x4000;
	else if (chan->channel_flags & ATH11N_CHAN_QUARTER)
		v += 0x8000;
	return v + (ath11n_chan_5ghz(chan) ? 0x50 : 0x58);
}

uint32_t ar9100_compute_pll(ath_hw_context*, ath11n_channel* chan) {
	return chan && ath11n_chan_5ghz(chan) ? 0x1450 : 0x1458;
}

// The half and quarter rate bits enter the 2 GHz word and the final 5 GHz word. The fast clock and
// AR9280 words for 5 GHz are fixed and are returned before the rate is applied.
uint32_t ar9002_compute_pll(ath_hw_context* hw, ath11n_channel* chan) {
	if (!chan)
		return 0x142c;
	uint32_t rate = 0;
	if (chan->channel_flags & ATH11N_CHAN_HALF)
		rate = 0x4000;
	else if (chan->channel_flags & ATH11N_CHAN_QUARTER)
		rate = 0x8000;
	if (!ath11n_chan_5ghz(chan))
		return 0x1400 + rate + 0x2c;
	if (hw->caps.hw_caps & ATH11N_CAP_FASTCLOCK)
		return 0x142c;
	if (hw->hw_version.mac_version == ATH11N_MAC_AR9280)
		return 0x2850;
	return 0x1400 + rate + 0x28;
}

// The ten weak-signal fields, their values for detection off, and the old
// scheme's values for on.
struct field_ref {
	// `reg` is the register address and `mask` the field within it. The three tables below run in
	// parallel, so a reordering must be made in all of them and in `ini_def`, whose first ten
	// entries use the same index.
	uint32_t reg, mask;
};
constexpr field_ref weak_fields[10] = { { 0x986c, 0x1fc000 }, { 0x986c, 0xfe00000 }, { 0x9868, 0xfe0000 },
					{ 0x9868, 0x7f000000 }, { 0x9868, 0x1f },      { 0x986c, 0x3f00 },
					{ 0x99c0, 0x1fc000 },  { 0x99c0, 0xfe00000 }, { 0x99c0, 0x7f },
					{ 0x99c0, 0x3f80 } };
// Each value is its field with all bits set, for example 31 for the five-bit mask 0x1f.
constexpr uint16_t weak_off[10] = { 127, 127, 127, 127, 31, 63, 127, 127, 127, 127 };
constexpr uint16_t weak_on_old[10] = { 50, 40, 77, 64, 16, 48, 50, 40, 77, 64 };

// Counter numbers of the ANI statistics.
enum { C_NOISE_UP, C_NOISE_DOWN, C_SPUR_UP, C_SPUR_DOWN, C_WEAK_ON, C_WEAK_OFF, C_MRC_OFF, C_MRC_ON, C_STEP_UP, C_STEP_DOWN };

// Counts the direction of a level change, not its size; an unchanged level counts nothing. It must
// run before the caller stores the new level.
void count_level(ath_hw_context* hw, uint32_t old_level, uint32_t level, int up, int down) {
	if (level > old_level)
		hw->phy.stats.level_counters[up]++;
	else if (level < old_level)
		hw->phy.stats.level_counters[down]++;
}

// The thresholds are written before the enable bit changes, so detection is not switched on with
// stale values.
void weak_signal_write(ath_hw_context* hw, const uint16_t* values, bool on) {
	for (int i = 0; i < 10; i++)
		ath11n_rmw_field(hw, weak_fields[i].reg, weak_fields[i].mask, values[i]);
	if (on)
		ath11n_set_bits(hw, 0x986c, 1);
	else
		ath11n_clear_bits(hw, 0x986c, 1);
}

int32_t clamp(int32_t v, int32_t lo, int32_t hi) { return v < lo ? lo : v > hi ? hi : v; }

// Shared body of both ANI schemes. With `relative` false a level picks an absolute register value;
// with it true a level is an offset from the values `ar5008_ani_cache_ini` stored for this
// channel, which must therefore have run first. Returns false if the command was refused. State is
// kept per channel in `chan->ani`.
bool ar5008_ani_control(ath_hw_context* hw, uint32_t cmd, int param, bool relative) {
	ath11n_channel* chan = hw->curchan;
	if (!chan)
		return false;
	ath11n_ani_state* st = &chan->ani;
	// A command whose bit is not enabled in `ani_function` becomes 0 and falls to the default,
	// which returns false.
	switch (cmd & hw->ani_function) {
	case 0x01:
		return true;
	case 0x02: {
		// Noise immunity levels 0 to 4 index the tables in `hw->phy` and belong to the absolute
		// scheme only, so the range check also guards the array accesses.
		if (relative || param < 0 || param > 4)
			return false;
		ath11n_rmw_field(hw, 0x9850, 0xff00000, static_cast<uint32_t>(hw->phy.total_size_desired[param]));
		ath11n_rmw_field(hw, 0x985c, 0x7f80, static_cast<uint32_t>(hw->phy.coarse_low[param]));
		ath11n_rmw_field(hw, 0x985c, 0x3f8000, static_cast<uint32_t>(hw->phy.coarse_high[param]));
		ath11n_rmw_field(hw, 0x9858, 0x3fc0000, static_cast<uint32_t>(hw->phy.firpwr[param]));
		count_level(hw, st->noise_immunity_level, static_cast<uint32_t>(param), C_NOISE_UP, C_NOISE_DOWN);
		st->noise_immunity_level = static_cast<uint8_t>(param);
		return true;
	}
	case 0x04: {
		bool on = param != 0;
		// Off uses the same saturated values in both schemes; only the values for on depend on
		// `relative`.
		weak_signal_write(hw, on ? (relative ? st->ini_def : weak_on_old) : weak_off, on);
		if (on != (st->ofdm_weak_sig_detect_on != 0))
			hw->phy.stats.level_counters[on ? C_WEAK_ON : C_WEAK_OFF]++;
		st->ofdm_weak_sig_detect_on = on;
		return true;
	}
	case 0x08: {
		if (relative)
			return false;
		bool high = param != 0;
		ath11n_rmw_field(hw, 0xa208, 0x3f, high ? 6 : 8);
		st->cck_weak_sig_threshold = high;
		return true;
	}
	case 0x10: {
		static const int32_t old_steps[3] = { 0, 4, 8 };
		static const int32_t offsets[9] = { -4, -2, 0, 2, 4, 6, 8, 10, 12 };
		// The upper bound follows the table used: nine relative levels, three absolute ones.
		if (param < 0 || param > (relative ? 8 : 2))
			return false;
		if (relative) {
			// Level 2 has offset 0 and restores the initial value. The clamp keeps the sum from
			// going negative: an initial 2 at level 0 would be -2 and is written as 0.
			ath11n_rmw_field(hw, 0x9858, 0x3f000, static_cast<uint32_t>(clamp(st->ini_def[10] + offsets[param], 0, 20)));
			ath11n_rmw_field(hw, 0x9840, 0xfc0, static_cast<uint32_t>(clamp(st->ini_def[11] + offsets[param], 0, 20)));
		} else {
			ath11n_rmw_field(hw, 0x9858, 0x3f000, static_cast<uint32_t>(old_steps[param]));
		}
		count_level(hw, st->firstep_level, static_cast<uint32_t>(param), C_STEP_UP, C_STEP_DOWN);
		st->firstep_level = static_cast<uint8_t>(param);
		return true;
	}
	case 0x20: {
		static const int32_t old_levels[8] = { 2, 4, 6, 8, 10, 12, 14, 16 };
		static const int32_t offsets[8] = { -6, -4, -2, 0, 2, 4, 6, 8 };
		if (param < 0 || param > 7)
			return false;
		// The neutral level here is 3, whose offset is 0. The relative scheme adjusts a second
		// register as well, each from its own cached value.
		if (relative) {
			ath11n_rmw_field(hw, 0x9924, 0xfe, static_cast<uint32_t>(clamp(st->ini_def[12] + offsets[param], 0, 22)));
			ath11n_rmw_field(hw, 0x99bc, 0xfe00, static_cast<uint32_t>(clamp(st->ini_def[13] + offsets[param], 0, 22)));
		} else {
			ath11n_rmw_field(hw, 0x9924, 0xfe, static_cast<uint32_t>(old_levels[param]));
		}
		count_level(hw, st->spur_immunity_level, static_cast<uint32_t>(param), C_SPUR_UP, C_SPUR_DOWN);
		st->spur_immunity_level = static_cast<uint8_t>(param);
		return true;
	}
	case 0x100:
		// Accepted under the relative scheme without touching a register or the state.
		return relative;
	default:
		return false;
	}
}

bool ar5008_ani_control_old(ath_hw_context* hw, uint32_t cmd, int param) { return ar5008_ani_control(hw, cmd, param, false); }
bool ar5008_ani_control_new(ath_hw_context* hw, uint32_t cmd, int param) { return ar5008_ani_control(hw, cmd, param, true); }

// Must run while the registers still hold their initialisation values, before ANI changes them,
// because these become the base for relative levels. Slots 0 to 9 are the weak-signal fields, 10
// and 11 the first-step pair, 12 and 13 the spur pair.
void ar5008_ani_cache_ini(ath_hw_context* hw) {
	ath11n_channel* chan = hw->curchan;
	if (!chan)
		return;
	ath11n_ani_state* st = &chan->ani;
	for (int i = 0; i < 10; i++)
		st->ini_def[i] = static_cast<uint16_t>(ath11n_field_get(ath11n_read(hw, weak_fields[i].reg), weak_fields[i].mask));
	st->ini_def[10] = static_cast<uint16_t>(ath11n_field_get(ath11n_read(hw, 0x9858), 0x3f000));
	st->ini_def[11] = static_cast<uint16_t>(ath11n_field_get(ath11n_read(hw, 0x9840), 0xfc0));
	st->ini_def[12] = static_cast<uint16_t>(ath11n_field_get(ath11n_read(hw, 0x9924), 0xfe));
	st->ini_def[13] = static_cast<uint16_t>(ath11n_field_get(ath11n_read(hw, 0x99bc), 0xfe00));
	st->mrc_cck_off = 1;
	// Levels 3 and 2 are the zero-offset positions in the relative tables, so the recorded state
	// agrees with the registers just read.
	st->spur_immunity_level = 3;
	st->firstep_level = 2;
	st->ofdm_weak_sig_detect_on = 1;
}

void ar9002_antdiv_get(ath_hw_context* hw, void* out) {
	ath11n_antdiv_read(hw, 0x99ac, -3, 0, static_cast<ath_antdiv_config*>(out));
}

void ar9002_antdiv_set(ath_hw_context* hw, void* in) {
	// The mask clears bits 9 to 14 and 25 to 28, exactly those that `ath11n_antdiv_fields` fills
	// in.
	uint32_t v = ath11n_read(hw, 0x99ac) & 0xe1ff81ff;
	ath11n_write(hw, 0x99ac, v | ath11n_antdiv_fields(static_cast<const ath_antdiv_config*>(in)));
}

void ar9002_open_loop_init(ath_hw_context* hw) {
	if (hw->hw_version.mac_version < ATH11N_MAC_AR9280 || !hw->eep_ops->eeprom_get(hw, ATH11N_EEPARAM_OPEN_LOOP_PWR))
		return;
	// From the AR9287 on, two register updates and a pause are enough; the earlier chips save the
	// starting gain table instead.
	if (hw->hw_version.mac_version >= ATH11N_MAC_AR9287) {
		ath11n_set_bits(hw, 0xa27c, 0x80000000);
		ath11n_rmw_field(hw, 0x7898, 0xc000, 2);
		timer_delay_us(100);
		return;
	}
	// Keeps the seven-bit gain of 22 consecutive registers, 0xa300 to 0xa354, and restarts the
	// power correction from 0.
	for (uint32_t i = 0; i < 22; i++)
		hw->original_gain[i] = ath11n_read(hw, 0xa300 + 4 * i) >> 12 & 0x7f;
	hw->phy.pdadc_delta = 0;
}

// Buffers belong to `hw` until `ar5008_rf_banks_free`. On ENOMEM those already allocated stay
// recorded there for that routine to release. Calling this twice without freeing would lose the
// first set of pointers.
int ar5008_rf_banks_alloc(ath_hw_context* hw) {
	ath_rf_banks& b = hw->rf_banks;
	struct {
		ath_rf_bank_buffer* bank;
		uint32_t rows;
	} const sizes[] = {
		{ &b.bank0, hw->ini_bank0.count }, { &b.bank1, hw->ini_bank1.count },
		{ &b.bank2, hw->ini_bank2.count }, { &b.bank3, hw->ini_bank3.count },
		{ &b.bank6, hw->ini_bank6.count }, { &b.bank6_tpc, hw->ini_bank6_tpc.count },
		{ &b.bank7, hw->ini_bank7.count }, { &b.bank6_temp, hw->ini_bank6.count },
	};
	// An array without rows needs no buffer.
	for (const auto& s : sizes) {
		if (!s.rows)
			continue;
		s.bank->words = static_cast<uint32_t*>(malloc_zeroed(s.rows * sizeof(uint32_t)));
		if (!s.bank->words)
			return ERR(ENOMEM, 44);
		// Set only after the allocation succeeded, so a non-zero count implies valid storage; the
		// bank helpers rely on this bound.
		s.bank->count = s.rows;
	}
	// The ADDAC copy the EEPROM layout adjusts before it is written.
	const ath_ini_array& addac = hw->ini_addac_table;
	uint32_t words = addac.count * addac.columns;
	if (words) {
		hw->ini_addac = static_cast<uint32_t*>(malloc_zeroed(words * sizeof(uint32_t)));
		if (!hw->ini_addac)
			return ERR(ENOMEM, 44);
		// A private copy is needed because the EEPROM code edits the values, while the source
		// table must stay as it is.
		memcpy(hw->ini_addac, addac.rows, words * sizeof(uint32_t));
		hw->ini_addac_rows = addac.count;
		hw->ini_addac_columns = addac.columns;
	}
	return 0;
}

// Copes with a partly completed allocation, since freeing a null pointer does nothing. Pointers
// and counts are reset, so a second call is harmless and the bank helpers then do nothing.
void ar5008_rf_banks_free(ath_hw_context* hw) {
	ath_rf_banks& b = hw->rf_banks;
	ath_rf_bank_buffer* const banks[] = { &b.bank0, &b.bank1, &b.bank2, &b.bank3,
					      &b.bank6, &b.bank6_tpc, &b.bank7, &b.bank6_temp };
	for (ath_rf_bank_buffer* bank : banks) {
		free(bank->words);
		*bank = {};
	}
	free(hw->ini_addac);
	hw->ini_addac = nullptr;
	hw->ini_addac_rows = hw->ini_addac_columns = 0;
}

// Fills all bank buffers from the tables, patches the EEPROM bias values into bank 6 and only then
// writes the banks out. `freq_index` is the table column, 1 or 2 as chosen by
// `ar5008_phy_process_ini`; column 0 holds the register addresses.
bool ar5008_phy_set_rf_regs(ath_hw_context* hw, ath11n_channel* chan, uint16_t freq_index) {
	if (hw->hw_version.mac_version >= ATH11N_MAC_AR9280)
		return true;
	ath_rf_banks& b = hw->rf_banks;
	uint32_t minor = hw->eep_ops->eeprom_get(hw, ATH11N_EEPARAM_MINOR_REV);
	ar5008_rf_bank_fill(&b.bank0, &hw->ini_bank0, 1);
	ar5008_rf_bank_fill(&b.bank1, &hw->ini_bank1, 1);
	ar5008_rf_bank_fill(&b.bank2, &hw->ini_bank2, 1);
	ar5008_rf_bank_fill(&b.bank3, &hw->ini_bank3, freq_index);
	ar5008_rf_bank_fill(&b.bank6, &hw->ini_bank6_tpc, freq_index);
	// Must come after bank 6 is filled, which would overwrite these bits, and before it is
	// written. On 2 GHz, bits 197 and 194 both fall in word 24, at positions 4 and 1, so the two
	// three-bit fields do not overlap.
	if (minor >= 2) {
		bool g = ath11n_chan_2ghz(chan);
		uint32_t ob = hw->eep_ops->eeprom_get(hw, g ? ATH11N_EEPARAM_OB_2GHZ : ATH11N_EEPARAM_OB_5GHZ);
		uint32_t db = hw->eep_ops->eeprom_get(hw, g ? ATH11N_EEPARAM_DB_2GHZ : ATH11N_EEPARAM_DB_5GHZ);
		ar5008_rf_bank_put_bits(&b.bank6, ob, g ? 197 : 203, 0);
		ar5008_rf_bank_put_bits(&b.bank6, db, g ? 194 : 200, 0);
	}
	ar5008_rf_bank_fill(&b.bank7, &hw->ini_bank7, 1);
	unsigned int writes = 0;
	ar5008_rf_bank_write(hw, &hw->ini_bank0, &b.bank0, &writes);
	ar5008_rf_bank_write(hw, &hw->ini_bank1, &b.bank1, &writes);
	ar5008_rf_bank_write(hw, &hw->ini_bank2, &b.bank2, &writes);
	ar5008_rf_bank_write(hw, &hw->ini_bank3, &b.bank3, &writes);
	ar5008_rf_bank_write(hw, &hw->ini_bank6_tpc, &b.bank6, &writes);
	ar5008_rf_bank_write(hw, &hw->ini_bank7, &b.bank7, &writes);
	return true;
}

bool is_analog(uint32_t reg) { return reg >= 0x7800 && reg <= 0x789f; }

// The modes and common arrays: a pause after each analog register when
// the analog writes go through the shift register, and every 64 writes.
void ini_write_paced(ath_hw_context* hw, const ath_ini_array* a, uint32_t column, unsigned int* writes,
		     bool top2_fixup) {
	// Also covers an empty array with no columns, which is skipped without a write.
	if (column >= a->columns)
		return;
	bool usb = ath11n_on_usb(hw);
	ath11n_write_buffer_on(hw);
	for (uint32_t r = 0; r < a->count; r++) {
		const uint32_t* row = a->rows + r * a->columns;
		// Rows are stored one after another, with the register address in column 0 and the values
		// in the columns after it.
		uint32_t value = row[column];
		if (top2_fixup && row[0] == 0x7894 && hw->need_an_top2_fixup)
			value &= ~0x400000u;
		ath11n_write(hw, row[0], value);
		if (is_analog(row[0]) && hw->config.analog_shiftreg && !usb)
			timer_delay_us(100);
		// The counter belongs to the caller and runs on across arrays, so the pause comes after
		// every 64 writes in total and not per array.
		if ((++*writes & 0x3f) == 0 && !usb)
			timer_delay_us(1);
	}
	ath11n_write_flush(hw);
}

// The ADDAC values at column 1; the early AR5416 parts take row 31 as 0.
void addac_write(ath_hw_context* hw, unsigned int* writes) {
	uint32_t mac = hw->hw_version.mac_version;
	ath_ini_array addac = { hw->ini_addac, hw->ini_addac_rows, hw->ini_addac_columns, 0, 0 };
	bool early = ((mac == ATH11N_MAC_AR5416_PCIE || mac == ATH11N_MAC_AR5416_PCI) &&
		      hw->hw_version.mac_revision <= 1) ||
		     mac <= 0x13;
	// Without a row 31 or a value column there is nothing to replace, so the table goes out
	// unchanged.
	if (!early || addac.count <= 31 || addac.columns < 2) {
		ath11n_hw_ini_write_column(hw, &addac, 1, writes);
		return;
	}
	// The table is sent in three pieces to keep its row order: rows 0 to 30, then row 31 with its
	// own register address and value 0, then the rest. With exactly 32 rows the last piece has a
	// count of 0.
	ath_ini_array head = addac, tail = addac;
	head.count = 31;
	tail.rows = addac.rows + 32 * addac.columns;
	tail.count = addac.count - 32;
	ath11n_hw_ini_write_column(hw, &head, 1, writes);
	uint32_t row31[2] = { addac.rows[31 * addac.columns], 0 };
	ath_ini_array zeroed = { row31, 1, 2, 0, 0 };
	ath11n_hw_ini_write_column(hw, &zeroed, 1, writes);
	ath11n_hw_ini_write_column(hw, &tail, 1, writes);
}

// Mask 5 selects the first and third chain and needs an extra bit, whether it appears on the
// receive or the transmit side. Receive masks outside the listed ones leave the two receive
// registers alone, while the transmit mask is written in each case.
void chain_masks_write(ath_hw_context* hw) {
	uint32_t r = hw->rxchainmask, t = hw->txchainmask;
	if (r == 5)
		ath11n_set_bits(hw, 0xa268, 0x40);
	if (r == 1 || r == 2 || r == 3 || r == 5 || r == 7) {
		ath11n_write(hw, 0x99a4, r);
		ath11n_write(hw, 0xa39c, r);
	}
	ath11n_write(hw, 0x832c, t);
	ath11n_write_flush(hw);
	if (t == 5)
		ath11n_set_bits(hw, 0xa268, 0x40);
	if (hw->hw_version.mac_version == ATH11N_MAC_AR9100)
		ath11n_set_bits(hw, 0xa268, 0x2);
}

int ar5008_phy_process_ini(ath_hw_context* hw, ath11n_channel* chan) {
	// Column 0 holds addresses, so 0 serves as the answer for an unsupported mode and is rejected
	// before the chip is touched.
	uint32_t modes = ath11n_ini_mode_column(chan->chanmode);
	if (!modes)
		return ERR(EINVAL, 42);
	uint32_t freq = modes <= 2 ? 1 : 2;
	uint32_t mac = hw->hw_version.mac_version;
	unsigned int writes = 0;

	ath11n_write(hw, 0x9800, 7);
	ath11n_write(hw, 0x9830, 1);
	// Adjusts the copy in `hw->ini_addac`, so it has to come before `addac_write` sends it. The
	// register at 0x9830 is 1 during that transfer and is returned to 0 afterwards.
	if (hw->eep_ops->addac_set)
		hw->eep_ops->addac_set(hw, chan);
	addac_write(hw, &writes);
	ath11n_write(hw, 0x9830, 0);

	ini_write_paced(hw, &hw->ini_modes, modes, &writes, true);
	if (mac == ATH11N_MAC_AR9280 || mac >= ATH11N_MAC_AR9287)
		ath11n_hw_ini_write_column(hw, &hw->ini_modes_rxgain, modes, &writes);
	if (mac == ATH11N_MAC_AR9280 || mac >= ATH11N_MAC_AR9285)
		ath11n_hw_ini_write_column(hw, &hw->ini_modes_txgain, modes, &writes);
	if (mac == ATH11N_MAC_AR9271 && hw->hw_version.mac_revision == 0)
		ath11n_hw_ini_write_column(hw, &hw->ini_modes_ar9271_1_0_only, modes, &writes);
	// Written after the mode and gain arrays; the common array has a single value column, hence
	// the fixed 1.
	ini_write_paced(hw, &hw->ini_common, 1, &writes, false);
	if (mac == ATH11N_MAC_AR9271) {
		bool high = hw->eep_ops->eeprom_get(hw, ATH11N_EEPARAM_TX_GAIN_TYPE) == 1;
		ath11n_hw_ini_write_column(hw,
					   high ? &hw->ini_modes_high_power_tx_gain_ar9271
						: &hw->ini_modes_normal_power_tx_gain_ar9271,
					   modes, &writes);
	}
	ath11n_hw_ini_write_column(hw, &hw->ini_bb_rfgain, freq, &writes);
	if (ath11n_chan_5ghz(chan) && (hw->caps.hw_caps & ATH11N_CAP_FASTCLOCK))
		ath11n_hw_ini_write_column(hw, &hw->ini_modes_additional, modes, &writes);

	ath11n_set_bits(hw, 0x8048, 0x2000020);
	if (mac >= ATH11N_MAC_AR9280 && mac != ATH11N_MAC_AR9271) {
		uint32_t clear = mac >= ATH11N_MAC_AR9287 ? 0x2100000 : 0x100000;
		ath11n_write(hw, 0x8344, ath11n_read(hw, 0x8344) & ~clear);
	}
	bool ar5416 = mac == ATH11N_MAC_AR5416_PCIE || mac == ATH11N_MAC_AR5416_PCI;
	if ((ar5416 && hw->hw_version.mac_revision >= 1) || (mac >= 0x14 && mac <= 0x7f)) {
		ath11n_write(hw, 0xa22c, 0x11);
		if (mac == ATH11N_MAC_AR9100 || mac == ATH11N_MAC_AR9160)
			ath11n_clear_bits(hw, 0x99ec, 0x03ff0000);
	}
	// Comes after the arrays, so that the settings for this channel and chain mask are not
	// overwritten by table values.
	hw->priv_ops.channel_regs_set(hw, chan);
	chain_masks_write(hw);
	if (hw->priv_ops.open_loop_power_init)
		hw->priv_ops.open_loop_power_init(hw);
	ath11n_ini_txpower_set(hw, chan);
	// The hook is null on the AR9002 family, where `ar9002_phy_attach` clears it. If it fails, EIO
	// is returned with all earlier register writes already done.
	if (hw->priv_ops.rf_regs_set && !hw->priv_ops.rf_regs_set(hw, chan, static_cast<uint16_t>(freq)))
		return ERR(EIO, 43);
	return 0;
}

} // namespace

// The channel limit is passed doubled, so a `maxpower` of 20 goes in as 40, or as 0 if no net80211
// channel is attached. The regulatory limit is capped at 63.
void ath11n_ini_txpower_set(ath_hw_context* hw, ath11n_channel* chan) {
	int16_t limit = hw->common.regulatory.power_limit;
	uint8_t twice_max = static_cast<uint8_t>(chan->chan ? 2 * chan->chan->maxpower : 0);
	hw->eep_ops->txpower_set(hw, chan, ath11n_hw_channel_ctl(&hw->common.regulatory, chan), 0, twice_max,
				 static_cast<uint8_t>(limit < 63 ? limit : 63), false);
}

// Copies one table column into the buffer, up to the shorter of the two. A column the table lacks,
// or a bank without storage, leaves everything unchanged.
void ar5008_rf_bank_fill(ath_rf_bank_buffer* bank, const ath_ini_array* array, uint32_t column) {
	if (column >= array->columns)
		return;
	for (uint32_t r = 0; r < array->count && r < bank->count; r++)
		bank->words[r] = array->rows[r * array->columns + column];
}

// Stores a three-bit value, bit-reversed, at a position counted from 1 in a bit string that takes
// eight bits from each word. `column` picks which byte of the words holds the string; position 0
// or a column above 3 is ignored.
void ar5008_rf_bank_put_bits(ath_rf_bank_buffer* bank, uint32_t value, uint32_t first_bit, uint32_t column) {
	if (!first_bit || column > 3)
		return;
	uint32_t v = ath11n_hw_bits_reverse(value, 3);
	uint32_t word = (first_bit - 1) / 8, pos = (first_bit - 1) % 8, left = 3;
	// A field past the buffer's words is not stored (no bank, or a short one).
	while (left && word < bank->count) {
		uint32_t last = pos + left < 8 ? pos + left : 8;
		// A field may cross into the next word. Position 200 is word 24, bit 7: the first pass has
		// mask 0x80 and stores one bit, the second uses mask 0x03 of word 25 for the other two.
		uint32_t mask = (((1u << last) - 1) ^ ((1u << pos) - 1)) << (8 * column);
		bank->words[word] = (bank->words[word] & ~mask) | (((v << pos) << (8 * column)) & mask);
		left -= 8 - pos < left ? 8 - pos : left;
		v >>= 8 - pos;
		pos = 0;
		word++;
	}
}

// Takes addresses from column 0 of the table and values from the buffer, so the buffer must have
// been filled first. Rows beyond the shorter of the two are not written.
void ar5008_rf_bank_write(ath_hw_context* hw, const ath_ini_array* array, const ath_rf_bank_buffer* bank,
			  unsigned int* writecnt) {
	bool usb = ath11n_on_usb(hw);
	ath11n_write_buffer_on(hw);
	for (uint32_t r = 0; r < array->count && r < bank->count; r++) {
		ath11n_write(hw, array->rows[r * array->columns], bank->words[r]);
		if ((++*writecnt & 0x3f) == 0 && !usb)
			timer_delay_us(1);
	}
	ath11n_write_flush(hw);
}

uint32_t ath11n_field_get(uint32_t value, uint32_t mask) {
	uint32_t shift = 0;
	// Finds the lowest set bit of the mask: 0x3f000 gives a shift of 12, so 0x5000 reads as 5. The
	// limit of 31 ends the search for a zero mask, and the result is then 0.
	while (shift < 31 && !(mask >> shift & 1))
		shift++;
	return (value & mask) >> shift;
}

// Expects the value already cut to nine bits: 0x1a0 is 416, and bit 8 is set, so it becomes 416 -
// 512 = -96.
int16_t ath11n_sign9(uint32_t v) { return static_cast<int16_t>((v & 0x100) ? static_cast<int32_t>(v) - 0x200 : v); }

uint32_t ath11n_synth_center(ath_hw_context* hw, const ath11n_channel* chan) {
	ath11n_chan_centers c{};
	ath11n_hw_channel_centers(hw, chan, &c);
	return c.synth_center;
}

// Looks at three chains only, and counts set bits, so mask 5 gives 2.
uint8_t ath11n_chain_count(uint8_t mask) { return static_cast<uint8_t>((mask & 1) + (mask >> 1 & 1) + (mask >> 2 & 1)); }

// The three configuration fields come from the register; `delta` and `group` are passed in by the
// caller and have no place in it, so `ath11n_antdiv_fields` leaves them out.
void ath11n_antdiv_read(ath_hw_context* hw, uint32_t reg, int32_t delta, uint8_t group, ath_antdiv_config* c) {
	uint32_t v = ath11n_read(hw, reg);
	c->main_lna_conf = static_cast<uint8_t>(v >> 27 & 3);
	c->alt_lna_conf = static_cast<uint8_t>(v >> 25 & 3);
	c->fast_div_bias = static_cast<uint8_t>(v >> 9 & 0x3f);
	c->lna1_lna2_delta = delta;
	c->div_group = group;
}

uint32_t ath11n_antdiv_fields(const ath_antdiv_config* c) {
	return static_cast<uint32_t>(c->main_lna_conf & 3) << 27 | static_cast<uint32_t>(c->alt_lna_conf & 3) << 25 |
	       static_cast<uint32_t>(c->fast_div_bias & 0x3f) << 9;
}

// Scales a fixed clock value by the channel centre, which must not be 0, and stores it as mantissa
// and exponent. For 2412 MHz the coefficient is 0x64000000 / 2412 = 695572; half and quarter rate
// channels start from a half and a quarter of the clock.
void ath11n_delta_slope_write(ath_hw_context* hw, const ath11n_channel* chan, uint32_t reg, uint32_t reg_short) {
	uint32_t clock = 0x64000000;
	if (chan->channel_flags & ATH11N_CHAN_HALF)
		clock = 0x32000000;
	else if (chan->channel_flags & ATH11N_CHAN_QUARTER)
		clock = 0x19000000;
	uint32_t coef = clock / ath11n_synth_center(hw, chan);
	uint32_t man, exp;
	ath11n_hw_delta_slope_values(hw, coef, &man, &exp);
	ath11n_rmw_field(hw, reg, 0xfffe0000, man);
	ath11n_rmw_field(hw, reg, 0x1e000, exp);
	// A symbol with short guard interval lasts 3.6 us instead of 4 us, so its coefficient is nine
	// tenths: 695572 becomes 626014.
	ath11n_hw_delta_slope_values(hw, coef * 9 / 10, &man, &exp);
	ath11n_rmw_field(hw, reg_short, 0x7fff0, man);
	ath11n_rmw_field(hw, reg_short, 0xf, exp);
}

void ar5008_phy_attach(ath_hw_context* hw) {
	ath11n_priv_operations& p = hw->priv_ops;
	uint32_t mac = hw->hw_version.mac_version;
	p.rf_set_frequency = ar5008_phy_set_channel;
	p.spur_mitigate = ar5008_phy_spur_mitigate;
	p.channel_regs_set = ar5008_phy_set_channel_regs;
	p.rf_mode_set = ar5008_phy_set_rfmode;
	p.phy_mark_inactive = ar5008_phy_mark_inactive;
	p.baseband_init = ar5008_phy_init_bb;
	p.delta_slope_set = ar5008_phy_set_delta_slope;
	p.rf_bus_request = ar5008_phy_rfbus_req;
	p.rf_bus_done = ar5008_phy_rfbus_done;
	p.chainmask_restore = ar5008_phy_restore_chainmask;
	p.diversity_set = ar5008_phy_set_diversity;
	// The AR9100 is matched by equality first, because the range test below would otherwise give
	// it one of the other two routines.
	if (mac == ATH11N_MAC_AR9100)
		p.pll_control_compute = ar9100_compute_pll;
	else if (mac < ATH11N_MAC_AR9160)
		p.pll_control_compute = ar5008_compute_pll;
	else
		p.pll_control_compute = ar9160_compute_pll;
	if (ani_force_new) {
		p.ani_control = ar5008_ani_control_new;
		// Only the relative scheme needs the cached start values, so the hook is set in this
		// branch alone.
		p.ani_ini_regs_cache = ar5008_ani_cache_ini;
	} else {
		p.ani_control = ar5008_ani_control_old;
	}
	p.noise_floor_read = ar5008_phy_read_nf;
	p.radar_params_set = ar5008_phy_set_radar;

	hw->phy.nf_limits.band_2ghz = { -80, -100, -90 };
	hw->phy.nf_limits.band_5ghz = { -90, -110, -100 };
	hw->phy.radar_conf = { 15, 12, 10, 24, 255, 20, 8, -33, 0 };
	// Same order as the array filled by the noise floor readers: three control registers, then
	// three extension ones.
	static const uint32_t regs[6] = { 0x9864, 0xa864, 0xb864, 0x99bc, 0xa9bc, 0xb9bc };
	for (int i = 0; i < 6; i++)
		hw->phy.nf_regs[i] = regs[i];
	p.ini_process = ar5008_phy_process_ini;
	p.rf_banks_alloc = ar5008_rf_banks_alloc;
	p.rf_banks_free = ar5008_rf_banks_free;
	p.rf_regs_set = ar5008_phy_set_rf_regs;
}

// Replaces only what differs, so entries such as `baseband_init` and `ini_process` are those that
// `ar5008_phy_attach` set before.
void ar9002_phy_attach(ath_hw_context* hw) {
	ath11n_priv_operations& p = hw->priv_ops;
	p.rf_set_frequency = ar9002_phy_set_channel;
	p.spur_mitigate = ar9002_phy_spur_mitigate;
	// These chips use no RF bank buffers; the null `rf_regs_set` is what makes
	// `ar5008_phy_process_ini` skip the bank step.
	p.rf_banks_alloc = nullptr;
	p.rf_banks_free = nullptr;
	p.rf_regs_set = nullptr;
	p.open_loop_power_init = ar9002_open_loop_init;
	p.pll_control_compute = ar9002_compute_pll;
	p.noise_floor_read = ar9002_phy_read_nf;
	hw->ops.antdiv_conf_get = ar9002_antdiv_get;
	hw->ops.antdiv_conf_set = ar9002_antdiv_set;
	// The three named chips change only the 2 GHz limits and keep the 5 GHz ones set earlier; the
	// default case replaces both.
	switch (hw->hw_version.mac_version) {
	case ATH11N_MAC_AR9285:
		hw->phy.nf_limits.band_2ghz = { -108, -127, -118 };
		break;
	case ATH11N_MAC_AR9287:
		hw->phy.nf_limits.band_2ghz = { -110, -127, -120 };
		break;
	case ATH11N_MAC_AR9271:
		hw->phy.nf_limits.band_2ghz = { -116, -127, -118 };
		break;
	default:
		hw->phy.nf_limits.band_2ghz = { -97, -127, -112 };
		hw->phy.nf_limits.band_5ghz = { -102, -122, -112 };
		break;
	}
}

} // namespace nimb

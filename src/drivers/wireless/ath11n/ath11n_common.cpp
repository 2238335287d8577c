// The routines of the common part of the record (see ath11n_common.h).
#include "drivers/wireless/ath11n/ath11n_common.h"

namespace nimb {

namespace {

enum : uint32_t {
	REG_MIBC = 0x40,
	MIBC_FREEZE = 2,
	REG_BSSMSKL = 0x80e0,
	REG_BSSMSKU = 0x80e4,
	REG_TFCNT = 0x80ec,
	REG_RFCNT = 0x80f0,
	REG_RCCNT = 0x80f4,
	REG_CCCNT = 0x80f8,
	REG_KEYTABLE = 0x8800,
	KEY_ENTRY_BYTES = 32,
	KEY_TYPE_TKIP = 4,
	KEY_TYPE_CLR = 7,
	TKIP_MIC_OFFSET = 64,
	CRYPT_CAP_MIC_COMBINED = 0x2,
};

uint32_t rd(ath_common* common, uint32_t reg) { return ath11n_read(common->ah, reg); }
void wr(ath_common* common, uint32_t reg, uint32_t value) { ath11n_write(common->ah, reg, value); }

// Assembling the word byte by byte gives the same result on any host byte order.
uint32_t le32_of(const uint8_t* b) {
	return static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 | static_cast<uint32_t>(b[2]) << 16 |
	       static_cast<uint32_t>(b[3]) << 24;
}

// Each entry spans eight 32-bit words: word 5 of entry 2 is at 0x8800 + 64 + 20 = 0x8854.
uint32_t key_reg(uint32_t entry, uint32_t word) { return REG_KEYTABLE + KEY_ENTRY_BYTES * entry + 4 * word; }

} // namespace

void ath_bssid_mask_write(ath_common* common) {
	wr(common, REG_BSSMSKL, le32_of(common->bssid_mask));
	wr(common, REG_BSSMSKU, static_cast<uint32_t>(common->bssid_mask[4]) | static_cast<uint32_t>(common->bssid_mask[5]) << 8);
}

// The counters are frozen while they are read and zeroed, so all four cover the same span and each
// call adds only what accrued since the last one.
void ath_cycle_counters_update(ath_common* common) {
	wr(common, REG_MIBC, MIBC_FREEZE);
	uint32_t cycles = rd(common, REG_CCCNT);
	uint32_t busy = rd(common, REG_RCCNT);
	uint32_t rx = rd(common, REG_RFCNT);
	uint32_t tx = rd(common, REG_TFCNT);
	wr(common, REG_CCCNT, 0);
	wr(common, REG_RFCNT, 0);
	wr(common, REG_RCCNT, 0);
	wr(common, REG_TFCNT, 0);
	wr(common, REG_MIBC, 0);
	common->ani_cycles.cycles += cycles;
	common->ani_cycles.rx_busy += busy;
	common->ani_cycles.rx_frame += rx;
	common->ani_cycles.tx_frame += tx;
}

// Returns the milliseconds not spent on frames and clears the totals, even when the clock rate is
// zero. With a clock rate of 40, 10,000,000 cycles less 2,000,000 frame cycles give 8,000,000 /
// 40,000 = 200.
uint32_t ath_listen_time_get(ath_common* common) {
	ath_cycle_counters& cc = common->ani_cycles;
	// Unsigned on purpose: more frame cycles than cycles wraps.
	uint32_t per_ms = common->clock_rate * 1000;
	uint32_t listen = per_ms ? (cc.cycles - cc.rx_frame - cc.tx_frame) / per_ms : 0;
	cc = {};
	return listen;
}

bool ath_key_reset(ath_common* common, uint32_t entry) {
	if (entry >= common->key_cache_size)
		return false;
	// The type must be read before word 5 is overwritten, since it decides whether a MIC entry has
	// to be cleared too.
	uint32_t type = rd(common, key_reg(entry, 5));
	for (uint32_t w = 0; w < 5; w++)
		wr(common, key_reg(entry, w), 0);
	wr(common, key_reg(entry, 5), KEY_TYPE_CLR);
	wr(common, key_reg(entry, 6), 0);
	wr(common, key_reg(entry, 7), 0);
	if (type == KEY_TYPE_TKIP) {
		// A TKIP key keeps its MIC 64 entries further on: the key in entry 3 has it in entry 67.
		uint32_t mic = entry + TKIP_MIC_OFFSET;
		// The MIC entry of the upper half lies past the cache: nothing to
		// clear there.
		if (mic < common->key_cache_size) {
			for (uint32_t w = 0; w < 4; w++)
				wr(common, key_reg(mic, w), 0);
			// With combined MIC, words 4 and 5 of the MIC entry are in use as well, and its type
			// is reset like that of the key.
			if (common->crypto_caps & CRYPT_CAP_MIC_COMBINED) {
				wr(common, key_reg(mic, 4), 0);
				wr(common, key_reg(mic, 5), KEY_TYPE_CLR);
			}
		}
	}
	return true;
}

uint16_t ath_band_ctl_get(const ath_regulatory* reg, uint32_t band) {
	if (!reg->reg_pair)
		return 0xff;
	switch (band) {
	case 0:
		return reg->reg_pair->ctl_2ghz;
	case 1:
		return reg->reg_pair->ctl_5ghz;
	default:
		return 0xff;
	}
}

} // namespace nimb

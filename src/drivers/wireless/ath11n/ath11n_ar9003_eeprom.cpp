// The AR9003 EEPROM layout: the 1088-byte image, its board templates, the
// restore from the checksummed block chain of the EEPROM or OTP memory,
// the board values and the transmit power.
#include "drivers/wireless/ath11n/ath11n_eeprom.h"

#include "core/heap.h"
#include "core/string.h"
#include "core/timer.h"

namespace nimb {

namespace {

// Loads a 1088-byte board image into hw->eeprom and answers board settings, register setup and
// transmit power from it. restore fills the image, either from raw EEPROM words or by laying
// checksummed blocks over a template; get_param, board_values and txpower read it through these
// offsets, so restore has to come first. Per-band values sit at OFF_MODAL_2G or OFF_MODAL_5G plus
// an M_ offset. txpower interpolates target powers, lowers them to the limits and writes them,
// then chain_correction programs the calibration values for the same frequency. Callers reach
// these operations through eeprom_ar9300_ops.
enum : uint32_t {
	OFF_VERSION = 0,
	OFF_TEMPLATE = 1,
	OFF_MAC = 2,
	OFF_CUSTOMER = 8,
	OFF_REG0 = 28,
	OFF_REG1 = 30,
	OFF_CHAIN_MASKS = 32,
	OFF_OP_FLAGS = 33,
	OFF_RF_SILENT = 35,
	OFF_DEVICE_CAP = 37,
	OFF_TUNING = 40,
	OFF_FEATURES = 42,
	OFF_MISC = 43,
	OFF_GAIN_TABLES = 48,
	OFF_SWREG = 49,
	OFF_MODAL_2G = 53,
	OFF_ANTDIV = 124,
	OFF_PIER_BINS_2G = 138,
	OFF_PIERS_2G = 141,
	OFF_CCK_BINS = 195,
	OFF_OFDM_BINS_2G = 197,
	OFF_HT20_BINS_2G = 200,
	OFF_HT40_BINS_2G = 203,
	OFF_CCK_TARGETS = 206,
	OFF_OFDM_TARGETS_2G = 214,
	OFF_HT20_TARGETS_2G = 226,
	OFF_HT40_TARGETS_2G = 268,
	OFF_CTL_INDEX_2G = 310,
	OFF_CTL_BINS_2G = 322,
	OFF_CTL_CTRL_2G = 370,
	OFF_MODAL_5G = 418,
	OFF_SLOPE_LOW = 489,
	OFF_SLOPE_HIGH = 490,
	OFF_ATT_DB_LOW = 491,
	OFF_ATT_MARGIN_LOW = 494,
	OFF_ATT_DB_HIGH = 497,
	OFF_ATT_MARGIN_HIGH = 500,
	OFF_PIER_BINS_5G = 503,
	OFF_PIERS_5G = 511,
	OFF_OFDM_BINS_5G = 655,
	OFF_HT20_BINS_5G = 663,
	OFF_HT40_BINS_5G = 671,
	OFF_OFDM_TARGETS_5G = 679,
	OFF_HT20_TARGETS_5G = 711,
	OFF_HT40_TARGETS_5G = 823,
	OFF_CTL_INDEX_5G = 935,
	OFF_CTL_BINS_5G = 944,
	OFF_CTL_CTRL_5G = 1016,

	// Modal header.
	M_ANT_COMMON = 0,
	M_ANT_COMMON2 = 4,
	M_ANT_CHAIN = 8,
	M_ATT_DB = 14,
	M_ATT_MARGIN = 17,
	M_TEMP_SLOPE = 20,
	M_SPURS = 22,
	M_XPA_BIAS = 42,
	M_ANT_GAIN = 46,
	M_PAPRD_A = 53,
	M_PAPRD_B = 57,

	IMAGE = AR9300_IMAGE,
	HW_FLAG_USE_EEPROM = 0x1,
};

// The board templates.  Only the values that identify each board are
// known; every other byte of the five images (antenna controls, calibration
// piers, target powers, CTL tables, PAPRD words, regulator settings) is
// absent and left 0.  Attach says so once.
struct board_image {
	uint8_t b[IMAGE];
};

// Copies the characters without a terminator; the zeroed image supplies it.
constexpr void put(board_image& t, uint32_t off, const char* s) {
	for (uint32_t i = 0; s[i]; i++)
		t.b[off + i] = static_cast<uint8_t>(s[i]);
}
// Stores the low byte first whatever the host's byte order: 0x220 becomes 20 02 00 00.
constexpr void put32(board_image& t, uint32_t off, uint32_t v) {
	for (uint32_t i = 0; i < 4; i++)
		t.b[off + i] = static_cast<uint8_t>(v >> (8 * i));
}

// masks holds the transmit chains in its high nibble and the receive chains in the low one, so
// 0x33 means two of each. gains is split the same way: 0x21 is transmit table 2 and receive table
// 1.
constexpr board_image board(uint8_t number, const char* name, uint8_t masks, uint8_t flags, uint8_t features,
			    uint8_t gains) {
	board_image t{};
	t.b[OFF_VERSION] = 2;
	t.b[OFF_TEMPLATE] = number;
	const uint8_t mac[6] = { 0x00, 0x03, 0x7f, 0, 0, 0 };
	for (uint32_t i = 0; i < 6; i++)
		t.b[OFF_MAC + i] = mac[i];
	put(t, OFF_CUSTOMER, name);
	t.b[OFF_REG0] = 0;
	t.b[OFF_REG1] = 0x1f;
	t.b[OFF_CHAIN_MASKS] = masks;
	t.b[OFF_OP_FLAGS] = flags;
	t.b[OFF_FEATURES] = features;
	t.b[OFF_GAIN_TABLES] = gains;
	return t;
}

constexpr board_image template2() {
	board_image t = board(2, "", 0x77, 0x03, 0x0c, 0x00);
	for (uint32_t i = 0; i < 6; i++)
		t.b[OFF_MAC + i] = static_cast<uint8_t>(i + 1);
	t.b[OFF_MODAL_2G + M_TEMP_SLOPE] = 36;
	t.b[OFF_MODAL_5G + M_TEMP_SLOPE] = 68;
	return t;
}
constexpr board_image template5() {
	board_image t = board(5, "x112-041-f0000", 0x77, 0x03, 0x0d, 0x00);
	const uint8_t db5[3] = { 19, 25, 23 };
	for (uint32_t c = 0; c < 3; c++) {
		t.b[OFF_MODAL_2G + M_ATT_DB + c] = 27;
		t.b[OFF_MODAL_2G + M_ATT_MARGIN + c] = 21;
		t.b[OFF_MODAL_5G + M_ATT_DB + c] = db5[c];
		t.b[OFF_MODAL_5G + M_ATT_MARGIN + c] = 25;
	}
	t.b[OFF_SLOPE_LOW] = 72;
	t.b[OFF_SLOPE_HIGH] = 105;
	t.b[OFF_MODAL_2G + M_SPURS] = 164;
	return t;
}
constexpr board_image template4() {
	board_image t = board(4, "h116-041-f0000", 0x33, 0x03, 0x0d, 0x10);
	put32(t, OFF_MODAL_2G + M_ANT_COMMON2, 0x44444);
	put32(t, OFF_MODAL_5G + M_ANT_COMMON2, 0x44444);
	for (uint32_t c = 0; c < 2; c++) {
		t.b[OFF_MODAL_2G + M_ATT_DB + c] = 31;
		t.b[OFF_MODAL_2G + M_ATT_MARGIN + c] = 18;
	}
	return t;
}
constexpr board_image template3() {
	board_image t = board(3, "h112-241-f0000", 0x77, 0x03, 0x00, 0x10);
	t.b[OFF_SLOPE_LOW] = 35;
	t.b[OFF_SLOPE_HIGH] = 50;
	put32(t, OFF_MODAL_5G + M_ANT_COMMON, 0x220);
	return t;
}
constexpr board_image template6() {
	board_image t = board(6, "x113-023-f0000", 0x77, 0x01, 0x00, 0x21);
	t.b[OFF_MODAL_5G + M_XPA_BIAS] = 15;
	t.b[OFF_MODAL_5G + M_SPURS] = 140;
	return t;
}

// The order is not that of the template numbers. restore starts from entry 0, which is number 2,
// and finds the others by their OFF_TEMPLATE byte.
constinit const board_image templates[AR9300_TEMPLATES] = { template2(), template5(), template4(), template3(),
							    template6() };

uint8_t* image(ath_hw_context* hw) { return hw->eeprom; }
uint32_t modal(const ath11n_channel* chan) { return (chan->channel_flags & ATH11N_CHAN_2GHZ) ? OFF_MODAL_2G : OFF_MODAL_5G; }
bool is_ar9485(const ath_hw_context* hw) { return hw->hw_version.mac_version == ATH11N_MAC_AR9485; }

// Byte readers: count bytes downward from address a.
using byte_reader = bool (*)(ath_hw_context* hw, int a, uint8_t* out, int count);

// Odd addresses are the high byte of a word, so reading down from 1023 gives the high and then the
// low byte of word 511. On failure, out may be partly filled.
bool eeprom_bytes(ath_hw_context* hw, int a, uint8_t* out, int count) {
	if (a < 0 || a + count > 32767 || a - count + 1 < 0)
		return false;
	for (int k = 0; k < count; k++) {
		int x = a - k;
		uint16_t w;
		if (!ath11n_eeprom_read_word(hw, static_cast<uint32_t>(x / 2), &w))
			return false;
		out[k] = static_cast<uint8_t>((x & 1) ? w >> 8 : w);
	}
	return true;
}

bool otp_bytes(ath_hw_context* hw, int a, uint8_t* out, int count) {
	if (a < 0 || a - count + 1 < 0)
		return false;
	for (int k = 0; k < count; k++) {
		// Reading the memory window starts an access to the 32-bit word holding x. The data
		// register is read once the status field reaches 4, and x % 4 then picks the byte.
		uint32_t x = static_cast<uint32_t>(a - k);
		(void)ath11n_read(hw, 0x14000 + 4 * (x / 4));
		if (!ath11n_hw_wait(hw, 0x15f18, 7, 4, 1000))
			return false;
		out[k] = static_cast<uint8_t>(ath11n_read(hw, 0x15f1c) >> (8 * (x % 4)));
	}
	return true;
}

bool header_valid(ath_hw_context* hw, byte_reader rd, int a) {
	uint8_t h[4];
	if (!rd(hw, a, h, 4))
		return false;
	uint32_t v = static_cast<uint32_t>(h[0]) | static_cast<uint32_t>(h[1]) << 8 | static_cast<uint32_t>(h[2]) << 16 |
		     static_cast<uint32_t>(h[3]) << 24;
	// All zeros and all ones are taken as blank memory.
	return v != 0 && v != 0xffffffff;
}

// Applies a block-patch: entries {offset, length, data}.  An entry whose
// bytes run past the block, or whose target runs past the image, ends it.
void patch(uint8_t* img, const uint8_t* data, unsigned int len) {
	unsigned int p = 0, i = 0;
	while (i + 2 <= len) {
		unsigned int off = data[i], n = data[i + 1];
		i += 2;
		// Offsets count from the end of the previous entry. An entry {2, 1} writes byte 2 and
		// leaves p at 3, so a following {3, 2} writes bytes 6 and 7.
		p += off;
		if (p + n > IMAGE || i + n > len)
			return;
		memcpy(img + p, data + i, n);
		p += n;
		i += n;
	}
}

bool restore(ath_hw_context* hw) {
	uint8_t* img = image(hw);
	if (!(hw->ah_flags & HW_FLAG_USE_EEPROM)) {
		// 544 words make up the 1088 bytes. A word that cannot be read leaves its two bytes as
		// they were, and the result is still true.
		for (uint32_t i = 0; i < 544; i++) {
			uint16_t w = 0;
			if (ath11n_eeprom_read_word(hw, i, &w)) {
				img[2 * i] = static_cast<uint8_t>(w);
				img[2 * i + 1] = static_cast<uint8_t>(w >> 8);
			}
		}
		return true;
	}
	uint8_t* work = static_cast<uint8_t*>(malloc_zeroed(2048));
	if (!work)
		return false;
	// Blocks may patch just parts of the image, so it needs a complete base first. This template
	// also remains in place if no block chain is found.
	memcpy(img, templates[0].b, IMAGE);
	struct probe {
		byte_reader rd;
		int a;
	};
	// The first place with a non-blank header wins, EEPROM ahead of OTP. Addresses are the top of
	// the chain, which grows downward.
	const probe probes[] = { { eeprom_bytes, is_ar9485(hw) ? 4095 : 1023 },
				 { eeprom_bytes, 511 },
				 { otp_bytes, 1023 },
				 { otp_bytes, 511 } };
	byte_reader rd = nullptr;
	int cursor = 0;
	for (const probe& p : probes) {
		if (header_valid(hw, p.rd, p.a)) {
			rd = p.rd;
			cursor = p.a;
			break;
		}
	}
	if (!rd) {
		free(work);
		return false;
	}
	const unsigned int max_len = is_ar9485(hw) ? 1088 : 1023;
	// The round limit ends the walk even if the data never shows a blank header.
	for (unsigned int round = 0; round < 100; round++) {
		uint8_t h[4];
		if (!rd(hw, cursor, h, 4)) {
			free(work);
			return false;
		}
		if ((h[0] == 0 && h[1] == 0 && h[2] == 0 && h[3] == 0) ||
		    (h[0] == 0xff && h[1] == 0xff && h[2] == 0xff && h[3] == 0xff))
			break;
		// The header packs a 3-bit code, a 6-bit template reference and an 11-bit length across
		// byte borders. Bytes 0x65, 0x02, 0x40 give code 3, reference 5 and length 2 << 4 | 4 =
		// 36.
		unsigned int code = h[0] >> 5;
		unsigned int ref = (h[0] & 0x1fu) | static_cast<unsigned int>(h[1] >> 7) << 5;
		unsigned int len = static_cast<unsigned int>(h[1] & 0x7f) << 4 | h[2] >> 4;
		// With a length this large the block's end cannot be located, so the search moves on by
		// one header. The limit also keeps a block, at most 1094 bytes, inside the 2048-byte
		// buffer.
		if (len > max_len) {
			cursor -= 4;
			continue;
		}
		// A block that reaches below the memory's first byte ends the
		// chain; the blocks above it stay applied.
		if (!rd(hw, cursor, work, static_cast<int>(len) + 6))
			break;
		uint16_t sum = 0;
		for (unsigned int i = 0; i < len; i++)
			sum = static_cast<uint16_t>(sum + work[4 + i]);
		// Four header bytes and the data precede the 16-bit sum, stored low byte first. A mismatch
		// skips this block but not the ones after it.
		uint16_t stored = static_cast<uint16_t>(work[4 + len] | work[5 + len] << 8);
		if (sum == stored) {
			if (code == 0 && len == IMAGE) {
				memcpy(img, work + 4, IMAGE);
			} else if (code == 3) {
				bool ok = true;
				// Reference 0 patches the image as it stands, so successive blocks build on each
				// other. Another number restarts from that template, discarding earlier patches,
				// and an unknown number makes the block be ignored.
				if (ref) {
					ok = false;
					for (const board_image& t : templates)
						if (t.b[OFF_TEMPLATE] == ref) {
							memcpy(img, t.b, IMAGE);
							ok = true;
							break;
						}
				}
				if (ok)
					patch(img, work + 4, len);
			}
		}
		cursor -= static_cast<int>(len) + 6;
	}
	free(work);
	return cursor >= 0;
}

int check(ath_hw_context*) { return 0; }

// An unknown parameter returns 0, which callers cannot tell from a stored 0.
uint32_t get_param(ath_hw_context* hw, uint32_t param) {
	const uint8_t* m = image(hw) + OFF_MAC;
	switch (param) {
	// The address is returned as three big-endian pairs: bytes 00 03 give 0x0003.
	case ee_mac_low: return static_cast<uint32_t>(m[0] << 8 | m[1]);
	case ee_mac_mid: return static_cast<uint32_t>(m[2] << 8 | m[3]);
	case ee_mac_high: return static_cast<uint32_t>(m[4] << 8 | m[5]);
	case ee_reg_domain_0: return eep16(hw, OFF_REG0);
	case ee_reg_domain_1: return eep16(hw, OFF_REG1);
	case ee_device_cap: return eep8(hw, OFF_DEVICE_CAP);
	case ee_op_flags: return eep8(hw, OFF_OP_FLAGS);
	case ee_rf_silent: return eep8(hw, OFF_RF_SILENT);
	case ee_tx_mask: return eep8(hw, OFF_CHAIN_MASKS) >> 4;
	case ee_rx_mask: return eep8(hw, OFF_CHAIN_MASKS) & 0xfu;
	case ee_drive_strength: return eep8(hw, OFF_MISC) & 1u;
	case ee_chain_mask_reduce: return eep8(hw, OFF_MISC) >> 3 & 1u;
	case ee_internal_regulator: return eep8(hw, OFF_FEATURES) >> 4 & 1u;
	case ee_paprd: return eep8(hw, OFF_FEATURES) >> 5 & 1u;
	case ee_swreg: return eep32(hw, OFF_SWREG);
	case ee_antdiv_ctl1: return eep8(hw, OFF_ANTDIV);
	default: return 0;
	}
}

int version(ath_hw_context* hw) { return eep8(hw, OFF_VERSION); }
int revision(ath_hw_context*) { return 0; }

// Compares before writing, so a register that already holds the value is not written. It tries for
// about 1 ms, and the last comparison covers the final write.
bool write_until_readback(ath_hw_context* hw, uint32_t reg, uint32_t value) {
	for (unsigned int i = 0; i < 100; i++) {
		if (ath11n_read(hw, reg) == value)
			return true;
		ath11n_write(hw, reg, value);
		timer_delay_us(10);
	}
	return ath11n_read(hw, reg) == value;
}

// The external-regulator polls: 100 reads 10 µs apart (1 ms).
bool poll_bit(ath_hw_context* hw, uint32_t reg, uint32_t bit, bool set) {
	for (unsigned int i = 0; i < 100; i++) {
		if (((ath11n_read(hw, reg) & bit) != 0) == set)
			return true;
		timer_delay_us(10);
	}
	return false;
}

void regulator(ath_hw_context* hw) {
	if (ath11n_is_ar9340(hw))
		return;
	bool internal = get_param(hw, ee_internal_regulator);
	if (internal && is_ar9485(hw)) {
		// The || chain stops at the first step that does not read back. Bit 21 is cleared while
		// the settings change and set again at the end.
		if (!write_until_readback(hw, 0x16c44, ath11n_read(hw, 0x16c44) & ~(1u << 21)) ||
		    !write_until_readback(hw, 0x16c40, 0x131c817a) ||
		    !write_until_readback(hw, 0x16c44, (ath11n_read(hw, 0x16c44) & 0x3fffff) | 0x10000000) ||
		    !write_until_readback(hw, 0x16c44, ath11n_read(hw, 0x16c44) | 1u << 21))
			return;
	} else if (internal) {
		// Bit 0 of 0x700c is cleared around the change of the regulator word.
		ath11n_clear_bits(hw, 0x700c, 1);
		ath11n_write(hw, 0x7008, get_param(hw, ee_swreg));
		ath11n_set_bits(hw, 0x700c, 1);
	} else if (is_ar9485(hw)) {
		ath11n_clear_bits(hw, 0x16c44, 1u << 21);
		if (!poll_bit(hw, 0x16c44, 1u << 21, false))
			return;
		ath11n_set_bits(hw, 0x16c40, 1);
		if (!poll_bit(hw, 0x16c40, 1, true))
			return;
		ath11n_set_bits(hw, 0x16c44, 1u << 21);
		(void)poll_bit(hw, 0x16c44, 1u << 21, true);
	} else {
		ath11n_set_bits(hw, 0x7048, 1u << 2);
	}
}

constexpr int band_edges_5g[3] = { 5180, 5500, 5785 };

// Frequencies outside 5180 to 5785 take the nearest end value. With low 10 and mid 20, 5340 lies
// halfway between the first two points and gives 15.
int three_point(int f, int low, int mid, int high) {
	const int ys[3] = { low, mid, high };
	return ar9300_power_interpolate(f, band_edges_5g, ys, 3);
}

void board_values(ath_hw_context* hw, ath11n_channel* chan) {
	uint32_t m = modal(chan);
	bool is_2ghz = chan->channel_flags & ATH11N_CHAN_2GHZ;
	uint8_t bias = eep8(hw, m + M_XPA_BIAS);
	if (is_ar9485(hw) || ath11n_is_ar9340(hw)) {
		ath11n_rmw_field(hw, is_ar9485(hw) ? 0x16284 : 0x1628c, 0xf000, bias);
	} else {
		// These chips split the four bias bits over two registers, the low pair here and the high
		// pair in the next.
		ath11n_rmw_field(hw, 0x16288, 0x300, bias & 3u);
		ath11n_rmw_field(hw, 0x16290, 0x3, bias >> 2 & 3u);
		ath11n_set_bits(hw, 0x16290, 1u << 2);
	}
	ath11n_rmw_field(hw, 0xa288, 0xffff, eep32(hw, m + M_ANT_COMMON) & 0xffff);
	ath11n_rmw_field(hw, 0xa28c, 0xffffff, eep32(hw, m + M_ANT_COMMON2) & 0xffffff);
	static constexpr uint32_t ant_regs[3] = { 0xa284, 0xb284, 0xc284 };
	// A chain used in either direction gets its antenna setting; the attenuation further down is
	// for transmit chains alone.
	for (uint32_t i = 0; i < 3; i++)
		if ((hw->rxchainmask | hw->txchainmask) >> i & 1)
			ath11n_rmw_field(hw, ant_regs[i], 0xfff, eep16(hw, m + M_ANT_CHAIN + 2 * i));
	if (is_ar9485(hw)) {
		uint32_t d = eep8(hw, OFF_ANTDIV);
		// Bits 0 to 5 of the antenna byte go to bits 25 to 30, bit 6 to bit 24, and bit 7 to bit
		// 13 of the second register.
		uint32_t v = ath11n_read(hw, 0x9e28) & ~(0x3fu << 25 | 1u << 24);
		ath11n_write(hw, 0x9e28, v | (d & 0x3f) << 25 | (d >> 6 & 1) << 24);
		v = ath11n_read(hw, 0x9fc0) & ~(1u << 13);
		ath11n_write(hw, 0x9fc0, v | (d >> 7 & 1) << 13);
		// When both top bits of the byte are set, a fixed value replaces the six bits just written
		// at 25 to 30.
		if ((get_param(hw, ee_antdiv_ctl1) >> 6) == 3)
			ath11n_write(hw, 0x9e28, (ath11n_read(hw, 0x9e28) & 0x81ffffff) | 0x12000000);
	}
	if (get_param(hw, ee_drive_strength)) {
		ath11n_write(hw, 0x160c0, (ath11n_read(hw, 0x160c0) & 0xff00003f) | 0xb6db40);
		ath11n_write(hw, 0x160c4, (ath11n_read(hw, 0x160c4) & 0x1f) | 0xb6db6da0);
		ath11n_write(hw, 0x160cc, (ath11n_read(hw, 0x160cc) & 0x7fffff) | 0xb6800000);
	}
	static constexpr uint32_t att_regs[3] = { 0x9e18, 0xae18, 0xbe18 };
	for (uint32_t i = 0; i < 3; i++) {
		if (!(hw->txchainmask >> i & 1))
			continue;
		int db = eep8(hw, m + M_ATT_DB + i), margin = eep8(hw, m + M_ATT_MARGIN + i);
		if (!is_2ghz) {
			// A low-band value of 0 means the board has no separate edge values, so the modal
			// value serves the whole 5 GHz band. Otherwise the modal value becomes the middle
			// point.
			if (eep8(hw, OFF_ATT_DB_LOW + i))
				db = three_point(chan->channel, eep8(hw, OFF_ATT_DB_LOW + i), db, eep8(hw, OFF_ATT_DB_HIGH + i));
			if (eep8(hw, OFF_ATT_MARGIN_LOW + i))
				margin = three_point(chan->channel, eep8(hw, OFF_ATT_MARGIN_LOW + i), margin,
						     eep8(hw, OFF_ATT_MARGIN_HIGH + i));
		}
		ath11n_rmw_field(hw, att_regs[i], 0x3f, static_cast<uint32_t>(db));
		ath11n_rmw_field(hw, att_regs[i], 0x1f000, static_cast<uint32_t>(margin));
	}
	regulator(hw);
	if ((is_ar9485(hw) || ath11n_is_ar9340(hw)) && (eep8(hw, OFF_FEATURES) >> 6 & 1)) {
		uint32_t c = eep8(hw, OFF_TUNING) & 0x7fu;
		uint32_t reg = is_ar9485(hw) ? 0x16290 : 0x16294;
		// The same 7-bit tuning value goes into both fields.
		ath11n_rmw_field(hw, reg, 0x7f000000, c);
		ath11n_rmw_field(hw, reg, 0xfe0000, c);
	}
}

void addac(ath_hw_context*, ath11n_channel*) {}

// Bin 112 is 2412 MHz in the 2 GHz band, and bin 76 is 5180 MHz in the 5 GHz band.
uint16_t bin_freq(uint8_t bin, bool is_2ghz) { return static_cast<uint16_t>(is_2ghz ? 2300 + bin : 4800 + 5 * bin); }

// Group g of a target table at frequency f: `count` bins, `groups` values
// per bin.
uint8_t target(ath_hw_context* hw, uint16_t f, uint32_t bins, uint32_t values, unsigned int count, unsigned int groups,
	       unsigned int g, bool is_2ghz) {
	// Eight is the largest bin count that txpower passes. A table stores the groups of one bin
	// side by side, hence the stride of groups.
	int xs[8], ys[8];
	for (unsigned int i = 0; i < count; i++) {
		xs[i] = bin_freq(eep8(hw, bins + i), is_2ghz);
		ys[i] = eep8(hw, values + i * groups + g);
	}
	return static_cast<uint8_t>(ar9300_power_interpolate(f, xs, ys, static_cast<int>(count)));
}

// Maps 24 MCS values to 14 target slots. MCS 0, 8 and 16 share slot 0, and those with remainder 1
// to 3 share slot 1. The rest get their own: MCS 4 is slot 2, MCS 12 slot 6 and MCS 23 slot 13.
unsigned int ht_group(unsigned int mcs) {
	unsigned int r = mcs % 8;
	if (r == 0)
		return 0;
	if (r <= 3)
		return 1;
	return 4 * (mcs / 8) + r - 2;
}

// CTL entry i's edges as {bin, control} pairs (bins and controls are
// separate arrays in this layout).
void edges_of(ath_hw_context* hw, bool is_2ghz, unsigned int i, uint8_t* out) {
	unsigned int n = is_2ghz ? 4 : 8;
	uint32_t bins = (is_2ghz ? OFF_CTL_BINS_2G : OFF_CTL_BINS_5G) + i * n;
	uint32_t ctrl = (is_2ghz ? OFF_CTL_CTRL_2G : OFF_CTL_CTRL_5G) + i * n;
	for (unsigned int e = 0; e < n; e++) {
		out[2 * e] = eep8(hw, bins + e);
		out[2 * e + 1] = eep8(hw, ctrl + e);
	}
}

// The first index lands in the lowest byte, and each power is cut to six bits.
uint32_t pack4(const uint8_t* t, unsigned int a, unsigned int b, unsigned int c, unsigned int d) {
	return (t[a] & 0x3fu) | (t[b] & 0x3fu) << 8 | (t[c] & 0x3fu) << 16 | (t[d] & 0x3fu) << 24;
}

void chain_correction(ath_hw_context* hw, uint16_t f) {
	bool is_5g = f > 3999;
	unsigned int piers = is_5g ? 8 : 3;
	uint32_t bins = is_5g ? OFF_PIER_BINS_5G : OFF_PIER_BINS_2G;
	uint32_t data = is_5g ? OFF_PIERS_5G : OFF_PIERS_2G;
	int corr[3] = {}, temp[3] = {};
	for (unsigned int c = 0; c < 3; c++) {
		int lo = -1, hi = -1;
		for (unsigned int p = 0; p < piers; p++) {
			int pf = bin_freq(eep8(hw, bins + p), !is_5g);
			// Finds the closest pier at or below f, and the next test the closest at or above it;
			// the piers need not be sorted.
			if (pf <= f && (lo < 0 || pf > bin_freq(eep8(hw, bins + static_cast<unsigned>(lo)), !is_5g)))
				lo = static_cast<int>(p);
			if (pf >= f && (hi < 0 || pf < bin_freq(eep8(hw, bins + static_cast<unsigned>(hi)), !is_5g)))
				hi = static_cast<int>(p);
		}
		// Records are six bytes, grouped by chain and then by pier. Byte 0 is the signed
		// correction and byte 2 the temperature.
		auto rec = [&](int p) { return data + (c * piers + static_cast<unsigned>(p)) * 6; };
		auto pfreq = [&](int p) { return static_cast<int>(bin_freq(eep8(hw, bins + static_cast<unsigned>(p)), !is_5g)); };
		// A pier 1000 MHz or more away is not used. If neither side qualifies, both values stay 0.
		bool lo_ok = lo >= 0 && f - pfreq(lo) < 1000;
		bool hi_ok = hi >= 0 && pfreq(hi) - f < 1000;
		// An exact hit makes both neighbours the same frequency, so one record is used directly.
		if (lo >= 0 && hi >= 0 && pfreq(lo) == pfreq(hi)) {
			corr[c] = static_cast<int8_t>(eep8(hw, rec(lo)));
			temp[c] = eep8(hw, rec(lo) + 2);
		} else if (lo_ok && hi_ok) {
			const int xs[2] = { pfreq(lo), pfreq(hi) };
			const int cs[2] = { static_cast<int8_t>(eep8(hw, rec(lo))), static_cast<int8_t>(eep8(hw, rec(hi))) };
			const int ts[2] = { eep8(hw, rec(lo) + 2), eep8(hw, rec(hi) + 2) };
			corr[c] = ar9300_power_interpolate(f, xs, cs, 2);
			temp[c] = ar9300_power_interpolate(f, xs, ts, 2);
		} else if (lo_ok) {
			corr[c] = static_cast<int8_t>(eep8(hw, rec(lo)));
			temp[c] = eep8(hw, rec(lo) + 2);
		} else if (hi_ok) {
			corr[c] = static_cast<int8_t>(eep8(hw, rec(hi)));
			temp[c] = eep8(hw, rec(hi) + 2);
		}
	}
	static constexpr uint32_t corr_regs[3] = { 0xa420, 0xb420, 0xc420 };
	static constexpr uint32_t ctrl_regs[3] = { 0xa40c, 0xb40c, 0xc40c };
	for (uint32_t c = 0; c < 3; c++) {
		// Chain 0 is written whatever the mask says; the other chains have to be in it.
		if (c && !(hw->caps.tx_chainmask >> c & 1))
			continue;
		ath11n_rmw_field(hw, corr_regs[c], 0xff0000, static_cast<uint32_t>(corr[c]) & 0xff);
	}
	for (uint32_t c = 0; c < 3; c++) {
		if (c && !(hw->caps.tx_chainmask >> c & 1))
			continue;
		ath11n_rmw_field(hw, ctrl_regs[c], 0x3000000, 3);
	}
	int slope;
	if (!is_5g) {
		slope = static_cast<int8_t>(eep8(hw, OFF_MODAL_2G + M_TEMP_SLOPE));
	} else {
		slope = static_cast<int8_t>(eep8(hw, OFF_MODAL_5G + M_TEMP_SLOPE));
		// A nonzero low slope means the board gives slopes for the band edges, with the modal
		// slope as the middle point.
		if (eep8(hw, OFF_SLOPE_LOW))
			slope = three_point(f, static_cast<int8_t>(eep8(hw, OFF_SLOPE_LOW)), slope,
					    static_cast<int8_t>(eep8(hw, OFF_SLOPE_HIGH)));
	}
	ath11n_rmw_field(hw, 0xa440, 0xff, static_cast<uint32_t>(slope) & 0xff);
	// Chain 0's temperature serves as the reference for the whole chip.
	ath11n_rmw_field(hw, 0xa43c, 0xff, static_cast<uint32_t>(temp[0]) & 0xff);
}

void txpower(ath_hw_context* hw, ath11n_channel* chan, uint16_t cfg_ctl, uint8_t antenna_reduction,
	     uint8_t twice_max_regulatory, uint8_t power_limit, bool test) {
	uint16_t f = chan->channel;
	bool is_2ghz = f <= 3999;
	bool band_2ghz = chan->channel_flags & ATH11N_CHAN_2GHZ;
	uint32_t m = modal(chan);
	unsigned int nb = is_2ghz ? 3 : 8;
	// Slots 0 to 3 hold OFDM, 4 to 7 CCK, 8 to 21 HT20 and 22 to 35 HT40 targets. The loops and
	// register writes below rely on this layout.
	uint8_t t[36];
	for (unsigned int g = 0; g < 4; g++) {
		t[g] = target(hw, f, is_2ghz ? OFF_OFDM_BINS_2G : OFF_OFDM_BINS_5G,
			      is_2ghz ? OFF_OFDM_TARGETS_2G : OFF_OFDM_TARGETS_5G, nb, 4, g, is_2ghz);
		// CCK targets come from the 2 GHz table whatever the channel, so on a 5 GHz frequency this
		// returns the value of the highest bin.
		t[4 + g] = target(hw, f, OFF_CCK_BINS, OFF_CCK_TARGETS, 2, 4, g, true);
	}
	for (unsigned int g = 0; g < 14; g++) {
		t[8 + g] = target(hw, f, is_2ghz ? OFF_HT20_BINS_2G : OFF_HT20_BINS_5G,
				  is_2ghz ? OFF_HT20_TARGETS_2G : OFF_HT20_TARGETS_5G, nb, 14, g, is_2ghz);
		t[22 + g] = target(hw, f, is_2ghz ? OFF_HT40_BINS_2G : OFF_HT40_BINS_5G,
				   is_2ghz ? OFF_HT40_TARGETS_2G : OFF_HT40_TARGETS_5G, nb, 14, g, is_2ghz);
	}
	bool ht40 = ath11n_chan_is_ht40(chan);
	if (get_param(hw, ee_paprd)) {
		uint32_t a = eep32(hw, m + M_PAPRD_A), b = eep32(hw, m + M_PAPRD_B);
		uint32_t s;
		if (band_2ghz)
			s = a >> 25 & 7;
		else if (f < 5400)
			s = b >> 25 & 7;
		else if (f < 5700)
			s = b >> 28 & 7;
		else
			s = a >> 25 & 7;
		unsigned int base = ht40 ? 22 : 8;
		if (!hw->paprd_table_written) {
			uint8_t copy[36];
			memcpy(copy, t, sizeof(t));
			for (unsigned int i = 0; i < 24; i++) {
				if (!(a >> i & 1))
					continue;
				unsigned int e = base + ht_group(i);
				// Several MCS values can share a slot, so comparing with the copy makes the
				// reduction happen once. With s = 3, a shared target of 40 becomes 37 even if MCS
				// 0, 8 and 16 are all selected.
				if (t[e] && t[e] == copy[e])
					t[e] = static_cast<uint8_t>(t[e] - s);
			}
		}
	}
	uint16_t scaled = ath11n_scaled_power(hw, static_cast<int8_t>(eep8(hw, m + M_ANT_GAIN)), antenna_reduction,
					      twice_max_regulatory, power_limit);
	unsigned int chains = ath11n_tx_chains(hw->txchainmask);
	// In half-dB steps, two chains together radiate about 3 dB more than one, and three about 4.8
	// dB more, so 6 or 9 is taken off. Small limits stop at 0 instead of wrapping.
	if (chains == 2)
		scaled = scaled > 6 ? static_cast<uint16_t>(scaled - 6) : 0;
	else if (chains == 3)
		scaled = scaled > 9 ? static_cast<uint16_t>(scaled - 9) : 0;

	unsigned int nmodes;
	const uint16_t* modes = ath11n_ctl_modes(band_2ghz, ht40, &nmodes);
	// The edge callback captures nothing and gets its state through this local object, so the list
	// must not be used after txpower returns.
	struct edge_ctx {
		ath_hw_context* hw;
		bool is_2ghz;
	} ctx = { hw, band_2ghz };
	ath_ctl_list list = { hw->eeprom + (band_2ghz ? OFF_CTL_INDEX_2G : OFF_CTL_INDEX_5G), band_2ghz ? 12u : 9u,
			      band_2ghz ? 4u : 8u,
			      [](const void* p, unsigned int i, uint8_t* out) {
				      const edge_ctx* e = static_cast<const edge_ctx*>(p);
				      edges_of(e->hw, e->is_2ghz, i, out);
			      },
			      &ctx };
	uint16_t limit = 63;
	for (unsigned int k = 0; k < nmodes; k++) {
		uint16_t mode = modes[k];
		// The limit found for one mode is passed into the next, so the order of the modes can
		// matter.
		limit = ath11n_ctl_mode_limit(hw, chan, cfg_ctl, mode, limit, band_2ghz, list);
		uint16_t power = limit < scaled ? limit : scaled;
		unsigned int first = 0, last = 0;
		// Picks the slots a mode governs. An unlisted mode leaves an empty range and lowers
		// nothing.
		switch (mode) {
		case 0: case 2: first = 0; last = 4; break;
		case 1: first = 4; last = 8; break;
		case 5: case 6: first = 8; last = 22; break;
		case 7: case 8: first = 22; last = 36; break;
		default: break;
		}
		for (unsigned int j = first; j < last; j++)
			if (t[j] > power)
				t[j] = static_cast<uint8_t>(power);
	}
	uint8_t top = 0;
	for (uint8_t v : t)
		if (v > top)
			top = v;
	hw->common.regulatory.max_power_level = top;
	// A test call stops here: it has updated max_power_level with the highest target but writes no
	// registers.
	if (test)
		return;
	// The cap is the first slot of the channel's widest format, and it replaces the highest target
	// stored above.
	uint8_t cap = ht40 ? t[22] : ath11n_chan_is_ht20(chan) ? t[8] : t[0];
	hw->txpower_cap = cap;
	hw->common.regulatory.max_power_level = cap;
	ath11n_write(hw, 0xa458, 0);
	ath11n_write(hw, 0xa3c0, pack4(t, 0, 0, 0, 0));
	ath11n_write(hw, 0xa3c4, pack4(t, 0, 1, 2, 3));
	ath11n_write(hw, 0xa3c8, (t[4] & 0x3fu) | (t[4] & 0x3fu) << 16 | (t[4] & 0x3fu) << 24);
	ath11n_write(hw, 0xa3cc, pack4(t, 4, 5, 6, 7));
	ath11n_write(hw, 0xa3e0, pack4(t, 4, 0, 4, 0));
	ath11n_write(hw, 0xa3d0, pack4(t, 8, 9, 10, 11));
	ath11n_write(hw, 0xa3d4, pack4(t, 12, 13, 14, 15));
	ath11n_write(hw, 0xa3e4, pack4(t, 16, 17, 18, 19));
	// The last two HT20 slots share this register with the last two HT40 slots.
	ath11n_write(hw, 0xa3e8, pack4(t, 20, 21, 34, 35));
	ath11n_write(hw, 0xa3d8, pack4(t, 22, 23, 24, 25));
	ath11n_write(hw, 0xa3dc, pack4(t, 26, 27, 28, 29));
	ath11n_write(hw, 0xa3ec, pack4(t, 30, 31, 32, 33));
	chain_correction(hw, f);
}

uint16_t spur(ath_hw_context*, uint16_t, bool) { return 0x8000; }

} // namespace

const uint8_t* ar9300_board_template(unsigned int i) { return i < AR9300_TEMPLATES ? templates[i].b : nullptr; }

// Finds the nearest points on both sides of x, so xs need not be sorted. Outside the range the
// nearest end value is returned, and with n = 0 the result is 0.
int ar9300_power_interpolate(int x, const int* xs, const int* ys, int n) {
	int lo = -1, hi = -1;
	for (int i = 0; i < n; i++) {
		if (xs[i] <= x && (lo < 0 || xs[i] > xs[lo]))
			lo = i;
		if (xs[i] >= x && (hi < 0 || xs[i] < xs[hi]))
			hi = i;
	}
	if (lo >= 0 && hi >= 0 && xs[lo] != xs[hi]) {
		// Works in doubled units to round to nearest, halves away from ys[lo]. Going from 10 to
		// 13, halfway, d is 3 and the result is 10 + 1 + 1 = 12.
		int d = 2 * (ys[hi] - ys[lo]) * (x - xs[lo]) / (xs[hi] - xs[lo]);
		return ys[lo] + d / 2 + d % 2;
	}
	if (lo >= 0)
		return ys[lo];
	if (hi >= 0)
		return ys[hi];
	return 0;
}

uint32_t ar9300_tx_gain_index(ath_hw_context* hw) { return eep8(hw, OFF_GAIN_TABLES) >> 4; }
uint32_t ar9300_rx_gain_index(ath_hw_context* hw) { return eep8(hw, OFF_GAIN_TABLES) & 0xfu; }
// Points into hw->eeprom, so a later restore changes what the caller sees.
const uint8_t* ar9300_spur_list(bool is_2ghz, ath_hw_context* hw) {
	return hw->eeprom + (is_2ghz ? OFF_MODAL_2G : OFF_MODAL_5G) + M_SPURS;
}

// The entries are positional and must follow the member order of ath_eeprom_operations.
constinit const ath_eeprom_operations eeprom_ar9300_ops = {
	check, get_param, restore, version, revision, board_values, addac, txpower, spur, {},
};

} // namespace nimb

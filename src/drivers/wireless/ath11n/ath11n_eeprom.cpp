// The EEPROM layer's entry: the layout choice at attach, the word reads,
// the analog shift-register writes and the arithmetic the 4K, AR9287 and
// default layouts share (channel bins, interpolation, VPD and PDADC
// tables, target powers, band edges and the transmit-power pipeline).
#include "drivers/wireless/ath11n/ath11n_eeprom.h"

#include "core/format.h"
#include "core/errno.h"
#include "core/string.h"
#include "core/timer.h"

namespace nimb {

FILE_NUMBER(FILENO_ath11n);

namespace {

inline constexpr uint32_t HW_FLAG_USE_EEPROM = 0x1;


uint16_t swap16(uint16_t v) { return static_cast<uint16_t>(v >> 8 | v << 8); }

} // namespace

// Picks the layout by MAC version, then loads and checks the image through it. The operations must
// be set first because both steps go through them. Returns the result of the layout's check, or an
// I/O error if the image could not be filled.
int ath11n_eeprom_attach(ath_hw_context* hw) {
	uint32_t v = hw->hw_version.mac_version;
	if (v >= ATH11N_MAC_AR9300)
		hw->eep_ops = &eeprom_ar9300_ops;
	else if (v == ATH11N_MAC_AR9287)
		hw->eep_ops = &eeprom_ar9287_ops;
	else if (v == ATH11N_MAC_AR9285 || v == ATH11N_MAC_AR9271)
		hw->eep_ops = &eeprom_4k_ops;
	else
		hw->eep_ops = &eeprom_def_ops;
	if (v >= ATH11N_MAC_AR9300) {
		// Static, so the warning is printed once however many devices attach.
		static bool warned;
		if (!warned)
			printf("ath11n: AR9003 board templates hold only their identifying values; "
			       "boards restored from them lack calibration data\n");
		warned = true;
	}
	if (!hw->eep_ops->eeprom_fill(hw))
		return ERR(EIO, 20);
	return hw->eep_ops->eeprom_check(hw);
}

bool ath11n_eeprom_read_word(ath_hw_context* hw, uint32_t offset, uint16_t* value) {
	const ath_bus_operations* bus = hw->common.bus_ops;
	return bus && bus->eeprom_read && bus->eeprom_read(&hw->common, offset, value);
}

// Reads words through their register window in batches of up to eight, the size of the local
// arrays. Each word has its own 32-bit register, of which the low half counts: word 0x100 is at
// 0x2000 + 0x400 = 0x2400.
void ath11n_eeprom_read_multi(ath_hw_context* hw, uint16_t* words, uint32_t offset, uint32_t count) {
	uint32_t addr[8], val[8];
	for (uint32_t j = 0; j < count; j += 8) {
		uint16_t n = static_cast<uint16_t>(count - j < 8 ? count - j : 8);
		for (uint16_t k = 0; k < n; k++)
			addr[k] = 0x2000 + 4 * (offset + j + k);
		if (hw->reg_ops.multi_read) {
			hw->reg_ops.multi_read(hw, addr, val, n);
		} else {
			for (uint16_t k = 0; k < n; k++)
				val[k] = ath11n_read(hw, addr[k]);
		}
		for (uint16_t k = 0; k < n; k++)
			words[j + k] = static_cast<uint16_t>(val[k]);
	}
}

void ath11n_analog_shift_write(ath_hw_context* hw, uint32_t reg, uint32_t value) {
	ath11n_write(hw, reg, value);
	// Some configurations need time for the analog shift register to take the value before the
	// next access.
	if (hw->config.analog_shiftreg)
		timer_delay_us(100);
}

// Bits of value that do not fit the field are cut off by the mask, so neighbouring fields stay
// intact.
void ath11n_analog_shift_rmw(ath_hw_context* hw, uint32_t reg, uint32_t mask, uint32_t shift, uint32_t value) {
	uint32_t v = (ath11n_read(hw, reg) & ~mask) | ((value << shift) & mask);
	ath11n_analog_shift_write(hw, reg, v);
}

// Both bit positions are inclusive: first 3 and last 5 give the mask 0x38. The field must be
// narrower than 32 bits.
void ath11n_analog_shift_bits(ath_hw_context* hw, uint32_t reg, uint32_t first, uint32_t last, uint32_t value) {
	uint32_t mask = ((1u << (last - first + 1)) - 1) << first;
	ath11n_analog_shift_rmw(hw, reg, mask, first, value);
}

// The word at offset 4 holds the version in its top four bits and the revision in the lower
// twelve: 0xe016 is version 14, revision 22.
uint32_t ath11n_eeprom_minor(const ath_hw_context* hw) { return eep16(hw, 4) & 0xfff; }
int ath11n_eeprom_version_of(ath_hw_context* hw) { return eep16(hw, 4) >> 12; }
int ath11n_eeprom_revision_of(ath_hw_context* hw) { return static_cast<int>(ath11n_eeprom_minor(hw)); }

// Fills hw->eeprom with the low byte of each word first. The image is touched only after every
// word was read, so a failed read leaves the old contents. The buffer is static and shared by all
// devices, so calls must not overlap.
bool ath11n_eeprom_fill_words(ath_hw_context* hw, uint32_t start, uint32_t usb_start, unsigned int words) {
	static uint16_t buf[1628];
	if (words > sizeof(buf) / 2 || 2 * words > sizeof(hw->eeprom))
		return false;
	if (ath11n_on_usb(hw)) {
		ath11n_eeprom_read_multi(hw, buf, usb_start, words);
	} else {
		for (unsigned int i = 0; i < words; i++)
			if (!ath11n_eeprom_read_word(hw, start + i, &buf[i]))
				return false;
	}
	for (unsigned int i = 0; i < words; i++) {
		hw->eeprom[2 * i] = static_cast<uint8_t>(buf[i]);
		hw->eeprom[2 * i + 1] = static_cast<uint8_t>(buf[i] >> 8);
	}
	return true;
}

// Verifies the loaded image and, when the magic shows the opposite byte order, converts it in
// place. Returns 0 if the checksum and version are accepted. Since the image is modified, a second
// call needs a freshly filled one.
int ath11n_eeprom_check_image(ath_hw_context* hw, unsigned int words, const ath_eep_swap_fields& swaps,
			      bool read_magic_always) {
	uint8_t* img = hw->eeprom;
	bool use_eeprom = hw->ah_flags & HW_FLAG_USE_EEPROM;
	bool swapped = false;
	uint16_t magic = 0;
	// With read_magic_always, a failed read is an error even without the EEPROM flag, but the
	// magic value itself is judged only with the flag.
	if ((use_eeprom || read_magic_always) && !ath11n_eeprom_read_word(hw, 0, &magic))
		return ERR(EINVAL, 21);
	uint32_t length = eep16(hw, 0);
	if (use_eeprom) {
		if (magic == 0x5aa5) {
			swapped = true;
			// Swapping every byte pair puts single-byte fields in order but also reverses the
			// wider ones, which are turned back after the checksum.
			for (unsigned int i = 0; i < words; i++) {
				uint8_t t = img[2 * i];
				img[2 * i] = img[2 * i + 1];
				img[2 * i + 1] = t;
			}
			length = swap16(eep16(hw, 0));
		} else if (magic != 0xa55a) {
			return ERR(EINVAL, 22);
		}
	}
	// The length comes from the image itself, so it is capped to the words that were loaded.
	unsigned int count = length / 2 > words ? words : length / 2;
	uint16_t sum = 0;
	// The XOR must come to 0xffff. Both bytes of that value are equal, so the byte order of the
	// words does not matter here and the sum can be taken before the fields are turned back.
	for (unsigned int i = 0; i < count; i++)
		sum ^= eep16(hw, 2 * i);
	if (swapped) {
		for (unsigned int i = 0; i < swaps.n16; i++) {
			uint8_t* p = img + swaps.words16[i];
			uint8_t t = p[0];
			p[0] = p[1];
			p[1] = t;
		}
		// A 32-bit field needs all four bytes reversed: a b c d becomes d c b a.
		for (unsigned int i = 0; i < swaps.n32; i++) {
			uint8_t* p = img + swaps.words32[i];
			uint8_t a = p[0], b = p[1];
			p[0] = p[3];
			p[1] = p[2];
			p[2] = b;
			p[3] = a;
		}
	}
	// Read only now, because a swapped image has its fields in final order just after the loops
	// above.
	uint16_t version = eep16(hw, 4);
	if (sum != 0xffff || (version >> 12) != 14 || (version & 0xfff) < 1)
		return ERR(EINVAL, 23);
	return 0;
}

// Mode 1 takes the spur from the configuration, mode 2 from the image, where entries lie four
// bytes apart. 0x8000 marks the absence of a spur and is also the answer past the fifth entry.
uint16_t ath11n_eeprom_spur(ath_hw_context* hw, uint32_t list_off, uint16_t i, bool is_2ghz) {
	if (i >= 5)
		return 0x8000;
	if (hw->spur_mode == 1)
		return hw->config.spurchans[i][is_2ghz ? 1 : 0];
	if (hw->spur_mode == 2)
		return eep16(hw, list_off + 4u * i);
	return 0x8000;
}

// Bins count 1 MHz steps from 2300 or 5 MHz steps from 4800: 112 is 2412 MHz and 76 is 5180 MHz.
// The unused marker 0xff is passed through unchanged.
uint16_t ath11n_fbin2freq(uint8_t bin, bool is_2ghz) {
	if (bin == 0xff)
		return 0xff;
	return static_cast<uint16_t>(is_2ghz ? 2300 + bin : 4800 + 5 * bin);
}

static uint16_t freq2fbin(uint16_t f, bool is_2ghz) {
	return is_2ghz ? static_cast<uint16_t>((f - 2300) & 0xff) : static_cast<uint16_t>((f - 4800) / 5);
}

// Linear interpolation in 32 bits, truncated toward zero. For x 2422 between 2412 and 2437 with
// values 20 and 30 the result is (10 * 30 + 15 * 20) / 25 = 24. Equal x positions return y_left,
// which avoids a division by zero.
int16_t ath11n_interpolate(uint16_t x, uint16_t x_left, uint16_t x_right, int16_t y_left, int16_t y_right) {
	if (x_left == x_right)
		return y_left;
	int32_t r = ((static_cast<int32_t>(x) - x_left) * y_right + (static_cast<int32_t>(x_right) - x) * y_left) /
		    (static_cast<int32_t>(x_right) - x_left);
	return static_cast<int16_t>(r);
}

// Expects an ascending list. Returns true when one index is enough, on an exact match or beyond
// either end, and false when the target lies between two entries. In { 112, 137, 172 } the target
// 140 gives left 1, right 2 and false. An empty list yields index 0, so callers must check the
// size themselves.
bool ath11n_find_bracket(uint8_t target, const uint8_t* list, uint16_t size, uint16_t* left, uint16_t* right) {
	if (size == 0 || target <= list[0]) {
		*left = *right = 0;
		return true;
	}
	if (target >= list[size - 1]) {
		*left = *right = static_cast<uint16_t>(size - 1);
		return true;
	}
	for (uint16_t i = 0; i + 1 < size; i++) {
		if (target == list[i]) {
			*left = *right = i;
			return true;
		}
		if (target < list[i + 1]) {
			*left = i;
			*right = static_cast<uint16_t>(i + 1);
			return false;
		}
	}
	*left = *right = static_cast<uint16_t>(size - 1);
	return true;
}

// Tabulates the VPD at every second power step from pmin to pmax. Powers 10 to 30 fill 11 entries;
// at most 64 are written and entries past the last are left alone, so out must have room for 64.
void ath11n_fill_vpd_table(uint8_t pmin, uint8_t pmax, const uint8_t* powers, const uint8_t* vpds, uint16_t n,
			   uint8_t* out) {
	if (pmax < pmin || n == 0)
		return;
	unsigned int last = (pmax - pmin) / 2u;
	if (last > 63)
		last = 63;
	for (unsigned int i = 0; i <= last; i++) {
		uint8_t p = static_cast<uint8_t>(pmin + 2 * i);
		// One intercept: nothing to interpolate between.
		if (n < 2) {
			out[i] = vpds[0];
			continue;
		}
		uint16_t l, r;
		ath11n_find_bracket(p, powers, n, &l, &r);
		// At the ends both indices are equal; they are spread to the first or last pair so that
		// there is a slope to work with. An exact match inside the list stays a single index and
		// is caught by the equality test below.
		if (r < 1)
			r = 1;
		if (l == n - 1)
			l = static_cast<uint16_t>(n - 2);
		if (powers[l] == powers[r]) {
			out[i] = vpds[l];
			continue;
		}
		int32_t v = ((static_cast<int32_t>(p) - powers[l]) * vpds[r] + (static_cast<int32_t>(powers[r]) - p) * vpds[l]) /
			    (static_cast<int32_t>(powers[r]) - powers[l]);
		out[i] = static_cast<uint8_t>(v);
	}
}

// Each record is a frequency bin followed by one power per rate, and 0xff ends the list early.
// Channels outside the listed range take the nearest record; those between two records are
// interpolated. With 40 at 2412 and 30 at 2437, a channel at 2422 gets (10 * 30 + 15 * 40) / 25 =
// 36. An empty list leaves all powers zero.
void ath11n_target_power(ath_hw_context* hw, const ath11n_channel* chan, const ath_target_list& list, bool extension,
			 bool is_2ghz, uint8_t* powers) {
	for (unsigned int r = 0; r < list.rates; r++)
		powers[r] = 0;
	if (!list.count)
		return;
	ath11n_chan_centers c;
	ath11n_hw_channel_centers(hw, chan, &c);
	uint16_t f = extension ? c.ext_center : c.ctl_center;
	unsigned int stride = 1 + list.rates;
	auto freq = [&](unsigned int i) { return ath11n_fbin2freq(list.records[i * stride], is_2ghz); };
	unsigned int lo = 0, hi = 0;
	bool interp = false;
	if (f > freq(0)) {
		unsigned int i = 0;
		for (; i < list.count && list.records[i * stride] != 0xff; i++) {
			if (f == freq(i)) {
				lo = hi = i;
				break;
			}
			if (f < freq(i) && i > 0 && f > freq(i - 1)) {
				lo = i - 1;
				hi = i;
				interp = true;
				break;
			}
		}
		// Reached the end without a match: the last used record applies. The count is tested first
		// so that the bin after the list is not read.
		if (i == list.count || list.records[i * stride] == 0xff)
			lo = hi = i ? i - 1 : 0;
	}
	const uint8_t* a = list.records + lo * stride + 1;
	const uint8_t* b = list.records + hi * stride + 1;
	for (unsigned int r = 0; r < list.rates; r++)
		powers[r] = interp ? static_cast<uint8_t>(ath11n_interpolate(f, freq(lo), freq(hi), a[r], b[r])) : a[r];
}

// Edges are pairs of a bin and a byte whose low six bits are the power. 63 means no limit.
uint16_t ath11n_max_edge_power(uint16_t freq, const uint8_t* edges, bool is_2ghz, unsigned int n) {
	for (unsigned int i = 0; i < n && edges[2 * i] != 0xff; i++) {
		uint16_t fi = ath11n_fbin2freq(edges[2 * i], is_2ghz);
		if (freq == fi)
			return edges[2 * i + 1] & 0x3f;
		if (i > 0 && freq < fi) {
			uint16_t fp = ath11n_fbin2freq(edges[2 * i - 2], is_2ghz);
			// Between two edges the lower one applies only if one of its top two bits is set. An
			// edge byte 0x62 gives 0x22, or 34, up to the next edge; 0x22 alone would give 63.
			if (fp < freq && (edges[2 * i - 1] & 0xc0))
				return edges[2 * i - 1] & 0x3f;
			return 63;
		}
	}
	return 63;
}

// Builds the 128-entry PDADC table and the gain boundaries for a channel. It first derives one VPD
// table per gain from the calibration piers around the channel, then joins the tables with the
// requested overlap. The tables are static, so calls must not run at the same time. Without usable
// piers, gains or intercepts, both outputs stay zero.
void ath11n_pdadc_build(ath_hw_context* hw, const ath11n_channel* chan, const ath_pier_data& piers, bool is_2ghz,
			uint16_t overlap, uint16_t gains, uint16_t boundaries[4], uint8_t pdadc[128]) {
	static uint8_t vpd_left[4][64], vpd_right[4][64], vpd[4][64];
	uint8_t minp[4] = {}, maxp[4] = {};
	for (unsigned int i = 0; i < 128; i++)
		pdadc[i] = 0;
	for (unsigned int i = 0; i < 4; i++)
		boundaries[i] = 0;
	if (gains > 4)
		gains = 4;
	if (gains > piers.record_gains)
		gains = static_cast<uint16_t>(piers.record_gains);
	uint16_t count = 0;
	while (count < piers.count && piers.bins[count] != 0xff)
		count++;
	if (!count || !gains || !piers.intercepts)
		return;
	ath11n_chan_centers c;
	ath11n_hw_channel_centers(hw, chan, &c);
	uint16_t cbin = freq2fbin(c.synth_center, is_2ghz);
	uint16_t l, r;
	bool exact = ath11n_find_bracket(static_cast<uint8_t>(cbin), piers.bins, count, &l, &r);
	const unsigned int n = piers.intercepts;
	const unsigned int vpd_off = piers.record_gains * n;
	// A pier record holds the powers of all gains first and then their VPDs, with n intercepts for
	// each gain.
	auto pw = [&](uint16_t pier, unsigned int g) { return piers.records + pier * piers.stride + g * n; };
	auto vp = [&](uint16_t pier, unsigned int g) { return piers.records + pier * piers.stride + vpd_off + g * n; };
	for (unsigned int i = 0; i < 4; i++)
		for (unsigned int j = 0; j < 64; j++)
			vpd[i][j] = vpd_left[i][j] = vpd_right[i][j] = 0;
	for (unsigned int i = 0; i < gains; i++) {
		if (exact) {
			minp[i] = pw(l, i)[0];
			maxp[i] = pw(l, i)[n - 1];
			ath11n_fill_vpd_table(minp[i], maxp[i], pw(l, i), vp(l, i), static_cast<uint16_t>(n), vpd[i]);
		} else {
			// Only the power range covered by both piers is used: minima 10 and 14 give 14, maxima
			// 60 and 56 give 56. Both tables then start at the same power, so they can be
			// interpolated entry by entry.
			minp[i] = pw(l, i)[0] > pw(r, i)[0] ? pw(l, i)[0] : pw(r, i)[0];
			maxp[i] = pw(l, i)[n - 1] < pw(r, i)[n - 1] ? pw(l, i)[n - 1] : pw(r, i)[n - 1];
			ath11n_fill_vpd_table(minp[i], maxp[i], pw(l, i), vp(l, i), static_cast<uint16_t>(n), vpd_left[i]);
			ath11n_fill_vpd_table(minp[i], maxp[i], pw(r, i), vp(r, i), static_cast<uint16_t>(n), vpd_right[i]);
			unsigned int last = maxp[i] >= minp[i] ? (maxp[i] - minp[i]) / 2u : 0;
			if (last > 63)
				last = 63;
			for (unsigned int j = 0; j <= last; j++)
				vpd[i][j] = static_cast<uint8_t>(ath11n_interpolate(cbin, piers.bins[l], piers.bins[r], vpd_left[i][j],
										   vpd_right[i][j]));
		}
	}
	uint32_t v = hw->hw_version.mac_version;
	unsigned int k = 0;
	for (unsigned int i = 0; i < gains; i++) {
		// Powers are halved to table steps, and the boundary lies midway between this gain's
		// maximum and the next one's minimum: 40 and 28 give 68 / 4 = 17. The last gain ends at
		// its own maximum.
		int b = i == gains - 1u ? maxp[i] / 2 : (maxp[i] + minp[i + 1]) / 4;
		if (b > 63)
			b = 63;
		if (i == 0 && ((ath11n_is_ar5416(hw) && hw->hw_version.mac_revision == 0) || v < ATH11N_MAC_AR9100))
			b = 23;
		boundaries[i] = static_cast<uint16_t>(b);
		int s;
		// s indexes the gain's VPD table, and a negative start asks for entries below it. From
		// AR9280 on, a first minimum of 10 starts at -5. Later gains start early by the overlap:
		// boundary 17, minimum 28 and overlap 6 give 17 - 14 - 6 + 1 = -2.
		if (i == 0)
			s = v >= ATH11N_MAC_AR9280 ? -(minp[0] / 2) : 0;
		else
			s = boundaries[i - 1] - minp[i] / 2 - overlap + 1;
		const uint8_t* t = vpd[i];
		// The table of a gain holds at most 64 entries; a gain whose
		// powers run backwards has one.
		int size = maxp[i] >= minp[i] ? (maxp[i] - minp[i]) / 2 + 1 : 1;
		if (size > 64)
			size = 64;
		int step = size >= 2 ? t[1] - t[0] : 0;
		if (step < 1)
			step = 1;
		// Below the table the values follow the slope of its first two entries: with t[0] 20 and
		// step 3, s = -2 gives 14 and s = -1 gives 17. Stopping at 127 leaves the last slot to the
		// final fill.
		for (; s < 0 && k < 127; s++) {
			int e = t[0] + s * step;
			pdadc[k++] = static_cast<uint8_t>(e < 0 ? 0 : e);
		}
		int target = static_cast<uint8_t>(boundaries[i] + overlap - minp[i] / 2);
		int top = target < size ? target : size;
		for (; s < top && k < 127; s++)
			pdadc[k++] = t[s];
		step = size >= 2 ? t[size - 1] - t[size - 2] : 0;
		if (step < 1)
			step = 1;
		if (target >= top) {
			for (; s <= target && k < 127; s++) {
				// Past the end of the table the slope of the last two entries is continued: after
				// 200 and 204 come 208 and 212, held at 255 so that the byte does not wrap.
				int e = t[size - 1] + (s - top + 1) * step;
				pdadc[k++] = static_cast<uint8_t>(e > 255 ? 255 : e);
			}
		}
	}
	uint16_t last_b = boundaries[gains - 1];
	// Boundaries of unused gains are still given a value: 58 on AR9285 and AR9271, elsewhere that
	// of the last gain in use.
	for (unsigned int i = gains; i < 4; i++)
		boundaries[i] = (v == ATH11N_MAC_AR9285 || v == ATH11N_MAC_AR9271) ? 58 : last_b;
	uint8_t fill = k ? pdadc[k - 1] : 0;
	for (; k < 128; k++)
		pdadc[k] = fill;
}

unsigned int ath11n_tx_chains(uint32_t mask) { return (mask & 1) + (mask >> 1 & 1) + (mask >> 2 & 1); }

bool ath11n_chan_is_ht40(const ath11n_channel* chan) {
	return chan->chanmode & (ATH11N_CHAN_HT40PLUS | ATH11N_CHAN_HT40MINUS);
}
bool ath11n_chan_is_ht20(const ath11n_channel* chan) { return chan->chanmode & ATH11N_CHAN_HT20; }

// Only an antenna gain above the reduction lowers the regulatory power; a surplus reduction does
// not raise it. Maximum 40, gain 6 and reduction 2 leave 36; power scale 1 takes off 2 * 3 more,
// giving 30, which wins over a limit of 34.
uint16_t ath11n_scaled_power(ath_hw_context* hw, int antenna_gain, uint8_t antenna_reduction,
			     uint8_t twice_max_regulatory, uint8_t power_limit) {
	static constexpr int scale_reduction[] = { 0, 3, 6, 9, 63 };
	int a = antenna_reduction - antenna_gain;
	if (a > 0)
		a = 0;
	int allowed = twice_max_regulatory + a;
	uint32_t scale = hw->common.regulatory.power_scale;
	if (scale) {
		// Scales beyond the table take its largest reduction.
		allowed -= 2 * scale_reduction[scale < 5 ? scale : 4];
	}
	uint16_t m = static_cast<uint16_t>(allowed);
	return power_limit < m ? power_limit : m;
}

// The modes for 20 MHz come first, so a smaller count is enough to leave out the 40 MHz ones. Bit
// 0x8000 marks a mode on the extension channel.
const uint16_t* ath11n_ctl_modes(bool is_2ghz, bool ht40, unsigned int* count) {
	static constexpr uint16_t modes_2g[] = { 1, 2, 5, 0x8001, 0x8002, 7 };
	static constexpr uint16_t modes_5g[] = { 0, 6, 0x8000, 8 };
	*count = is_2ghz ? (ht40 ? 6 : 3) : (ht40 ? 4 : 2);
	return is_2ghz ? modes_2g : modes_5g;
}

uint16_t ath11n_ctl_mode_limit(ath_hw_context* hw, const ath11n_channel* chan, uint16_t cfg_ctl, uint16_t mode,
			       uint16_t limit, bool is_2ghz, const ath_ctl_list& list) {
	ath11n_chan_centers c;
	ath11n_hw_channel_centers(hw, chan, &c);
	// Modes 7 and 8 cover the whole 40 MHz channel and are looked up at its synthesizer centre.
	uint16_t f = (mode == 7 || mode == 8) ? c.synth_center : (mode & 0x8000) ? c.ext_center : c.ctl_center;
	uint16_t want = static_cast<uint16_t>((cfg_ctl & ~0xfu) | (mode & 0xf));
	uint8_t edges[16];
	unsigned int n = list.n < 8 ? list.n : 8;
	for (unsigned int i = 0; i < list.count && list.index[i]; i++) {
		uint8_t e = list.index[i];
		// An entry matches on its full value, or on its mode alone when cfg_ctl is in group 0xe0:
		// for mode 1 the wanted 0xe1 accepts 0x11 as well as 0x31.
		if (e != want && ((e & 0xfu) | 0xe0u) != want)
			continue;
		list.edges(list.ctx, i, edges);
		uint16_t p = ath11n_max_edge_power(f, edges, is_2ghz, n);
		// A specific group takes its first match as the answer, even above the limit passed in.
		// Group 0xe0 goes through all matches and keeps the lowest.
		if ((cfg_ctl & ~0xfu) != 0xe0)
			return p;
		if (p < limit)
			limit = p;
	}
	return limit;
}

// Answers the parameters kept in the common header; for others it returns false and leaves value
// unwritten. Of the MAC address, ee_mac_low is bytes 0 and 1 and ee_mac_high bytes 4 and 5, with
// the first byte of each pair in the upper half.
bool ath11n_eeprom_header_param(ath_hw_context* hw, uint32_t param, uint32_t* value) {
	const uint8_t* mac = hw->eeprom + 12;
	switch (param) {
	case ee_mac_high: *value = static_cast<uint32_t>(mac[4] << 8 | mac[5]); return true;
	case ee_mac_mid: *value = static_cast<uint32_t>(mac[2] << 8 | mac[3]); return true;
	case ee_mac_low: *value = static_cast<uint32_t>(mac[0] << 8 | mac[1]); return true;
	case ee_reg_domain_0: *value = eep16(hw, 8); return true;
	case ee_reg_domain_1: *value = eep16(hw, 10); return true;
	case ee_device_cap: *value = eep16(hw, 24); return true;
	case ee_op_flags: *value = eep8(hw, 6); return true;
	case ee_rf_silent: *value = eep16(hw, 20); return true;
	case ee_minor_rev: *value = eep16(hw, 4) & 0xfffu; return true;
	case ee_tx_mask: *value = eep8(hw, 19); return true;
	case ee_rx_mask: *value = eep8(hw, 18); return true;
	default: return false;
	}
}

void ath11n_eeprom_timing_set(ath_hw_context* hw, uint8_t pa_off, uint8_t pa_on, uint8_t rx_on, bool thresh,
			      uint8_t thresh62) {
	uint32_t off = pa_off, on = pa_on;
	ath11n_write(hw, 0x9834, off << 24 | off << 16 | on << 8 | on);
	ath11n_rmw_field(hw, 0x9828, 0xff0000, rx_on);
	if (thresh) {
		ath11n_rmw_field(hw, 0x9864, 0xff000, thresh62);
		ath11n_rmw_field(hw, 0x99b8, 0xff, thresh62);
	}
}

// Reads the target powers for the channel, lowers them to the smaller of the CTL edge limit and
// the scaled power, and spreads them over the rate table. Outside 2.4 GHz the empty list makes the
// CCK powers zero.
void ath11n_rate_powers_fill(ath_hw_context* hw, const ath11n_channel* chan, const ath_power_layout& layout,
			     uint16_t cfg_ctl, uint16_t scaled, ath_rate_powers* out) {
	bool is_2ghz = chan->channel_flags & ATH11N_CHAN_2GHZ;
	bool ht40 = ath11n_chan_is_ht40(chan);
	uint8_t cck[4], ofdm[4], ht20[8], ht40p[8] = {}, ext_cck[4] = {}, ext_ofdm[4] = {};
	ath_target_list none = { nullptr, 0, 4 };
	ath11n_target_power(hw, chan, is_2ghz ? layout.cck : none, false, is_2ghz, cck);
	ath11n_target_power(hw, chan, layout.ofdm, false, is_2ghz, ofdm);
	ath11n_target_power(hw, chan, layout.ht20, false, is_2ghz, ht20);
	if (ht40) {
		ath11n_target_power(hw, chan, layout.ht40, false, is_2ghz, ht40p);
		ath11n_target_power(hw, chan, is_2ghz ? layout.cck : none, true, is_2ghz, ext_cck);
		ath11n_target_power(hw, chan, layout.ofdm, true, is_2ghz, ext_ofdm);
	}
	unsigned int nmodes;
	const uint16_t* modes = ath11n_ctl_modes(is_2ghz, ht40, &nmodes);
	unsigned int chains = ath11n_tx_chains(hw->txchainmask);
	// A mask naming more chains than the CTL records hold uses the last.
	if (chains < 1)
		chains = 1;
	if (chains > layout.ctl_chains)
		chains = layout.ctl_chains;
	struct edge_ctx {
		const ath_power_layout* layout;
		unsigned int chains;
	} ctx = { &layout, chains };
	// The callback cannot capture, so the layout and chain count travel through ctx. Edge records
	// are ordered by CTL, then by chain count: CTL 2 with three records each, two chains and eight
	// edges starts at byte (2 * 3 + 1) * 16 = 112.
	ath_ctl_list list = { layout.ctl_index, layout.ctl_count, layout.edges,
			      [](const void* p, unsigned int i, uint8_t* out) {
				      const edge_ctx* e = static_cast<const edge_ctx*>(p);
				      const ath_power_layout& l = *e->layout;
				      memcpy(out, l.ctl_edges + (i * l.ctl_chains + (e->chains - 1)) * l.edges * 2, 2 * l.edges);
			      },
			      &ctx };
	uint16_t limit = 63;
	for (unsigned int m = 0; m < nmodes; m++) {
		uint16_t mode = modes[m];
		// Without the reset, the limit of one mode carries over to the next, so a mode that
		// matches no CTL entry inherits it.
		if (layout.edge_reset_per_mode)
			limit = 63;
		limit = ath11n_ctl_mode_limit(hw, chan, cfg_ctl, mode, limit, is_2ghz, list);
		uint16_t power = limit < scaled ? limit : scaled;
		uint8_t* table;
		unsigned int entries;
		switch (mode) {
		case 1: table = cck; entries = 4; break;
		case 0: case 2: table = ofdm; entries = 4; break;
		case 5: case 6: table = ht20; entries = 8; break;
		case 7: case 8: table = ht40p; entries = 8; break;
		// The extension tables are capped in their first entry only, the one copied to the rate
		// table below.
		case 0x8001: table = ext_cck; entries = 1; break;
		default: table = ext_ofdm; entries = 1; break;
		}
		for (unsigned int j = 0; j < entries; j++)
			if (table[j] > power)
				table[j] = static_cast<uint8_t>(power);
	}
	int16_t* r = out->rate;
	for (unsigned int i = 0; i < RATE_COUNT; i++)
		r[i] = 0;
	// The five lowest OFDM rates share one target power; the next three have their own.
	for (unsigned int i = 0; i < 5; i++)
		r[i] = ofdm[0];
	r[5] = ofdm[1];
	r[6] = ofdm[2];
	r[7] = ofdm[3];
	r[RATE_XR] = ofdm[0];
	for (unsigned int i = 0; i < 8; i++)
		r[RATE_HT20_0 + i] = ht20[i];
	r[RATE_CCK1L] = cck[0];
	r[RATE_CCK2L] = r[RATE_CCK2S] = cck[1];
	r[RATE_CCK5L] = r[RATE_CCK5S] = cck[2];
	r[RATE_CCK11L] = r[RATE_CCK11S] = cck[3];
	if (ht40) {
		for (unsigned int i = 0; i < 8; i++)
			r[RATE_HT40_0 + i] = ht40p[i];
		r[RATE_DUP_OFDM] = r[RATE_EXT_OFDM] = ext_ofdm[0];
		r[RATE_DUP_CCK] = r[RATE_EXT_CCK] = ext_cck[0];
	}
}

// Packs four powers as six-bit values, the first in the lowest byte: 30, 30, 28, 26 become
// 0x1a1c1e1e.
static uint32_t pack4(int16_t a, int16_t b, int16_t c, int16_t d) {
	return (static_cast<uint32_t>(a) & 0x3f) | (static_cast<uint32_t>(b) & 0x3f) << 8 |
	       (static_cast<uint32_t>(c) & 0x3f) << 16 | (static_cast<uint32_t>(d) & 0x3f) << 24;
}

void ath11n_rate_registers_write(ath_hw_context* hw, const ath11n_channel* chan, const ath_rate_powers& rp,
				 uint32_t inc, bool cck) {
	const int16_t* r = rp.rate;
	ath11n_write_buffer_on(hw);
	ath11n_write(hw, 0x9934, pack4(r[0], r[1], r[2], r[3]));
	ath11n_write(hw, 0x9938, pack4(r[4], r[5], r[6], r[7]));
	if (cck) {
		ath11n_write(hw, 0xa234, pack4(r[RATE_CCK1L], r[RATE_XR], r[RATE_CCK2L], r[RATE_CCK2S]));
		ath11n_write(hw, 0xa238, pack4(r[RATE_CCK5L], r[RATE_CCK5S], r[RATE_CCK11L], r[RATE_CCK11S]));
	}
	ath11n_write(hw, 0xa38c, pack4(r[16], r[17], r[18], r[19]));
	ath11n_write(hw, 0xa390, pack4(r[20], r[21], r[22], r[23]));
	if (ath11n_chan_is_ht40(chan)) {
		// The increment applies to the HT40 rates alone. The sum must stay within 0 to 63, as
		// pack4 keeps six bits.
		auto h = [&](unsigned int i) { return static_cast<int16_t>(r[RATE_HT40_0 + i] + static_cast<int16_t>(inc)); };
		ath11n_write(hw, 0xa3cc, pack4(h(0), h(1), h(2), h(3)));
		ath11n_write(hw, 0xa3d0, pack4(h(4), h(5), h(6), h(7)));
		ath11n_write(hw, 0xa3d4, pack4(r[RATE_DUP_CCK], r[RATE_DUP_OFDM], r[RATE_EXT_CCK], r[RATE_EXT_OFDM]));
	}
	// The writes above are buffered, so the flush is needed to send them out.
	ath11n_write_flush(hw);
}

// Lists the gains present in the mask from the highest bit down and zeroes the rest: mask 0b0110
// gives { 2, 1, 0, 0 } and returns 2. The count is needed to tell a real gain 0 from padding.
uint16_t ath11n_pd_gains(uint8_t mask, uint16_t max, uint16_t gains[4]) {
	uint16_t n = 0;
	for (int i = 3; i >= 0 && n < max; i--)
		if (mask >> i & 1)
			gains[n++] = static_cast<uint16_t>(i);
	for (uint16_t i = n; i < 4; i++)
		gains[i] = 0;
	return n;
}

// The overlap takes the low four bits, followed by four six-bit boundaries: overlap 6 with 17, 40,
// 58, 58 gives 0x0ebaa116.
uint32_t ath11n_pdadc_boundaries_word(uint16_t overlap, const uint16_t b[4]) {
	return (overlap & 0xfu) | (static_cast<uint32_t>(b[0]) << 4 & 0x3f0) | (static_cast<uint32_t>(b[1]) << 10 & 0xfc00) |
	       (static_cast<uint32_t>(b[2]) << 16 & 0x3f0000) | (static_cast<uint32_t>(b[3]) << 22 & 0xfc00000);
}

// Writes the table as 32 consecutive registers, four entries each, with the lowest index in the
// lowest byte.
void ath11n_pdadc_write(ath_hw_context* hw, uint32_t base, const uint8_t pdadc[128]) {
	ath11n_write_buffer_on(hw);
	for (unsigned int i = 0; i < 32; i++) {
		const uint8_t* p = pdadc + 4 * i;
		ath11n_write(hw, base + 4 * i,
			     static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
				     static_cast<uint32_t>(p[3]) << 24);
	}
	ath11n_write_flush(hw);
}

// Moves the table down by d entries: with d = 2, entry 0 takes the old entry 2. Zero or negative d
// changes nothing, and the cap of 127 keeps the indices inside the table.
void ath11n_pdadc_shift(uint8_t pdadc[128], int d) {
	if (d <= 0)
		return;
	if (d > 127)
		d = 127;
	for (int j = 0; j < 128 - d; j++)
		pdadc[j] = pdadc[j + d];
	for (int j = 128 - d; j < 128; j++)
		pdadc[j] = pdadc[128 - d];
}

} // namespace nimb

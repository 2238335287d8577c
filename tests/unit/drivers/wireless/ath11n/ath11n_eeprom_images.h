// EEPROM images of the Atheros 802.11n layouts, built from the layouts'
// tables for the benches and the model's boards: the three older layouts
// (magic, byte order, checksum word, version) and the AR9003 block chain
// stored downward from the top of the memory.  The two boards of the
// model's rows are built here too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

namespace hw_test {

// A pre-AR9003 layout as its table gives it: size, first EEPROM word of the
// image, and the 16- and 32-bit fields a byte-swapped image swaps back.
struct eep_layout {
	const char* name;
	uint32_t mac;
	unsigned int bytes;
	uint32_t start_word;
	std::vector<uint16_t> f16, f32;
	uint32_t ant_common;	// a 32-bit field
	uint32_t tx_mask;	// a byte field
};

eep_layout layout_4k();
eep_layout layout_ar9287();
eep_layout layout_def();

// An image in the driver's order (little-endian fields).
struct eep_image {
	eep_layout layout;
	std::vector<uint8_t> b;
	explicit eep_image(eep_layout l) : layout(std::move(l)), b(layout.bytes, 0) {
		set16(0, static_cast<uint16_t>(layout.bytes));
		set16(4, 0xe003); // version 14, revision 3
	}
	void set8(uint32_t off, uint8_t v) { b[off] = v; }
	void set16(uint32_t off, uint16_t v) {
		b[off] = static_cast<uint8_t>(v);
		b[off + 1] = static_cast<uint8_t>(v >> 8);
	}
	void set32(uint32_t off, uint32_t v) {
		set16(off, static_cast<uint16_t>(v));
		set16(off + 2, static_cast<uint16_t>(v >> 16));
	}
	// The EEPROM's words: magic at word 0, the image from start_word,
	// stored big-endian when `swapped`, with the checksum word set so that
	// the XOR of the words the length covers is 0xffff.
	std::map<uint32_t, uint16_t> words(bool swapped, bool good_sum = true) const {
		std::vector<uint8_t> s = b;
		if (swapped) {
			for (uint16_t f : layout.f16)
				std::swap(s[f], s[f + 1u]);
			for (uint16_t f : layout.f32) {
				std::swap(s[f], s[f + 3u]);
				std::swap(s[f + 1u], s[f + 2u]);
			}
		}
		uint32_t length = static_cast<uint32_t>(b[0] | b[1] << 8);
		unsigned int count = length / 2 < layout.bytes / 2 ? length / 2 : layout.bytes / 2;
		s[2] = s[3] = 0;
		uint16_t x = 0;
		for (unsigned int j = 0; j < count; j++)
			x ^= static_cast<uint16_t>(s[2 * j] | s[2 * j + 1] << 8);
		x ^= 0xffff;
		if (!good_sum)
			x ^= 0x0100;
		s[2] = static_cast<uint8_t>(x);
		s[3] = static_cast<uint8_t>(x >> 8);
		std::map<uint32_t, uint16_t> w;
		w[0] = swapped ? 0x5aa5 : 0xa55a;
		for (unsigned int j = 0; j < layout.bytes / 2; j++)
			w[layout.start_word + j] = swapped ? static_cast<uint16_t>(s[2 * j] << 8 | s[2 * j + 1])
							   : static_cast<uint16_t>(s[2 * j] | s[2 * j + 1] << 8);
		return w;
	}
};

// The AR9003 restore from the EEPROM's block chain (non-AR9485: first
// probe at byte 1023, then 511).  A block is read downward from its
// cursor: header, data, 16-bit sum of the data.
struct block_memory {
	std::vector<uint8_t> mem = std::vector<uint8_t>(4096, 0xff);
	int cursor;
	explicit block_memory(int top) : cursor(top) {}
	void block(unsigned int code, unsigned int ref, const std::vector<uint8_t>& data, bool good_sum = true,
		   int declared = -1) {
		unsigned int len = declared >= 0 ? static_cast<unsigned int>(declared) : static_cast<unsigned int>(data.size());
		std::vector<uint8_t> b = { static_cast<uint8_t>(code << 5 | (ref & 0x1f)),
					   static_cast<uint8_t>((ref >> 5) << 7 | len >> 4), static_cast<uint8_t>((len & 0xf) << 4),
					   0 };
		uint16_t sum = 0;
		for (uint8_t v : data) {
			b.push_back(v);
			sum = static_cast<uint16_t>(sum + v);
		}
		if (!good_sum)
			sum ^= 1;
		b.push_back(static_cast<uint8_t>(sum));
		b.push_back(static_cast<uint8_t>(sum >> 8));
		for (size_t k = 0; k < b.size() && cursor - static_cast<int>(k) >= 0; k++)
			mem[static_cast<size_t>(cursor) - k] = b[k];
		cursor -= static_cast<int>(len) + 6;
	}
	std::map<uint32_t, uint16_t> words() const {
		std::map<uint32_t, uint16_t> w;
		for (uint32_t i = 0; i < mem.size() / 2; i++)
			w[i] = static_cast<uint16_t>(mem[2 * i] | mem[2 * i + 1] << 8);
		return w;
	}
};

// The EEPROM's words 0 to count - 1 from a word map (`fill` elsewhere).
std::vector<uint16_t> eeprom_word_list(const std::map<uint32_t, uint16_t>& words, size_t count, uint16_t fill);

// The boards of the model's rows: an AR9280 in the default layout (2.4 GHz
// only, two chains, the given MAC address, version 14.3, valid checksum)
// and an AR9300 whose block chain patches template 2's MAC address, chain
// masks and operating flags (2.4 GHz only).
std::vector<uint16_t> ath11n_board_ar9280(const uint8_t (&mac)[6]);
std::vector<uint16_t> ath11n_board_ar9300(const uint8_t (&mac)[6]);

} // namespace hw_test

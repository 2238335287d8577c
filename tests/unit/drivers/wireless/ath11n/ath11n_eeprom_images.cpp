// EEPROM images of the Atheros 802.11n layouts (see the header).
#include "ath11n_eeprom_images.h"

namespace hw_test {

namespace {

std::vector<uint16_t> spur_fields(uint16_t base) {
	std::vector<uint16_t> v;
	for (uint16_t i = 0; i < 5; i++)
		v.push_back(static_cast<uint16_t>(base + 4 * i));
	return v;
}

std::vector<uint16_t> cat(std::vector<uint16_t> a, const std::vector<uint16_t>& b) {
	a.insert(a.end(), b.begin(), b.end());
	return a;
}

const std::vector<uint16_t> header16 = { 0, 2, 4, 8, 10, 20, 22, 24 };

} // namespace

eep_layout layout_4k() { return { "4k", 0xc0, 376, 64, cat(header16, spur_fields(100)), { 52, 56 }, 56, 19 }; }
eep_layout layout_ar9287() {
	return { "ar9287", 0x180, 726, 128, cat(header16, spur_fields(175)), { 96, 100, 104 }, 104, 19 };
}
eep_layout layout_def() {
	std::vector<uint16_t> f16 = header16;
	for (uint16_t m : { 128, 232 })
		f16 = cat(cat(f16, { static_cast<uint16_t>(m + 72), static_cast<uint16_t>(m + 74), static_cast<uint16_t>(m + 76) }),
			  spur_fields(static_cast<uint16_t>(m + 84)));
	return { "def", 0x80, 3256, 256, f16, { 128, 132, 136, 140, 232, 236, 240, 244 }, 232 + 12, 19 };
}

std::vector<uint16_t> eeprom_word_list(const std::map<uint32_t, uint16_t>& words, size_t count, uint16_t fill) {
	std::vector<uint16_t> out(count, fill);
	for (const auto& [at, w] : words)
		if (at < count)
			out[at] = w;
	return out;
}

// Default layout: operating flags (byte 6) bit 1 only (2.4 GHz), MAC
// address at 12, receive and transmit chain masks (18, 19) of two chains.
std::vector<uint16_t> ath11n_board_ar9280(const uint8_t (&mac)[6]) {
	eep_layout l = layout_def();
	eep_image img(l);
	img.set8(6, 0x02);
	for (uint32_t i = 0; i < 6; i++)
		img.set8(12 + i, mac[i]);
	img.set8(18, 0x3);
	img.set8(19, 0x3);
	return eeprom_word_list(img.words(false), l.start_word + l.bytes / 2, 0xffff);
}

// AR9003 layout: one block (code 3, template reference 0: template 2) at
// the first probe address, byte 1023, patching the MAC address (bytes
// 2-7), the chain masks (byte 32: transmit bits 4-7, receive bits 0-3,
// three chains) and the operating flags (byte 33: bit 1, 2.4 GHz).  Patch
// entries are {offset from the end of the previous entry, count, bytes}.
std::vector<uint16_t> ath11n_board_ar9300(const uint8_t (&mac)[6]) {
	block_memory m(1023);
	std::vector<uint8_t> patch = { 2, 6 };
	patch.insert(patch.end(), mac, mac + 6);
	patch.insert(patch.end(), { 24, 2, 0x77, 0x02 });
	m.block(3, 0, patch);
	return eeprom_word_list(m.words(), 2048, 0xffff);
}

} // namespace hw_test

// The Tulip serial ROM's media table over arbitrary ROM contents: the
// first byte picks the chip, the next six are the station address (which
// picks the repairs of old boards), the rest is the 128-byte ROM (zeros
// after the input).  Every leaf lies inside the ROM copy and the leaf
// array, and what a leaf's decoding takes lies inside the leaf.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "drivers/legacy/tulip/tulip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
	if (size < 7)
		return 0;
	static nimb::tulip_state tp;
	tp = nimb::tulip_state{};
	tp.chip = static_cast<uint8_t>(data[0] % nimb::TULIP_CHIP_COUNT);
	tp.flags = nimb::tulip_chips[tp.chip].flags;
	std::memcpy(tp.mac, data + 1, 6);
	size_t rom = size - 7 < sizeof(tp.srom) ? size - 7 : sizeof(tp.srom);
	std::memcpy(tp.srom, data + 7, rom);
	nimb::tulip_parse_eeprom(&tp);
	const nimb::tulip_media_table& t = tp.mtable;
	if (t.leaf_count > nimb::TULIP_MAX_LEAVES || tp.has_media_table != (t.leaf_count > 0))
		__builtin_trap();
	for (unsigned int i = 0; i < t.leaf_count; i++) {
		const nimb::tulip_media_leaf& leaf = t.leaves[i];
		if (leaf.offset + leaf.length > nimb::TULIP_SROM_SIZE)
			__builtin_trap();
		nimb::tulip_leaf_params lp;
		nimb::tulip_leaf_decode(&tp, &leaf, &lp);
		unsigned int entry = leaf.type == 3 ? 2 : 1;
		if (lp.init_length && lp.init_offset + entry * lp.init_length > leaf.length)
			__builtin_trap();
		if (lp.reset_length && lp.reset_offset + entry * lp.reset_length > leaf.length)
			__builtin_trap();
	}
	if (t.has_reset_leaf && (t.flags >> 2) >= t.leaf_count)
		__builtin_trap();
	return 0;
}

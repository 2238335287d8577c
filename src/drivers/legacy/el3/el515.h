// The 3c515's registers beyond the EtherLink III windows.
#pragma once

#include "core/compiler.h"

namespace nimb {

enum : uint16_t {
	EL515_IO_ADDRESS = 0x2002,
	EL515_EEPROM_CMD = 0x200a,
	EL515_EEPROM_DATA = 0x200c,
	EL515_EEPROM_BUSY = 1u << 9,
};

// The EEPROM answers within this many ticks.
inline constexpr unsigned int EL515_EEPROM_TICKS = 5;

// The word, after at most EL515_EEPROM_TICKS of waiting (read as it is
// when the EEPROM stays busy).
uint16_t el515_read_eeprom(uint32_t base, uint16_t word);
// "3c515" once a card passed detection.
const char* el515_product_name();

} // namespace nimb

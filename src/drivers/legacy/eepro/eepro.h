// Intel EtherExpress Pro/10: register banks chosen through the command
// register, adapter memory reached through a host address and an
// auto-incrementing data port, a serial EEPROM in bank 2.
#pragma once

#include "drivers/legacy/legacy.h"

namespace nimb {

enum : uint8_t {
	EEPRO_CMD = 0x00,
	EEPRO_BANK0 = 0x00,
	EEPRO_BANK1 = 0x40,
	EEPRO_BANK2 = 0x80,
	EEPRO_CMD_TRANSMIT = 0x04,
	EEPRO_CMD_RX_ENABLE = 0x08,
	EEPRO_CMD_RX_DISABLE = 0x0b,
	EEPRO_CMD_SEL_RESET = 0x0e,
	EEPRO_CMD_RESET = 0x1e,
	// bank 0
	EEPRO_ID = 0x02,
	EEPRO_INT_MASK = 0x01,
	EEPRO_RX_START = 0x04,
	EEPRO_RX_STOP = 0x06,
	EEPRO_TX_START = 0x0a,
	EEPRO_HOST_ADDRESS = 0x0c,
	EEPRO_DATA = 0x0e,
	// bank 1
	EEPRO_RX_LOWER = 0x08,
	EEPRO_RX_UPPER = 0x09,
	// bank 2
	EEPRO_IA = 0x04,
	// EEPROM register bits
	EEPRO_EE_SK = 0x01,
	EEPRO_EE_CS = 0x02,
	EEPRO_EE_DI = 0x04,
	EEPRO_EE_DO = 0x08,
};

enum : uint16_t {
	EEPRO_RX_DONE = 8,
	EEPRO_RX_GOOD_MASK = 0x2d81,
	EEPRO_RX_GOOD = 0x2000,
	EEPRO_RX_SIZE_MASK = 0x3fff,
	EEPRO_RX_RAM_KIB = 24,
};

uint16_t eepro_read_eeprom(uint16_t word);

} // namespace nimb

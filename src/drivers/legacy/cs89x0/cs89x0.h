// Crystal CS8900 and CS8920 in I/O mode: every register sits in the packet
// page, reached through an address and a data port; frames move through the
// receive/transmit data port.
#pragma once

#include "drivers/legacy/legacy.h"

namespace nimb {

enum : uint8_t {
	CS_DATA = 0x00,
	CS_TX_CMD = 0x04,
	CS_TX_LEN = 0x06,
	CS_PP_ADDRESS = 0x0a,
	CS_PP_DATA = 0x0c,
};

enum : uint16_t {
	CS_PP_SIGNATURE = 0x0000,
	CS_PP_REVISION = 0x0002,
	CS_PP_EEPROM_CMD = 0x0040,
	CS_PP_EEPROM_DATA = 0x0042,
	CS_PP_RX_CFG = 0x0102,
	CS_PP_RX_CTL = 0x0104,
	CS_PP_TX_CFG = 0x0106,
	CS_PP_BUF_CFG = 0x010a,
	CS_PP_LINE_CTL = 0x0112,
	CS_PP_SELF_CTL = 0x0114,
	CS_PP_BUS_CTL = 0x0116,
	CS_PP_AUTONEG_CTL = 0x011c,
	CS_PP_RX_EVENT = 0x0124,
	CS_PP_TX_EVENT = 0x0128,
	CS_PP_LINE_ST = 0x0134,
	CS_PP_SELF_ST = 0x0136,
	CS_PP_BUS_ST = 0x0138,
	CS_PP_AUTONEG_ST = 0x013e,
	CS_PP_IA = 0x0158,
	CS_PP_CS8920_MEMBASE = 0x0348,
	CS_PP_CS8920_INT = 0x0370,

	CS_SIGNATURE = 0x630e,
	CS_EEPROM_READ = 0x0200,
	CS_EEPROM_CONFIG_WORD = 0x1c,
	CS_EEPROM_CONFIG_WORDS = 20,
	CS_SERIAL_TX_ON = 0x80,
	CS_SERIAL_RX_ON = 0x40,
	CS_AUI_ONLY = 0x100,
	CS_AUTO_AUI_10BASET = 0x200,
	CS_LOW_RX_SQUELCH = 0x4000,
	CS_POWER_ON_RESET = 0x40,
	CS_TX_EVENT_SENT = 0x100,
	CS_TX_EVENT_ERROR = 0x040,
	CS_LINK_OK = 0x80,
	CS_INIT_DONE = 0x80,
	CS_EEPROM_BUSY = 0x100,
	CS_EEPROM_PRESENT = 0x200,
	CS_READY_FOR_TX = 0x100,
	CS_AUTONEG_BUSY = 0x80,
	CS_FULL_DUPLEX = 0x8000,
	CS_RX_EVENT_OK = 0x100,
	CS_RX_SKIP = 0x40,
	CS_TX_AFTER_ALL = 0xc0,
	CS_RX_OWN_BROADCAST_GOOD = 0x0d00,
};

// Adapter configuration (EEPROM word 8).
enum : uint16_t {
	CS_ADAPTER_10BASET = 0x01,
	CS_ADAPTER_AUI = 0x02,
	CS_ADAPTER_BNC = 0x04,
	CS_ADAPTER_MEDIUM = 0x60,
	CS_MEDIUM_AUTO = 0x00,
	CS_MEDIUM_10BASET = 0x20,
	CS_MEDIUM_AUI = 0x40,
	CS_MEDIUM_BNC = 0x60,
	CS_ADAPTER_DC_DC_POLARITY = 0x80,
};

// The 16-bit sum of the 20 configuration words is 0 when they are good.
bool cs89x0_config_sum_ok(const uint16_t (&words)[CS_EEPROM_CONFIG_WORDS]);
// The CS8900's interrupt for an ISA configuration selector.
int cs8900_irq(uint16_t isa_config);

} // namespace nimb

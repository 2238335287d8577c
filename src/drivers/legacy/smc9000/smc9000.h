// SMC 91C9x/91C1xx: four register banks chosen at base + 0x0e, packet
// memory managed by the chip's MMU (allocate, enqueue, release) and reached
// through a pointer and data register.
#pragma once

#include "drivers/legacy/legacy.h"

namespace nimb {

enum : uint8_t {
	SMC_BANK_SELECT = 0x0e,
	// bank 0
	SMC_TCR = 0x00,
	SMC_RCR = 0x04,
	SMC_MIR = 0x08,
	SMC_MCR = 0x0a,
	// bank 1
	SMC_CONFIG = 0x00,
	SMC_BASE = 0x02,
	SMC_IA = 0x04,
	// bank 2
	SMC_MMU_CMD = 0x00,
	SMC_PNR = 0x02,
	SMC_AR = 0x03,
	SMC_FIFO = 0x04,
	SMC_POINTER = 0x06,
	SMC_DATA = 0x08,
	SMC_INT_STATUS = 0x0c,
	SMC_INT_MASK = 0x0d,
	// bank 3
	SMC_MGMT = 0x08,
	SMC_REVISION = 0x0a,
};

enum : uint16_t {
	SMC_MMU_ALLOC = 0x20,
	SMC_MMU_RESET = 0x40,
	SMC_MMU_REMOVE_RELEASE_RX = 0x80,
	SMC_MMU_RELEASE = 0xa0,
	SMC_MMU_ENQUEUE = 0xc0,
	SMC_PTR_AUTO_INC = 0x4000,
	SMC_PTR_READ_AUTO_INC = 0x6000,
	SMC_PTR_RX_READ_AUTO_INC = 0xe000,
	SMC_FIFO_RX_EMPTY = 0x8000,
	SMC_INT_TX = 0x02,
	SMC_INT_ALLOC = 0x08,
	SMC_AR_FAILED = 0x80,
	SMC_RX_ERRORS = 0xac00,
	SMC_CONTROL_ODD = 0x20,
};

// The chip's name by the id in bits 4-7 of the revision register (and the
// revision in bits 0-3), or null for a chip not supported.
const char* smc9000_chip_name(uint16_t revision);

} // namespace nimb

// NE2000-compatible adapters: an 8390 core whose packet memory is reached by
// remote DMA through a data port.  The PCI clones and the ISA cards share
// this core; each driver has its own state record.
#pragma once

#include "drivers/legacy/legacy.h"

namespace nimb {

enum : uint8_t {
	NE_CMD = 0x00,
	NE_PSTART = 0x01,
	NE_PSTOP = 0x02,
	NE_BNRY = 0x03,
	NE_TPSR = 0x04,
	NE_TBCR0 = 0x05,
	NE_TBCR1 = 0x06,
	NE_ISR = 0x07,
	NE_RSAR0 = 0x08,
	NE_RSAR1 = 0x09,
	NE_RBCR0 = 0x0a,
	NE_RBCR1 = 0x0b,
	NE_RCR = 0x0c,
	NE_RSR = 0x0c,
	NE_TCR = 0x0d,
	NE_DCR = 0x0e,
	NE_IMR = 0x0f,
	// page 1
	NE_PAR0 = 0x01,
	NE_CURR = 0x07,
	NE_MAR0 = 0x08,
	NE_DATA = 0x10,
	NE_RESET = 0x1f,
};

enum : uint8_t {
	NE_CMD_STOP = 0x01,
	NE_CMD_START = 0x02,
	NE_CMD_TRANSMIT = 0x04,
	NE_CMD_RREAD = 0x08,
	NE_CMD_RWRITE = 0x10,
	NE_CMD_NODMA = 0x20,
	NE_CMD_PAGE1 = 0x40,
	NE_ISR_OVW = 0x10,
	NE_ISR_RDC = 0x40,
	NE_RSR_RXOK = 0x01,
	NE_FLAG_REMOTE = 0x01,
	NE_FLAG_16BIT = 0x02,
};

// The remote-DMA-complete wait of the PCI remote write, in microseconds.
inline constexpr unsigned int NE_RDC_WAIT_US = 10000;

struct ne2k_state {
	uint16_t base;
	uint16_t data;
	uint8_t flags;
	uint8_t tx_start;
	uint8_t rx_start;
	uint8_t rx_stop;
	uint8_t drain;
	// The PCI variant: waits for remote writes, recovers from ring
	// overwrites and reports bad headers.
	bool pci;
	// Statistics for tests and diagnostics.
	uint32_t bad_headers;
	uint32_t rdc_timeouts;
	uint32_t overwrites;
};

// Finds and sets up an adapter at base; 1 when one is there.
int ne2k_probe_at(legacy_nic* nic, ne2k_state* ne, uint16_t base);
void ne2k_reset(legacy_nic* nic, ne2k_state* ne);

// The ISA driver's test of an address before it attaches: 0 when an 8390
// may be there, ENODEV (registers put back) otherwise.
int ne_isa_precheck(uint16_t base);

} // namespace nimb

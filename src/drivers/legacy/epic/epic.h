// SMC EPIC/100 controllers (83C170, 83C175), driven through the legacy
// adapter wrapper: I/O registers, a register-level MII, two receive and
// two transmit chained descriptors.  One adapter at a time: the state is
// one static record.
#pragma once

#include "core/dma.h"
#include "drivers/legacy/legacy.h"

namespace nimb {

struct pci_device;

enum : uint16_t {
	EPIC_COMMAND = 0x00,
	EPIC_INT_STATUS = 0x04,
	EPIC_INT_MASK = 0x08,
	EPIC_GENCTL = 0x0c,
	EPIC_TEST = 0x1c,
	EPIC_MII_CTRL = 0x30,
	EPIC_MII_DATA = 0x34,
	EPIC_STATION = 0x40,	// three words, 4 bytes apart
	EPIC_HASH = 0x50,	// four 16-bit words, 4 bytes apart
	EPIC_RX_CTRL = 0x60,
	EPIC_TX_CTRL = 0x70,
	EPIC_RX_RING = 0x84,
	EPIC_TX_RING = 0xc4,
	EPIC_REG_DC = 0xdc,
};

enum : uint32_t {
	EPIC_TX_QUEUED = 0x04,
	EPIC_RX_QUEUED_START = 0x0a,
	EPIC_SOFT_RESET = 0x1,
	EPIC_GENCTL_RUN = 0x510,
	EPIC_OWNED = 0x8000,
	EPIC_RX_TOO_LONG = 0x2000,
	EPIC_RX_ERRORS = 0x0006,
	EPIC_INT_ACK_MASK = 0x7f18,
	EPIC_TX_CONTROL = 0x100000,
	EPIC_TX_FULL_DUPLEX = 0x7f,
	EPIC_TX_HALF_DUPLEX = 0x79,
};

inline constexpr unsigned int EPIC_RING = 2;
inline constexpr uint32_t EPIC_BUFFER_SIZE = 1536;
inline constexpr uint32_t EPIC_CRC_LEN = 4;
inline constexpr unsigned int EPIC_MAX_PHYS = 4;
inline constexpr unsigned int EPIC_MII_POLLS = 4000;
// A transmit waits 10000 ticks (in ms).
inline constexpr unsigned int EPIC_TX_WAIT_MS = 9766;

// The adapter reads four 32-bit fields.
struct epic_desc {
	uint32_t status;
	uint32_t buffer;
	uint32_t control;
	uint32_t next;
};

// What the adapter reaches by DMA, in one block below 4 GiB.
struct epic_dma_area {
	epic_desc rx[EPIC_RING];
	epic_desc tx[EPIC_RING];
	uint8_t rx_buffer[EPIC_RING][EPIC_BUFFER_SIZE];
	uint8_t tx_buffer[EPIC_RING][EPIC_BUFFER_SIZE];
};

struct epic_state {
	uint16_t io_base;
	uint8_t phys[EPIC_MAX_PHYS];
	uint8_t phy_count;
	uint32_t rx_counter, tx_counter;
	uint32_t tx_control;
	epic_dma_area* area;
	dma_mapping area_map;
	// Statistics for tests and diagnostics.
	uint32_t rx_bad_length;
	uint32_t rx_errors;
	uint32_t tx_timeouts;
	uint32_t tx_resets;
	uint32_t tx_dropped;
};

// The record the driver runs on (for tests and diagnostics).
extern epic_state epic_static;

uint16_t epic_mii_read(epic_state* ep, unsigned int phy, unsigned int reg);
void epic_init(epic_state* ep);

int epic_poll(legacy_nic* nic, int retrieve);
void epic_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data);
void epic_disable(legacy_nic* nic, void* hwdev);

int epic_pci_probe(pci_device* pci);
void epic_pci_remove(pci_device* pci);

} // namespace nimb

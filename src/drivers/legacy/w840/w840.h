// Winbond 840 (and the Compex RL100ATX built on it), driven through the
// legacy adapter wrapper: Tulip-like 32-bit I/O registers and four-word
// descriptors, the serial EEPROM and the MII on one bit-bashed register.
// One adapter at a time: the state is one static record.
#pragma once

#include "core/dma.h"
#include "drivers/legacy/legacy.h"

namespace nimb {

struct pci_device;

// Registers (32-bit I/O offsets; the station address bytes are 8-bit).
enum : uint16_t {
	W840_BUS_MODE = 0x00,
	W840_TX_POLL = 0x04,
	W840_RX_POLL = 0x08,
	W840_RX_RING = 0x0c,
	W840_TX_RING = 0x10,
	W840_OP_MODE = 0x18,
	W840_MII_EEPROM = 0x24,
	W840_MC_FILTER0 = 0x38,
	W840_MC_FILTER1 = 0x3c,
	W840_STATION = 0x40,
};

enum : uint32_t {
	W840_BUS_RESET = 0x1,
	W840_BUS_RUN = 0xe010,
	W840_OWNED = 0x80000000,
	W840_RX_SINGLE_MASK = 0x38008300,
	W840_RX_SINGLE = 0x300,
	W840_RX_FIRST_LAST = 0x300,
	W840_RX_ERROR_SUMMARY = 0x8000,
	W840_TX_FIRST_LAST = 0x60000000,
	W840_END_OF_RING = 0x02000000,
	W840_TX_INTERRUPT = 0x80000000,
	W840_OP_INITIAL = 0x20022002,
	W840_OP_FULL_DUPLEX = 0x200,
	W840_OP_STOP_MASK = 0xffffdf05,
};

inline constexpr unsigned int W840_RX_RING_SIZE = 2;
inline constexpr unsigned int W840_TX_RING_SIZE = 2;
inline constexpr uint32_t W840_BUFFER_SIZE = 0x600;
inline constexpr uint32_t W840_CRC_LEN = 4;
inline constexpr unsigned int W840_MAX_PHYS = 4;
// A transmit waits 10000 ticks (in ms).
inline constexpr unsigned int W840_TX_WAIT_MS = 9766;

struct w840_desc {
	uint32_t status;
	uint32_t control;
	uint32_t buffer;
	uint32_t next;
};

// What the adapter reaches by DMA, in one block below 4 GiB.
struct w840_dma_area {
	w840_desc rx[W840_RX_RING_SIZE];
	w840_desc tx[W840_TX_RING_SIZE];
	uint8_t tx_buffer[W840_BUFFER_SIZE];
	uint8_t rx_buffer[W840_RX_RING_SIZE][W840_BUFFER_SIZE];
};

struct w840_state {
	uint16_t io_base;
	uint8_t rx_index;
	w840_desc* rx_current;
	uint32_t rx_buf_size;
	uint32_t tx_counter;
	uint32_t op_mode;
	bool full_duplex;
	bool duplex_lock;
	uint8_t phys[W840_MAX_PHYS];
	uint8_t phy_count;
	uint16_t advertising;
	uint8_t mac[6];
	w840_dma_area* area;
	dma_mapping area_map;
	// Statistics for tests and diagnostics.
	uint32_t rx_bad_length;
	uint32_t rx_errors;
	uint32_t rx_multi_buffer;
	uint32_t tx_timeouts;
	uint32_t tx_dropped;
};

// The record the driver runs on (for tests and diagnostics).
extern w840_state w840_static;

uint16_t w840_eeprom_read(w840_state* wp, unsigned int word);
uint16_t w840_mdio_read(w840_state* wp, unsigned int phy, unsigned int reg);
void w840_init(w840_state* wp);

int w840_poll(legacy_nic* nic, int retrieve);
void w840_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size, const uint8_t* data);
void w840_disable(legacy_nic* nic, void* hwdev);

int w840_pci_probe(pci_device* pci);
void w840_pci_remove(pci_device* pci);

} // namespace nimb

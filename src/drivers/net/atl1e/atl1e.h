// The Atheros L1E family: a ring of 16-byte transmit descriptors and two
// receive pages the chip fills with variable-length records, which the
// driver copies out; link changes through the interrupt status.
#pragma once

#include "core/dma.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int ATL1E_TX_RING = 32;
inline constexpr uint32_t ATL1E_PAGE_SIZE = 8192;
// A page's buffer: room for a last record that starts before the page's
// end and runs past it.
inline constexpr uint32_t ATL1E_PAGE_BUFFER = (ATL1E_PAGE_SIZE + 0x611) & ~uint32_t{31};
inline constexpr unsigned int ATL1E_MAX_PASSES = 64;
inline constexpr uint16_t ATL1E_SPEED_UNKNOWN = 0xffff;

struct atl1e_tx_desc {
	uint64_t address;
	uint32_t length;
	uint32_t flags;
};
static_assert(sizeof(atl1e_tx_desc) == 16);

struct atl1e_rx_header {
	uint16_t sequence;
	uint8_t unused0[4];
	uint16_t length;
	uint8_t unused1;
	uint8_t flags;
	uint8_t errors;
	uint8_t unused2[5];
};
static_assert(sizeof(atl1e_rx_header) == 16);

struct atl1e_tx_record {
	io_buffer* iobuf;
	uint16_t length;
	uint32_t address;
};

struct atl1e_page {
	uint32_t bus;
	uint8_t* host;
	uint32_t write_offset_bus;
	volatile uint32_t* write_offset;
	uint32_t read_offset;
};

struct atl1e_private {
	net_device* netdev;
	pci_device* pci;
	volatile uint8_t* regs;
	uint32_t chip_type;
	uint8_t mac[6];
	uint8_t perm_mac[6];
	uint16_t adv4;
	uint16_t adv9;
	uint32_t dma_read_block;
	uint32_t dma_write_block;
	uint32_t phy_configured;
	uint16_t speed;
	uint16_t duplex;
	// The ring block: descriptors, both pages and the status words.
	uint8_t* block;
	dma_mapping block_map;
	uint32_t block_bus;
	size_t block_size;
	atl1e_tx_desc* tx;
	uint32_t tx_bus;
	uint16_t tx_count;
	uint16_t tx_next_to_use;
	uint16_t tx_next_to_clean;
	atl1e_tx_record* tx_records;
	uint32_t tx_status_bus;
	atl1e_page pages[2];
	uint8_t page;
	uint16_t sequence;
	// Transmit and receive status bits of a pass a link event ended.
	uint32_t deferred;
	dma_device* dma;
	// The reset at close did not complete: the ring block stays until a
	// later reset does.
	bool stuck;
	// Records or indices from the chip that cannot be right, dropped.
	uint32_t rx_bad_records;
	uint32_t tx_bad_indices;
	// Reconfigurations inside the poll (DMA errors, bad records).
	uint32_t reconfigurations;
};

int atl1e_probe(pci_device* pci);
void atl1e_remove(pci_device* pci);

} // namespace nimb

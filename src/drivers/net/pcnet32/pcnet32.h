// The AMD PCnet family through its I/O ports: registers reached through an
// address and a data port of 16 or 32 bits, an initialisation block and
// 32-bit-style descriptor rings.
#pragma once

#include "core/dma.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int PCNET32_RX_RING = 32;
inline constexpr unsigned int PCNET32_TX_RING = 16;
inline constexpr size_t PCNET32_RX_BUFFER = 1536;

// Options.
enum : uint32_t {
	PCNET32_PORT_MASK = 0x03,
	PCNET32_PORT_AUTO = 0x04,
	PCNET32_100MB = 0x40,
	PCNET32_FULL_DUPLEX = 0x80,
};

enum : uint32_t {
	PCNET32_FLAG_MII = 0x01,
	PCNET32_FLAG_FULL_DUPLEX = 0x02,
};

// Descriptor status bits.
enum : uint16_t {
	PCNET32_OWN = 0x8000,
	PCNET32_ERR = 0x4000,
	PCNET32_TX_START = 0x8300,
};

struct pcnet32_accessors {
	uint16_t (*read_csr)(uint16_t base, unsigned int reg);
	void (*write_csr)(uint16_t base, unsigned int reg, uint16_t value);
	uint16_t (*read_bcr)(uint16_t base, unsigned int reg);
	void (*write_bcr)(uint16_t base, unsigned int reg, uint16_t value);
	uint16_t (*read_rap)(uint16_t base);
	void (*write_rap)(uint16_t base, unsigned int reg);
	void (*reset)(uint16_t base);
};

extern const pcnet32_accessors pcnet32_wio;
extern const pcnet32_accessors pcnet32_dwio;

struct pcnet32_init_block {
	uint16_t mode;
	uint8_t rlen;
	uint8_t tlen;
	uint8_t phys_addr[6];
	uint16_t reserved;
	uint8_t filter[8];
	uint32_t rx_ring;
	uint32_t tx_ring;
};
static_assert(sizeof(pcnet32_init_block) == 28);

struct pcnet32_desc {
	uint32_t base;
	uint16_t count;
	uint16_t status;
	uint32_t misc;
	uint32_t reserved;
};
static_assert(sizeof(pcnet32_desc) == 16);

// What the chip reaches: one coherent block.
struct pcnet32_shared {
	pcnet32_desc rx[PCNET32_RX_RING];
	pcnet32_desc tx[PCNET32_TX_RING];
	pcnet32_init_block init;
};

struct pcnet32_private {
	uint16_t ioaddr;
	pci_device* pci;
	net_device* netdev;
	dma_device* dma;
	io_buffer* rx_buf[PCNET32_RX_RING];
	io_buffer* tx_buf[PCNET32_TX_RING];
	pcnet32_shared* shared;
	dma_mapping shared_map;
	uint32_t rx_index;
	uint32_t tx_producer;
	uint32_t tx_consumer;
	uint32_t tx_count;
	const pcnet32_accessors* a;
	uint32_t options;
	uint32_t flags;
	uint16_t chip_version;
	bool irq_enabled;
	// The chip did not confirm its stop: the block and the receive buffers
	// stay until a later stop is confirmed.
	bool stuck;
	// Received frames refused for a length the buffer cannot have held.
	uint32_t rx_bad_length;
};

int pcnet32_probe(pci_device* pci);
void pcnet32_remove(pci_device* pci);

} // namespace nimb

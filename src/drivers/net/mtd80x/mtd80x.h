// The MTD800, MTD803 and MTD891 adapters: circles of four 16-byte
// descriptors each way, poll-demand registers, the station address loaded
// by the chip itself.
#pragma once

#include "core/dma.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int MTD80X_RING = 4;
inline constexpr size_t MTD80X_RX_BUFFER = 1522;
inline constexpr size_t MTD80X_REGS = 256;

// Registers (32-bit, from the memory BAR).
enum : uint32_t {
	MTD80X_PAR0 = 0x00,
	MTD80X_PAR1 = 0x04,
	MTD80X_TCRRCR = 0x18,
	MTD80X_BCR = 0x1c,
	MTD80X_TXPDR = 0x20,
	MTD80X_RXPDR = 0x24,
	MTD80X_TXLBA = 0x2c,
	MTD80X_RXLBA = 0x30,
	MTD80X_ISR = 0x34,
	MTD80X_IMR = 0x38,
	MTD80X_MISC = 0x40,
};

enum : uint32_t {
	MTD80X_CONFIG_OPEN = 0x000400ed,
	MTD80X_CONFIG_RUNNING = 0x80008000,
	MTD80X_BCR_RESET = 0x00000001,
	MTD80X_MISC_RESET = 0x00100000,
	MTD80X_ISR_TX = 0x08,
	MTD80X_ISR_RX = 0x04,
	MTD80X_IMR_ON = 0x0c,
	MTD80X_OWN = 0x80000000,
	MTD80X_TX_CONTROL = 0xbe000000,
	MTD80X_TX_ERRORS = 0x00003000,
	MTD80X_RX_ERROR = 0x00000080,
};

struct mtd80x_desc {
	uint32_t status;
	uint32_t control;
	uint32_t buffer;
	uint32_t next;
};
static_assert(sizeof(mtd80x_desc) == 16);

// What the chip reaches: both rings, one coherent block.
struct mtd80x_shared {
	mtd80x_desc tx[MTD80X_RING];
	mtd80x_desc rx[MTD80X_RING];
};

struct mtd80x_ring {
	mtd80x_desc* desc;
	// Free-running: the slot is the counter modulo the ring's size.
	uint32_t producer;
	uint32_t consumer;
	uint32_t count;
	uint32_t reg;
};

struct mtd80x_private {
	volatile uint8_t* regs;
	pci_device* pci;
	dma_device* dma;
	mtd80x_ring tx;
	mtd80x_ring rx;
	io_buffer* rx_buf[MTD80X_RING];
	mtd80x_shared* shared;
	dma_mapping shared_map;
	// The chip did not confirm its stop at close: the rings and receive
	// buffers stay until a later stop is confirmed.
	bool stuck;
	// Received lengths the buffer cannot have held, dropped.
	uint32_t rx_bad_length;
};

int mtd80x_probe(pci_device* pci);
void mtd80x_remove(pci_device* pci);

} // namespace nimb

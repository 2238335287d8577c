// The R6040 Fast Ethernet controller: circles of 16-byte descriptors in
// coherent memory, its PHY behind the chip's MDIO registers, the station
// address in three registers.
#pragma once

#include "core/dma.h"
#include "drivers/net/mii.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int R6040_TX_RING = 16;
inline constexpr unsigned int R6040_RX_RING = 8;
inline constexpr size_t R6040_RX_BUFFER = 1522;
inline constexpr size_t R6040_REGS = 256;

// Registers (16-bit, from the memory BAR).
enum : uint32_t {
	R6040_MCR0 = 0x00,
	R6040_MCR1 = 0x04,
	R6040_MTPR = 0x14,
	R6040_MRBSR = 0x18,
	R6040_MMDIO = 0x20,
	R6040_MMRD = 0x24,
	R6040_MMWD = 0x28,
	R6040_MTDSA = 0x2c,
	R6040_MRDSA = 0x34,
	R6040_MISR = 0x3c,
	R6040_MIER = 0x40,
	R6040_MID0 = 0x68,
	R6040_PHY_CONFIG = 0x88,
	R6040_RESET_TAIL = 0xac,
};

enum : uint16_t {
	R6040_MCR0_OPEN = 0x9022,
	R6040_MCR1_RESET = 0x0001,
	R6040_MDIO_READ = 0x2000,
	R6040_MDIO_WRITE = 0x4000,
	R6040_INT_RX = 0x0001,
	R6040_INT_TX = 0x0010,
	R6040_INT_LINK = 0x0200,
	R6040_INT_OTHER = 0xfde4,
	R6040_INT_ENABLE = 0x0211,
	R6040_OWN = 0x8000,
	R6040_RX_OK = 0x4000,
};

struct r6040_desc {
	uint16_t status;
	uint16_t length;
	uint32_t buffer;
	uint32_t next;
	uint32_t unused;
};
static_assert(sizeof(r6040_desc) == 16);

struct r6040_ring {
	r6040_desc* desc;
	dma_mapping map;
	// Free-running: the slot is the counter AND (count - 1).
	uint32_t producer;
	uint32_t consumer;
	uint32_t count;
	uint32_t reg;
};

struct r6040_private {
	volatile uint8_t* regs;
	dma_device* dma;
	mdio_interface mdio;
	mii_phy phy;
	r6040_ring tx;
	r6040_ring rx;
	io_buffer* rx_buf[R6040_RX_RING];
	// The chip did not confirm its stop at close: the rings and receive
	// buffers stay until a later reset succeeds.
	bool stuck;
	// Received lengths the buffer cannot have held, dropped.
	uint32_t rx_bad_length;
};

int r6040_probe(pci_device* pci);
void r6040_remove(pci_device* pci);

} // namespace nimb

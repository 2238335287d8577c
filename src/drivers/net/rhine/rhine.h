// The VIA Rhine Fast Ethernet controllers: circles of 16-byte descriptors
// in coherent memory, registers reached through the I/O BAR (reset, EEPROM
// reload) and the memory BAR (everything else), the PHY behind the chip's
// MII management registers with the chip polling the link by itself.
#pragma once

#include "core/dma.h"
#include "drivers/net/mii.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int RHINE_TX_RING = 8;
inline constexpr unsigned int RHINE_RX_RING = 4;
inline constexpr size_t RHINE_RX_BUFFER = 1536;
inline constexpr size_t RHINE_REGS = 256;

// Registers (8-bit unless noted), from the memory BAR unless noted.
enum : uint32_t {
	RHINE_MAC = 0x00,
	RHINE_RX_CONFIG = 0x06,
	RHINE_CMD0 = 0x08,
	RHINE_CMD1 = 0x09,
	RHINE_ISR0 = 0x0c,
	RHINE_ISR1 = 0x0d,
	RHINE_IMR0 = 0x0e,
	RHINE_IMR1 = 0x0f,
	RHINE_RX_RING_ADDR = 0x18,	// 32-bit
	RHINE_TX_RING_ADDR = 0x1c,	// 32-bit
	RHINE_MII_STATUS = 0x6d,
	RHINE_MII_CONTROL = 0x70,
	RHINE_MII_ADDRESS = 0x71,
	RHINE_MII_DATA = 0x72,		// 16-bit
	RHINE_IO_EEPROM = 0x74,		// I/O BAR
	RHINE_IO_CONFIG_A = 0x78,	// I/O BAR, revisions up to 0x1f
	RHINE_IO_CONFIG_D = 0x7b,	// I/O BAR, later revisions
};

enum : uint32_t {
	RHINE_RX_CONFIG_OPEN = 0x1a,
	RHINE_CMD0_OPEN = 0x1a,
	RHINE_CMD0_STOP = 0x04,
	RHINE_CMD1_RESET = 0x80,
	RHINE_CMD1_OPEN = 0x04,
	RHINE_CMD1_TX_DEMAND = 0x20,
	RHINE_ISR0_RX = 0x05,
	RHINE_ISR0_TX = 0x0a,
	RHINE_ISR0_ERRORS = 0xf0,
	RHINE_ISR1_NO_BUFFER = 0x10,
	RHINE_ISR1_LINK = 0x40,
	RHINE_ISR1_ERRORS = 0xae,
	RHINE_MII_STATUS_LINK_FAIL = 0x02,
	RHINE_MII_STATUS_ERROR = 0x08,
	RHINE_MII_WRITE = 0x20,
	RHINE_MII_READ = 0x40,
	RHINE_MII_AUTOPOLL = 0x80,
	RHINE_MII_ADDRESS_BUSY = 0x20,
	RHINE_EEPROM_RELOAD = 0x20,
	RHINE_OWN = 0x80000000u,
	RHINE_RX_OK = 0x8000,
	RHINE_TX_ERROR = 0x8000,
	RHINE_RX_CONTROL = 0x008085ff,
	RHINE_TX_CONTROL = 0x00e08000,
};

struct rhine_desc {
	uint32_t status;
	uint32_t control;
	uint32_t buffer;
	uint32_t next;
};
static_assert(sizeof(rhine_desc) == 16);

struct rhine_ring {
	rhine_desc* desc;
	dma_mapping map;
	// Free-running: the slot is the counter modulo the count.
	uint32_t producer;
	uint32_t consumer;
	uint32_t count;
	uint32_t reg;
};

struct rhine_private {
	uint16_t ioaddr;
	volatile uint8_t* regs;
	// Command 1 as last set at open: transmit demands add their bit to it.
	uint8_t cmd1;
	dma_device* dma;
	mdio_interface mdio;
	mii_phy phy;
	rhine_ring tx;
	rhine_ring rx;
	io_buffer* rx_buf[RHINE_RX_RING];
	// The chip did not confirm its stop at close: the rings and receive
	// buffers stay until a later reset completes.
	bool stuck;
	// Received lengths the buffer cannot have held, dropped.
	uint32_t rx_bad_length;
};

int rhine_probe(pci_device* pci);
void rhine_remove(pci_device* pci);

} // namespace nimb

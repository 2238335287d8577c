// The VIA VT6122 gigabit controller: receive descriptors handed to the
// chip in groups of four and announced through a residue register,
// 64-byte transmit descriptors with one fragment, the PHY behind the
// chip's MII management registers with the chip's own polling switched
// off around each access.
#pragma once

#include "core/dma.h"
#include "drivers/net/mii.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int VT6122_RX_RING = 8;
inline constexpr unsigned int VT6122_TX_RING = 8;
inline constexpr unsigned int VT6122_RX_GROUP = 4;
inline constexpr size_t VT6122_RX_BUFFER = 1536;
inline constexpr size_t VT6122_REGS = 256;

// Registers (8-bit unless noted), from the memory BAR.
enum : uint32_t {
	VT6122_MAC = 0x00,
	VT6122_RX_CONTROL = 0x06,
	VT6122_CR0_SET = 0x08,
	VT6122_CR1_SET = 0x09,
	VT6122_CR3_SET = 0x0b,
	VT6122_CR0_CLEAR = 0x0c,
	VT6122_CR3_CLEAR = 0x0f,
	VT6122_ISR = 0x24,		// 16-bit
	VT6122_IMR0 = 0x28,
	VT6122_IMR1 = 0x29,
	VT6122_TXQ_CONTROL = 0x30,	// 16-bit, write one to set
	VT6122_RXQ_CONTROL = 0x32,	// 16-bit, write one to set
	VT6122_RX_RING_ADDR = 0x38,	// 32-bit
	VT6122_TX_RING_ADDR = 0x40,	// 32-bit
	VT6122_RX_COUNT = 0x50,		// 16-bit, descriptors minus one
	VT6122_TX_COUNT = 0x52,		// 16-bit, descriptors minus one
	VT6122_RX_RESIDUE = 0x5e,	// 16-bit
	VT6122_MII_STATUS = 0x6d,
	VT6122_PHY_STATUS = 0x6e,
	VT6122_MII_CONTROL = 0x70,
	VT6122_MII_ADDRESS = 0x71,
	VT6122_MII_DATA = 0x72,		// 16-bit
	VT6122_CONFIG_A = 0x78,
	VT6122_CONFIG_D = 0x83,
	VT6122_EEPROM = 0x93,
};

enum : uint32_t {
	VT6122_CR0_START = 0x01,
	VT6122_CR0_STOP = 0x02,
	VT6122_CR0_RX_ON = 0x04,
	VT6122_CR0_TX_ON = 0x08,
	VT6122_CR1_RESET = 0x80,
	VT6122_CR3_INTERRUPTS = 0x02,
	VT6122_ISR_LINK = 0x8000,
	VT6122_TXQ_RUN = 0x0001,
	VT6122_TXQ_WAKE = 0x0004,
	VT6122_RXQ_RUN_WAKE = 0x0005,
	VT6122_MII_IDLE = 0x80,
	VT6122_PHY_LINK = 0x40,
	VT6122_MII_AUTOPOLL = 0x80,
	VT6122_MII_READ = 0x40,
	VT6122_MII_WRITE = 0x20,
	VT6122_EEPROM_RELOAD = 0x20,
	VT6122_OWN = 0x80000000u,
	VT6122_RX_OK = 0x8000,
	VT6122_RX_ERRORS = 0x003e,
	VT6122_RX_SIZE = 0x85ff0000u,
	VT6122_TX_ERROR = 0x8000,
	VT6122_TX_CONTROL = 0x23800000u,
	VT6122_LENGTH_FIELD = 0x1fff0000u,
};

struct vt6122_rx_desc {
	uint32_t status;
	uint32_t reserved;
	uint32_t buffer;
	uint32_t size;
};
static_assert(sizeof(vt6122_rx_desc) == 16);

struct vt6122_tx_desc {
	uint32_t status;
	uint32_t control;
	uint32_t buffer;
	uint32_t length;
	uint32_t unused[12];
};
static_assert(sizeof(vt6122_tx_desc) == 64);

struct vt6122_private {
	volatile uint8_t* regs;
	dma_device* dma;
	mdio_interface mdio;
	mii_phy phy;
	net_device* netdev;
	vt6122_rx_desc* rx;
	dma_mapping rx_map;
	io_buffer* rx_buf[VT6122_RX_RING];
	// Free-running: the slot is the counter modulo the ring size.  Only
	// the descriptors below the producer rounded down to a whole group
	// belong to the chip.
	uint32_t rx_producer;
	uint32_t rx_consumer;
	uint32_t rx_unannounced;
	vt6122_tx_desc* tx;
	dma_mapping tx_map;
	uint32_t tx_producer;
	uint32_t tx_consumer;
	// The chip did not confirm its stop at close: the rings and receive
	// buffers stay until a later reset completes.
	bool stuck;
	// Received lengths the buffer cannot have held, dropped.
	uint32_t rx_bad_length;
};

int vt6122_probe(pci_device* pci);
void vt6122_remove(pci_device* pci);

} // namespace nimb

// The AMD-8111 integrated Ethernet controller, driven through the legacy
// adapter wrapper: memory-mapped registers, a private record reached
// through the adapter's `driver_priv`, two transmit and four receive
// descriptors, the MII through the PHY access register, and interrupt
// control.  One adapter at a time: the record is static.
#pragma once

#include "core/dma.h"
#include "drivers/legacy/legacy.h"

namespace nimb {

struct pci_device;

enum : uint32_t {
	AMD8111E_REG_14 = 0x14,		// 16-bit
	AMD8111E_STATUS = 0x30,
	AMD8111E_INT_STATUS = 0x38,
	AMD8111E_INT_ENABLE = 0x40,
	AMD8111E_CMD0 = 0x48,
	AMD8111E_CMD2 = 0x50,
	AMD8111E_CMD3 = 0x54,
	AMD8111E_AUTOPOLL = 0x88,	// 16-bit
	AMD8111E_PHY_ACCESS = 0xd0,
	AMD8111E_TX_RING = 0x100,
	AMD8111E_RX_RING = 0x120,
	AMD8111E_TX_RING_LEN = 0x140,	// 16-bit
	AMD8111E_RX_RING_LEN = 0x150,	// 16-bit
	AMD8111E_STATION = 0x160,	// six bytes
	AMD8111E_REGS_SIZE = 0x200,
};

enum : uint32_t {
	AMD8111E_STATUS_LINK = 0x20,
	AMD8111E_STATUS_FULL = 0x40,
	AMD8111E_STATUS_SPEED_SHIFT = 7,
	AMD8111E_STATUS_READY = 0x30,
	AMD8111E_PHY_BUSY = 0x80000000,
	AMD8111E_PHY_ERROR = 0x10000000,
	AMD8111E_PHY_READ = 0x20000000,
	AMD8111E_OWNED = 0x8000,
	AMD8111E_RX_ERROR = 0x4000,
	AMD8111E_RX_START_END = 0x0300,
	AMD8111E_TX_SEND = 0xb300,
	AMD8111E_INT_ALL = 0x1f7f7f1f,
	AMD8111E_INT_POLLED = 0x88008181,
};

inline constexpr unsigned int AMD8111E_TX_RING_SIZE = 2;
inline constexpr unsigned int AMD8111E_RX_RING_SIZE = 4;
inline constexpr uint32_t AMD8111E_BUFFER_SIZE = 0x600;
inline constexpr uint32_t AMD8111E_CRC_LEN = 4;
// Bounded waits: the link at initialisation (ms; the chip documents
// none), the PHY access (30 us polls), a transmit slot (10 ms polls).
inline constexpr unsigned int AMD8111E_LINK_WAIT_MS = 2000;
inline constexpr unsigned int AMD8111E_PHY_BUSY_POLLS = 100;
inline constexpr unsigned int AMD8111E_PHY_POLLS = 10;
inline constexpr unsigned int AMD8111E_TX_SLOT_POLLS = 299;

struct amd8111e_tx_desc {
	uint16_t byte_count;
	uint16_t flags;
	uint32_t reserved0;
	uint32_t buffer;
	uint32_t reserved1;
};

struct amd8111e_rx_desc {
	uint32_t reserved0;
	uint16_t msg_length;
	uint16_t reserved1;
	uint16_t buffer_size;
	uint16_t flags;
	uint32_t buffer;
};

// What the adapter reaches by DMA, in one block below 4 GiB.
struct amd8111e_dma_area {
	amd8111e_tx_desc tx[AMD8111E_TX_RING_SIZE];
	amd8111e_rx_desc rx[AMD8111E_RX_RING_SIZE];
	uint8_t tx_buffer[AMD8111E_TX_RING_SIZE][AMD8111E_BUFFER_SIZE];
	uint8_t rx_buffer[AMD8111E_RX_RING_SIZE][AMD8111E_BUFFER_SIZE];
};

struct amd8111e_private {
	amd8111e_dma_area* area;
	dma_mapping area_map;
	uint8_t tx_index, rx_index;
	bool opened;
	bool link_up;
	bool speed_100;
	bool full_duplex;
	uint8_t phy_address;
	uint32_t phy_id;
	pci_device* pci;
	legacy_nic* nic;
	volatile uint8_t* mmio;
	// Statistics for tests and diagnostics.
	uint32_t rx_dropped;
	uint32_t tx_dropped;
	uint32_t tx_timeouts;
	bool link_timed_out;
};

// The record the driver runs on (for tests and diagnostics).
extern amd8111e_private amd8111e_static;

// The 16-bit value, or -1 on a read error.
int amd8111e_mdio_read(amd8111e_private* lp, unsigned int phy, unsigned int reg);
void amd8111e_init(amd8111e_private* lp);

int amd8111e_poll(legacy_nic* nic, int retrieve);
void amd8111e_transmit(legacy_nic* nic, const uint8_t* destination, uint16_t type, uint32_t size,
	const uint8_t* data);
void amd8111e_irq(legacy_nic* nic, legacy_irq_action action);
void amd8111e_disable(legacy_nic* nic, void* hwdev);

int amd8111e_pci_probe(pci_device* pci);
void amd8111e_pci_remove(pci_device* pci);

} // namespace nimb

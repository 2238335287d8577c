// The BCM4401 10/100 Ethernet controller: a MAC core on the chip's
// backplane behind a PCI bridge core.  Eight-entry descriptor rings; the
// controller reaches host memory through a 1 GiB window seen at bus
// address + 0x40000000, so every ring and buffer must lie below 1 GiB.
#pragma once

#include "core/dma.h"

namespace nimb {

struct io_buffer;
struct net_device;
struct pci_device;

inline constexpr unsigned int BCM4401_RING = 8;
inline constexpr size_t BCM4401_REGS = 8192;
inline constexpr size_t BCM4401_RX_BUFFER = 1630;
inline constexpr size_t BCM4401_RX_HEADER = 30;
inline constexpr size_t BCM4401_RX_MAX = 1600;
inline constexpr uint64_t BCM4401_WINDOW = 0x40000000;

enum : uint32_t {
	BCM4401_DEVCTL = 0x000,
	BCM4401_ISTAT = 0x020,
	BCM4401_IMASK = 0x024,
	BCM4401_MAC_CTRL = 0x0a8,
	BCM4401_RX_LAZY = 0x100,
	BCM4401_TX_CTRL = 0x200,
	BCM4401_TX_ADDR = 0x204,
	BCM4401_TX_PTR = 0x208,
	BCM4401_TX_STATUS = 0x20c,
	BCM4401_RX_CTRL = 0x210,
	BCM4401_RX_ADDR = 0x214,
	BCM4401_RX_PTR = 0x218,
	BCM4401_RX_STATUS = 0x21c,
	BCM4401_RX_CONFIG = 0x400,
	BCM4401_RX_MAXLEN = 0x404,
	BCM4401_TX_MAXLEN = 0x408,
	BCM4401_MDIO_CTRL = 0x410,
	BCM4401_MDIO_DATA = 0x414,
	BCM4401_EMAC_ISTAT = 0x41c,
	BCM4401_CAM_LOW = 0x420,
	BCM4401_CAM_HIGH = 0x424,
	BCM4401_CAM_CTRL = 0x428,
	BCM4401_ENET_CTRL = 0x42c,
	BCM4401_TX_WATERMARK = 0x434,
	BCM4401_MIB_CTRL = 0x438,
	BCM4401_BRIDGE_CTRL = 0x108,
	BCM4401_CORE_STATE = 0xf90,
	BCM4401_CORE_INTVEC = 0xf94,
	BCM4401_CORE_CTRL = 0xf98,
	BCM4401_CORE_STATUS = 0xf9c,
	BCM4401_CORE_ID = 0xffc,
	BCM4401_IMAGE = 0x1000,
	// PCI configuration: which backplane core BAR 0 shows.
	BCM4401_PCI_WINDOW = 0x80,
};

inline constexpr uint32_t BCM4401_BRIDGE_CORE = 0x18002000;
inline constexpr uint32_t BCM4401_INT_TX = 0x01000000;
inline constexpr uint32_t BCM4401_INT_RX = 0x00010000;
inline constexpr uint32_t BCM4401_INT_ERRORS = 0x0000fc00;
inline constexpr uint32_t BCM4401_INT_ALL = BCM4401_INT_TX | BCM4401_INT_RX | BCM4401_INT_ERRORS;

// Descriptor control word.
inline constexpr uint32_t BCM4401_DESC_LEN = 0x1fff;
inline constexpr uint32_t BCM4401_DESC_EOT = 0x10000000;
inline constexpr uint32_t BCM4401_DESC_TX = 0xe0000000;

struct bcm4401_desc {
	uint32_t ctrl;
	uint32_t addr;
};
static_assert(sizeof(bcm4401_desc) == 8);

// Reset and initialisation kinds.
enum class bcm4401_kind { full, partial };

struct bcm4401_private {
	net_device* netdev;
	pci_device* pci;
	volatile uint8_t* regs;
	uint8_t phy_addr;
	bcm4401_desc* tx;
	io_buffer* tx_buf[BCM4401_RING];
	uint32_t tx_prod;
	uint32_t tx_dirty;
	bcm4401_desc* rx;
	io_buffer* rx_buf[BCM4401_RING];
	uint32_t rx_cons;
	// The DMA device and the rings' mappings.
	dma_device* dma;
	dma_mapping tx_map;
	dma_mapping rx_map;
	// Received lengths no frame can have, dropped.
	uint32_t rx_bad_length;
};

int bcm4401_probe(pci_device* pci);
void bcm4401_remove(pci_device* pci);

} // namespace nimb
